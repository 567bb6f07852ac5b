#include "commands/media_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "commands/media_kinds.hpp"
#include "commands/path_text.hpp"
#include "util/utf8.hpp"

namespace quellora::commands {

namespace fs = std::filesystem;

namespace {

// A stable sort by the Unicode lower-case form of each item's path text, compared byte by byte.
template <class T, class Text>
void sort_by_lowercase_text(std::vector<T>& items, Text text_of) {
    std::vector<std::pair<std::string, T>> keyed;
    keyed.reserve(items.size());
    for (auto& item : items) keyed.emplace_back(lowercase_for_sorting(text_of(item)), std::move(item));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    items.clear();
    for (auto& entry : keyed) items.push_back(std::move(entry.second));
}

// The regular files directly inside `dir` (at most `limit`) whose name has a media kind and whose
// path is UTF-8 text. Entries that are anything else (dangling links, unreadable entries, names
// that could not be stored as text) are skipped, and a listing error part-way keeps what was read:
// one odd entry must not hide the rest of the folder. The folder itself was named by the user, so
// it fails clearly when it cannot be opened or its own path is not text (every file would be skipped).
std::vector<fs::path> media_files_in(const fs::path& dir, std::size_t limit) {
    require_utf8_media_path(dir);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw AppError::io(ec);
    std::vector<fs::path> kept;
    for (const fs::directory_iterator end; it != end && kept.size() < limit; it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec) continue;
        const fs::path& file = it->path();
        if (media_kind(file.filename()) && utf8::is_valid(file.native())) kept.push_back(file);
    }
    return kept;
}

void push_folder(NormalizedMediaList& list, const fs::path& folder) {
    std::vector<fs::path> files = media_files_in(folder, std::numeric_limits<std::size_t>::max());
    sort_by_lowercase_text(files, [](const fs::path& p) { return p.native(); });
    for (const fs::path& file : files) {
        std::error_code ec;
        const fs::path resolved = fs::canonical(file, ec);
        if (ec) continue;  // gone since it was listed
        const auto kind = media_kind(resolved);
        if (!kind || !utf8::is_valid(resolved.native())) continue;
        push_normalized_media(list, resolved, *kind);
    }
}

}  // namespace

void push_normalized_media(NormalizedMediaList& list, const fs::path& canonical, std::string_view kind) {
    if (list.paths.contains(canonical.native())) return;
    list.paths.insert(canonical.native());
    if (list.entries.size() >= kMaxMediaSelection) throw AppError::validation(kTooManyMediaFiles);
    list.entries.push_back({canonical, std::string(kind)});
}

NormalizedMediaList normalize_media_paths(const std::vector<std::string>& selected) {
    NormalizedMediaList list;
    for (const std::string& text : selected) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(fs::path(text), ec);
        if (ec) throw AppError::validation(fmt::format("media path is unavailable: {}", text));
        if (fs::is_regular_file(canonical, ec)) {
            const auto kind = media_kind(canonical);
            if (!kind) throw AppError::validation("unsupported media file type");
            require_utf8_media_path(canonical);
            push_normalized_media(list, canonical, *kind);
        } else if (fs::is_directory(canonical, ec)) {
            push_folder(list, canonical);
        } else {
            throw AppError::validation(fmt::format("media selection is not a file or directory: {}", text));
        }
    }
    return list;
}

std::vector<std::string> scan_media_folder(const std::string& path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec) throw AppError::validation("selected directory is unavailable");
    if (!fs::is_directory(canonical, ec)) throw AppError::validation("selected path is not a directory");
    // Refused as a dropped folder of the same size is: a cut list would drop files unseen.
    const std::vector<fs::path> files = media_files_in(canonical, kMaxMediaSelection + 1);
    if (files.size() > kMaxMediaSelection) throw AppError::validation(kTooManyMediaFiles);
    std::vector<std::string> texts;
    texts.reserve(files.size());
    for (const fs::path& file : files) texts.push_back(file.native());
    sort_by_lowercase_text(texts, [](const std::string& t) { return t; });
    return texts;
}

}  // namespace quellora::commands
