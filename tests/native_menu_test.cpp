/*
 * Checks the menu bar as plain data first and then what happens when it is used. A recipe list
 * becomes menu entries, the entries become a model of five menus, and that model is handed to a
 * fake application handle that records menus, events and opened addresses. Positions in the model
 * are part of what is tested, so adding or moving an item shifts the indices used here.
 */
#include <gtest/gtest.h>

#include "app/native_menu.hpp"
#include "support/fake_app_handle.hpp"

using namespace quellora;

namespace {

// The menu functions accept this local type, so an id and a name are all they need from a recipe.
struct TestRecipe {
    std::string id;
    std::string name;
};

// Numbering starts at 1: recipes(2) yields r1 "Recipe 1" and r2 "Recipe 2".
std::vector<TestRecipe> recipes(int n) {
    std::vector<TestRecipe> list;
    for (int i = 0; i < n; ++i) list.push_back({"r" + std::to_string(i + 1), "Recipe " + std::to_string(i + 1)});
    return list;
}

MenuModel built(int n) { return native_menu::build_model(native_menu::recipe_entries(recipes(n))); }

}  // namespace

TEST(NativeMenu, BarHasFiveMenusInOrder) {
    auto model = built(0);
    std::vector<std::string> labels;
    for (const auto& m : model.menus) labels.push_back(m.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"File", "Presets", "View", "Window", "Help"}));
    const auto& file = model.menus[0].items;
    // ASSERT stops the test here, because the lines below index into the list.
    ASSERT_EQ(file.size(), 10u);
    EXPECT_EQ(file[0], (MenuItem{MenuItem::Kind::Action, "file.add-media", "Add Media…", "CmdOrCtrl+O"}));
    EXPECT_EQ(file[7], (MenuItem{MenuItem::Kind::Action, "file.cancel", "Cancel Job", "CmdOrCtrl+."}));
    const auto& view = model.menus[2].items;
    EXPECT_EQ(view[7].id, "view.models");
    EXPECT_EQ(view[9].id, "view.refresh-hardware");
    const auto& help = model.menus[4].items;
    EXPECT_EQ(help[0].id, "help.guide");
    EXPECT_EQ(help[3], (MenuItem{MenuItem::Kind::Action, "app.updates", "Check for Updates…", std::nullopt}));
}

// Two fixed presets come first, then a separator and at most seven recipes. One recipe gives 2 + 1
// + 1 = 4 items, seven give 10, and ten still give 10. Without recipes the separator is dropped as
// well.
TEST(NativeMenu, PresetsFollowTheRecipeList) {
    struct Case {
        int recipes;
        std::size_t items;
    } cases[] = {{0, 2}, {1, 4}, {7, 10}, {10, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recipes);
        const auto presets = built(c.recipes).menus[1].items;
        ASSERT_EQ(presets.size(), c.items);
        EXPECT_EQ(presets[0].accelerator, "CmdOrCtrl+1");
        EXPECT_EQ(presets[1].accelerator, "CmdOrCtrl+2");
        if (c.recipes == 0) continue;
        EXPECT_EQ(presets[2].kind, MenuItem::Kind::Separator);
        for (std::size_t i = 3; i < presets.size(); ++i) {
            EXPECT_EQ(presets[i].id, "preset.recipe.r" + std::to_string(i - 2));
            EXPECT_EQ(presets[i].label, "Recipe " + std::to_string(i - 2));
            // Item 3 is recipe r1 on key 3 and item 9 is r7 on key 9, so the cap matches the last
            // single digit.
            EXPECT_EQ(presets[i].accelerator, "CmdOrCtrl+" + std::to_string(i));
        }
    }
}

TEST(NativeMenu, NoEditingKeyIsBound) {
    for (const auto& menu : built(10).menus) {
        for (const auto& item : menu.items) {
            if (!item.accelerator) continue;
            // The comparison is exact, so a combination with Shift or Alt on these letters would
            // still be allowed.
            for (std::string key : {"C", "V", "X", "A", "Z"}) EXPECT_NE(*item.accelerator, "CmdOrCtrl+" + key);
        }
    }
}

TEST(NativeMenu, DispatchForwardsIdsButOpensHelpAddresses) {
    quellora::testing::FakeAppHandle handle;
    native_menu::dispatch(handle, "file.start");
    native_menu::dispatch(handle, "preset.recipe.r1");
    native_menu::dispatch(handle, "help.guide");
    native_menu::dispatch(handle, "help.github");
    auto events = handle.events();
    // Four dispatches leave two events: the help ids open an address and are not forwarded. The
    // payload is a JSON string, hence the quotes inside it.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "native-menu-action");
    EXPECT_EQ(events[0].payload, "\"file.start\"");
    EXPECT_EQ(events[1].payload, "\"preset.recipe.r1\"");
    EXPECT_EQ(handle.calls(), (std::vector<std::string>{"open:" + std::string(native_menu::user_guide_address),
                                                        "open:" + std::string(native_menu::source_repository_address)}));
}

TEST(NativeMenu, InstallReplacesTheWholeBar) {
    quellora::testing::FakeAppHandle handle;
    native_menu::install(handle, recipes(2));
    native_menu::rebuild(handle, recipes(1));
    auto menus = handle.menus();
    ASSERT_EQ(menus.size(), 2u);
    // Two recipes make 2 + 1 + 2 = 5 items. The rebuild delivers a complete second bar with 4, not
    // a change to the first.
    EXPECT_EQ(menus[0].menus[1].items.size(), 5u);
    EXPECT_EQ(menus[1].menus[1].items.size(), 4u);
}

// Letters turn to lower case and the full stop gets its key name. An unknown modifier or a key
// such as F12 gives an empty string.
TEST(NativeMenu, AcceleratorsInGtkNotation) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"CmdOrCtrl+O", "<Primary>o"},          {"CmdOrCtrl+Shift+O", "<Primary><Shift>o"},
                 {"CmdOrCtrl+.", "<Primary>period"},     {"CmdOrCtrl+Alt+0", "<Primary><Alt>0"},
                 {"CmdOrCtrl+Shift+M", "<Primary><Shift>m"}, {"Hyper+Q", ""},
                 {"CmdOrCtrl+F12", ""}};
    for (const auto& c : cases) EXPECT_EQ(native_menu::gtk_accelerator(c.in), c.out) << c.in;
}
