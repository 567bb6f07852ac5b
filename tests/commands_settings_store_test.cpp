// save_settings, save_recipe and delete_recipe: the document, the live values and the menu change
// together, and a failed save leaves all three as they were.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include "core/settings.hpp"
#include "commands/settings_store.hpp"
#include "support/command_state.hpp"
#include "support/file_text.hpp"
#include "worker/headless_smoke.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using test_support::failure_text;
using test_support::invoke;
using test_support::read_file;

class SettingsStore : public ::testing::Test {
protected:
    commands::Answer save_recipe(const types::Recipe& recipe) {
        return invoke(f.state, f.handle, "save_recipe", fmt::format(R"({{"recipe":{}}})", json::compact(recipe)));
    }
    commands::Answer save_settings(const types::UiSettings& settings) {
        return invoke(f.state, f.handle, "save_settings", fmt::format(R"({{"settings":{}}})", json::compact(settings)));
    }

    test_support::EngineHostFixture f;
};

TEST_F(SettingsStore, SavedRecipesReachDocumentMemoryAndMenu) {
    ASSERT_TRUE(save_recipe(test_support::recipe("r1", "  Night shots  ")).ok);
    ASSERT_TRUE(save_recipe(test_support::recipe("r2", std::string(61, 'x'))).ok);
    ASSERT_TRUE(save_recipe(test_support::recipe("r1", "Portraits")).ok);  // replaced in place

    const auto live = f.state->recipes.copy();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].name, "Portraits");
    EXPECT_EQ(live[1].name, std::string(60, 'x'));
    const auto document = settings::read_document(f.state->paths.settings_path);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->recipes, live);
    EXPECT_EQ(f.handle->count("state-changed"), 3u);
    EXPECT_EQ(f.handle->menus().size(), 3u);

    ASSERT_TRUE(invoke(f.state, f.handle, "delete_recipe", R"({"id":"unknown"})").ok);
    ASSERT_TRUE(invoke(f.state, f.handle, "delete_recipe", R"({"id":"r1"})").ok);
    EXPECT_EQ(f.state->recipes.copy().size(), 1u);
    EXPECT_EQ(settings::read_document(f.state->paths.settings_path)->recipes.size(), 1u);
    EXPECT_EQ(f.handle->menus().size(), 5u);
}

TEST_F(SettingsStore, RecipeLimitAndRules) {
    for (int i = 0; i < 100; ++i) f.state->recipes.lock()->push_back(test_support::recipe(std::to_string(i), "r"));
    EXPECT_EQ(failure_text(save_recipe(test_support::recipe("new", "n"))), "recipe limit reached");
    EXPECT_TRUE(save_recipe(test_support::recipe("42", "replaced")).ok);
    types::Recipe bad = test_support::recipe("x", " ");
    EXPECT_EQ(failure_text(save_recipe(bad)), "recipe name or task is invalid");
    EXPECT_EQ(f.state->recipes.copy().size(), 100u);
}

TEST_F(SettingsStore, AFailedSaveLeavesMemoryMenuAndFileAsTheyWere) {
    ASSERT_TRUE(save_recipe(test_support::recipe("keep", "Kept")).ok);
    // An unreadable document is never overwritten: every save is refused until recovery.
    {
        std::ofstream(f.state->paths.settings_path, std::ios::trunc) << "{ not json";
    }
    const std::string before_file = read_file(f.state->paths.settings_path);
    const auto before_recipes = f.state->recipes.copy();
    const auto before_settings = f.state->settings.copy();
    f.handle->clear();
    const std::size_t menus_before = f.handle->menus().size();

    types::UiSettings changed = before_settings;
    changed.tile_size = 512;
    EXPECT_EQ(failure_text(save_settings(changed)), settings::kRecoveryMessage);
    EXPECT_EQ(failure_text(save_recipe(test_support::recipe("new", "New"))), settings::kRecoveryMessage);
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "delete_recipe", R"({"id":"keep"})")), settings::kRecoveryMessage);

    EXPECT_EQ(f.state->settings.copy(), before_settings);
    EXPECT_EQ(f.state->recipes.copy(), before_recipes);
    EXPECT_EQ(f.handle->menus().size(), menus_before);
    EXPECT_EQ(read_file(f.state->paths.settings_path), before_file);
    EXPECT_EQ(f.handle->count("state-changed"), 0u);
}

TEST_F(SettingsStore, SaveSettingsReplacesTheRecordAndBootstrapReturnsIt) {
    types::UiSettings next;
    next.tile_size = 512;
    next.output_directory = "/tmp/out";
    ASSERT_TRUE(save_settings(next).ok);
    EXPECT_EQ(f.state->settings.copy(), next);
    const json::Value snapshot = json::parse(invoke(f.state, f.handle, "bootstrap", "{}").json);
    EXPECT_EQ(json::from_value<types::UiSettings>(snapshot["settings"]), next);
    EXPECT_EQ(f.handle->count("state-changed"), 0u);

    // Queued jobs alone do not block; an active job or benchmark does; invalid settings change nothing.
    state::lock(f.state->runtime)->active_job_id = "benchmark-1";
    EXPECT_EQ(failure_text(save_settings(types::UiSettings{})), "Finish or cancel the current queue before changing settings.");
    state::lock(f.state->runtime)->active_job_id.clear();
    types::UiSettings relative_ffmpeg;
    relative_ffmpeg.external_ffmpeg_path = "bin/ffmpeg";
    EXPECT_EQ(failure_text(save_settings(relative_ffmpeg)), "the external FFmpeg path is invalid");
    types::UiSettings relative_output;
    relative_output.output_directory = "rel/out";
    EXPECT_EQ(failure_text(save_settings(relative_output)), "the output folder must be an absolute path");
    EXPECT_EQ(f.state->settings.copy(), next);
}

// A stored value that the save check refuses (an older version's rules, a hand edit) falls back to
// its default at load, the rest of the document is kept, and the next save of an unrelated change
// goes through to the file instead of being refused over a field the user never touched.
TEST(SettingsStoreLoad, RefusedStoredValuesFallBackAndTheNextSaveLands) {
    struct Case {
        const char* ui;  // the stored record; every case also stores jpeg_quality 77
        std::function<void(const types::UiSettings&)> check;
    };
    const std::vector<Case> cases = {
        {R"("external_ffmpeg_path":"bin/ffmpeg")", [](const auto& s) { EXPECT_EQ(s.external_ffmpeg_path, ""); }},
        {R"("output_directory":"exports/today")", [](const auto& s) { EXPECT_EQ(s.output_directory, ""); }},
        {R"("tile_size":4096,"halo":300)", [](const auto& s) {
             EXPECT_EQ(s.tile_size, 256u);
             EXPECT_EQ(s.halo, 32u);
         }},
        {R"("video_codec":"ffv1","video_container":"mp4","automatic_video_format":true)", [](const auto& s) {
             EXPECT_EQ(s.video_codec, "auto");
             EXPECT_EQ(s.video_container, "mp4");
         }},
        {R"("interface_scale":150,"task":"Upscale","fixes":["scratches"],"precision":"fp8")", [](const auto& s) {
             EXPECT_EQ(s.interface_scale, 100u);
             EXPECT_EQ(s.task, "");
             EXPECT_TRUE(s.fixes.empty());
             EXPECT_EQ(s.precision, "fp32");
         }},
        {R"("edit_seed":4000000000,"edit_max_dimension":600,"video_target_resolution":1000)", [](const auto& s) {
             EXPECT_EQ(s.edit_seed, 42u);
             EXPECT_EQ(s.edit_max_dimension, 512u);
             EXPECT_EQ(s.video_target_resolution, 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ui);
        test_support::TempDir dir;
        const AppPaths paths = test_support::temp_profile(dir);
        fs::create_directories(paths.raza_dir);
        std::ofstream(paths.settings_path)
            << fmt::format(R"({{"schema_version":1,"ui":{{"jpeg_quality":77,{}}},"recipes":[]}})", c.ui);
        auto state = AppState::open(paths);
        auto handle = std::make_shared<testing::FakeAppHandle>();

        types::UiSettings changed = state->settings.copy();
        c.check(changed);
        EXPECT_EQ(changed.jpeg_quality, 77u);
        changed.deflicker = true;
        const auto answer = invoke(state, handle, "save_settings", fmt::format(R"({{"settings":{}}})", json::compact(changed)));
        ASSERT_TRUE(answer.ok) << failure_text(answer);
        const auto document = settings::read_document(paths.settings_path);
        ASSERT_TRUE(document.has_value());
        EXPECT_EQ(document->ui, changed);
    }
}

// The page may send a record without the codec-step marker; a missing key reads as false, which
// the next start would take for a document from before the automatic codec and turn "av1" into
// "auto". The save stores the marker as set.
TEST_F(SettingsStore, ASaveWithoutTheCodecMarkerKeepsTheChosenCodecAcrossAStart) {
    ASSERT_TRUE(invoke(f.state, f.handle, "save_settings", R"({"settings":{"video_codec":"av1"}})").ok);
    EXPECT_TRUE(f.state->settings.copy().automatic_video_format);
    const auto document = settings::read_document(f.state->paths.settings_path);
    ASSERT_TRUE(document.has_value());
    EXPECT_TRUE(document->ui.automatic_video_format);
    EXPECT_EQ(settings::load(f.state->paths).settings.video_codec, "av1");
}

// The engine saves its first-run device while a recipe is being saved: whichever order the two
// writes take, the file ends with both the device and the recipe.
TEST_F(SettingsStore, ARecipeSaveAndTheFirstRunDeviceSaveBothReachTheFile) {
    std::thread engine;
    commands::save_recipe_list(*f.state, [&](std::vector<types::Recipe>& recipes) {
        recipes.push_back(test_support::recipe("r1", "Night"));
        // Under the settings-file lock: the engine's save waits for this one to finish.
        engine = std::thread([&] {
            state::lock(f.state->settings)->device_id = "cuda:0";
            f.state->persist_settings();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    engine.join();
    const auto document = settings::read_document(f.state->paths.settings_path);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->ui.device_id, "cuda:0");
    ASSERT_EQ(document->recipes.size(), 1u);
    EXPECT_EQ(document->recipes[0].id, "r1");
    EXPECT_EQ(f.state->recipes.copy(), document->recipes);
}

TEST_F(SettingsStore, DiagnosticSummaryNamesNoFile) {
    {
        auto database = state::lock(f.state->database);
        database->insert_media("m", "/secret/holiday.png", "holiday.png", "image");
        database->insert_job("j1", "m", "{}");
        database->insert_job("j2", "m", "{}");
        database->set_job_status("j2", "running");
    }
    const std::string text = json::parse(invoke(f.state, f.handle, "diagnostic_summary", "{}").json).get<std::string>();
    EXPECT_EQ(text.find("holiday"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    const json::Value summary = json::parse(text);
    EXPECT_EQ(summary["engine"], nullptr);
    EXPECT_EQ(summary["media_count"], 1);
    EXPECT_EQ(json::to_compact(summary["job_status_counts"]), R"({"queued":1,"running":1})");
    EXPECT_EQ(summary["privacy"], "File paths and media names omitted");
    EXPECT_EQ(summary["platform"], "linux");
    EXPECT_EQ(summary["architecture"], std::string(headless_smoke::architecture()));  // the smoke report's word
}

}  // namespace
}  // namespace quellora
