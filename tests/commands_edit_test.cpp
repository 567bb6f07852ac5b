// start_edit and open_edit_link on a real job store with a fake engine: the order of the refusals,
// the output name, the stored and the sent request.
#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "commands/edit_commands.hpp"
#include "support/command_state.hpp"
#include "support/edit_model_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using test_support::failure_text;
using test_support::invoke;
using test_support::job_statuses;

constexpr const char* kModel = "flux2_klein_4b_q4_0";

// Provides an approved runtime and a ready photo, but no engine, device or installed model. Tests
// that expect a successful start call make_ready first; the refusal test depends on those parts
// being absent at the beginning.
class EditStart : public ::testing::Test {
protected:
    EditStart() {
        // Cleared so that a value in the environment running the tests cannot approve a different
        // runtime.
        env.unset("QUELLORA_EDIT_RUNTIME");
        runtime = f.dir / "runtime/sd-cli";
        test_support::write_file(runtime, "#!/bin/sh\n");
        // The runtime must be executable, or start_edit refuses it even though the path is the
        // approved one.
        fs::permissions(runtime, fs::perms::owner_all);
        *state::lock(f.state->edit_runtime_path) = runtime.string();
        photo = f.dir / "photos/Beach.png";
        fs::create_directories(photo.parent_path());
        // A real picture is needed, since start_edit refuses an image without a valid preview. Its
        // stem, Beach, returns in the output name.
        test_support::write_png(photo, 8, 8);
        media_id = test_support::add_ready_media(*f.state, photo);
    }

    // Supplies what the constructor leaves out: a connected engine that lists image_edit, a device
    // with the id used by input(), and the files of the chosen model.
    void make_ready() {
        f.attach_fake_engine();
        types::EngineInfo engine;
        engine.features = {"image_upscale", "image_edit"};
        *state::lock(f.state->engine) = engine;
        types::DeviceInfo device;
        device.id = "cuda:0";
        state::lock(f.state->capabilities)->devices = {device};
        const auto list = editing::catalog(f.state->paths);
        test_support::install_edit_model(f.state->paths.models_dir, list, kModel);
    }

    // An executable runtime other than the one found at start-up.
    fs::path another_runtime() const {
        // Executable but not approved, so start_edit turns it down until the environment or the
        // chooser names it.
        const fs::path own = f.dir / "own/sd-cli";
        test_support::write_file(own, "#!/bin/sh\n");
        fs::permissions(own, fs::perms::owner_all);
        return own;
    }

    editing::StartEditInput input() const {
        // The values are matched to fields by position: 512 is the largest dimension, 4 the steps
        // and 42 the seed. The prompt has outer spaces on purpose, to show that they are kept.
        return {media_id, kModel, "  warmer light ", runtime.string(), "cuda:0", 512, 4, 42, false, (f.dir / "out").string()};
    }

    commands::Answer start(const editing::StartEditInput& in) {
        // Doubled braces stand for single ones in the format text, so the request becomes an
        // object whose only key, input, holds the edit.
        return invoke(f.state, f.handle, "start_edit", fmt::format(R"({{"input":{}}})", json::compact(in)));
    }

    json::Value stored_request() {
        // Reads the row through a second, read-only connection, so it sees what was really written
        // to the database file. The query has no filter and takes the first row, so it suits tests
        // that store a single job.
        SQLite::Database other(f.state->paths.database_path.string(), SQLite::OPEN_READONLY);
        return json::parse(other.execAndGet("SELECT request_json FROM jobs").getString());
    }

    test_support::ScopedEnv env;
    test_support::EngineHostFixture f;
    fs::path runtime;
    fs::path photo;
    std::string media_id;
};

// Returns the names in the object's own iteration order, so comparing the list checks the order as
// well as the set of keys.
std::vector<std::string> keys(const json::Value& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
}

TEST_F(EditStart, RefusesInOrderAndStoresNothingUntilAllIsInPlace) {
    // Everything starts wrong; each step mends the one thing the command complained about.
    editing::StartEditInput in = input();
    in.model_id = "nope";
    in.prompt = " ";
    in.device = "cuda:7";
    in.runtime_path = (f.dir / "missing").string();
    in.media_id = "gone";
    // A plain file stands where the output folder has to be, which causes the last refusal, "Not a
    // directory".
    test_support::write_file(f.dir / "out", "a file in the way");
    f.state->updates.installing.store(true);
    const fs::path other_runtime = f.dir / "other-sd-cli";
    test_support::write_file(other_runtime, "#!/bin/sh\n");
    fs::permissions(other_runtime, fs::perms::owner_all);
    // While queued, this job makes the queue count as active. After it is cancelled its row
    // remains, and it is the one job counted in every step below.
    state::lock(f.state->database)->insert_job("earlier", media_id, "{}");
    const fs::path pending = f.dir / "photos/pending.png";
    test_support::write_png(pending, 8, 8);
    const std::string pending_id = test_support::add_ready_media(*f.state, pending);
    // Puts the second image back into probing, so its row exists but its preview is not ready.
    state::lock(f.state->database)->start_media_probe(pending.native());

    struct Step {
        std::string message;
        std::function<void()> mend;
    };
    // Each message is expected before its own mend runs. The lambdas change `in` and the state by
    // reference, so the next call sees the correction. A message that appears twice has two
    // causes: first no engine details at all, then details without the editing feature.
    const std::vector<Step> steps = {
        {"An update is being installed", [&] { f.state->updates.installing.store(false); }},
        {"the processing queue is already active; cancel it before starting another batch",
         [&] { state::lock(f.state->database)->cancel_queued_jobs(); }},
        {"Wait for the editing worker to become ready.", [&] { f.attach_fake_engine(); }},
        {"This worker does not support editing. Update Quellora.",
         [&] { *state::lock(f.state->engine) = types::EngineInfo{}; }},
        {"This worker does not support editing. Update Quellora.", [&] { make_ready(); }},
        {"Unknown editing model.", [&] { in.model_id = kModel; }},
        {"Describe the edit in 1\u20134000 characters.", [&] { in.prompt = "warmer"; }},
        {"The selected editing GPU is unavailable.", [&] { in.device = "cuda:0"; }},
        {"I/O error: No such file or directory", [&] { in.runtime_path = runtime.parent_path().string(); }},
        {"Choose the native editing runtime.", [&] { in.runtime_path = other_runtime.string(); }},
        {"Pick the editing runtime with Choose runtime\u2026, or set QUELLORA_EDIT_RUNTIME to its path and restart "
         "Quellora.",
         [&] {
             // Returns to the approved path but takes away its execute permission, so the next
             // refusal concerns the permission and not the choice of program.
             in.runtime_path = runtime.string();
             fs::permissions(runtime, fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"The editing runtime is not executable.", [&] { fs::permissions(runtime, fs::perms::owner_all); }},
        {"Choose an image to edit.", [&] { in.media_id = pending_id; }},
        {"Wait for a valid image preview before editing.",
         [&] {
             // Switches to the ready photo but deletes its file: a ready row alone is not enough,
             // and the answer is the same as for the image still being probed.
             in.media_id = media_id;
             fs::remove(photo);
         }},
        {"Wait for a valid image preview before editing.", [&] { test_support::write_png(photo, 8, 8); }},
        {"I/O error: Not a directory", [&] { fs::remove(f.dir / "out"); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.message);
        EXPECT_EQ(failure_text(start(in)), step.message);
        // Still only the earlier job, so the refused start stored nothing.
        EXPECT_EQ(job_statuses(*f.state).size(), 1u);
        step.mend();
    }
    // None of the refusals announced a change, which fits with nothing having been stored.
    EXPECT_EQ(f.handle->count("state-changed"), 0u);
    const auto answer = start(in);
    EXPECT_TRUE(answer.ok) << answer.json;
}

TEST_F(EditStart, TheEnvironmentCanNameAnotherRuntime) {
    make_ready();
    const fs::path own = another_runtime();
    editing::StartEditInput in = input();
    // The extra "." makes this text differ from the path in the variable although both name one
    // file, so the comparison has to work on resolved paths.
    in.runtime_path = (own.parent_path() / "." / "sd-cli").string();
    // Set after the fixture was built with another runtime path, so the command has to look at the
    // variable when an edit starts.
    env.set("QUELLORA_EDIT_RUNTIME", own.string());
    const auto answer = start(in);
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(stored_request()["data"]["runtime_path"], fs::canonical(own).string());
}

// "Choose runtime…": the program the user picked in the native chooser is approved, and only under
// the chooser's editing-runtime purpose; a pick for anything else approves nothing.
TEST_F(EditStart, ARuntimePickedInTheChooserIsApproved) {
    make_ready();
    const fs::path own = another_runtime();
    editing::StartEditInput in = input();
    in.runtime_path = own.string();
    // Kept as the reference: the pick made for another purpose must leave exactly this refusal in
    // place.
    const std::string refused = failure_text(start(in));
    EXPECT_TRUE(refused.starts_with("Pick the editing runtime")) << refused;
    commands::note_chosen_file(*f.state, "media", own.string());
    EXPECT_EQ(failure_text(start(in)), refused);

    // The same path is noted again and only the purpose differs, so the purpose alone decides the
    // approval.
    commands::note_chosen_file(*f.state, commands::kEditRuntimeChooser, own.string());
    const auto answer = start(in);
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(stored_request()["data"]["runtime_path"], fs::canonical(own).string());
}

TEST_F(EditStart, StoresTwelveKeysAndSendsThemWithTheWorkFolders) {
    make_ready();
    const auto answer = start(input());
    ASSERT_TRUE(answer.ok) << answer.json;

    const json::Value stored = stored_request();
    EXPECT_EQ(stored["type"], "edit_job_request");
    const json::Value& data = stored["data"];
    // The complete list is compared, so a key added to or dropped from the stored request fails
    // here.
    EXPECT_EQ(keys(data), (std::vector<std::string>{"accepted_terms", "bundle_dir", "device", "image_path", "job_id",
                                                    "max_dimension", "model_id", "output_path", "prompt",
                                                    "runtime_path", "seed", "steps"}));
    // The first eight characters of the job id go into the file name: an id beginning 3f2a9c1d-
    // gives Beach_quellora_edit_3f2a9c1d.png.
    const std::string job_id = data["job_id"];
    // The fixture never creates the out folder, and canonical() fails on a path that does not
    // exist, so this also shows that starting the edit created it.
    EXPECT_EQ(data["output_path"],
              (fs::canonical(f.dir / "out") / ("Beach_quellora_edit_" + job_id.substr(0, 8) + ".png")).string());
    // Stored as typed, outer spaces included, although a prompt of nothing but spaces is refused.
    EXPECT_EQ(data["prompt"], "  warmer light ");
    EXPECT_EQ(data["bundle_dir"], (f.state->paths.models_dir / "flux2-klein-4b").string());
    EXPECT_EQ(data["runtime_path"], fs::canonical(runtime).string());
    EXPECT_EQ(data["image_path"], photo.string());
    EXPECT_EQ(data["max_dimension"], 512);
    EXPECT_EQ(data["steps"], 4);
    EXPECT_EQ(data["seed"], 42);
    EXPECT_EQ(data["device"], "cuda:0");

    const json::Value sent = f.sent();
    ASSERT_TRUE(sent.is_object());
    // Twelve stored keys plus two work folders make fourteen. The folders appear only in the sent
    // message and not in the stored row.
    auto sent_keys = keys(sent["data"]);
    // Dispatch adds the job's two work folders.
    EXPECT_EQ(sent_keys.size(), 14u);
    for (const char* added : {"output_temporary_directory", "scratch_directory"}) {
        EXPECT_NE(std::ranges::find(sent_keys, added), sent_keys.end()) << added;
    }
    // The request has gone out but the fake engine has not replied, so the job is past queued and
    // not yet running.
    EXPECT_EQ(job_statuses(*f.state), std::vector<std::string>{"starting"});
    EXPECT_GE(f.handle->count("state-changed"), 1u);
}

TEST(EditOutputName, FollowsTheMediaStemAndNeverOverwrites) {
    test_support::TempDir dir;
    // Only the part before the first dash, eight characters, is used in the names below.
    const std::string job = "3f2a9c1d-0000-4000-8000-000000000000";
    EXPECT_EQ(commands::edit_output_path(dir.path(), "/photos/Beach.JPG", job), dir / "Beach_quellora_edit_3f2a9c1d.png");
    // The first name is now taken by a file and the _1 name by a folder. Both count as occupied,
    // so the next free name ends in _2.
    test_support::write_file(dir / "Beach_quellora_edit_3f2a9c1d.png", "earlier edit");
    fs::create_directory(dir / "Beach_quellora_edit_3f2a9c1d_1.png");
    EXPECT_EQ(commands::edit_output_path(dir.path(), "/photos/Beach.JPG", job), dir / "Beach_quellora_edit_3f2a9c1d_2.png");
    // Only the last extension is dropped, so archive.tar.gz keeps archive.tar as its stem; the
    // result is a .png whatever the source was.
    EXPECT_EQ(commands::edit_output_path(dir.path(), "/photos/archive.tar.gz", job),
              dir / "archive.tar_quellora_edit_3f2a9c1d.png");
}

TEST(EditLinks, OpensTheModelsPagesAndRefusesOtherWords) {
    test_support::EngineHostFixture f;
    // The expected addresses are taken from the catalogue entry, so the test follows the catalogue
    // when they change.
    const auto model = test_support::edit_model(editing::catalog(f.state->paths), kModel);
    for (const auto& [link, address] : {std::pair{"license", model.license_url}, std::pair{"source", model.source_url}}) {
        // Removes the call recorded in the previous round, so the list can be compared with
        // exactly one opened address.
        f.handle->clear();
        const auto answer = invoke(f.state, f.handle, "open_edit_link", fmt::format(R"({{"modelId":"{}","link":"{}"}})", kModel, link));
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(f.handle->calls(), std::vector<std::string>{"open:" + address});
    }
    f.handle->clear();
    // The link word must match exactly: "LICENSE" is refused although "license" is accepted.
    for (const char* link : {"LICENSE", "terms"}) {
        EXPECT_EQ(failure_text(invoke(f.state, f.handle, "open_edit_link", fmt::format(R"({{"modelId":"{}","link":"{}"}})", kModel, link))),
                  "Unknown link.");
    }
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "open_edit_link", R"({"modelId":"up4","link":"license"})")),
              "Unknown editing model.");
    // Covers all three refusals since the last clear: nothing was opened for the two unknown words
    // or for the unknown model.
    EXPECT_TRUE(f.handle->calls().empty());
}

}  // namespace
}  // namespace quellora
