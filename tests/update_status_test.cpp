// The update configuration, the channel file, the status answer and its publication, and the
// settings recovery offered by the update dialog, on a temporary profile.
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "delivery/updates/update_status.hpp"
#include "support/command_state.hpp"
#include "support/file_text.hpp"

namespace quellora::updates {
namespace {

namespace fs = std::filesystem;
using test_support::EngineHostFixture;
using test_support::failure_text;
using test_support::invoke;
using test_support::read_file;
using test_support::write_file;

// Exercises the update status answer, the channel file and the recovery of unreadable settings,
// partly by direct calls and partly through the commands the application answers by name. Each
// test has its own EngineHostFixture, whose state holds the paths, settings, recipes and stored
// status, and whose handle keeps the emitted events. The filled-in configuration made here stands
// against the built-in one, which does not count as configured. The recovery tests give the
// settings file and the settings in memory different contents, so that the result shows which of
// them was used.
UpdateConfig configured() { return {"key", "https://127.0.0.1:1/u", "cuda", "engine-a", "native"}; }

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets two listings be compared directly.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UpdateChannel, FileTable) {
    EngineHostFixture f;
    const fs::path file = f.state->paths.raza_dir / "update-channel.json";
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nothing: no file
        const char* channel;
    };
    // Only the exact bytes "stable" select the stable channel. Nothing is trimmed or case-folded,
    // so "stable" with a line break falls back to beta, as a missing or empty file does.
    const Case cases[] = {
        {"stable", "stable", "stable"},     {"beta", "beta", "beta"},           {"stable with a line break", "stable\n", "beta"},
        {"capital", "Stable", "beta"},      {"leading space", " beta", "beta"}, {"quoted", "\"stable\"", "beta"},
        {"not UTF-8", "stable\xFF", "beta"}, {"missing", std::nullopt, "beta"}, {"empty", "", "beta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file, which the "missing" case would otherwise read.
        fs::remove(file);
        if (c.content) write_file(file, *c.content);
        EXPECT_EQ(channel(f.state->paths.raza_dir), c.channel);
        if (c.content) {  // reading never rewrites it
            EXPECT_EQ(read_file(file), *c.content);
        }
    }
    // The old text is longer than the new one: a write that did not cut the file short would leave
    // "stableand more".
    write_file(file, "beta, and more");
    write_channel(f.state->paths.raza_dir, "stable");
    EXPECT_EQ(read_file(file), "stable");
    // Something in the way of the file: the write fails as Io, whatever the user's rights.
    fs::remove(file);
    fs::create_directory(file);
    try {
        write_channel(f.state->paths.raza_dir, "beta");
        ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.display(), "I/O error: Is a directory");
    }
}

TEST(UpdateStatusAnswer, DefaultConfigurationIsNotConfigured) {
    EngineHostFixture f;
    const UpdateConfig built_in = UpdateConfig::load();
    EXPECT_FALSE(built_in.configured());
    EXPECT_EQ(built_in.kind, "native");
    EXPECT_TRUE(built_in.base_url.starts_with("https://") && built_in.base_url.ends_with("/quellora/updates"));
    // The middle part of the target is empty here, which leaves two dashes in a row; "cuda" in its
    // place gives linux-x86_64-cuda-native.
    EXPECT_EQ(built_in.target(), "linux-x86_64--native");
    EXPECT_EQ(configured().target(), "linux-x86_64-cuda-native");

    const auto answer = invoke(f.state, f.handle, "update_status", "{}");
    ASSERT_TRUE(answer.ok) << answer.json;
    // Comparing the whole text pins the order of the fields as well as their values. No channel
    // file has been written, hence "beta".
    EXPECT_EQ(answer.json, std::string(R"({"configured":false,"managed_by_store":false,"channel":"beta",)") +
                               R"("target":"linux-x86_64--native","stage":"idle","version":"","notes":"","size":0,)" +
                               R"("downloaded":0,"message":")" + kNotConfiguredMessage + R"(","settings_recovery":false})");
    // The answer is computed; the stored record stays the empty one.
    EXPECT_EQ(json::compact(f.state->updates.status), json::compact(UpdateStatus{}));
    // Asking for the status only answers the caller; no event goes out.
    EXPECT_EQ(f.handle->events().size(), 0u);

    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "open_store_updates", "{}")),
              "This installation is not managed by Microsoft Store");
}

TEST(UpdateStatusAnswer, StoredStatusComesBackWithOnlyItsComputedFieldsChanged) {
    EngineHostFixture f;
    // The file says beta and the stored record says stable. The expected answers keep stable, so
    // the file does not override the channel of this stored status.
    write_file(f.state->paths.raza_dir / "update-channel.json", "beta");
    UpdateStatus stored;
    // This field and settings_recovery are stored with the opposite of what the first answer must
    // hold, so an answer that merely copied them would fail.
    stored.configured = false;
    stored.channel = "stable";
    stored.target = "linux-x86_64-cuda-native";
    stored.stage = "available";
    stored.version = "0.4.0";
    stored.notes = "Faster.\nSmaller.";
    stored.size = 1234;
    stored.message = "A compatible signed update is available.";
    stored.settings_recovery = true;
    publish(*f.state, *f.handle, stored);

    ASSERT_EQ(f.handle->count("update-status"), 1u);
    // The event carries the record exactly as given; the computed fields are changed only in the
    // answers below.
    EXPECT_EQ(f.handle->events().back().payload, json::compact(stored));

    UpdateStatus expected = stored;
    expected.configured = true;
    expected.settings_recovery = false;
    EXPECT_EQ(json::compact(update_status(*f.state, configured())), json::compact(expected));

    // With broken settings and the built-in configuration, settings_recovery is true and
    // configured is false, which the stored record already says. Only the message has to differ.
    write_file(f.state->paths.settings_path, "{not json");
    expected = stored;
    expected.message = kNotConfiguredMessage;
    EXPECT_EQ(json::compact(update_status(*f.state, UpdateConfig::load())), json::compact(expected));
}

class UpdateRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        // A copy: the marker folder and the recipe reach the settings file alone, while the state
        // in memory keeps its own values.
        types::UiSettings ui = *state::lock(f.state->settings);
        ui.output_directory = "/saved/output";
        settings::save(f.state->paths, ui, {test_support::recipe("r1", "Mine")});
    }
    std::string save_arguments() { return R"({"settings":)" + json::compact(*state::lock(f.state->settings)) + "}"; }
    EngineHostFixture f;
};

TEST_F(UpdateRecovery, RefusedWhileAJobIsActive) {
    const std::string unreadable = "{\"schema_version\":1,";
    write_file(f.state->paths.settings_path, unreadable);
    // An active job is what blocks recovery. The refusal comes before the file is touched, so the
    // broken text is still there afterwards.
    state::lock(f.state->runtime)->active_job_id = "job-1";
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "recover_update_settings", "{}")),
              "Finish or cancel processing before recovery");
    EXPECT_EQ(read_file(f.state->paths.settings_path), unreadable);
    EXPECT_EQ(f.handle->count("state-changed"), 0u);
}

TEST_F(UpdateRecovery, ReadableFileIsReloadedAndSavedInPlace) {
    // Memory now disagrees with the file, so "/saved/output" can only come back by a reload from
    // disk.
    state::lock(f.state->settings)->output_directory = "/unsaved";
    const auto before = names_in(f.state->paths.raza_dir);
    ASSERT_TRUE(invoke(f.state, f.handle, "recover_update_settings", "{}").ok);
    // The same names as before: a readable file is saved in place, with no copy set aside.
    EXPECT_EQ(names_in(f.state->paths.raza_dir), before);
    EXPECT_EQ(state::lock(f.state->settings)->output_directory, "/saved/output");
    EXPECT_EQ(state::lock(f.state->recipes)->size(), 1u);
    EXPECT_EQ(f.handle->count("state-changed"), 1u);
    EXPECT_EQ(f.handle->count("update-status"), 0u);
}

TEST_F(UpdateRecovery, UnreadableFileIsSetAsideAndDefaultsSaved) {
    // This is well-formed JSON, but its schema_version of 2 makes the document count as unreadable
    // all the same.
    const std::string unreadable = "{\"schema_version\":2,\"ui\":{},\"recipes\":[]}";
    write_file(f.state->paths.settings_path, unreadable);
    EXPECT_TRUE(update_status(*f.state).settings_recovery);
    // Until recovery has run, saving is refused, so an ordinary save cannot overwrite a document
    // the user may still want.
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "save_settings", save_arguments())), settings::kRecoveryMessage);

    ASSERT_TRUE(invoke(f.state, f.handle, "recover_update_settings", "{}").ok);
    std::vector<std::string> aside;
    for (const auto& name : names_in(f.state->paths.raza_dir)) {
        if (name.starts_with("settings.recovery-")) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u);
    // The set-aside file keeps the original bytes, so nothing is lost by starting again from
    // defaults.
    EXPECT_EQ(read_file(f.state->paths.raza_dir / aside[0]), unreadable);
    // The recipe from SetUp was in the overwritten file only; recovery starts from defaults and
    // does not bring it back.
    EXPECT_TRUE(state::lock(f.state->recipes)->empty());
    EXPECT_NE(state::lock(f.state->settings)->output_directory, "/saved/output");
    EXPECT_TRUE(settings::read_document(f.state->paths.settings_path).has_value());
    EXPECT_FALSE(update_status(*f.state).settings_recovery);
    EXPECT_EQ(f.handle->count("state-changed"), 1u);
    // The same command that was refused above succeeds once the file on disk is readable again.
    EXPECT_TRUE(invoke(f.state, f.handle, "save_settings", save_arguments()).ok);
}

}  // namespace
}  // namespace quellora::updates
