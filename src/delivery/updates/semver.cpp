/*
 * Turns version text into a Version and orders two of them by precedence. Parsing peels the text
 * from the right: build metadata goes first, then the pre-release list, and what is left must be
 * three numbers. The ordering relies on the parser's ban on leading zeros, because it compares
 * numeric identifiers as text without converting them.
 */
#include "delivery/updates/semver.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace quellora::semver {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) noexcept {
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

[[noreturn]] void fail(std::string_view what, std::string_view text) {
    throw std::invalid_argument(fmt::format("{} in version \"{}\"", what, text));
}

std::uint64_t number(std::string_view part, std::string_view text) {
    if (part.empty()) fail("empty version number", text);
    if (!all_digits(part)) fail("unexpected character in version number", text);
    if (part.size() > 1 && part[0] == '0') fail("leading zero in version number", text);
    std::uint64_t n = 0;
    for (char c : part) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum cannot wrap. With n = 1844674407370955161 a next
        // digit of 5 still fits and gives UINT64_MAX, while a 6 is refused.
        if (n > (UINT64_MAX - digit) / 10) fail("version number too large", text);
        n = n * 10 + digit;
    }
    return n;
}

std::vector<std::string> identifiers(std::string_view part, std::string_view text, bool numeric_rule) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = part.find('.', start);
        const std::string_view id = part.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // An empty part also lands here, as do "rc." and "a..b", so "1.0.0-" and "1.0.0+" are
        // refused.
        if (id.empty()) fail("empty identifier", text);
        for (char c : id) {
            if (!is_identifier_char(c)) fail("unexpected character in identifier", text);
        }
        // Only pre-release lists follow this rule: "01" is refused there, "0" and "0a" pass, and
        // build metadata may hold "001".
        if (numeric_rule && id.size() > 1 && id[0] == '0' && all_digits(id)) fail("leading zero in pre-release", text);
        out.emplace_back(id);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) noexcept {
    const bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // "9" against "10" is settled by length, where a byte comparison would put "10" first.
        // Numbers of any length work, since nothing is converted.
        if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
        return a.compare(b) <=> 0;
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

Version parse(std::string_view text) {
    if (text.empty()) fail("empty text", text);
    Version v;
    std::string_view core = text;
    // The build part must come off before the dash is looked for, since it may contain dashes
    // itself: "1.0.0+a-b" has no pre-release.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        const auto build = core.substr(plus + 1);
        identifiers(build, text, false);
        v.build = std::string(build);
        core = core.substr(0, plus);
    }
    // The first dash splits; later ones belong to the identifiers, so "1.0.0-a-b" yields the
    // single identifier "a-b".
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = identifiers(core.substr(dash + 1), text, true);
        core = core.substr(0, dash);
    }
    const auto first = core.find('.');
    const auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (second == std::string_view::npos || core.find('.', second + 1) != std::string_view::npos)
        fail("expected MAJOR.MINOR.PATCH", text);
    v.major = number(core.substr(0, first), text);
    v.minor = number(core.substr(first + 1, second - first - 1), text);
    v.patch = number(core.substr(second + 1), text);
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) noexcept {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // An empty list means a release, which outranks its pre-releases: 1.0.0 is above 1.0.0-rc.1.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        return b.pre_release.size() == a.pre_release.size() ? std::strong_ordering::equal
               : a.pre_release.empty()                      ? std::strong_ordering::greater
                                                            : std::strong_ordering::less;
    }
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    }
    // All shared identifiers are equal here, so the longer list wins: "rc" is below "rc.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace quellora::semver
