#pragma once
// Strict base64 (RFC 4648 standard alphabet, "=" padding required and canonical, no white space,
// no stray bits in the last symbol), with error texts that say what and where.
#include <string>
#include <string_view>

namespace quellora::base64 {

// The decoded bytes. Throws std::invalid_argument with one of: "Invalid symbol {byte}, offset {i}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {i}." or "Invalid padding".
std::string decode(std::string_view text);

}  // namespace quellora::base64
