/*
 * Declares the changes to the recipe list and the limit that stops new ids but not replacements.
 */
#pragma once
// Saving and deleting recipes.
#include <string>

#include "core/app_handle.hpp"
#include "app/state.hpp"
#include "types/recipe.hpp"

namespace quellora::commands {

// The hundredth recipe is still accepted; the next new one is refused.
inline constexpr std::size_t kMaxRecipes = 100;

void save_recipe(AppState& state, AppHandle& handle, types::Recipe recipe);
void delete_recipe(AppState& state, AppHandle& handle, const std::string& id);

}  // namespace quellora::commands
