#pragma once
// Which selected files and folders are media: a raw selection becomes a clean, de-duplicated list
// of canonical media files, and a folder is listed for "Add Folder…".
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quellora::commands {

inline constexpr std::size_t kMaxMediaSelection = 10000;
inline constexpr const char* kTooManyMediaFiles = "too many media files were selected";

struct NormalizedMedia {
    std::filesystem::path path;  // canonical
    std::string kind;            // "image" or "video"
};

struct NormalizedMediaList {
    std::vector<NormalizedMedia> entries;
    std::unordered_set<std::string> paths;  // canonical paths already listed
};

// Appends the entry unless its path is already listed; fails at the limit.
void push_normalized_media(NormalizedMediaList& list, const std::filesystem::path& canonical, std::string_view kind);
// Files and folders (their direct media files, sorted by lower-cased path) → canonical entries.
NormalizedMediaList normalize_media_paths(const std::vector<std::string>& selected);

// The media files directly inside one folder, as path texts sorted by their lower-cased form;
// more than the selection limit is refused, as the same folder dropped on the window is.
std::vector<std::string> scan_media_folder(const std::string& path);

}  // namespace quellora::commands
