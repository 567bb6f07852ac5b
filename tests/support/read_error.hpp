#pragma once
// The text a record reader refuses with, for tables of refusals; "" when the text reads.
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace quellora::test_support {

template <class T>
std::string read_error(std::string_view text) {
    try {
        json::from_text<T>(text);
    } catch (const json::Error& e) {
        return e.what();
    }
    return "";
}

template <class T>
std::string value_read_error(const json::Value& value) {
    try {
        json::from_value<T>(value);
    } catch (const json::Error& e) {
        return e.what();
    }
    return "";
}

}  // namespace quellora::test_support
