/*
 * Looks up a compiled-in file by scanning for its exact name; the first match wins.
 */
#include "util/embedded.hpp"

namespace quellora::embedded {

std::optional<std::string_view> resource(std::string_view name) noexcept {
    for (const File& file : quellora_resources()) {
        if (file.name == name) return file.bytes;
    }
    return std::nullopt;
}

}  // namespace quellora::embedded
