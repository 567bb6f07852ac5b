#pragma once
// Which files are media: decided from the file name's extension alone, never by opening it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quellora::commands {

// The extension of the path's last component in ASCII lower case; none for a name without a dot,
// a name whose only dot is its first character, "." and "..", and an extension that is not UTF-8.
std::optional<std::string> extension(const std::filesystem::path& path);

// "image", "video" or none.
std::optional<std::string_view> media_kind(const std::filesystem::path& path);

}  // namespace quellora::commands
