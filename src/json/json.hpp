#pragma once
// JSON text reading and writing shared by every record of the system.
//
// Reading is strict: one complete value, no byte-order mark, no trailing text, nesting limited
// for input from outside the process. Writing has two forms: compact (the page, the engine) and
// indented with two spaces (files), with floats in their shortest exact form.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quellora::json {

using Value = nlohmann::json;

// A JSON reading or writing error; its text is the reader's message.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kDefaultMaxDepth = 128;

// Parses a whole JSON text as a free value. A key repeated in one object keeps its last value.
Value parse(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// Parses a whole JSON text for the record readers: a key repeated in one object is remembered so
// that a record naming that key can refuse it ("duplicate field `k`"), while maps and unknown keys
// keep the last value.
Value parse_for_records(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// The marker the record parse leaves for a repeated key; internal to the record layer.
inline constexpr std::string_view kDuplicateMark{"\0dup\0", 5};
inline bool is_duplicate_mark(std::string_view key) noexcept { return key.starts_with(kDuplicateMark); }
// A copy of `value` without duplicate markers, for free values inside records.
Value without_marks(const Value& value);

class Writer {
public:
    explicit Writer(bool indented = false) : indented_(indented) {}

    void null();
    void boolean(bool v);
    void unsigned_int(std::uint64_t v);
    void signed_int(std::int64_t v);
    void number(double v);  // non-finite → null
    void string(std::string_view v);
    void begin_object();
    void key(std::string_view k);
    // A key that needs no escape (the field names of records): written as it stands.
    void plain_key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();
    void value(const Value& v);  // free values, keys in their stored (byte) order

    // Room for `bytes` more output, so that a large document is written into one buffer.
    void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

    std::string take() { return std::move(out_); }
    const std::string& str() const { return out_; }

private:
    void before_value();
    // The comma and line break before the next member of the open container.
    void next_member();
    void newline_indent(std::size_t depth);

    std::string out_;
    bool indented_;
    bool after_key_ = false;
    // One entry per open container: how many members were written so far.
    std::vector<std::size_t> counts_;
};

std::string to_compact(const Value& v);
std::string to_indented(const Value& v);

// An estimate of the compact text of a free value: exact for plain texts and integers, a little
// high for floats, a little low for texts that need escapes.
std::size_t size_hint(const Value& v);

// Appends a float in the shortest form that reads back exactly, with ".0" for whole values.
void append_double(std::string& out, double v);
// Appends `v` as a quoted JSON string. Invalid UTF-8 is replaced by U+FFFD.
void append_quoted(std::string& out, std::string_view v);
// The JSON text `text` with every character outside ASCII written as a \u escape (two for one
// beyond the Basic Multilingual Plane): it reads back as the same value. JavaScript keeps an
// ASCII text in one byte per character, where one character beyond ASCII makes it two.
std::string to_ascii(std::string text);
// Printable ASCII other than the quotation mark and the backslash: written into a JSON text as it
// stands.
constexpr bool is_plain(unsigned char c) noexcept { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace quellora::json
