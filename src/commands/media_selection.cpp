#include "commands/media_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "app/error.hpp"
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

// The regular files directly inside `dir` whose own name has a media kind; entries that cannot
// be read are skipped.
std::vector<fs::path> media_files_in(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw AppError::io(ec);
    std::vector<fs::path> kept;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec) continue;
        if (media_kind(it->path().filename())) kept.push_back(it->path());
    }
    if (ec) throw AppError::io(ec);
    return kept;
}

void push_folder(NormalizedMediaList& list, const fs::path& folder) {
    std::vector<fs::path> files = media_files_in(folder);
    sort_by_lowercase_text(files, [](const fs::path& p) { return p.native(); });
    for (const fs::path& file : files) {
        std::error_code ec;
        const fs::path resolved = fs::canonical(file, ec);
        if (ec) throw AppError::io(ec);
        const auto kind = media_kind(resolved);
        if (!kind) continue;
        require_utf8_media_path(resolved);
        push_normalized_media(list, resolved, *kind);
    }
}

}  // namespace

void push_normalized_media(NormalizedMediaList& list, const fs::path& canonical, std::string_view kind) {
    if (list.paths.contains(canonical.native())) return;
    list.paths.insert(canonical.native());
    if (list.entries.size() >= kMaxMediaSelection) throw AppError::validation("too many media files were selected");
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
    fs::directory_iterator it(canonical, ec);
    if (ec) throw AppError::io(ec);
    std::vector<std::string> texts;
    for (const fs::directory_iterator end; it != end && texts.size() < kMaxMediaSelection; it.increment(ec)) {
        if (ec) throw AppError::io(ec);
        std::error_code entry_ec;
        const bool regular = it->is_regular_file(entry_ec);
        if (entry_ec) throw AppError::io(entry_ec);
        if (regular && media_kind(it->path().filename())) texts.push_back(utf8::decode_lossy(it->path().native()));
    }
    if (ec) throw AppError::io(ec);
    sort_by_lowercase_text(texts, [](const std::string& t) { return t; });
    return texts;
}

}  // namespace quellora::commands
