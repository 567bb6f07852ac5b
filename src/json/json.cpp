/*
 * Reads JSON text into a Value and writes Values back as text. Reading runs the nlohmann SAX
 * parser into Builder, which places each value directly in the tree, stops at the nesting limit
 * and can mark repeated keys; parse_impl turns a failure into a short message with line and
 * column. Writing goes through Writer, which tracks commas and indentation per open container and
 * leaves numbers and strings to append_double and append_quoted. The marks made while reading are
 * dropped again by without_marks and by Writer::value.
 */
#include "json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "util/utf8.hpp"

namespace quellora::json {

namespace {

// SAX builder that enforces the nesting limit and, for records, marks repeated keys.
class Builder : public nlohmann::json_sax<Value> {
public:
    Builder(Value& root, std::size_t max_depth, bool mark_duplicates)
        : root_(root), max_depth_(max_depth), mark_(mark_duplicates) {}

    bool null() override { return put(Value(nullptr)); }
    bool boolean(bool v) override { return put(Value(v)); }
    bool number_integer(number_integer_t v) override { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
    // The number's source text is ignored, so its spelling is lost: 1.50 is later written as 1.5.
    bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
    bool string(string_t& v) override { return put(Value(std::move(v))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Value::object()); }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Prepares the slot for the value that follows. A repeated key reuses its slot, so the last
    // value wins; with marking on, {"a":1,"a":2} becomes a = 2 plus a null member named
    // kDuplicateMark followed by "a".
    bool key(string_t& k) override {
        Value& obj = *stack_.back();
        auto it = obj.find(k);
        if (it != obj.end() && mark_) {
            std::string mark(kDuplicateMark);
            mark += k;
            obj[mark] = nullptr;
        }
        // Taken after the mark is inserted, so that insertion cannot move the slot it points to.
        pending_ = &obj[k];
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // The first error is kept; a later one must not replace its message and position.
        if (error_.empty()) {
            error_ = ex.what();
            position_ = position;
        }
        return false;
    }

    const std::string& error() const { return error_; }
    std::size_t position() const { return position_; }

private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Finds where the next value goes: the root when nothing is open, a new last element in an
    // array, or the member chosen by the latest key() in an object.
    Value* slot() {
        if (stack_.empty()) return &root_;
        Value& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(nullptr);
            return &top.back();
        }
        return pending_;
    }

    bool put(Value&& v) {
        *slot() = std::move(v);
        return true;
    }

    bool open(Value&& container) {
        // The stack holds the containers already open, so with a limit of 2 "[[1]]" passes and the
        // third bracket of "[[[1]]]" fails. Returning false stops the parser without a call to
        // parse_error, which leaves position_ at 0.
        if (stack_.size() >= max_depth_) return fail("recursion limit exceeded");
        Value* s = slot();
        *s = std::move(container);
        stack_.push_back(s);
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Value& root_;
    std::size_t max_depth_;
    bool mark_;
    // The open containers, outermost first, as pointers into the tree under root_. They stay valid
    // because only the innermost container grows, and a child is popped before its parent receives
    // another element.
    std::vector<Value*> stack_;
    // The member slot set by key(). It is read only while an object is innermost, and there a key
    // comes before each value.
    Value* pending_ = nullptr;
    std::string error_;
    // Count of bytes read when the parser failed; 0 means that it reported no position.
    std::size_t position_ = 0;
};

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing
// value - invalid literal; last read: 'tru'; expected end of input" → "invalid literal". The
// echoed input is dropped: it may be long or hold control characters.
std::string tidy_parse_message(const std::string& raw) {
    // Has to be tested on the raw text, before the cuts below shorten it.
    if (raw.find("; expected end of input") != std::string::npos) return "trailing characters";
    std::string text = raw;
    if (auto colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
    if (auto dash = text.find(" - "); dash != std::string::npos) text.erase(0, dash + 3);
    if (auto echo = text.find("; last read: '"); echo != std::string::npos) {
        // The search starts behind the 14 characters of the opening phrase. The cut ends with the
        // closing quote, so "invalid literal; last read: 'x'; expected ']'" keeps "invalid
        // literal; expected ']'"; without a closing "'; " the rest of the text goes.
        auto end = text.find("'; ", echo + 14);
        text.erase(echo, end == std::string::npos ? std::string::npos : end + 1 - echo);
    }
    return text;
}

Value parse_impl(std::string_view text, std::size_t max_depth, bool mark) {
    // Refuses a UTF-8 byte order mark, which the nlohmann parser would skip silently.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        throw Error("expected value at line 1 column 1");
    }
    Value root;
    Builder builder(root, max_depth, mark);
    bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    if (!ok) {
        std::size_t pos = builder.position();
        if (pos == 0) {
            // Depth failures come without a position from the parser; nothing better is known.
            throw Error(builder.error().empty() ? std::string("invalid JSON") : builder.error());
        }
        // Line and column of the last byte read (the one that failed), both counted from 1.
        std::size_t line = 1, column = 0;
        for (std::size_t i = 0; i + 1 < pos && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        ++column;
        throw Error(tidy_parse_message(builder.error()) + " at line " + std::to_string(line) + " column " +
                    std::to_string(column));
    }
    return root;
}

}  // namespace

Value parse(std::string_view text, std::size_t max_depth) { return parse_impl(text, max_depth, false); }

// The result may hold mark members that were not in the text, so code that walks its objects has
// to expect them or call without_marks first.
Value parse_for_records(std::string_view text, std::size_t max_depth) { return parse_impl(text, max_depth, true); }

// Rebuilds the whole tree without the marks, at every depth; the argument is left unchanged.
Value without_marks(const Value& value) {
    if (value.is_object()) {
        Value out = Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!is_duplicate_mark(it.key())) out[it.key()] = without_marks(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        Value out = Value::array();
        for (const Value& element : value) out.push_back(without_marks(element));
        return out;
    }
    return value;
}

// ---- writing ----------------------------------------------------------------------------------

std::size_t size_hint(const Value& v) {
    // Estimates the compact length without writing anything. An array counts its brackets and a
    // comma per element, an object four extra characters per member for quotes, colon and comma;
    // numbers and literals count at their longest, such as 20 for a 64-bit integer. Escapes are
    // not counted, so a text with many of them can come out longer. {"a":[1,true]} gives 2 + 1 + 4
    // + (2 + 21 + 6) = 36.
    switch (v.type()) {
        case Value::value_t::string: return v.get_ref<const std::string&>().size() + 2;
        case Value::value_t::array: {
            std::size_t n = 2;
            for (const Value& e : v) n += size_hint(e) + 1;
            return n;
        }
        case Value::value_t::object: {
            std::size_t n = 2;
            for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 4 + size_hint(it.value());
            return n;
        }
        case Value::value_t::number_float: return 24;
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return 20;
        default: return 5;
    }
}

// Writes the shortest digits that read back as the same double, and always with a point or an
// exponent, so that a whole number such as 3.0 stays a float when read again. JSON has no infinity
// or NaN, so these become null.
void append_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (v == 0.0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars does not accept a leading '+', which to_chars writes for exponents from 0 up, so
    // it is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    // Position of the decimal point counted from the first digit.
    const int len = static_cast<int>(digits.size());
    // 1500 has the digits "15" and k = 4, so two zeros are added: 1500.0. 12.5 has "125" and k =
    // 2, so the point falls inside: 12.5. 0.00012 has "12" and k = -3, so three zeros go in front.
    const int k = exponent + 1;
    if (k >= len && k <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k - len), '0');
        out += ".0";
    } else if (k > 0 && k <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(k));
        out += '.';
        out.append(digits, static_cast<std::size_t>(k));
    } else if (k > -5 && k <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out += digits;
    } else {
        // Reached for k above 16 or below -4: 1e16 has k = 17 and is written as "1e16", while 1e15
        // with k = 16 is still written out in full.
        out += digits[0];
        if (len > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(k - 1);
    }
}

namespace {
// Whether any of eight bytes is not plain (the usual bit trick: a byte below n shows as a high bit
// of (x - n) & ~x; exact as a yes/no answer for the whole word).
constexpr bool word_has_special(std::uint64_t x) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // The XOR turns each byte equal to the quote into zero, which the test for "below 1" then
    // finds; the backslash works the same way. The final "| x" catches bytes from 0x80 up.
    const std::uint64_t quote = x ^ (ones * '"');
    const std::uint64_t backslash = x ^ (ones * '\\');
    const std::uint64_t found = ((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | x;
    return (found & highs) != 0;
}

// Length of the plain prefix of `text`, eight bytes at a time while it lasts.
std::size_t plain_prefix(std::string_view text) noexcept {
    std::size_t i = 0;
    for (std::uint64_t word; i + 8 <= text.size(); i += 8) {
        std::memcpy(&word, text.data() + i, 8);
        // The word only tells that a special byte is among the eight; the byte loop below finds
        // which one, and also handles a tail shorter than eight.
        if (word_has_special(word)) break;
    }
    while (i < text.size() && is_plain(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}
}  // namespace

namespace {
void append_u_escape(std::string& out, char32_t unit) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

// Length of the run of ASCII bytes that starts at `from`, eight bytes at a time.
std::size_t ascii_run(std::string_view text, std::size_t from) {
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t i = from;
    for (std::uint64_t word; i + 8 <= text.size(); i += 8) {
        std::memcpy(&word, text.data() + i, 8);
        if (word & highs) break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i - from;
}

}  // namespace

std::string to_ascii(std::string text) {
    std::size_t i = ascii_run(text, 0);
    if (i == text.size()) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    out.append(text, 0, i);
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            const std::size_t run = ascii_run(text, i);
            out.append(text, i, run);
            i += run;
            continue;
        }
        const auto [c, length] = utf8::scalar_at(text, i);
        i += length;
        if (c < 0x10000) {
            append_u_escape(out, c);
        } else {
            // Code points from 0x10000 up need a surrogate pair: U+1F600 leaves 0xF600, whose
            // upper bits give D83D and whose lower ten bits give DE00.
            append_u_escape(out, 0xD800 + ((c - 0x10000) >> 10));
            append_u_escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

void append_quoted(std::string& out, std::string_view raw) {
    // Nearly every text of a snapshot (ids, paths, previews) is plain ASCII: one scan, one copy.
    const std::size_t plain = plain_prefix(raw);
    if (plain == raw.size()) {
        out += '"';
        out.append(raw);
        out += '"';
        return;
    }
    std::string repaired;
    std::string_view v = raw;
    // The plain prefix needs no second check. If the rest is invalid the whole text is repaired,
    // and v then points into repaired, which has to outlive the loop.
    if (!utf8::is_valid(raw.substr(plain))) {
        repaired = utf8::decode_lossy(raw);
        v = repaired;
    }
    static const char* hex = "0123456789abcdef";
    out += '"';
    // Runs of characters that need no escape are copied whole: snapshots carry long texts.
    std::size_t run = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto c = static_cast<unsigned char>(v[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(v, run, i - run);
        // The next run starts behind the escaped byte, which is never copied itself. Bytes of
        // multi-byte characters are all above 0x20 and stay in the run.
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(v, run, v.size() - run);
    out += '"';
}

void Writer::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

void Writer::next_member() {
    // counts_ has one entry per open container. The old count decides, so the first member gets no
    // comma; a container has to be open here.
    if (counts_.back()++ > 0) out_ += ',';
    if (indented_) newline_indent(counts_.size());
}

void Writer::before_value() {
    // A value after a key belongs to a member that the key has already counted and separated, so
    // it only clears the flag. Array elements are counted here, and a top-level value needs no
    // separator.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!counts_.empty()) next_member();
}

void Writer::null() {
    before_value();
    out_ += "null";
}
void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}
void Writer::unsigned_int(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void Writer::signed_int(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void Writer::number(double v) {
    before_value();
    append_double(out_, v);
}
void Writer::string(std::string_view v) {
    before_value();
    append_quoted(out_, v);
}
void Writer::begin_object() {
    before_value();
    out_ += '{';
    counts_.push_back(0);
}
void Writer::key(std::string_view k) {
    next_member();
    append_quoted(out_, k);
    out_ += indented_ ? ": " : ":";
    after_key_ = true;
}
// Copies the key without escaping or checking it, so the caller may pass only keys that need no
// escape.
void Writer::plain_key(std::string_view k) {
    next_member();
    out_ += '"';
    out_.append(k);
    out_ += indented_ ? "\": " : "\":";
    after_key_ = true;
}
void Writer::end_object() {
    std::size_t n = counts_.back();
    // Popped before the line break, so the closing brace is indented like the line that opened the
    // object. An empty object gets no break and stays "{}".
    counts_.pop_back();
    if (indented_ && n > 0) newline_indent(counts_.size());
    out_ += '}';
}
void Writer::begin_array() {
    before_value();
    out_ += '[';
    counts_.push_back(0);
}
void Writer::end_array() {
    std::size_t n = counts_.back();
    counts_.pop_back();
    if (indented_ && n > 0) newline_indent(counts_.size());
    out_ += ']';
}

void Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: null(); break;
        case Value::value_t::boolean: boolean(v.get<bool>()); break;
        case Value::value_t::number_integer: signed_int(v.get<std::int64_t>()); break;
        case Value::value_t::number_unsigned: unsigned_int(v.get<std::uint64_t>()); break;
        case Value::value_t::number_float: number(v.get<double>()); break;
        case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
        // JSON has no binary type, so such a value is written as null.
        case Value::value_t::binary: null(); break;
        case Value::value_t::array:
            begin_array();
            for (const Value& e : v) value(e);
            end_array();
            break;
        case Value::value_t::object:
            begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                // Skipped before key() is called, so a mark neither appears in the output nor
                // counts towards the commas.
                if (is_duplicate_mark(it.key())) continue;
                key(it.key());
                value(it.value());
            }
            end_object();
            break;
    }
}

std::string to_compact(const Value& v) {
    Writer w(false);
    w.value(v);
    return w.take();
}

std::string to_indented(const Value& v) {
    Writer w(true);
    w.value(v);
    return w.take();
}

}  // namespace quellora::json
