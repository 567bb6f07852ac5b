#include "commands/path_text.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <system_error>

#include "app/error.hpp"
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
    const fs::path other = fs::canonical(fs::path(text), ec);
    return !ec && other == canonical;
}

namespace {

// The C.UTF-8 locale carries the Unicode case tables whatever the process locale is.
locale_t unicode_locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string lowercase_for_sorting(std::string_view text) {
    const std::string valid = utf8::decode_lossy(text);
    const locale_t locale = unicode_locale();
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const auto lead = static_cast<unsigned char>(valid[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        i += length;
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        } else {
            append_utf8(out, locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)) : c);
        }
    }
    return out;
}

}  // namespace quellora::commands
