#include "media/file_response.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <vector>

namespace quellora::media {

namespace {

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The entity tags of an If-Match / If-None-Match list; "*" stands alone.
std::vector<std::string_view> tag_list(std::string_view value) {
    std::vector<std::string_view> tags;
    while (!value.empty()) {
        auto comma = value.find(',');
        auto part = trim(value.substr(0, comma));
        if (!part.empty()) tags.push_back(part);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return tags;
}

std::string_view opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

bool strong_match(std::string_view listed, std::string_view etag) { return !listed.starts_with("W/") && listed == etag; }

bool any_tag_matches(std::string_view header, std::string_view etag, bool weak) {
    for (auto tag : tag_list(header)) {
        if (tag == "*") return true;
        if (weak ? opaque(tag) == opaque(etag) : strong_match(tag, etag)) return true;
    }
    return false;
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

enum class RangeKind { None, Single, Unsatisfiable };
struct Range {
    RangeKind kind = RangeKind::None;
    std::uint64_t first = 0, last = 0;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n". Anything else (other units, several ranges, bad
// syntax) is ignored and the whole file is sent, as HTTP allows.
Range parse_range(std::string_view header, std::uint64_t size) {
    header = trim(header);
    if (!header.starts_with("bytes=")) return {};
    auto spec = trim(header.substr(6));
    if (spec.find(',') != std::string_view::npos) return {};
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    auto a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    if (a.empty()) {
        std::uint64_t suffix = 0;
        if (!parse_u64(b, suffix)) return {};
        if (suffix == 0 || size == 0) return {RangeKind::Unsatisfiable};
        return {RangeKind::Single, suffix >= size ? 0 : size - suffix, size - 1};
    }
    if (!parse_u64(a, first)) return {};
    if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else if (!parse_u64(b, last) || last < first) {
        return {};
    }
    if (first >= size) return {RangeKind::Unsatisfiable};
    return {RangeKind::Single, first, std::min(last, size - 1)};
}

int two_digits(std::string_view s, std::size_t at) {
    if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
        !std::isdigit(static_cast<unsigned char>(s[at + 1])))
        return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

FileFacts file_facts(const struct stat& info) {
    FileFacts facts;
    facts.size = static_cast<std::uint64_t>(info.st_size);
    facts.mtime_seconds = info.st_mtim.tv_sec;
    const auto nanos = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000ULL +
                       static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
    facts.etag = fmt::format("\"{:x}-{:x}-{:x}\"", static_cast<std::uint64_t>(info.st_ino), facts.size, nanos);
    facts.last_modified = http_date(facts.mtime_seconds);
    return facts;
}

std::string http_date(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                       tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> parse_http_date(std::string_view s) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    s = trim(s);
    if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return std::nullopt;
    std::tm tm{};
    tm.tm_mday = two_digits(s, 5);
    int month = -1;
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (s.substr(8, 3) == kMonths[i]) month = static_cast<int>(i);
    const int century = two_digits(s, 12), year = two_digits(s, 14);
    tm.tm_hour = two_digits(s, 17);
    tm.tm_min = two_digits(s, 20);
    tm.tm_sec = two_digits(s, 23);
    if (tm.tm_mday < 1 || month < 0 || century < 0 || year < 0 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0 ||
        s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' || s[22] != ':')
        return std::nullopt;
    tm.tm_mon = month;
    tm.tm_year = century * 100 + year - 1900;
    return static_cast<std::int64_t>(timegm(&tm));
}

FileAnswer answer_file(const FileFacts& facts, const FileRequest& request) {
    FileAnswer whole{200, 0, facts.size, {}};
    // Preconditions in the order HTTP evaluates them.
    if (auto if_match = request.header("If-Match"); !if_match.empty()) {
        if (!any_tag_matches(if_match, facts.etag, false)) return {412, 0, 0, {}};
    } else if (auto since = parse_http_date(request.header("If-Unmodified-Since"))) {
        if (facts.mtime_seconds > *since) return {412, 0, 0, {}};
    }
    if (auto if_none = request.header("If-None-Match"); !if_none.empty()) {
        if (any_tag_matches(if_none, facts.etag, true)) return {304, 0, 0, {}};
    } else if (auto since = parse_http_date(request.header("If-Modified-Since"))) {
        if (facts.mtime_seconds <= *since) return {304, 0, 0, {}};
    }
    if (request.head) return whole;
    const std::string range_header = request.header("Range");
    if (range_header.empty()) return whole;
    // If-Range: the range holds only for the same representation (a strong tag or the exact date).
    const std::string if_range_header = request.header("If-Range");
    if (auto if_range = trim(if_range_header); !if_range.empty()) {
        const bool same = if_range.starts_with("\"") || if_range.starts_with("W/")
                              ? strong_match(if_range, facts.etag)
                              : if_range == facts.last_modified;
        if (!same) return whole;
    }
    Range range = parse_range(range_header, facts.size);
    switch (range.kind) {
        case RangeKind::None:
            return whole;
        case RangeKind::Unsatisfiable:
            return {416, 0, 0, fmt::format("bytes */{}", facts.size)};
        case RangeKind::Single:
            break;
    }
    return {206, range.first, range.last - range.first + 1,
            fmt::format("bytes {}-{}/{}", range.first, range.last, facts.size)};
}

std::string_view media_content_type(std::string_view name) {
    auto dot = name.rfind('.');
    std::string ext;
    if (dot != std::string_view::npos)
        for (char c : name.substr(dot + 1)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (ext == "webm") return "video/webm";
    if (ext == "mp4" || ext == "m4v") return "video/mp4";
    if (ext == "mov") return "video/quicktime";
    if (ext == "mkv") return "video/x-matroska";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    return "application/octet-stream";
}

}  // namespace quellora::media
