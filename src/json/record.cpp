/*
 * Words and throws the errors of the record readers. The codecs and read_record call the fail
 * functions when a value does not fit, and each throws Error, so control does not come back to the
 * reader. Type and value failures share describe_unexpected for the found value.
 */
#include "json/record.hpp"

namespace quellora::json {

std::string describe_unexpected(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Value::value_t::number_float: {
            // The ".0" of append_double tells a whole float from an integer: 2.0 gives "floating
            // point `2.0`".
            std::string s = "floating point `";
            append_double(s, v.get<double>());
            return s + "`";
        }
        case Value::value_t::string: {
            std::string s = "string ";
            append_quoted(s, v.get_ref<const std::string&>());
            return s;
        }
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

void fail_invalid_type(const Value& found, std::string_view expected) {
    throw Error("invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected));
}

// For a value of the right kind but out of range: 300 read as u8 gives "invalid value: integer
// `300`, expected u8".
void fail_invalid_value(const Value& found, std::string_view expected) {
    throw Error("invalid value: " + describe_unexpected(found) + ", expected " + std::string(expected));
}

void fail_invalid_length(std::size_t length, std::string_view expected) {
    throw Error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

void fail_missing_field(std::string_view key) { throw Error("missing field `" + std::string(key) + "`"); }

void fail_duplicate_field(std::string_view key) { throw Error("duplicate field `" + std::string(key) + "`"); }

void fail_unknown_field(std::string_view key, const std::vector<std::string_view>& expected) {
    std::string text = "unknown field `" + std::string(key) + "`, expected ";
    // One name stands alone, two read "`a` or `b`", three read "one of `a`, `b`, `c`".
    if (expected.size() > 2) text += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) text += expected.size() == 2 ? " or " : ", ";
        text += "`" + std::string(expected[i]) + "`";
    }
    throw Error(text);
}

}  // namespace quellora::json
