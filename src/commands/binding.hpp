#pragma once
// Argument binding of one command invocation: named arguments are looked up by their exact key
// in the top-level argument object and read with the record framework's readers. The first value
// that cannot be bound ends the invocation with its binding text; the body never runs.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace quellora::commands {

// A value that could not be bound; its text is the whole answer of the invocation.
class BindingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Arguments {
public:
    Arguments(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

    std::string text(std::string_view key) const { return read<std::string>(key); }
    bool flag(std::string_view key) const { return read<bool>(key); }
    std::vector<std::string> text_list(std::string_view key) const { return read<std::vector<std::string>>(key); }
    // Absent key, a non-object argument value and null all mean "not given".
    std::optional<bool> optional_flag(std::string_view key) const;

    // A record passed whole, read by the record's own reader.
    template <class T>
    T record(std::string_view key) const {
        return read<T>(key);
    }

    const std::string& command() const noexcept { return command_; }

private:
    template <class T>
    T read(std::string_view key) const {
        const json::Value& value = lookup(key);
        try {
            return json::from_value<T>(value);
        } catch (const json::Error& e) {
            fail(key, e.what());
        }
    }
    // The value under `key`; a missing key fails with the missing-key reason.
    const json::Value& lookup(std::string_view key) const;
    const json::Value* find(std::string_view key) const;
    [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

    std::string command_;
    const json::Value& args_;
};

}  // namespace quellora::commands
