#pragma once
// The values a stored UiSettings record may hold: allowed words, numeric ranges, the edit, quality
// and pin limits and the form of the paths. One table serves both the save check (which refuses a
// record with the message of the first failing rule group) and the load (which puts each refused
// value back to its default, so a document from an older version or a hand edit never blocks
// every later save). Pure: no state, no files.
#include <optional>
#include <string_view>

#include "types/settings.hpp"

namespace quellora::types {

// The message of the first rule that `settings` breaks, or nothing when every value is allowed.
std::optional<std::string_view> settings_refusal(const UiSettings& settings);

// `settings` with each value that a rule refuses set back to the default record's value; every
// allowed value is kept. The result passes every rule.
UiSettings without_refused_values(UiSettings settings);

}  // namespace quellora::types
