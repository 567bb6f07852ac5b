#pragma once
// The main window's menu bar as plain data. The shell turns a MenuModel into widgets; apart from
// the two help links every activation is forwarded to the page as "native-menu-action".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"

namespace quellora {

struct MenuItem {
    enum class Kind { Action, Separator, Minimize, Maximize, CloseWindow };
    Kind kind = Kind::Action;
    std::string id;
    std::string label;                       // empty for the shell's standard items
    std::optional<std::string> accelerator;  // "CmdOrCtrl+Shift+O"

    bool operator==(const MenuItem&) const = default;
};

struct Submenu {
    std::string label;
    std::vector<MenuItem> items;
};

struct MenuModel {
    std::vector<Submenu> menus;
};

namespace native_menu {

// Web addresses opened by the two help items.
inline constexpr std::string_view user_guide_address = "https://quellora.app/guide";
inline constexpr std::string_view source_repository_address = "https://github.com/quellora/quellora";

inline constexpr std::size_t kMaxRecipeItems = 7;

struct RecipeEntry {
    std::string id;
    std::string name;
};

// The whole bar for the saved recipes (only the first seven get an item).
MenuModel build_model(const std::vector<RecipeEntry>& recipes);

template <class RecipeList>
std::vector<RecipeEntry> recipe_entries(const RecipeList& recipes) {
    std::vector<RecipeEntry> entries;
    for (const auto& recipe : recipes) {
        if (entries.size() == kMaxRecipeItems) break;
        entries.push_back({recipe.id, recipe.name});
    }
    return entries;
}

// Builds the bar and makes it the window's menu, replacing the previous one. Called with the
// recipe lock held, so the list cannot change meanwhile. The shell's error propagates.
template <class RecipeList>
void install(AppHandle& handle, const RecipeList& recipes) {
    handle.set_menu(build_model(recipe_entries(recipes)));
}
template <class RecipeList>
void rebuild(AppHandle& handle, const RecipeList& recipes) {
    install(handle, recipes);
}

// Acts on an activated item: the help items open their address, every other id goes to the page.
// Never fails.
void dispatch(AppHandle& handle, std::string_view item_id) noexcept;

// "CmdOrCtrl+Shift+O" in GTK's accelerator notation ("<Primary><Shift>o"); empty when the text
// names no key.
std::string gtk_accelerator(std::string_view accelerator);

}  // namespace native_menu
}  // namespace quellora
