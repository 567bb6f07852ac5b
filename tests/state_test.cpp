// The shared application state: opening a profile, the snapshot the page receives, and saving the
// settings document from several threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "core/error.hpp"
#include "core/settings.hpp"
#include "app/state.hpp"
#include "support/awkward_library.hpp"
#include "support/engine_host_fixture.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quellora {
namespace {

using test_support::TempDir;
using test_support::temp_profile;

// The default text is an empty JSON object, so a touched settings file is valid JSON that sets
// nothing.
void touch(const std::filesystem::path& path, const std::string& text = "{}") { test_support::write_file(path, text); }

TEST(AppStateOpen, FreshInstallOnlyWhenNeitherSettingsFileExists) {
    struct Case {
        const char* name;
        bool settings, legacy, fresh;
    };
    const Case cases[] = {
        {"new profile", false, false, true},
        {"settings document", true, false, false},
        {"legacy settings only", false, true, false},
        {"both", true, true, false},
    };
    for (const auto& c : cases) {
        // Each case gets a directory of its own: open leaves a database behind, as the check below
        // shows, and files from one case would otherwise still be there in the next.
        TempDir dir;
        AppPaths paths = temp_profile(dir);
        if (c.settings) touch(paths.settings_path);
        if (c.legacy) touch(paths.legacy_settings_path);
        auto state = AppState::open(paths);
        EXPECT_EQ(state->fresh_install.load(), c.fresh) << c.name;
        EXPECT_TRUE(std::filesystem::exists(paths.database_path)) << c.name;
    }
}

TEST(AppStateOpen, AVersionCheckFailureEndsOpeningBeforeTheDatabase) {
    TempDir dir;
    AppPaths paths = temp_profile(dir);
    // A folder where the data version is recorded: reading differs, recording it fails.
    std::filesystem::create_directories(paths.raza_dir / "data-version.json");
    // A try block rather than EXPECT_THROW, because the kind of the error is checked as well. FAIL
    // returns from the test, so the check after the block is reached only when an AppError was
    // caught.
    try {
        AppState::open(paths);
        FAIL() << "open succeeded";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Io);
    }
    EXPECT_FALSE(std::filesystem::exists(paths.database_path));
}

TEST(AppStateOpen, CreateUsesTheProfileOfTheEnvironment) {
    TempDir dir;
    // Declared outside the block so that it outlives env. The checks below run after env is gone
    // and compare the paths the state has kept since it was created.
    std::shared_ptr<AppState> state;
    {
        test_support::ScopedEnv env;
        env.home(dir.path());
        EXPECT_NO_THROW(state = AppState::create());
    }
    ASSERT_TRUE(state);
    EXPECT_EQ(state->paths, temp_profile(dir));
    EXPECT_TRUE(state->fresh_install.load());
    EXPECT_EQ(test_support::read_file(state->paths.raza_dir / "data-version.json"), QUELLORA_VERSION);
}

class AppStateSnapshot : public ::testing::Test {
protected:
    // Member order matters: dir must exist before temp_profile uses it, and since members are
    // destroyed in reverse, the fixture gives up its state before the directory object goes.
    TempDir dir;
    std::shared_ptr<AppState> state = AppState::open(temp_profile(dir));
};

TEST_F(AppStateSnapshot, EveryKeyInOrderWithNullsBeforeTheEngineAnswers) {
    // The guard is a temporary that ends with the statement, so the test no longer holds the
    // database when it calls snapshot.
    state::lock(state->database)->insert_media("m1", "/photos/a.png", "a.png", "image");
    std::string text = json::compact(state->snapshot());
    // ordered_json keeps the keys in the order of the text; a plain nlohmann::json object sorts
    // them, which would hide a changed order.
    auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "protocol_version", "catalog", "media", "jobs", "settings",
                                              "recipes", "capabilities", "engine", "runtime", "latest_benchmark",
                                              "edit"}));
    // Spelled out here, while the data version check above uses QUELLORA_VERSION, so a new version
    // number has to be entered in this line too.
    EXPECT_EQ(ordered["app_version"], "0.3.0-beta");
    EXPECT_EQ(ordered["protocol_version"], 1);
    EXPECT_TRUE(ordered["engine"].is_null());
    EXPECT_TRUE(ordered["latest_benchmark"].is_null());
    EXPECT_EQ(ordered["edit"]["runtime_path"], "");
    EXPECT_TRUE(ordered["edit"]["models"].is_array());
    ASSERT_EQ(ordered["media"].size(), 1u);
    EXPECT_EQ(ordered["media"][0]["id"], "m1");
    EXPECT_EQ(json::parse(text)["capabilities"], json::to_value(types::CapabilityInfo::detecting()));
}

TEST_F(AppStateSnapshot, TextIsTheCompactSnapshotWhileTheListsGrowAndShrink) {
    // The text is built in rows kept from the call before; whatever they held must not show.
    const auto expect_text_of_snapshot = [&](const char* when) {
        EXPECT_EQ(state->snapshot_text(), json::compact(state->snapshot())) << when;
    };
    expect_text_of_snapshot("empty library");
    // The guard lives until the call returns, so the whole library goes in under one lock. The
    // empty function makes the tick between rows do nothing.
    test_support::fill_awkward_library(*state::lock(state->database), [] {});
    expect_text_of_snapshot("awkward library");
    {
        // A named guard holds the lock over all four changes, and the block ends it before the
        // next comparison. Texts change in both directions: the error of j-failed shrinks to five
        // letters, while the new path has more than 400 characters.
        auto db = state::lock(state->database);
        db->remove_media("m-unicode");
        db->finish_job("j-failed", "failed", "", "short");
        db->insert_media("m-new", "/photos/" + std::string(400, 'n') + ".png", "n.png", "image");
        db->insert_job("j-new", "m-new", "{}");
    }
    *state::lock(state->edit_runtime_path) = "/opt/edit";
    expect_text_of_snapshot("fewer rows, other texts");
    state::lock(state->database)->clear_media();
    expect_text_of_snapshot("cleared library");
}

// Real photos have previews of hundreds of kilobytes; the snapshot carries each one's address, and
// the stored preview stays behind it unchanged.
TEST_F(AppStateSnapshot, LargePreviewsStayOutOfTheSnapshot) {
    const std::string preview = "data:image/jpeg;base64," + std::string(1 << 20, 'Q');
    // Baseline to subtract, so that only what the four rows add is measured: less than 8192 bytes,
    // or about 2 KB for a media item with its job. The difference is unsigned, so a text that
    // shrank would wrap to a huge number and fail as well.
    const std::size_t empty_library = state->snapshot_text().size();
    {
        auto db = state::lock(state->database);
        for (const char* id : {"p1", "p2", "p3", "p4"}) {
            const std::string path = std::string("/photos/") + id + ".jpg";
            db->insert_media(id, path, std::string(id) + ".jpg", "image");
            db->insert_job(std::string("job-") + id, id, "{}");
            database::MediaProbe probe{"image", 4000, 3000, 1, 0, 0, preview, "", ""};
            // The probe finds its row by path, not by id, so this must be the same string that
            // insert_media received.
            db->update_media_probe(path, probe);
        }
    }
    const std::string text = state->snapshot_text();
    // Four rows and their jobs: a few kilobytes, against 4 MB of pictures.
    EXPECT_LT(text.size() - empty_library, 8u * 1024) << "the snapshot carries pictures";
    const auto media = json::parse(text)["media"];
    ASSERT_EQ(media.size(), 4u);
    for (const auto& item : media) {
        const std::string id = item["id"];
        const std::string address = item["preview_data_url"];
        EXPECT_TRUE(address.starts_with("/media-preview/" + id + "?v=")) << address;
        const auto stored = state->stored_preview(id, types::PreviewRead::Picture);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->data_url, preview);
        EXPECT_EQ(address, types::media_preview_address(id, stored->revision));
        // The revision alone comes without the picture.
        const auto revision = state->stored_preview(id, types::PreviewRead::Revision);
        ASSERT_TRUE(revision);
        EXPECT_EQ(revision->revision, stored->revision);
        EXPECT_EQ(revision->data_url, "");
    }
    for (auto read : {types::PreviewRead::Revision, types::PreviewRead::Picture})
        EXPECT_FALSE(state->stored_preview("no-such-id", read));
}

TEST_F(AppStateSnapshot, CopiesTheCurrentMembers) {
    types::EngineInfo engine;
    engine.engine_id = "quellora.pytorch-spandrel";
    engine.protocol_version = 1;
    engine.minimum_protocol_version = 1;
    *state::lock(state->engine) = engine;
    *state::lock(state->edit_runtime_path) = "/opt/edit";
    state::lock(state->settings)->output_scale = 2;
    AppSnapshot s = state->snapshot();
    ASSERT_TRUE(s.engine.has_value());
    EXPECT_EQ(s.engine->engine_id, "quellora.pytorch-spandrel");
    EXPECT_EQ(s.edit.runtime_path, "/opt/edit");
    EXPECT_EQ(s.settings.output_scale, 2u);
    EXPECT_EQ(json::to_value(s)["engine"]["engine_id"], "quellora.pytorch-spandrel");
}

TEST_F(AppStateSnapshot, PersistedSettingsAndRecipesLoadAgain) {
    state::lock(state->settings)->tile_size = 512;
    types::Recipe recipe;
    recipe.id = "r1";
    recipe.name = "Sharpen";
    state::lock(state->recipes)->push_back(recipe);
    state->persist_settings();
    auto loaded = settings::load(state->paths);
    EXPECT_EQ(loaded.settings.tile_size, 512u);
    ASSERT_EQ(loaded.recipes.size(), 1u);
    EXPECT_EQ(loaded.recipes[0].name, "Sharpen");
}

// A save that has to wait after taking its copy must not overwrite a newer save made meanwhile:
// persist_settings copies under the settings-file lock, so the newer save waits for it instead.
TEST_F(AppStateSnapshot, ASaveThatWaitsCannotOverwriteANewerOne) {
    using namespace std::chrono_literals;
    auto set_path = [&](const char* value) { state::lock(state->settings)->custom_model_path = value; };
    set_path("/models/first");
    std::thread first;
    // Both handles are declared outside the block that holds the recipes. The destructor of a
    // future from std::async waits for its task; inside the block it would run before the recipes
    // guard is released, while the newer save waits for the first save and that one waits for the
    // recipes, and the test would hang.
    std::future<void> newer;
    {
        // persist_settings copies the settings, then waits here for the recipes.
        auto recipes = state::lock(state->recipes);
        first = std::thread([&] { state->persist_settings(); });
        // Time for the first save to copy "/models/first" and stop at the recipes. If the thread
        // starts later than this, it copies the second path instead, and the test passes without
        // having produced the race.
        std::this_thread::sleep_for(5ms);
        set_path("/models/second");
        // The captures are evaluated on this thread, before the task starts: ui already holds
        // "/models/second", and list is read while the recipes are locked here. The task therefore
        // needs neither lock and competes only for the settings file.
        newer = std::async(std::launch::async, [&, ui = state->settings.copy(), list = *recipes] {
            settings::save(state->paths, ui, list);
        });
        // The wait must have a limit, since the newer save cannot finish before the recipes are
        // released below. Running into the limit is the expected course, so the result is ignored.
        newer.wait_for(50ms);  // with the copy taken outside the file lock, the newer save ends here
    }
    first.join();
    // Both saves must be over before the file is read. Unlike wait, get also rethrows an exception
    // from the newer save.
    newer.get();
    EXPECT_EQ(settings::load(state->paths).settings.custom_model_path, "/models/second");
}

}  // namespace
}  // namespace quellora
