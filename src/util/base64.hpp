#pragma once
// Base64 of the RFC 4648 standard alphabet, in two forms: strict (signatures and keys, where each
// byte string has exactly one accepted text) and lenient (the engine's pictures, kept as the engine
// sent them).
#include <optional>
#include <string>
#include <string_view>

namespace quellora::base64 {

// Strict: "=" padding required and canonical, no white space, no stray bits in the last symbol.
// The decoded bytes. Throws std::invalid_argument with one of: "Invalid symbol {byte}, offset {i}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {i}." or "Invalid padding".
std::string decode(std::string_view text);

// Lenient: symbols of the standard alphabet followed by at most two "=", whatever the length. The
// engine's previews are accepted, stored and shown in this form.
bool is_lenient(std::string_view text) noexcept;
// The bytes of a text `is_lenient` accepts: padding is not counted, and bits that do not make a
// whole byte at the end are dropped. Nothing for any other text.
std::optional<std::string> decode_lenient(std::string_view text);

}  // namespace quellora::base64
