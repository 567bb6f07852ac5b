#pragma once
// Writing the settings document from values that are not live yet: the commands that change the
// settings or the recipes save first and only then replace the live values, so a failed save
// leaves memory, menu and file as they were.
#include <vector>

#include "app/state.hpp"
#include "types/recipe.hpp"
#include "types/settings.hpp"

namespace quellora::commands {

types::UiSettings current_settings(AppState& state);
std::vector<types::Recipe> current_recipes(AppState& state);
void save_settings_document(AppState& state, const types::UiSettings& settings, const std::vector<types::Recipe>& recipes);

}  // namespace quellora::commands
