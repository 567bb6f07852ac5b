// The media library commands on a real store: rows and probe requests of add_media, the in-flight
// guards, probe_path's two roads, and what clearing the library resets.
#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/command_state.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using test_support::failure_text;
using test_support::invoke;

// Runs the media library commands through the dispatcher and reads the results back from the
// database, the runtime state and the messages sent to a fake engine. Tests that expect messages
// attach that engine first; without it, adding still succeeds and leaves rows pending. sent()
// hands out one message per call and gives null when none is left, so the order of the calls
// matters. Jobs, failures and runtime values are planted directly in the store or state, so no
// real processing is needed.
class MediaLibraryCommands : public ::testing::Test {
protected:
    fs::path picture(const std::string& name) {
        const fs::path file = fs::canonical(f.dir.path()) / name;
        test_support::write_png(file, 8, 8);
        return file;
    }
    commands::Answer add(const std::vector<fs::path>& files, bool replace = false) {
        json::Value paths = json::Value::array();
        for (const auto& file : files) paths.push_back(file.string());
        return invoke(f.state, f.handle, "add_media", json::to_compact(json::Value{{"paths", paths}, {"replace", replace}}));
    }
    // Joins name and probe status, as in "a.png:pending", so one comparison covers both.
    std::vector<std::string> library() {
        std::vector<std::string> names;
        for (const auto& item : state::lock(f.state->database)->list_media()) names.push_back(item.name + ":" + item.probe_status);
        return names;
    }

    test_support::EngineHostFixture f;
};

TEST_F(MediaLibraryCommands, AddStoresRowsAndAsksForOneProbeEach) {
    f.attach_fake_engine();
    const fs::path a = picture("a.png"), b = picture("b.jpg");
    // The same picture appears twice within one call and must give one row and one probe.
    ASSERT_TRUE(add({a, b, a}).ok);
    EXPECT_EQ(library().size(), 2u);
    for (const fs::path& file : {a, b}) {
        const json::Value sent = f.sent();
        EXPECT_EQ(sent["type"], "media_probe_request");
        EXPECT_EQ(sent["data"]["media_path"], file.string());
        EXPECT_EQ(sent["data"]["max_dimension"], 2048);
    }
    // No third message, so the repeated picture was not probed again.
    EXPECT_EQ(f.sent(), nullptr);
    // Adding what is already there adds and sends nothing.
    ASSERT_TRUE(add({a}).ok);
    EXPECT_EQ(f.sent(), nullptr);
    // One event per successful call, including the second one, which added nothing.
    EXPECT_EQ(f.handle->count("state-changed"), 2u);
}

TEST_F(MediaLibraryCommands, AStoreFailurePartWayKeepsNoRowOfTheCall) {
    {
        // A second connection to the same database file. The trigger is stored in the schema, so
        // it also applies to inserts made by the store.
        SQLite::Database other(f.state->paths.database_path.string(), SQLite::OPEN_READWRITE);
        other.exec(
            "CREATE TRIGGER one_row_only BEFORE INSERT ON media WHEN (SELECT COUNT(*) FROM media) >= 1 "
            "BEGIN SELECT RAISE(ABORT, 'library is full'); END");
    }
    // The first insert sees 0 rows and passes, the second sees 1 and is aborted. The library being
    // empty afterwards shows that the first row was rolled back with it.
    EXPECT_EQ(failure_text(add({picture("a.png"), picture("b.png")})), "database error: library is full");
    EXPECT_TRUE(library().empty());
    // A failed call changed nothing, so no event is sent.
    EXPECT_EQ(f.handle->count("state-changed"), 0u);
}

TEST_F(MediaLibraryCommands, WorkInFlightBlocksChangesButNotSelection) {
    const fs::path a = picture("a.png");
    ASSERT_TRUE(add({a}).ok);
    const std::string id = state::lock(f.state->database)->get_media_by_path(a.native())->id;
    // Inserting the job straight into the store makes the queue count as active without an engine
    // or a batch.
    state::lock(f.state->database)->insert_job("j", id, "{}");
    const std::string busy = "the processing queue is already active; cancel it before starting another batch";
    // Adding has a refusal text of its own; removing and clearing share the one used for starting
    // another batch.
    EXPECT_EQ(failure_text(add({picture("b.png")})), "wait for the current queue to finish or cancel it before changing media");
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "remove_media", json::to_compact(json::Value{{"id", id}}))), busy);
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "clear_media", "{}")), busy);
    EXPECT_TRUE(invoke(f.state, f.handle, "select_media", json::to_compact(json::Value{{"id", id}})).ok);
    // The refused calls left no trace: b.png is missing and a.png is still there.
    EXPECT_EQ(library(), (std::vector<std::string>{"a.png:pending"}));
}

TEST_F(MediaLibraryCommands, ProbePathReprobesRowsAndPreviewsOnlyTheNewestOutput) {
    const fs::path a = picture("a.png");
    ASSERT_TRUE(add({a}).ok);
    const std::string path_arg = json::to_compact(json::Value{{"path", a.string()}});
    // Without an engine the row fails at once with the send error.
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "probe_path", path_arg)), "the inference engine is not ready");
    EXPECT_EQ(state::lock(f.state->database)->get_media_by_path(a.native())->error, "the inference engine is not ready");
    EXPECT_EQ(library(), (std::vector<std::string>{"a.png:failed"}));

    f.attach_fake_engine();
    ASSERT_TRUE(invoke(f.state, f.handle, "probe_path", path_arg).ok);
    EXPECT_EQ(f.sent()["type"], "media_probe_request");
    // Asking again puts the failed row back to pending while the new probe is on its way.
    EXPECT_EQ(library(), (std::vector<std::string>{"a.png:pending"}));

    const fs::path output = picture("a_upscaled_4x.png");
    const std::string output_arg = json::to_compact(json::Value{{"path", output.string()}});
    // The file exists but has no library row, and it is not yet the newest output, so the preview
    // is refused.
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "probe_path", output_arg)),
              "preview path was not authorized by the media queue");
    // The lock is a temporary that ends with this statement, so the command below can take it.
    state::lock(f.state->runtime)->last_output_path = output.string();
    ASSERT_TRUE(invoke(f.state, f.handle, "probe_path", output_arg).ok);
    // The expected text is parsed and written again, so both sides go through the same serializer.
    // An output gets a preview_request with image_path, unlike the media_probe_request sent for a
    // library row.
    EXPECT_EQ(json::to_compact(f.sent()),
              json::to_compact(json::parse(fmt::format(R"({{"data":{{"image_path":"{}","max_dimension":2048}},"type":"preview_request"}})",
                                                       output.string()))));
}

TEST_F(MediaLibraryCommands, ClearingForgetsTheNewestOutput) {
    ASSERT_TRUE(add({picture("a.png")}).ok);
    // The second round clears a library that is already empty, and the runtime values must be
    // reset all the same.
    for (const char* worker : {"ready", "starting"}) {
        {
            // The inner scope releases the runtime lock before clear_media, which has to change
            // the same state.
            auto runtime = state::lock(f.state->runtime);
            runtime->worker = worker;
            runtime->status_title = "Complete";
            runtime->last_output_path = "/out/a.png";
            runtime->progress = 100;
        }
        ASSERT_TRUE(invoke(f.state, f.handle, "clear_media", "{}").ok);
        const auto runtime = f.state->runtime.copy();
        EXPECT_EQ(runtime.last_output_path, "");
        EXPECT_EQ(runtime.progress, 0);
        // The title goes back to "Ready" only when the worker is ready. While it is starting, the
        // old title stays, though the path and progress are still reset.
        EXPECT_EQ(runtime.status_title, std::string(worker) == "ready" ? "Ready" : "Complete");
    }
    EXPECT_TRUE(library().empty());
}

}  // namespace
}  // namespace quellora
