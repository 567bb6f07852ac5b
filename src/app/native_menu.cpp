/*
 * Builds the menu bar as plain data, routes activated items and translates shortcut text into
 * GTK's notation. The item id is the link between the halves: build_model writes it into the
 * model, and dispatch later receives it and compares the whole string. Nothing is kept between
 * calls, so a changed recipe list shows up only once a new model is built and set.
 */
#include "app/native_menu.hpp"

#include "core/app_handle.hpp"
#include "json/json.hpp"

namespace quellora::native_menu {

namespace {

MenuItem action(std::string id, std::string label, std::optional<std::string> accelerator = std::nullopt) {
    return {MenuItem::Kind::Action, std::move(id), std::move(label), std::move(accelerator)};
}

MenuItem separator() { return {MenuItem::Kind::Separator, {}, {}, {}}; }

// Only the kind is set. With no id or label here, whoever draws the item has to go by its kind.
MenuItem standard(MenuItem::Kind kind) { return {kind, {}, {}, {}}; }

}  // namespace

MenuModel build_model(const std::vector<RecipeEntry>& recipes) {
    MenuModel model;
    model.menus.push_back({"File",
                           {
                               action("file.add-media", "Add Media…", "CmdOrCtrl+O"),
                               action("file.add-folder", "Add Folder…", "CmdOrCtrl+Shift+O"),
                               action("file.open-output", "Open Output Folder", "CmdOrCtrl+E"),
                               separator(),
                               action("file.clear", "Clear Media Queue"),
                               separator(),
                               action("file.start", "Start Processing", "CmdOrCtrl+R"),
                               action("file.cancel", "Cancel Job", "CmdOrCtrl+."),
                               separator(),
                               action("file.integrations", "System Integrations…"),
                           }});

    // Kept as a local so that recipe items can be appended before it moves into the model. Its two
    // fixed presets take the digits 1 and 2.
    Submenu presets{"Presets",
                    {
                        action("preset.quick", "Quick Preset (Fast)", "CmdOrCtrl+1"),
                        action("preset.best", "Best Quality Preset", "CmdOrCtrl+2"),
                    }};
    // Added only when a recipe follows, so the submenu never ends in a separator.
    if (!recipes.empty()) presets.items.push_back(separator());
    // The limit is applied here too, since a caller may pass a longer list than recipe_entries
    // makes.
    for (std::size_t i = 0; i < recipes.size() && i < kMaxRecipeItems; ++i) {
        // Digits continue after the fixed presets: index 0 gets CmdOrCtrl+3 and index 6, the last,
        // CmdOrCtrl+9. A higher limit would give "10", which gtk_accelerator turns into an empty
        // string because it takes one-character keys only.
        presets.items.push_back(action("preset.recipe." + recipes[i].id, recipes[i].name,
                                       "CmdOrCtrl+" + std::to_string(i + 3)));
    }
    model.menus.push_back(std::move(presets));

    model.menus.push_back({"View",
                           {
                               action("view.fit", "Fit to Window", "CmdOrCtrl+0"),
                               action("view.actual", "Actual Pixels (1:1)", "CmdOrCtrl+Alt+0"),
                               separator(),
                               action("view.compare-original", "Show Original"),
                               action("view.compare-split", "Show Split Comparison"),
                               action("view.compare-enhanced", "Show Enhanced"),
                               separator(),
                               action("view.models", "Models…", "CmdOrCtrl+Shift+M"),
                               separator(),
                               action("view.refresh-hardware", "Refresh Hardware Status"),
                               action("view.performance", "Performance and Diagnostics…", "CmdOrCtrl+Shift+D"),
                           }});
    model.menus.push_back({"Window",
                           {
                               standard(MenuItem::Kind::Minimize),
                               standard(MenuItem::Kind::Maximize),
                               separator(),
                               standard(MenuItem::Kind::CloseWindow),
                           }});
    model.menus.push_back({"Help",
                           {
                               action("help.guide", "Quellora User Guide"),
                               action("help.github", "Quellora on GitHub"),
                               separator(),
                               action("app.updates", "Check for Updates…"),
                           }});
    return model;
}

// Ids are matched in full, not by prefix, so "app.updates" goes to the page although it sits in
// the Help menu. The catch-all is needed because an exception leaving a noexcept function ends the
// program.
void dispatch(AppHandle& handle, std::string_view item_id) noexcept {
    try {
        if (item_id == "help.guide") {
            handle.open_with_default(std::string(user_guide_address));
        } else if (item_id == "help.github") {
            handle.open_with_default(std::string(source_repository_address));
        } else {
            std::string payload;
            // emit takes JSON text, so the id is sent as a quoted JSON string, not as bare
            // characters.
            json::append_quoted(payload, item_id);
            handle.emit("native-menu-action", std::move(payload));
        }
    } catch (...) {
        // Opening an address or emitting is best effort.
    }
}

// Peels modifiers off the front in their given order, then translates the remaining key:
// "CmdOrCtrl+Alt+0" becomes "<Primary><Alt>0". Names are case-sensitive.
std::string gtk_accelerator(std::string_view accelerator) {
    std::string modifiers;
    std::string_view rest = accelerator;
    for (;;) {
        auto plus = rest.find('+', 1);  // a lone "+" key stays a key
        if (plus == std::string_view::npos) break;
        std::string_view part = rest.substr(0, plus);
        if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control") {
            modifiers += "<Primary>";
        } else if (part == "Shift") {
            modifiers += "<Shift>";
        } else if (part == "Alt") {
            modifiers += "<Alt>";
        } else {
            // One unknown modifier rejects the whole text, so a shortcut is never returned with
            // part of it missing.
            return {};
        }
        rest.remove_prefix(plus + 1);
    }
    std::string key;
    if (rest == ".") {
        // GTK names this key by word, so "CmdOrCtrl+." becomes "<Primary>period".
        key = "period";
    } else if (rest.size() == 1 && rest[0] >= 'A' && rest[0] <= 'Z') {
        // The capital is only notation; Shift counts only when it is written as a modifier.
        key = static_cast<char>(rest[0] - 'A' + 'a');
    } else if (rest.size() == 1 && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= '0' && rest[0] <= '9'))) {
        key = rest;
    } else {
        // Also reached for empty text, a trailing "+" after a modifier, and longer key names such
        // as "F5".
        return {};
    }
    return modifiers + key;
}

}  // namespace quellora::native_menu
