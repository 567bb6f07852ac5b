#pragma once
// Saving the settings, the diagnostic summary and the capability refresh.
#include <string>

#include "app/state.hpp"
#include "types/settings.hpp"

namespace quellora::commands {

void save_settings(AppState& state, types::UiSettings settings);
// Pretty JSON text without any path, name, setting or request of the user.
std::string diagnostic_summary(AppState& state);
void refresh_capabilities(AppState& state);

}  // namespace quellora::commands
