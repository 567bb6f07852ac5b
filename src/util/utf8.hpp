#pragma once
// UTF-8 helpers. "Characters" are Unicode scalar values throughout the system.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellora::utf8 {

bool is_valid(std::string_view bytes) noexcept;
// Why `bytes` is not UTF-8, for messages: "invalid utf-8 sequence of {n} bytes from index {i}" (n the
// length of the maximal invalid part) or "incomplete utf-8 byte sequence from index {i}" when the
// input ends inside a sequence. Nothing for valid text.
std::optional<std::string> first_error(std::string_view bytes);
// The scalar value that starts at byte `i` of `bytes` and its length in bytes; U+FFFD and the
// length of the maximal invalid part where the bytes there are not UTF-8.
std::pair<char32_t, std::size_t> scalar_at(std::string_view bytes, std::size_t i) noexcept;
// Decodes with one U+FFFD for each maximal invalid subsequence (the standard lossy rule).
std::string decode_lossy(std::string_view bytes);
// Removes Unicode White_Space characters from both ends.
std::string_view trim(std::string_view text) noexcept;
bool is_white_space(char32_t c) noexcept;
// The runs between White_Space characters, without empty ones.
std::vector<std::string_view> split_white_space(std::string_view text);
// Number of scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text) noexcept;
// The first `n` scalar values of valid UTF-8 text.
std::string_view cut_scalars(std::string_view text, std::size_t n) noexcept;
// The longest prefix of valid `text` of at most `bytes` bytes that ends between two scalars.
std::string_view cut_bytes(std::string_view text, std::size_t bytes) noexcept;
// Unicode lower case, one simple mapping per character, of `bytes` decoded lossily: the key of
// case-blind comparisons and orderings, whatever the process locale is.
std::string to_lower(std::string_view bytes);

// ASCII letters in lower case, every other byte as it is: for protocol words (schemes, header and
// host names, file extensions, hexadecimal digests), whose case rules cover ASCII only.
std::string ascii_lower(std::string_view bytes);
// Whether `a` and `b` are equal with ASCII letters compared without regard to case.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) noexcept;

}  // namespace quellora::utf8
