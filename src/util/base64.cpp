/*
 * Turns Base64 text into bytes at two levels of strictness that share one scanner and one bit
 * shifter. Both decoders first measure the run of alphabet symbols, then judge what follows it by
 * their own rule, and only then decode that run. The shifter does no checking, so text must pass
 * the scanner before it gets there.
 */
#include "util/base64.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace quellora::base64 {

namespace {

int symbol_value(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The number of alphabet symbols before the first "=" (every one of them checked), or the offset
// of the first byte that is neither.
struct Symbols {
    std::size_t count = 0;
    bool valid = true;
};

Symbols leading_symbols(std::string_view text) noexcept {
    Symbols symbols;
    while (symbols.count < text.size() && text[symbols.count] != '=') {
        if (symbol_value(static_cast<unsigned char>(text[symbols.count])) < 0) {
            symbols.valid = false;
            return symbols;
        }
        ++symbols.count;
    }
    return symbols;
}

// The whole bytes of `symbols` (already checked), the bits left after the last of them dropped.
std::string decode_symbols(std::string_view symbols) {
    std::string out;
    // Enough for the longest tail: 7 symbols hold 42 bits, so 5 bytes, and 7 / 4 * 3 + 2 is 5.
    out.reserve(symbols.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : symbols) {
        // For "TWE" the values are 19, 22 and 4: after W 12 bits are waiting and 0x4D goes out,
        // after E 10 are waiting and 0x61 goes out, and the last 2 are dropped. Bytes already
        // taken shift out at the top of the unsigned buffer.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(c)));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

std::string decode(std::string_view text) {
    const Symbols leading = leading_symbols(text);
    if (!leading.valid) {
        const auto c = static_cast<unsigned char>(text[leading.count]);
        throw std::invalid_argument(fmt::format("Invalid symbol {}, offset {}.", c, leading.count));
    }
    const std::size_t symbols = leading.count;
    for (std::size_t i = symbols; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '=') throw std::invalid_argument(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    const std::size_t padding = text.size() - symbols;
    const std::size_t tail = symbols % 4;
    // One leftover symbol has 6 bits, too few for a byte. This must be tested apart, because
    // "A===" would satisfy the padding formula below.
    if (tail == 1) throw std::invalid_argument(fmt::format("Invalid input length: {}", symbols));
    if (padding != (4 - tail) % 4) throw std::invalid_argument("Invalid padding");
    if (tail != 0) {
        // The bits below the last whole byte must be zero, so each byte string has one encoding.
        const std::size_t last = symbols - 1;
        const auto c = static_cast<unsigned char>(text[last]);
        // Two symbols carry 12 bits for one byte and leave 4 unused; three carry 18 for two bytes
        // and leave 2.
        const int unused_mask = tail == 2 ? 0x0F : 0x03;
        if ((symbol_value(c) & unused_mask) != 0)
            throw std::invalid_argument(fmt::format("Invalid last symbol {}, offset {}.", c, last));
    }
    return decode_symbols(text.substr(0, symbols));
}

bool is_lenient(std::string_view text) noexcept {
    const Symbols leading = leading_symbols(text);
    if (!leading.valid) return false;
    const std::string_view padding = text.substr(leading.count);
    return padding.size() <= 2 && padding.find_first_not_of('=') == std::string_view::npos;
}

std::optional<std::string> decode_lenient(std::string_view text) {
    if (!is_lenient(text)) return std::nullopt;
    // Without padding, find gives npos and substr keeps the whole text.
    return decode_symbols(text.substr(0, text.find('=')));
}

}  // namespace quellora::base64
