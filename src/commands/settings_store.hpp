#pragma once
// Writing the settings document from values that are not live yet: the commands that change the
// settings or the recipes save first and only then replace the live values, so a failed save
// leaves memory, menu and file as they were. The half a command does not change is copied, and
// the changed half made live, under the settings-file lock: a concurrent save (the engine's
// first-run device) then never writes older values after this one nor has its own overwritten.
#include <functional>
#include <vector>

#include "app/state.hpp"
#include "types/recipe.hpp"
#include "types/settings.hpp"

namespace quellora::commands {

// Saves `settings` with the live recipes; on success they become the live settings.
void save_settings_document(AppState& state, types::UiSettings settings);
// Saves the live settings with the live recipes as `change` leaves them (it may refuse by
// throwing; nothing is written then); on success the changed list becomes the live one.
void save_recipe_list(AppState& state, const std::function<void(std::vector<types::Recipe>&)>& change);

}  // namespace quellora::commands
