/*
 * Turns a refusal text from the shared rules into a validation error; without one, the settings
 * pass.
 */
#include "commands/settings_validation.hpp"

#include <string>

#include "core/error.hpp"
#include "types/settings_rules.hpp"

namespace quellora::commands {

void validate_settings(const types::UiSettings& settings) {
    if (auto message = types::settings_refusal(settings)) throw AppError::validation(std::string(*message));
}

}  // namespace quellora::commands
