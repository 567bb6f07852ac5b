#pragma once
// The save check of a UiSettings record; the rules themselves are types/settings_rules, which the
// settings load applies too.
#include "types/settings.hpp"

namespace quellora::commands {

// Throws AppError Validation with the message of the first failing rule group.
void validate_settings(const types::UiSettings& settings);

}  // namespace quellora::commands
