/*
 * Each change runs in a fixed order: take the state-change guard, save the new list, rebuild the
 * presets menu, then announce the change. An exception at one step skips those after it, so a
 * refused recipe reaches neither file nor menu.
 */
#include "commands/recipes.hpp"

#include <algorithm>
#include <vector>

#include "core/error.hpp"
#include "app/native_menu.hpp"
#include "commands/guards.hpp"
#include "commands/recipe_rules.hpp"
#include "commands/settings_store.hpp"

namespace quellora::commands {

namespace {

// Rebuilds the presets menu from the live list, which the save has just replaced.
void rebuild_menu(AppState& state, AppHandle& handle) {
    // The lock is held for the whole rebuild, because the menu reads the live list itself and not
    // a copy.
    auto live = state::lock(state.recipes);
    try {
        native_menu::rebuild(handle, *live);
    } catch (const std::exception& e) {
        throw AppError::config(std::string("could not refresh the native presets menu: ") + e.what());
    }
}

}  // namespace

void save_recipe(AppState& state, AppHandle& handle, types::Recipe recipe) {
    auto operation = begin_state_change(state);
    clean_and_check_recipe(recipe);
    save_recipe_list(state, [&](std::vector<types::Recipe>& recipes) {
        // Looking for the id before testing the limit lets an existing recipe be replaced even
        // when 100 are stored.
        auto same_id = std::find_if(recipes.begin(), recipes.end(), [&](const types::Recipe& r) { return r.id == recipe.id; });
        if (same_id != recipes.end()) {
            *same_id = recipe;
        } else if (recipes.size() >= kMaxRecipes) {
            throw AppError::validation("recipe limit reached");
        } else {
            recipes.push_back(recipe);
        }
    });
    rebuild_menu(state, handle);
    state::emit_state_changed(handle);
}

void delete_recipe(AppState& state, AppHandle& handle, const std::string& id) {
    auto operation = begin_state_change(state);
    save_recipe_list(state, [&](std::vector<types::Recipe>& recipes) {
        // An unknown id removes nothing, yet the list is still saved and the change announced.
        std::erase_if(recipes, [&](const types::Recipe& r) { return r.id == id; });
    });
    rebuild_menu(state, handle);
    state::emit_state_changed(handle);
}

}  // namespace quellora::commands
