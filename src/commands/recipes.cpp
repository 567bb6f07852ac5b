#include "commands/recipes.hpp"

#include <algorithm>
#include <vector>

#include "app/error.hpp"
#include "app/native_menu.hpp"
#include "commands/guards.hpp"
#include "commands/recipe_rules.hpp"
#include "commands/settings_store.hpp"

namespace quellora::commands {

namespace {

// Replaces the live recipe list and the menu built from it; the document is already saved.
void install_recipes(AppState& state, AppHandle& handle, std::vector<types::Recipe> recipes) {
    auto live = state::lock(state.recipes);
    *live = std::move(recipes);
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

    std::vector<types::Recipe> recipes;
    {
        auto live = state::lock(state.recipes);
        recipes = *live;
    }
    auto same_id = std::find_if(recipes.begin(), recipes.end(), [&](const types::Recipe& r) { return r.id == recipe.id; });
    if (same_id != recipes.end()) {
        *same_id = std::move(recipe);
    } else if (recipes.size() >= kMaxRecipes) {
        throw AppError::validation("recipe limit reached");
    } else {
        recipes.push_back(std::move(recipe));
    }
    save_settings_document(state, current_settings(state), recipes);
    install_recipes(state, handle, std::move(recipes));
    state::emit_state_changed(handle);
}

void delete_recipe(AppState& state, AppHandle& handle, const std::string& id) {
    auto operation = begin_state_change(state);
    std::vector<types::Recipe> recipes;
    {
        auto live = state::lock(state.recipes);
        recipes = *live;
    }
    std::erase_if(recipes, [&](const types::Recipe& r) { return r.id == id; });
    save_settings_document(state, current_settings(state), recipes);
    install_recipes(state, handle, std::move(recipes));
    state::emit_state_changed(handle);
}

}  // namespace quellora::commands
