/*
 * Makes random UUID text with libuuid and checks text for the same 36-character layout.
 */
#include "util/uuid.hpp"

#include <uuid/uuid.h>

namespace quellora::uuid {

std::string v4() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    // 36 characters and the terminating null that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(bytes, text);
    return std::string(text, 36);
}

bool is_v4_form(std::string_view text) noexcept {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        // Places 8, 13, 18 and 23 separate groups of 8, 4, 4, 4 and 12 digits.
        if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace quellora::uuid
