#include "commands/settings_store.hpp"

#include "app/settings.hpp"

namespace quellora::commands {

types::UiSettings current_settings(AppState& state) {
    auto settings = state::lock(state.settings);
    return *settings;
}

std::vector<types::Recipe> current_recipes(AppState& state) {
    auto recipes = state::lock(state.recipes);
    return *recipes;
}

void save_settings_document(AppState& state, const types::UiSettings& settings, const std::vector<types::Recipe>& recipes) {
    settings::save(state.paths, settings, recipes);
}

}  // namespace quellora::commands
