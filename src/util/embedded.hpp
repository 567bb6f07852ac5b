#pragma once
// Files compiled into the program (resources/*.json and friends), found by base name.
#include <optional>
#include <span>
#include <string_view>

namespace quellora::embedded {

struct File {
    std::string_view name;
    std::string_view bytes;
};

// Generated from resources/ at build time.
std::span<const File> quellora_resources();

// The bytes of the embedded resource `name` ("catalog.json"), or nothing.
std::optional<std::string_view> resource(std::string_view name) noexcept;

}  // namespace quellora::embedded
