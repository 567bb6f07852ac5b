#pragma once
// Random identifiers.
#include <string>
#include <string_view>

namespace quellora::uuid {

// A fresh random (version 4) UUID in its lower-case hyphenated form of 36 characters.
std::string v4();
// True when `text` has the form `v4` gives: 36 characters, lower-case hexadecimal digits with
// hyphens after the 8th, 12th, 16th and 20th.
bool is_v4_form(std::string_view text) noexcept;

}  // namespace quellora::uuid
