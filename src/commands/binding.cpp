/*
 * Looks up named arguments and turns each failure into one BindingError text. Required reads go
 * through lookup, which rejects a missing key, while optional_flag uses find directly and treats
 * absence as no value.
 */
#include "commands/binding.hpp"

#include <fmt/format.h>

namespace quellora::commands {

const json::Value* Arguments::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    // A key repeated in the text keeps its last value here, as for any top-level argument map.
    auto it = args_.find(key);
    // The pointer refers into the caller's argument value, which this class holds by reference, so
    // that value must outlive it.
    return it == args_.end() ? nullptr : &*it;
}

const json::Value& Arguments::lookup(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr) fail(key, fmt::format("command {} missing required key {}", command_, key));
    return *value;
}

std::optional<bool> Arguments::optional_flag(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    try {
        // Null has already returned above, so only a present, non-null value of the wrong type
        // fails here.
        return json::from_value<bool>(*value);
    } catch (const json::Error& e) {
        fail(key, e.what());
    }
}

void Arguments::fail(std::string_view key, std::string_view reason) const {
    throw BindingError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

}  // namespace quellora::commands
