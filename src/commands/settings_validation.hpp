#pragma once
// The single gate for the values of a UiSettings record: allowed words, numeric ranges, the edit,
// quality and pin limits and the form of the external FFmpeg path. Pure: no state, no files.
#include "types/settings.hpp"

namespace quellora::commands {

// Throws AppError Validation with the message of the first failing rule group.
void validate_settings(const types::UiSettings& settings);

}  // namespace quellora::commands
