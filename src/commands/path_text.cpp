/*
 * Both path checks expect a path the caller has already made canonical; only the text given for
 * comparison is resolved here.
 */
#include "commands/path_text.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/error.hpp"
#include "util/utf8.hpp"

namespace quellora::commands {

namespace fs = std::filesystem;

void require_utf8_media_path(const fs::path& canonical) {
    if (!utf8::is_valid(canonical.native())) {
        throw AppError::validation(
            fmt::format("media path is not valid UTF-8: {}", utf8::decode_lossy(canonical.native())));
    }
}

bool same_file_path(const fs::path& canonical, const std::string& text) {
    if (text.empty()) return false;
    std::error_code ec;
    // The error code makes a missing or unreadable path count as a different file instead of
    // throwing.
    const fs::path other = fs::canonical(fs::path(text), ec);
    return !ec && other == canonical;
}

std::string lowercase_for_sorting(std::string_view text) { return utf8::to_lower(text); }

}  // namespace quellora::commands
