#include "util/base64.hpp"

#include <fmt/format.h>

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

}  // namespace

std::string decode(std::string_view text) {
    std::size_t symbols = 0;
    while (symbols < text.size() && text[symbols] != '=') {
        const auto c = static_cast<unsigned char>(text[symbols]);
        if (symbol_value(c) < 0) throw std::invalid_argument(fmt::format("Invalid symbol {}, offset {}.", c, symbols));
        ++symbols;
    }
    for (std::size_t i = symbols; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '=') throw std::invalid_argument(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    const std::size_t padding = text.size() - symbols;
    const std::size_t tail = symbols % 4;
    if (tail == 1) throw std::invalid_argument(fmt::format("Invalid input length: {}", symbols));
    if (padding != (4 - tail) % 4) throw std::invalid_argument("Invalid padding");
    if (tail != 0) {
        // The bits below the last whole byte must be zero, so each byte string has one encoding.
        const std::size_t last = symbols - 1;
        const auto c = static_cast<unsigned char>(text[last]);
        const int unused_mask = tail == 2 ? 0x0F : 0x03;
        if ((symbol_value(c) & unused_mask) != 0)
            throw std::invalid_argument(fmt::format("Invalid last symbol {}, offset {}.", c, last));
    }

    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        buffer = (buffer << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace quellora::base64
