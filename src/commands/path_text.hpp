#pragma once
// Paths as the commands compare, sort and refuse them.
#include <filesystem>
#include <string>
#include <string_view>

namespace quellora::commands {

// Validation refusal of a media file whose canonical path is not UTF-8: stored as text it would
// name a different file.
void require_utf8_media_path(const std::filesystem::path& canonical);

// True when `text` is not empty, resolves, and names the same canonical path as `canonical`.
bool same_file_path(const std::filesystem::path& canonical, const std::string& text);

// Unicode lower case (simple per-character mapping) for the case-blind ordering of file lists.
std::string lowercase_for_sorting(std::string_view text);

}  // namespace quellora::commands
