/*
 * Each save passes settings::save two callbacks: one assembles the document from the new half and
 * a copy of the live half, the other publishes only the half that changed.
 */
#include "commands/settings_store.hpp"

#include "core/settings.hpp"

namespace quellora::commands {

void save_settings_document(AppState& state, types::UiSettings settings) {
    settings::save(
        state.paths, [&] { return settings::Loaded{std::move(settings), state.recipes.copy()}; },
        [&](settings::Loaded&& written) { *state::lock(state.settings) = std::move(written.settings); });
}

void save_recipe_list(AppState& state, const std::function<void(std::vector<types::Recipe>&)>& change) {
    settings::save(
        state.paths,
        [&] {
            settings::Loaded values{state.settings.copy(), state.recipes.copy()};
            // This works on the copy, so a throw from change leaves the live list untouched.
            change(values.recipes);
            return values;
        },
        [&](settings::Loaded&& written) { *state::lock(state.recipes) = std::move(written.recipes); });
}

}  // namespace quellora::commands
