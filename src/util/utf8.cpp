/*
 * Scans, checks, cuts and case-folds UTF-8 held in byte strings. The functions that must cope with
 * malformed input step through it with sequence_length, whose sign separates a good sequence from
 * a bad one, and read the scalar with decode_at. Counting and cutting skip that check and only
 * tell continuation bytes (10xxxxxx) from the others, so they rely on valid text. Functions that
 * return string views point into the caller's bytes, which must outlive the result.
 */
#include "util/utf8.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

namespace quellora::utf8 {

namespace {

// Length of the well-formed sequence starting at `i`, or the length of the maximal invalid
// subpart (at least 1) negated.
int sequence_length(std::string_view s, std::size_t i) noexcept {
    // Through unsigned char, since a signed char would make bytes from 0x80 up negative and break
    // the range tests.
    auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    unsigned b0 = byte(i);
    if (b0 < 0x80) return 1;
    int need;
    // Bounds for the second byte only; later bytes take the full 0x80 to 0xBF.
    unsigned lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // A lower second byte would be an overlong form of a scalar below U+0800.
        if (b0 == 0xE0) lo = 0xA0;
        // A higher second byte would encode a surrogate, U+D800 to U+DFFF, which is no scalar
        // value.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        // Below 0x90 the form is overlong; after 0xF4, above 0x8F it would pass U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        // The text ends inside the sequence: a final E2 82 gives -2, both bytes forming one
        // invalid part.
        if (i + static_cast<std::size_t>(k) >= s.size()) return -k;
        unsigned b = byte(i + static_cast<std::size_t>(k));
        unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted, so it is examined again as a possible start: E2 41
        // gives -1 and the "A" survives.
        if (b < l || b > h) return -k;
    }
    return need + 1;
}

// Joins the payload bits of a sequence that sequence_length has accepted, with `len` its positive
// result; nothing is checked here. C3 A9 gives (3 << 6) | 0x29 = U+00E9.
char32_t decode_at(std::string_view s, std::size_t i, int len) noexcept {
    auto b = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Start of the last scalar in valid text ending at `end`.
std::size_t previous_start(std::string_view s, std::size_t end) noexcept {
    // `end` must be at least 1, or the subtraction wraps round.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

std::pair<char32_t, std::size_t> scalar_at(std::string_view bytes, std::size_t i) noexcept {
    const int len = sequence_length(bytes, i);
    if (len < 0) return {U'\uFFFD', static_cast<std::size_t>(-len)};
    return {decode_at(bytes, i, len), static_cast<std::size_t>(len)};
}

bool is_valid(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        int len = sequence_length(bytes, i);
        if (len < 0) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

std::optional<std::string> first_error(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const int len = sequence_length(bytes, i);
        if (len > 0) {
            i += static_cast<std::size_t>(len);
            continue;
        }
        const auto bad = static_cast<std::size_t>(-len);
        // A valid lead whose sequence runs past the end is incomplete rather than invalid.
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const bool lead_ok = lead >= 0xC2 && lead <= 0xF4;
        // The byte checks stop before the last byte of input, so an invalid part that reaches the
        // end under a valid lead can only have run out of bytes.
        if (lead_ok && i + bad == bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
    }
    return std::nullopt;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        int len = sequence_length(bytes, i);
        if (len > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-len);
        }
    }
    return out;
}

bool is_white_space(char32_t c) noexcept {
    // The White_Space property of the Unicode Character Database.
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+200B, the zero width space, lies just outside this range and is not white space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        int len = sequence_length(text, begin);
        if (len < 0 || !is_white_space(decode_at(text, begin, len))) break;
        begin += static_cast<std::size_t>(len);
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = previous_start(text, end);
        int len = sequence_length(text, start);
        // The length test stops at stray continuation bytes: in a space followed by 0x80 the step
        // back lands on the space, whose length 1 does not reach `end`, so nothing is trimmed.
        if (len < 0 || start + static_cast<std::size_t>(len) != end || !is_white_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        int len = sequence_length(text, i);
        std::size_t step = static_cast<std::size_t>(len < 0 ? -len : len);
        // Invalid bytes count as part of a word, so they are kept and never split one.
        bool space = len > 0 && is_white_space(decode_at(text, i, len));
        if (space && word_start != std::string_view::npos) {
            words.push_back(text.substr(word_start, i - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = i;
        }
        i += step;
    }
    // A word that runs to the end of the text has no space after it to close it.
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::size_t count_scalars(std::string_view text) noexcept {
    std::size_t n = 0;
    for (char c : text) {
        // Each scalar has exactly one byte that is not a continuation, so C3 A9 counts once.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string_view cut_bytes(std::string_view text, std::size_t bytes) noexcept {
    if (text.size() <= bytes) return text;
    // The byte at the cut opens the first scalar left out unless it continues one.
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // For "a" followed by C3 A9 and a limit of 2, text[2] is a continuation, so the cut moves back
    // to 1 and leaves "a".
    return text.substr(0, end);
}

std::string_view cut_scalars(std::string_view text, std::size_t n) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The cut waits for the start of scalar n + 1, so that the continuation bytes of the
            // nth stay in.
            if (seen == n) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

namespace {

// The reverse of decode_at, picking the shortest form for the value: U+00E9 gives 0xC0 | 3 and
// 0x80 | 0x29, that is C3 A9.
void append_scalar(std::string& out, char32_t c) {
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

std::string to_lower(std::string_view bytes) {
    // The C.UTF-8 locale carries the Unicode case tables whatever the process locale is.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // After this the text is valid, so the lengths below are always positive and need no error
    // branch.
    const std::string text = decode_lossy(bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const int len = sequence_length(text, i);
        char32_t c = decode_at(text, i, len);
        i += static_cast<std::size_t>(len);
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            continue;
        }
        // Should the locale fail to load, characters beyond ASCII pass through unchanged. The
        // mapped character may need a different number of bytes, hence the fresh encoding.
        if (unicode) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode));
        append_scalar(out, c);
    }
    return out;
}

namespace {
char ascii_lower_char(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    // ASCII case never changes the byte count, so texts of different sizes cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    }
    return true;
}

}  // namespace quellora::utf8
