// The main road through the commands with the stand-in engine as a real child process: a picture
// is added and probed, a batch runs to its output file, the output opens and nothing else does;
// cancelling a batch with one running and one queued job.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/model_selection.hpp"
#include "support/command_fixtures.hpp"
#include "support/command_state.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "worker/supervisor.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::failure_text;
using test_support::invoke;

// Sends commands through the dispatcher and checks their effects in the shared state, the database
// and the calls recorded by the handle. A test starts the engine, adds pictures and waits for
// their probes, then starts a batch with the ids that adding gave back. The engine works on its
// own time, so its results are polled with eventually, while what a command must have done by its
// answer is checked at once. The child takes its environment when it is launched, so a test that
// needs other settings changes them before start_engine.
class CommandsWithEngine : public ::testing::Test, public test_support::EngineHostFixture {
protected:
    void SetUp() override {
        env.set("STANDIN_FAST", "1");
        state->worker.timing.poll = std::chrono::milliseconds(10);
        install_benchmark_model();
    }
    void TearDown() override {
        // The wait for the stored pid to return to zero comes before the fixture's members are
        // destroyed. Its result is dropped, so a timeout here does not fail the test.
        worker::shutdown(*state);
        eventually([&] { return state->worker.pid.load() == 0; });
    }

    // The model's file as a sparse file of its declared size: installed as far as the catalog sees.
    void install_benchmark_model() {
        const auto manifest = state->catalog.copy();
        const catalog::CatalogModel* model = commands::find_model(manifest, "span_photo_x4");
        ASSERT_NE(model, nullptr);
        fs::create_directories(state->paths.models_dir);
        const fs::path file = state->paths.models_dir / model->filename;
        { std::ofstream create(file, std::ios::binary); }
        // resize_file needs an existing file, hence the empty one created and closed just before.
        fs::resize_file(file, model->size_bytes);
        // The file on disk does not change the catalog held in the state; the refresh sets the
        // installed flag checked next.
        state->refresh_catalog();
        ASSERT_TRUE(commands::find_model(state->catalog.copy(), "span_photo_x4")->installed);
    }

    // Not part of SetUp, so that a test can change the environment first. A failed ASSERT leaves
    // only this helper, not the calling test.
    void start_engine() {
        worker::start_worker(state, handle);
        ASSERT_TRUE(eventually([&] { return state->runtime.copy().worker == "ready"; }))
            << state->runtime.copy().status_detail;
    }

    // Adds the pictures through the command and waits for their probes; returns their ids.
    std::vector<std::string> add_pictures(const std::vector<fs::path>& files) {
        json::Value paths = json::Value::array();
        for (const auto& file : files) paths.push_back(file.string());
        const auto answer = invoke(state, handle, "add_media",
                                   json::to_compact(json::Value{{"paths", paths}, {"replace", false}}));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
        // returns ids.
        EXPECT_TRUE(answer.ok) << answer.json;
        // The wait covers the whole library, not just the pictures passed in; an empty library
        // would pass at once.
        EXPECT_TRUE(eventually([&] {
            for (const auto& item : state::lock(state->database)->list_media()) {
                if (item.probe_status != "ready") return false;
            }
            return true;
        }));
        std::vector<std::string> ids;
        // Ids come back in the order of files, so ids[0] belongs to the first picture. The lookup
        // needs the stored spelling of the path, which is why the tests build theirs from
        // fs::canonical.
        for (const auto& file : files) ids.push_back(state::lock(state->database)->get_media_by_path(file.native())->id);
        return ids;
    }

    // Hands back the answer unchecked. Batch mode is on only for two or more ids, and the doubled
    // braces in the format string become the single braces around "input".
    commands::Answer start(const std::vector<std::string>& ids) {
        types::StartBatchInput input = testing::batch("upscale", "span_photo_x4");
        input.media_ids = ids;
        input.batch_mode = ids.size() > 1;
        input.output_directory = (dir / "out").string();
        return invoke(state, handle, "start_jobs", fmt::format(R"({{"input":{}}})", json::compact(input)));
    }

    std::vector<types::JobRecord> jobs() { return state::lock(state->database)->list_jobs(); }
    // Gives an empty string while the picture has no job, so a polled comparison just stays false
    // until one appears.
    std::string status_of(const std::string& media_id) {
        for (const auto& job : jobs()) {
            if (job.media_id == media_id) return job.status;
        }
        return "";
    }

    bool opened(const fs::path& path) {
        const auto calls = handle->calls();
        return std::find(calls.begin(), calls.end(), "open:" + path.string()) != calls.end();
    }

    test_support::ScopedEnv env;
};

TEST_F(CommandsWithEngine, AddedPictureRunsToAnOutputThatOnlyItselfOpens) {
    start_engine();
    fs::create_directories(dir / "in");
    const fs::path picture = fs::canonical(dir / "in") / "beach.png";
    test_support::write_png(picture, 16, 12);
    const auto ids = add_pictures({picture});
    ASSERT_EQ(ids.size(), 1u);

    const auto answer = start(ids);
    ASSERT_TRUE(answer.ok) << answer.json;
    // canonical throws on a missing path, so this also relies on start_jobs having created the
    // output folder by the time it answers.
    const fs::path output = fs::canonical(dir / "out") / "beach_upscaled_4x.png";
    // Only this field is waited for. The file and the job row are checked straight after, so both
    // must be complete before the field is set.
    ASSERT_TRUE(eventually([&] { return state->runtime.copy().last_output_path == output.string(); }))
        << jobs().at(0).error;
    EXPECT_TRUE(fs::is_regular_file(output));
    EXPECT_EQ(jobs().at(0).output_path, output.string());

    const std::string path_arg = json::to_compact(json::Value{{"path", output.string()}});
    EXPECT_TRUE(invoke(state, handle, "open_result", path_arg).ok);
    EXPECT_TRUE(opened(output));
    EXPECT_TRUE(invoke(state, handle, "reveal_result", path_arg).ok);
    // Revealing is recorded as opening the folder that holds the output, not the file itself.
    EXPECT_TRUE(opened(output.parent_path()));

    // All three paths exist, so the refusal is not about a missing file. The last one reaches the
    // source picture by way of the output folder.
    for (const fs::path& other : {picture, output.parent_path(), dir / "out" / ".." / "in" / "beach.png"}) {
        EXPECT_EQ(failure_text(invoke(state, handle, "open_result", json::to_compact(json::Value{{"path", other.string()}}))),
                  "output path was not authorized")
            << other;
    }
    // A missing file gives the I/O error instead of the authorization one, so the path is looked
    // up on disk first.
    EXPECT_EQ(failure_text(invoke(state, handle, "open_result", json::to_compact(json::Value{{"path", (dir / "nope.png").string()}}))),
              "I/O error: No such file or directory");
}

TEST_F(CommandsWithEngine, CancelEndsTheQueuedJobAndStopsTheRunningOne) {
    // Overrides the value from SetUp; with the tile delay, it keeps the first job running long
    // enough to be cancelled midway.
    env.set("STANDIN_FAST", "0");
    env.set("STANDIN_TILE_DELAY_MS", "300");
    start_engine();
    std::vector<fs::path> pictures;
    for (const char* name : {"first.png", "second.png"}) {
        pictures.push_back(fs::canonical(dir.path()) / name);
        test_support::write_png(pictures.back(), 600, 600);
    }
    const auto ids = add_pictures(pictures);
    ASSERT_TRUE(start(ids).ok);
    ASSERT_TRUE(eventually([&] { return status_of(ids[0]) == "running"; }));
    // Jobs run one at a time in the order of the ids, so the second still waits while the first
    // runs.
    EXPECT_EQ(status_of(ids[1]), "queued");

    ASSERT_TRUE(invoke(state, handle, "cancel_jobs", "{}").ok);
    // The queued job is already cancelled when the command answers; the running one has to be
    // stopped in the engine, so its status is polled.
    EXPECT_EQ(status_of(ids[1]), "cancelled");
    ASSERT_TRUE(eventually([&] { return status_of(ids[0]) == "cancelled"; })) << status_of(ids[0]);
    EXPECT_FALSE(fs::exists(fs::path(dir / "out" / "first_upscaled_4x.png")));
    EXPECT_TRUE(eventually([&] { return state->runtime.copy().active_job_id.empty(); }));
}

}  // namespace
}  // namespace quellora
