// start_jobs on a real job store: one queued job per item with its request, output names that
// avoid files and queued jobs, all-or-nothing storage and the answer order of a failed dispatch.
#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/command_fixtures.hpp"
#include "support/command_state.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using test_support::failure_text;
using test_support::invoke;
using test_support::job_statuses;

// Runs start_jobs through the command interface on a store in a test folder. Without
// attach_fake_engine() there is nothing to send to, so jobs stay queued; the tests on dispatch
// attach it first.
class BatchStart : public ::testing::Test {
protected:
    // The guard from state::lock is a temporary, so the catalog is free again once the assignment
    // is done.
    BatchStart() { *state::lock(f.state->catalog) = testing::test_catalog(); }

    // A ready image row for a new PNG at `relative` inside the test folder.
    std::string media(const std::string& relative, const std::string& probe_status = "ready",
                      const std::string& kind = "image") {
        // The file is a PNG whatever `kind` says; a video item in these tests is only a row marked
        // as video.
        const fs::path file = f.dir / relative;
        fs::create_directories(file.parent_path());
        test_support::write_png(file, 8, 8);
        const std::string id = test_support::add_ready_media(*f.state, file, kind);
        // Any status other than "ready" has the same effect: the probe is started again, which
        // takes the row out of its ready state.
        if (probe_status != "ready") state::lock(f.state->database)->start_media_probe(file.native());
        return id;
    }

    // Starts from a valid upscale request and runs `adjust` last, so a test can override anything
    // set here, including batch_mode.
    commands::Answer start(std::vector<std::string> ids, const std::function<void(types::StartBatchInput&)>& adjust = {}) {
        types::StartBatchInput input = testing::batch("upscale", "up4");
        input.media_ids = std::move(ids);
        // Counts input.media_ids, because `ids` has been moved from by now.
        input.batch_mode = input.media_ids.size() > 1;
        input.output_directory = (f.dir / "out").string();
        if (adjust) adjust(input);
        // Doubled braces are literal ones for fmt, so the result reads {"input":...}.
        return invoke(f.state, f.handle, "start_jobs", fmt::format(R"({{"input":{}}})", json::compact(input)));
    }

    // Output files named by the stored requests, oldest job first.
    std::vector<std::string> stored_outputs() {
        // Reads the file through its own read-only connection, so it sees what was committed and
        // not what the application holds in memory. Rows come in rowid order, and only the last
        // part of each path is kept.
        std::vector<std::string> names;
        SQLite::Database other(f.state->paths.database_path.string(), SQLite::OPEN_READONLY);
        SQLite::Statement query(other, "SELECT request_json FROM jobs ORDER BY rowid");
        while (query.executeStep()) {
            const json::Value request = json::parse(query.getColumn(0).getString());
            names.push_back(fs::path(request["data"]["output_path"].get<std::string>()).filename());
        }
        return names;
    }

    // A trigger installed through a second connection makes the store fail on demand.
    void add_trigger(const std::string& sql) {
        // A trigger is part of the database file, so it also fires for statements of the
        // application's own connection.
        SQLite::Database other(f.state->paths.database_path.string(), SQLite::OPEN_READWRITE);
        other.exec(sql);
    }

    test_support::EngineHostFixture f;
};

// Both sources are called photo.png and share one output folder, so the second name needs the
// suffix _1.
TEST_F(BatchStart, QueuesOneJobPerItemWithDistinctOutputsAndDispatchesTheFirst) {
    f.attach_fake_engine();
    const std::string a = media("a/photo.png"), b = media("b/photo.png");
    const auto answer = start({a, b});
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(stored_outputs(), (std::vector<std::string>{"photo_upscaled_4x.png", "photo_upscaled_4x_1.png"}));
    const json::Value sent = f.sent();
    EXPECT_EQ(sent["type"], "job_request");
    // fs::canonical throws on a missing path, so this line also needs start_jobs to have created
    // the output folder.
    EXPECT_EQ(sent["data"]["output_path"], (fs::canonical(f.dir / "out") / "photo_upscaled_4x.png").string());
    EXPECT_EQ(job_statuses(*f.state), (std::vector<std::string>{"queued", "starting"}));
    EXPECT_GE(f.handle->count("state-changed"), 1u);
}

TEST_F(BatchStart, SecondBatchIsNotGivenTheOutputOfAQueuedJob) {
    // No engine: the first batch stays queued and its output file does not exist yet.
    ASSERT_TRUE(start({media("a/beach.png")}).ok);
    ASSERT_TRUE(start({media("b/beach.png")}).ok);
    EXPECT_EQ(stored_outputs(), (std::vector<std::string>{"beach_upscaled_4x.png", "beach_upscaled_4x_1.png"}));
    // A finished job's name is free again once its file is gone; an existing file never is.
    test_support::write_png(f.dir / "out" / "beach_upscaled_4x_2.png", 8, 8);
    // Ends both queued jobs, which never wrote a file. Until then the third batch would have to
    // avoid their two names as well as the _2 file.
    state::lock(f.state->database)->cancel_queued_jobs();
    ASSERT_TRUE(start({media("c/beach.png")}).ok);
    EXPECT_EQ(stored_outputs().back(), "beach_upscaled_4x.png");
}

// Each case breaks one rule on top of input that is otherwise usable, and the whole message is
// compared.
TEST_F(BatchStart, RefusalsStoreNothing) {
    const std::string ready = media("ready.png"), pending = media("pending.png", "pending");
    const std::string busy = media("busy.png");
    // This accepted job makes `busy` count as queued, and it is the single job still expected at
    // the end.
    ASSERT_TRUE(start({busy}).ok);
    // Forgets the event of the accepted start, so the count below covers the refusals alone.
    f.handle->clear();
    struct Case {
        std::vector<std::string> ids;
        // Left empty, it keeps the request as start() built it.
        std::function<void(types::StartBatchInput&)> adjust;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, {}, "invalid batch size"},
        {std::vector<std::string>(10001, ready), {}, "invalid batch size"},
        {{ready, busy}, {}, "one or more selected items are already running or queued"},
        {{ready, "gone"}, {}, "a selected media item no longer exists"},
        {{ready, ready}, [](auto& in) { in.batch_mode = false; }, "single mode accepts exactly one media item"},
        {{ready, pending}, {}, "the preview for pending.png is still being prepared"},
        {{ready}, [](auto& in) { in.task = "video"; in.video_codec = "av1"; }, "the chosen task does not match one or more media items"},
        {{ready}, [](auto& in) { in.task = "video"; in.video_codec = "hevc"; },
         "H.264 and HEVC export use the codecs of this system or an FFmpeg installed on this computer. Install FFmpeg "
         "and select it under Advanced settings \u2192 Video, or choose AV1, VP9 or FFV1."},
        {{ready}, [](auto& in) { in.model_id = "up4_missing"; }, "download and verify the selected model first"},
        {{ready}, [](auto& in) { in.output_directory = "rel/out"; }, "the output folder must be an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(failure_text(start(c.ids, c.adjust)), c.message);
    }
    EXPECT_EQ(job_statuses(*f.state).size(), 1u);
    EXPECT_EQ(f.handle->count("state-changed"), 0u);

    // A source that disappeared after its probe.
    fs::remove(f.dir / "ready.png");
    // Kept for last because the cases above need the file. Its row is still marked ready, so the
    // refusal must come from a look at the disk.
    EXPECT_EQ(failure_text(start({ready})), "ready.png is no longer available");
}

TEST_F(BatchStart, SystemCodecsAllowHevcWithoutExternalFfmpeg) {
    const std::string clip = media("clip.mp4", "ready", "video");
    auto video = [](types::StartBatchInput& in) { in.task = "video"; in.video_codec = "hevc"; };
    // An FFmpeg entry with nothing detected is not enough for HEVC, and no system codecs are
    // reported either.
    state::lock(f.state->capabilities)->media = json::parse(R"({"external_ffmpeg":{"detected":[]}})");
    EXPECT_TRUE(failure_text(start({clip}, video)).starts_with("H.264 and HEVC export"));
    state::lock(f.state->capabilities)->media = json::parse(R"({"system_codecs":{}})");
    // An empty failure text stands for success. The presence of system_codecs decides, since its
    // object is empty here.
    EXPECT_EQ(failure_text(start({clip}, video)), "");
}

// The trigger counts rows before each insert: the first job sees 0 and passes, the second sees 1
// and aborts. An empty table afterwards shows that the first job was taken back too.
TEST_F(BatchStart, AStoreFailurePartWayStoresNoJobOfTheBatch) {
    const std::string a = media("a.png"), b = media("b.png"), c = media("c.png");
    add_trigger(
        "CREATE TRIGGER second_fails BEFORE INSERT ON jobs WHEN (SELECT COUNT(*) FROM jobs) >= 1 "
        "BEGIN SELECT RAISE(ABORT, 'store is full'); END");
    EXPECT_EQ(failure_text(start({a, b, c})), "database error: store is full");
    EXPECT_TRUE(job_statuses(*f.state).empty());
    EXPECT_EQ(f.handle->count("state-changed"), 0u);
}

TEST_F(BatchStart, AFailedDispatchAnnouncesTheStoredJobsBeforeTheError) {
    f.attach_fake_engine();
    const std::string a = media("a.png"), b = media("b.png");
    // Inserting stays possible, but no job can change its status, so storing succeeds and the step
    // that starts the first job fails.
    add_trigger(
        "CREATE TRIGGER no_start BEFORE UPDATE OF status ON jobs "
        "BEGIN SELECT RAISE(ABORT, 'status is frozen'); END");
    types::StartBatchInput input = testing::batch("upscale", "up4");
    input.media_ids = {a, b};
    input.batch_mode = true;
    input.output_directory = (f.dir / "out").string();
    std::vector<std::pair<commands::Answer, std::size_t>> answers;  // with the events seen by then
    const std::string args = fmt::format(R"({{"input":{}}})", json::compact(input));
    // Called directly instead of through start(), because the event count must be taken at the
    // moment the answer arrives. `args` is passed as a view and has to outlive the call.
    commands::dispatch_command(f.state, f.handle, "start_jobs", std::string_view(args),
                               [&](commands::Answer answer) {
                                   answers.emplace_back(std::move(answer), f.handle->count("state-changed"));
                               });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(failure_text(answers[0].first), "database error: status is frozen");
    // One event had already gone out when the error was answered, so the interface knows about the
    // two stored jobs.
    EXPECT_EQ(answers[0].second, 1u);
    EXPECT_EQ(job_statuses(*f.state), (std::vector<std::string>{"queued", "queued"}));
}

}  // namespace
}  // namespace quellora
