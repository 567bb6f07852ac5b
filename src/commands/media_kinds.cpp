/*
 * Sorts a path into image or video by looking its lower-case extension up in two fixed tables,
 * images first.
 */
#include "commands/media_kinds.hpp"

#include <algorithm>
#include <array>

#include "util/utf8.hpp"

namespace quellora::commands {

namespace {

// Entries are lower case without a dot, as extension returns them. The array size has to equal the
// number of entries: spare places would be empty strings and match a name such as "photo.".
constexpr std::array<std::string_view, 33> kImageExtensions{
    "jpg", "jpeg", "png", "bmp", "tif", "tiff", "webp", "gif", "avif", "jp2", "j2k",
    "dng", "cr2",  "cr3", "nef", "nrw", "arw",  "srf",  "sr2", "raf",  "orf", "rw2",
    "pef", "srw",  "3fr", "iiq", "erf", "rwl",  "mrw",  "mef", "mos",  "dcr", "kdc"};

constexpr std::array<std::string_view, 21> kVideoExtensions{
    "mp4", "mov", "m4v", "mkv", "avi", "mpg", "mpe", "mpeg", "vob", "ts", "mts",
    "m2ts", "wmv", "asf", "flv", "f4v", "3gp", "3g2", "ogv", "webm", "divx"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

}  // namespace

std::optional<std::string> extension(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // Only the last dot counts: "clip.tar.MP4" gives "mp4", ".png" gives none, and "photo." gives
    // an empty extension, which neither table holds.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (!utf8::is_valid(ext)) return std::nullopt;
    return utf8::ascii_lower(ext);
}

std::optional<std::string_view> media_kind(const std::filesystem::path& path) {
    const auto ext = extension(path);
    if (!ext) return std::nullopt;
    if (contains(kImageExtensions, *ext)) return "image";
    if (contains(kVideoExtensions, *ext)) return "video";
    return std::nullopt;
}

}  // namespace quellora::commands
