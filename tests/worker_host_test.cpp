// The engine host in-process: message filtering, application, dispatch and cancellation, against a
// temporary profile and a fake engine input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <SQLiteCpp/Database.h>

#include "commands/cancel.hpp"
#include "commands/media_library.hpp"
#include "core/error.hpp"
#include "support/engine_host_fixture.hpp"
#include "worker/apply.hpp"
#include "worker/dispatch.hpp"
#include "worker/engine_trial.hpp"
#include "worker/handling.hpp"
#include "worker/supervisor.hpp"

namespace quellora::worker {
namespace {

using test_support::EngineHostFixture;

class WorkerHost : public ::testing::Test, public EngineHostFixture {
protected:
    void handle(std::string type, json::Value data, std::uint64_t generation = 1) {
        handle_worker_envelope(state, EngineHostFixture::handle, {std::move(type), std::move(data)}, generation);
    }
    types::RuntimeStatus runtime() { return state->runtime.copy(); }
    types::JobRecord job(const std::string& id) {
        for (auto& j : state::lock(state->database)->list_jobs())
            if (j.id == id) return j;
        ADD_FAILURE() << "no job " << id;
        return {};
    }
    // Queues an image job whose output goes to the temporary profile's "out" folder.
    std::string queue_job(const std::string& id, std::string type = "job_request") {
        auto out = dir.path() / "out";
        std::filesystem::create_directories(out);
        auto db = state::lock(state->database);
        std::string media = "m-" + id;
        db->insert_media(media, (dir.path() / (id + ".png")).string(), id + ".png", "image");
        std::string key = type == "video_job_request" ? "output_video_path" : "output_path";
        json::Value request = worker::request(type, {{"job_id", id}, {key, (out / (id + "-out.png")).string()}});
        db->insert_job(id, media, json::to_compact(request));
        return (out / (id + "-out.png")).string();
    }
    std::size_t forwarded() { return EngineHostFixture::handle->count("worker-message"); }
    // Records a benchmark run as dispatched, as starting a benchmark does.
    void start_benchmark_run(const std::string& id) {
        json::Value request = worker::request("benchmark_request", {{"job_id", id}});
        state::lock(state->worker.cancellation)->prepare(id, request);
        state::lock(state->runtime)->active_job_id = id;
    }
};

TEST_F(WorkerHost, HandshakeMakesTheEngineReadyAndProbesPendingMedia) {
    attach_fake_engine("starting");
    state::lock(state->database)->insert_media("m1", "/photos/a.png", "a.png", "image");
    handle("worker_ready", nullptr);
    EXPECT_EQ(runtime().worker, "negotiating");
    EXPECT_EQ(sent(), json::parse(R"({"data":{"client_name":"Quellora","client_version":"0.3.0-beta","protocol_version":1},"type":"handshake_request"})"));

    handle("engine_info", {{"protocol_version", 1}, {"minimum_protocol_version", 1}, {"engine_id", "x"},
                           {"engine_version", "1"}, {"features", json::Value::array()},
                           {"model_formats", json::Value::array()}, {"video_engines", json::Value::array()}});
    auto r = runtime();
    EXPECT_EQ(r.worker, "ready");
    EXPECT_EQ(r.status_detail, "The isolated inference engine is ready.");
    EXPECT_EQ(sent()["type"], "capabilities_request");
    EXPECT_EQ(sent(), json::parse(R"({"data":{"external_ffmpeg":"","max_dimension":2048,"media_path":"/photos/a.png"},"type":"media_probe_request"})"));
    EXPECT_TRUE(state->engine.copy().has_value());
}

TEST_F(WorkerHost, HandshakeFailuresMarkTheEngineFailedWithoutForwarding) {
    struct Case {
        json::Value data;
        std::string detail;
    };
    const json::Value base{{"engine_id", "x"}, {"engine_version", "1"}, {"features", json::Value::array()},
                           {"model_formats", json::Value::array()}, {"video_engines", json::Value::array()}};
    auto with = [&](int min, int max) {
        json::Value v = base;
        v["minimum_protocol_version"] = min;
        v["protocol_version"] = max;
        return v;
    };
    json::Value missing = with(1, 1);
    missing.erase("video_engines");
    const Case cases[] = {
        {with(2, 3), "inference protocol mismatch: app 1, engine 2–3"},
        {with(0, 0), "inference protocol mismatch: app 1, engine 0–0"},
        {missing, "invalid JSON: missing field `video_engines`"},
    };
    for (const auto& c : cases) {
        attach_fake_engine("negotiating");
        EngineHostFixture::handle->clear();
        handle("engine_info", c.data);
        auto r = runtime();
        EXPECT_EQ(r.worker, "failed");
        EXPECT_EQ(r.status_title, "Engine unavailable");
        EXPECT_EQ(r.status_detail, c.detail);
        EXPECT_EQ(forwarded(), 0u);
        EXPECT_FALSE(state->engine.copy().has_value());
    }
    handle("protocol_error", {{"message", "too old"}});
    EXPECT_EQ(runtime().status_title, "Engine incompatible");
    EXPECT_EQ(runtime().status_detail, "too old");
}

TEST_F(WorkerHost, PreFilterDropsKilledOldAndCancelledMessages) {
    attach_fake_engine();
    state::lock(state->worker.cancellation)->job_id = "J";
    handle("job_started", {{"job_id", "J"}}, /*generation*/ 7);
    EXPECT_EQ(forwarded(), 0u);

    state::lock(state->worker.cancellation)->engine_killed = true;
    handle("job_cancelled", {{"job_id", "J"}});
    EXPECT_EQ(forwarded(), 0u);

    {
        auto record = state::lock(state->worker.cancellation);
        record->engine_killed = false;
        record->requested_at = std::chrono::steady_clock::now();
    }
    state::lock(state->runtime)->active_job_id = "J";
    for (auto type : {"progress", "tile_update", "live_preview_frame"}) handle(type, {{"job_id", "J"}});
    EXPECT_EQ(forwarded(), 0u);
    handle("video_memory", {{"job_id", "J"}, {"system_ram_available", 5}});
    EXPECT_EQ(forwarded(), 1u);
    EXPECT_EQ(runtime().live_system_ram_available, 5u);
    // Another job's messages have no effect at all.
    handle("stage_completed", {{"job_id", "K"}, {"stage_kind", "upscale"}});
    EXPECT_EQ(forwarded(), 1u);
    EXPECT_NE(runtime().status_detail, "Upscaling stage complete.");
}

TEST_F(WorkerHost, JobRunsFromQueuedToCompletedWithItsTemporaryDirectory) {
    attach_fake_engine();
    std::string output = queue_job("J1");
    {
        auto op = state::lock(state->operation_lock);
        dispatch_raza_locked(state, EngineHostFixture::handle);
    }
    json::Value request = sent();
    ASSERT_EQ(request["type"], "job_request");
    std::string scratch = request["data"]["scratch_directory"];
    EXPECT_EQ(request["data"]["output_temporary_directory"], scratch);
    std::filesystem::path scratch_dir(scratch);
    EXPECT_TRUE(std::filesystem::is_directory(scratch_dir));
    EXPECT_EQ(scratch_dir.parent_path(), std::filesystem::path(output).parent_path());
    EXPECT_TRUE(scratch_dir.filename().string().starts_with(".quellora-job-"));
    EXPECT_EQ(job("J1").status, "starting");
    EXPECT_EQ(runtime().active_job_id, "J1");
    EXPECT_EQ(runtime().status_title, "Queued");

    handle("job_started", {{"job_id", "J1"}});
    EXPECT_EQ(job("J1").status, "running");
    handle("progress", {{"job_id", "J1"}, {"percentage", 130.0}, {"completed_tiles", 3}, {"total_tiles", 20},
                        {"unit", "steps"}, {"estimated_remaining_seconds", 12.0}, {"elapsed_seconds", 0}});
    auto r = runtime();
    EXPECT_EQ(r.progress, 100.0);  // clamped like the stored value
    EXPECT_EQ(r.status_title, "Editing");
    EXPECT_EQ(r.status_detail, "3 of 20 steps · ETA 12s");
    EXPECT_EQ(r.throughput_unit, "steps/s");
    EXPECT_EQ(r.throughput, 0.0);
    const std::size_t state_changes = EngineHostFixture::handle->count("state-changed");
    handle("progress", {{"job_id", "J1"}, {"detail", "exact text"}});
    EXPECT_EQ(runtime().status_detail, "exact text");
    EXPECT_EQ(EngineHostFixture::handle->count("state-changed"), state_changes);  // streaming

    std::ofstream(output) << "picture";
    handle("job_completed", {{"job_id", "J1"}, {"output_path", output}, {"elapsed_seconds", 14.0},
                             {"inference_seconds", 12.5}});
    auto done = job("J1");
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.elapsed_seconds, 14.0);
    r = runtime();
    EXPECT_EQ(r.active_job_id, "");
    EXPECT_EQ(r.status_title, "Complete");
    EXPECT_EQ(r.elapsed_seconds, 14.0);
    EXPECT_EQ(r.last_output_path, output);
    EXPECT_FALSE(std::filesystem::exists(scratch_dir));
    EXPECT_EQ(sent(), worker::request("preview_request", {{"image_path", output}, {"max_dimension", 2048}}));
    auto calls = EngineHostFixture::handle->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "notify:Quellora finished|Your enhanced media is ready."), calls.end());
    EXPECT_EQ(state->worker.cancellation.copy().job_id, "");
}

TEST_F(WorkerHost, ACompletionNamingAnotherFileFailsOnlyThatJob) {
    attach_fake_engine();
    queue_job("J1");
    queue_job("J2");
    dispatch_raza(state, EngineHostFixture::handle);
    sent();
    handle("job_completed", {{"job_id", "J1"}, {"output_path", "/etc/passwd"}});
    EXPECT_EQ(job("J1").status, "failed");
    EXPECT_NE(job("J1").output_path, "/etc/passwd");
    EXPECT_EQ(runtime().worker, "ready");
    EXPECT_EQ(runtime().last_output_path, "");
    // The queue goes on.
    EXPECT_EQ(job("J2").status, "starting");
    EXPECT_EQ(sent()["data"]["job_id"], "J2");
}

// No job is completed without its file: whether the completion names the requested path or names
// none (then it stands for the requested file), the file must be there.
TEST_F(WorkerHost, ACompletionCompletesOnlyWithTheRequestedFileOnDisk) {
    attach_fake_engine();
    const std::string missing = "The inference engine reported the job complete, but its output file does not exist.";
    struct Case {
        const char* id;
        bool names_path;
        bool file_written;
    } cases[] = {
        {"named-written", true, true},
        {"named-missing", true, false},
        {"unnamed-written", false, true},
        {"unnamed-missing", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string output = queue_job(c.id);
        dispatch_raza(state, EngineHostFixture::handle);
        ASSERT_EQ(sent()["data"]["job_id"], c.id);
        if (c.file_written) std::ofstream(output) << "picture";
        json::Value data{{"job_id", c.id}};
        if (c.names_path) data["output_path"] = output;
        EngineHostFixture::handle->clear();
        handle("job_completed", data);
        auto done = job(c.id);
        auto r = runtime();
        EXPECT_EQ(r.active_job_id, "");
        EXPECT_EQ(r.worker, "ready");
        if (c.file_written) {
            EXPECT_EQ(done.status, "completed");
            EXPECT_EQ(done.output_path, output);
            EXPECT_EQ(r.last_output_path, output);
            EXPECT_EQ(forwarded(), 1u);
            // A preview is asked for the path the message named; a message naming none asks nothing.
            EXPECT_EQ(sent(), c.names_path ? worker::request("preview_request", {{"image_path", output}, {"max_dimension", 2048}})
                                           : json::Value(nullptr));
            auto calls = EngineHostFixture::handle->calls();
            EXPECT_NE(std::find(calls.begin(), calls.end(), "notify:Quellora finished|Your enhanced media is ready."), calls.end());
        } else {
            EXPECT_EQ(done.status, "failed");
            EXPECT_EQ(done.error, missing);
            EXPECT_EQ(done.output_path, "");
            EXPECT_NE(r.last_output_path, output);
            EXPECT_EQ(forwarded(), 0u);
        }
    }
}

// Job messages take effect only for the dispatched job. A late message about a finished job, or a
// stray one about a queued job, must not end, start or move either, nor free the engine for a
// second job beside the one it runs.
TEST_F(WorkerHost, MessagesAboutAnotherJobChangeNothing) {
    attach_fake_engine();
    const std::string first = queue_job("J1");
    const std::string second = queue_job("J2");
    queue_job("J3");
    dispatch_raza(state, EngineHostFixture::handle);
    sent();
    std::ofstream(first) << "picture";
    handle("job_completed", {{"job_id", "J1"}, {"output_path", first}});
    ASSERT_EQ(job("J1").status, "completed");
    sent();  // the preview request
    json::Value request = sent();
    ASSERT_EQ(request["data"]["job_id"], "J2");
    const std::filesystem::path scratch = request["data"]["scratch_directory"].get<std::string>();
    handle("job_started", {{"job_id", "J2"}});
    handle("progress", {{"job_id", "J2"}, {"percentage", 40.0}});

    EngineHostFixture::handle->clear();
    for (const char* other : {"J1", "J3", ""}) {
        for (const char* type : {"job_cancelled", "job_failed", "job_started", "progress", "job_completed", "video_job_completed"}) {
            SCOPED_TRACE(std::string(type) + " for '" + other + "'");
            handle(type, {{"job_id", other}, {"percentage", 90.0}, {"error_message", "late"}, {"output_path", first}});
            auto r = runtime();
            EXPECT_EQ(r.active_job_id, "J2");
            EXPECT_EQ(r.progress, 40.0);
            EXPECT_EQ(sent(), nullptr);
        }
    }
    EXPECT_EQ(forwarded(), 0u);
    auto done = job("J1");
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.output_path, first);
    EXPECT_EQ(job("J3").status, "queued");
    EXPECT_EQ(job("J2").status, "running");
    EXPECT_TRUE(std::filesystem::is_directory(scratch));

    std::ofstream(second) << "picture";
    handle("job_completed", {{"job_id", "J2"}, {"output_path", second}});
    EXPECT_EQ(job("J2").status, "completed");
    EXPECT_EQ(job("J3").status, "starting");
}

// A benchmark run starts or ends only on messages naming it: a late final message of a finished
// run, or one naming the job being worked on, must neither end that job (its temporary folder
// removed, its own completion then dropped) nor send a second job beside it. Job messages naming
// the running benchmark do not end it either.
TEST_F(WorkerHost, BenchmarkMessagesAboutAnotherRunChangeNothing) {
    attach_fake_engine();
    const std::string first = queue_job("J1");
    const std::string second = queue_job("J2");
    dispatch_raza(state, EngineHostFixture::handle);
    const std::filesystem::path scratch = sent()["data"]["scratch_directory"].get<std::string>();
    handle("job_started", {{"job_id", "J1"}});
    handle("progress", {{"job_id", "J1"}, {"percentage", 40.0}});

    EngineHostFixture::handle->clear();
    for (const char* other : {"benchmark-old", "", "J1"}) {
        for (const char* type : {"benchmark_cancelled", "benchmark_failed", "benchmark_completed", "benchmark_started"}) {
            SCOPED_TRACE(std::string(type) + " for '" + other + "'");
            handle(type, {{"job_id", other}, {"error_message", "late"}});
            auto r = runtime();
            EXPECT_EQ(r.active_job_id, "J1");
            EXPECT_EQ(r.progress, 40.0);
            EXPECT_EQ(sent(), nullptr);
        }
    }
    EXPECT_EQ(forwarded(), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(scratch));
    std::ofstream(first) << "picture";
    handle("job_completed", {{"job_id", "J1"}, {"output_path", first}});
    EXPECT_EQ(job("J1").status, "completed");
    EXPECT_EQ(job("J2").status, "starting");

    std::ofstream(second) << "picture";
    handle("job_completed", {{"job_id", "J2"}, {"output_path", second}});
    ASSERT_EQ(runtime().active_job_id, "");

    // The engine now runs a benchmark.
    start_benchmark_run("benchmark-2");
    handle("benchmark_started", {{"job_id", "benchmark-2"}});
    for (const char* type : {"job_failed", "job_cancelled"}) {
        handle(type, {{"job_id", "benchmark-2"}});
        EXPECT_EQ(runtime().active_job_id, "benchmark-2") << type;
    }
    handle("benchmark_cancelled", {{"job_id", "benchmark-old"}});
    EXPECT_EQ(runtime().status_title, "Benchmark running");
    handle("benchmark_cancelled", {{"job_id", "benchmark-2"}});
    auto r = runtime();
    EXPECT_EQ(r.active_job_id, "");
    EXPECT_EQ(r.status_title, "Benchmark cancelled");
    EXPECT_EQ(state->worker.cancellation.copy().job_id, "");
}

TEST_F(WorkerHost, JobsWhoseRequestCannotBeSentFailAndTheQueueGoesOn) {
    attach_fake_engine();
    {
        auto db = state::lock(state->database);
        db->insert_media("m0", "/x.png", "x.png", "image");
        db->insert_job("bad", "m0", "{not json");
    }
    // An output folder that cannot hold a temporary directory: a file is in the way.
    std::filesystem::create_directories(dir.path() / "out");
    std::ofstream(dir.path() / "blocked").put('x');
    {
        auto db = state::lock(state->database);
        db->insert_media("m1", "/y.png", "y.png", "image");
        db->insert_job("nodir", "m1", json::to_compact(request("job_request", {{"output_path", (dir.path() / "blocked" / "o.png").string()}})));
    }
    queue_job("good");
    dispatch_raza(state, EngineHostFixture::handle);
    EXPECT_EQ(job("bad").status, "failed");
    EXPECT_TRUE(job("bad").error.starts_with("invalid JSON: ")) << job("bad").error;
    EXPECT_EQ(job("nodir").status, "failed");
    EXPECT_TRUE(job("nodir").error.starts_with("I/O error: ")) << job("nodir").error;
    EXPECT_EQ(job("good").status, "starting");
    EXPECT_EQ(runtime().worker, "ready");
}

TEST_F(WorkerHost, DispatchWaitsForAReadyEngineAndKeepsTheJobQueuedWhenNothingListens) {
    attach_fake_engine("starting");
    queue_job("J1");
    queue_job("J2");
    dispatch_raza(state, EngineHostFixture::handle);
    EXPECT_EQ(job("J1").status, "queued");
    EXPECT_EQ(sent(), nullptr);

    // The engine's input is closed (it has just stopped): the request never reached it, so the job
    // waits for the next engine in its place; the caller hears why, the page is told.
    {
        auto [tx, rx] = make_channel<std::string>();
        state::lock(state->worker.sender)->emplace(std::move(tx));
    }
    state::lock(state->runtime)->worker = "ready";
    try {
        dispatch_raza(state, EngineHostFixture::handle);
        ADD_FAILURE() << "a send failure was swallowed";
    } catch (const AppError& e) {
        EXPECT_EQ(e.display(), "the inference engine connection closed");
    }
    for (const char* id : {"J1", "J2"}) {
        EXPECT_EQ(job(id).status, "queued") << id;
        EXPECT_EQ(job(id).error, "") << id;
    }
    EXPECT_EQ(runtime().active_job_id, "");
    EXPECT_EQ(runtime().run.uncounted_job_id, "");
    EXPECT_EQ(runtime().run.failed, 0u);
    EXPECT_FALSE(state->worker.cancellation.copy().temporary_directory.has_value());
    EXPECT_EQ(EngineHostFixture::handle->count("state-changed"), 1u);

    // Dispatched after an engine message: the engine is marked failed, the job still waits, and the
    // next ready engine takes it first.
    EngineHostFixture::handle->clear();
    state::lock(state->worker.cancellation)->job_id = "J0";
    handle("job_failed", {{"job_id", "J0"}});
    EXPECT_EQ(job("J1").status, "queued");
    EXPECT_EQ(runtime().worker, "failed");
    EXPECT_EQ(runtime().status_detail, "the inference engine connection closed");
    EXPECT_GE(EngineHostFixture::handle->count("state-changed"), 1u);

    attach_fake_engine("ready");
    dispatch_raza(state, EngineHostFixture::handle);
    EXPECT_EQ(runtime().active_job_id, "J1");
    EXPECT_EQ(job("J1").status, "starting");
}

// A job's temporary directory cannot be removed when the job ends (a loop of symbolic links in its
// path stands in for any failure other than "already gone"). The job is forgotten all the same, so
// the cancel time-out is disarmed and the queue goes on; the directory goes at the next job's end.
TEST_F(WorkerHost, AnUnremovableTemporaryDirectoryIsRemovedLaterAndTheQueueGoesOn) {
    attach_fake_engine();
    queue_job("J1");
    const std::filesystem::path loop = dir.path() / "loop";
    std::filesystem::create_directory_symlink("loop", loop);
    const std::filesystem::path stuck = loop / ".quellora-job-left";
    {
        auto record = state::lock(state->worker.cancellation);
        record->job_id = "J0";
        record->temporary_directory = stuck;
        record->requested_at = std::chrono::steady_clock::now();
    }
    handle("job_cancelled", {{"job_id", "J0"}});
    EXPECT_EQ(forwarded(), 1u);
    EXPECT_EQ(job("J1").status, "starting");
    EXPECT_EQ(sent()["data"]["job_id"], "J1");
    auto record = state->worker.cancellation.copy();
    EXPECT_EQ(record.job_id, "J1");
    EXPECT_FALSE(record.requested_at.has_value());
    EXPECT_EQ(runtime().worker, "ready");

    std::filesystem::remove(loop);
    std::filesystem::create_directories(stuck / "part");
    handle("job_failed", {{"job_id", "J1"}, {"error_message", "boom"}});
    EXPECT_FALSE(std::filesystem::exists(stuck));
    EXPECT_EQ(job("J1").status, "failed");
}

// A report on running work that cannot be applied leaves that job active: the engine is still
// working on it, and dispatching another beside it would delete its temporary directory.
TEST_F(WorkerHost, AProgressReportThatCannotBeRecordedLeavesTheJobActive) {
    attach_fake_engine();
    queue_job("J1");
    queue_job("J2");
    dispatch_raza(state, EngineHostFixture::handle);
    const std::filesystem::path scratch = sent()["data"]["scratch_directory"].get<std::string>();
    SQLite::Database other(state->paths.database_path.string(), SQLite::OPEN_READWRITE);
    other.exec("CREATE TRIGGER frozen BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT, 'frozen'); END");
    for (const char* type : {"job_started", "progress", "video_frame_completed"}) {
        SCOPED_TRACE(type);
        EngineHostFixture::handle->clear();
        handle(type, {{"job_id", "J1"}, {"percentage", 10.0}});
        auto r = runtime();
        EXPECT_EQ(r.active_job_id, "J1");
        EXPECT_EQ(r.worker, "ready");
        EXPECT_NE(r.status_detail.find("frozen"), std::string::npos) << r.status_detail;
        EXPECT_EQ(forwarded(), 0u);
        EXPECT_EQ(EngineHostFixture::handle->count("state-changed"), 1u);
    }
    other.exec("DROP TRIGGER frozen");
    EXPECT_EQ(job("J1").status, "starting");
    EXPECT_EQ(job("J2").status, "queued");
    EXPECT_EQ(sent(), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(scratch));
}

TEST_F(WorkerHost, AJobThatCannotBeMarkedStartingDoesNotBlockTheQueue) {
    attach_fake_engine();
    queue_job("J1");
    SQLite::Database other(state->paths.database_path.string(), SQLite::OPEN_READWRITE);
    other.exec("CREATE TRIGGER frozen BEFORE UPDATE OF status ON jobs BEGIN SELECT RAISE(ABORT, 'frozen'); END");
    EXPECT_THROW(dispatch_raza(state, EngineHostFixture::handle), AppError);
    EXPECT_EQ(runtime().active_job_id, "");
    EXPECT_FALSE(state->worker.cancellation.copy().temporary_directory.has_value());
    EXPECT_EQ(sent(), nullptr);

    other.exec("DROP TRIGGER frozen");
    dispatch_raza(state, EngineHostFixture::handle);
    EXPECT_EQ(job("J1").status, "starting");
    EXPECT_EQ(runtime().active_job_id, "J1");
}

TEST_F(WorkerHost, CancelledJobEndsCancelledRemovesItsDirectoryAndDispatchesTheNext) {
    attach_fake_engine();
    queue_job("J1");
    queue_job("J2");
    dispatch_raza(state, EngineHostFixture::handle);
    auto scratch = std::filesystem::path(sent()["data"]["scratch_directory"].get<std::string>());
    state::lock(state->worker.cancellation)->request("J1", std::chrono::steady_clock::now());
    handle("progress", {{"job_id", "J1"}, {"percentage", 50.0}});
    EXPECT_EQ(forwarded(), 0u);
    handle("job_cancelled", {{"job_id", "J1"}});
    EXPECT_EQ(job("J1").status, "cancelled");
    EXPECT_EQ(job("J1").error, "Cancelled by the user.");
    EXPECT_FALSE(std::filesystem::exists(scratch));
    EXPECT_EQ(sent()["data"]["job_id"], "J2");
}

TEST_F(WorkerHost, CancellationRecordFollowsOneJob) {
    Cancellation c;
    json::Value video = request("video_job_request", {{"output_video_path", (dir.path() / "v.mp4").string()}});
    c.prepare("V", video);
    ASSERT_TRUE(c.temporary_directory);
    EXPECT_EQ(video["data"]["temporary_directory"], c.temporary_directory->string());
    EXPECT_FALSE(video["data"].contains("scratch_directory"));
    auto first = *c.temporary_directory;
    json::Value image = request("job_request", {{"output_path", (dir.path() / "i.png").string()}});
    c.prepare("I", image);
    EXPECT_FALSE(std::filesystem::exists(first));

    auto t0 = std::chrono::steady_clock::now();
    c.request("other", t0);
    EXPECT_FALSE(c.requested_at);
    c.request("I", t0);
    c.request("I", t0 + std::chrono::seconds(5));
    EXPECT_EQ(c.requested_at, t0);

    std::filesystem::remove_all(*c.temporary_directory);  // someone else removed it
    EXPECT_NO_THROW(c.finish());
    EXPECT_EQ(c.job_id, "");
    EXPECT_FALSE(c.requested_at);
}

TEST_F(WorkerHost, VideoAndStageTexts) {
    attach_fake_engine();
    state::lock(state->runtime)->active_job_id = "V";
    state::lock(state->worker.cancellation)->job_id = "V";
    struct Case {
        std::string type;
        json::Value data;
        std::string title, detail;
        double progress;
    };
    const Case cases[] = {
        {"video_tile_progress", {{"job_id", "V"}, {"total_tiles", 0}, {"frame_index", 0}, {"total_frames", 10}}, "Enhancing video",
         "Frame 1 of 10 · Tile 0 / 0 · ETA: measuring first tile…", 0},
        {"video_tile_progress", {{"job_id", "V"}, {"completed_tiles", 1}, {"total_tiles", 4}, {"frame_index", 3}, {"total_frames", 10}},
         "Enhancing video", "Frame 4 of 10 · Tile 1 / 4 · Finishing frame", 32.5},
        {"video_stage_progress", {{"job_id", "V"}, {"stage", "saving"}, {"total", 3}}, "Saving video",
         "Finalizing video timing and audio…", 32.5},
        {"video_stage_progress", {{"job_id", "V"}, {"stage", "odd"}, {"estimated_remaining_seconds", 75.0}},
         "Processing video", "ETA 1:15", 32.5},
        {"video_stage_progress",
         {{"job_id", "V"}, {"stage", "encoding"}, {"completed", 1}, {"total", 2}, {"frame_index", 4}, {"total_frames", 8}, {"frames_processed", 4}},
         "Encoding clip", "1 / 2 · From frame 5 of 8 · ETA: measuring first clip…", 50},
        {"stage_started", {{"job_id", "V"}, {"stage_kind", "face_restore"}, {"stage_index", 1}, {"stage_count", 3}, {"model_id", "gfp"}},
         "Restoring faces · stage 2/3", "Preparing gfp.", 50},
        {"video_frame_completed", {{"job_id", "V"}, {"frames_processed", 5}, {"total_frames", 10}, {"estimated_remaining_seconds", 3725.0}},
         "Enhancing video · Labs", "Frame 5 of 10 · ETA ≈ 1h 2m", 50},
    };
    for (const auto& c : cases) {
        handle(c.type, c.data);
        auto r = runtime();
        EXPECT_EQ(r.status_title, c.title) << c.type;
        EXPECT_EQ(r.status_detail, c.detail) << c.type;
        EXPECT_DOUBLE_EQ(r.progress, c.progress) << c.type;
    }
    // Memory samples of another job leave the status alone.
    handle("video_memory", {{"job_id", "other"}, {"system_ram_available", 9}});
    EXPECT_EQ(runtime().live_system_ram_available, 0u);
}

TEST_F(WorkerHost, BenchmarkTexts) {
    attach_fake_engine();
    struct Case {
        std::string type;
        json::Value data;
        std::string detail;
    };
    const Case cases[] = {
        {"benchmark_started", {{"job_id", "benchmark-1"}, {"workload_version", "quellora-benchmark-v2.1"}, {"measured_frame_count", 3}},
         "Benchmark · 3 stages · warming up."},
        {"benchmark_started", {{"job_id", "benchmark-1"}, {"warmup_count", 2}, {"measured_frame_count", 30}},
         "Warming up 2 iteration(s), then measuring 30 frames."},
        {"benchmark_progress", {{"completed_frames", 12}, {"total_frames", 30}}, "Measured 12 of 30 frames."},
        {"benchmark_stage_completed", {{"stage", "a:b"}}, "a · b · completed."},
        {"benchmark_stage_progress", {{"stage", "a:b"}, {"completed_units", 2}}, "a · b · iteration 2."},
        {"benchmark_cancelled", json::Value::object(), "No partial benchmark result was stored."},
    };
    for (const auto& c : cases) {
        ASSERT_NO_THROW(apply_worker_envelope(*state, {c.type, c.data}));
        EXPECT_EQ(runtime().status_detail, c.detail) << c.type;
    }
}

// The status bar shows benchmark progress within 0 to 100, as it does job progress.
TEST_F(WorkerHost, BenchmarkProgressStaysWithinZeroToHundred) {
    attach_fake_engine();
    struct Case {
        const char* type;
        double reported, shown;
    } cases[] = {
        {"benchmark_progress", 130, 100},      {"benchmark_progress", -5, 0},
        {"benchmark_progress", 42.5, 42.5},    {"benchmark_stage_started", 250, 100},
        {"benchmark_stage_completed", -1, 0},
    };
    for (const auto& c : cases) {
        ASSERT_NO_THROW(apply_worker_envelope(*state, {c.type, {{"percentage", c.reported}, {"stage", "s"}}}));
        EXPECT_EQ(runtime().progress, c.shown) << c.type << " " << c.reported;
    }
}

// Benchmark progress and stage messages move only the running benchmark's status: one about
// another run, or any while a job runs, must not relabel the job "Benchmark running".
TEST_F(WorkerHost, StrayBenchmarkProgressLeavesTheRunningWorkAlone) {
    attach_fake_engine();
    struct Case {
        const char* name;
        const char* running;  // the dispatched job or benchmark
        const char* named;    // the message's job_id; nullptr: none
        bool applied;
    } cases[] = {
        {"another benchmark while a job runs", "J1", "benchmark-old", false},
        {"no run named while a job runs", "J1", nullptr, false},
        {"the job's own id", "J1", "J1", false},
        {"another benchmark while one runs", "benchmark-2", "benchmark-old", false},
        {"the running benchmark", "benchmark-2", "benchmark-2", true},
        {"no run named while a benchmark runs", "benchmark-2", nullptr, true},
    };
    queue_job("J1");
    for (const auto& c : cases) {
        for (const char* type : {"benchmark_progress", "benchmark_stage_started", "benchmark_stage_completed"}) {
            SCOPED_TRACE(std::string(c.name) + ": " + type);
            if (std::string(c.running) == "J1") {
                json::Value request = worker::request("job_request", {{"job_id", "J1"}});
                state::lock(state->worker.cancellation)->prepare("J1", request);
                state::lock(state->runtime)->active_job_id = "J1";
            } else {
                start_benchmark_run(c.running);
            }
            {
                auto r = state::lock(state->runtime);
                r->status_title = "Upscaling";
                r->progress = 40;
            }
            json::Value data = {{"percentage", 97.0}, {"stage", "s"}};
            if (c.named) data["job_id"] = c.named;
            EngineHostFixture::handle->clear();
            handle(type, data);
            auto r = runtime();
            EXPECT_EQ(r.status_title, c.applied ? "Benchmark running" : "Upscaling");
            EXPECT_EQ(r.progress, c.applied ? 97.0 : 40.0);
            EXPECT_EQ(r.active_job_id, c.running);
            EXPECT_EQ(forwarded(), c.applied ? 1u : 0u);
        }
    }
}

TEST_F(WorkerHost, AnUnreadableBenchmarkResultFailsTheBenchmarkNotTheEngine) {
    attach_fake_engine();
    start_benchmark_run("benchmark-1");
    handle("benchmark_started", {{"job_id", "benchmark-1"}});
    handle("benchmark_completed", {{"job_id", "benchmark-1"}});
    auto r = runtime();
    EXPECT_EQ(r.worker, "ready");
    EXPECT_EQ(r.status_title, "Benchmark failed");
    EXPECT_EQ(r.active_job_id, "");
    EXPECT_FALSE(std::filesystem::exists(state->paths.benchmark_path));
}

TEST_F(WorkerHost, FirstRunDeviceAndPreviews) {
    auto devices = [](std::vector<std::string> ids) {
        std::vector<types::DeviceInfo> out;
        for (auto& id : ids) out.push_back(types::DeviceInfo{id, "", "", 0, 0, false, false, {}, false});
        return out;
    };
    EXPECT_EQ(first_run_device(devices({"cpu", "cuda:1", "mps"})), "cuda:1");
    EXPECT_EQ(first_run_device(devices({"cpu"})), std::nullopt);
    EXPECT_EQ(first_run_device(devices({"cudax", "cuda0", "cuda:"})), "cuda:");
    EXPECT_EQ(first_run_device(devices({"cuda"})), "cuda");

    attach_fake_engine();
    {
        auto r = state::lock(state->runtime);
        r->comparison_output_path = "/o.png";
        r->comparison_error = "old";
        r->last_output_path = "/o.png";
    }
    handle("preview_ready", {{"image_path", "/o.png"}});  // no picture: no effect
    EXPECT_EQ(runtime().comparison_error, "old");
    handle("preview_ready", {{"image_path", "/o.png"}, {"jpeg_base64", ""}});
    EXPECT_EQ(runtime().comparison_preview_data_url, "data:image/jpeg;base64,");
    EXPECT_EQ(runtime().comparison_error, "");
    EXPECT_EQ(runtime().result_preview_data_url, "data:image/jpeg;base64,");
    handle("preview_ready", {{"image_path", "/o.png"}, {"jpeg_base64", "x\"><script>"}});
    EXPECT_EQ(runtime().comparison_preview_data_url, "");
    EXPECT_EQ(runtime().comparison_error, "The comparison preview could not be read.");
}

// An exit counts as one more in a row until the engine has proven itself since its handshake: by
// finished work, or by staying up a minute. A handshake alone proves nothing.
TEST_F(WorkerHost, UnexpectedExitsCountInARowUntilTheEngineProvesItself) {
    using namespace std::chrono_literals;
    const auto now = EngineTrial::Clock::now();
    struct Case {
        const char* name;
        std::optional<EngineTrial::Clock::time_point> handshake_at;
        bool finished_work;
        std::uint32_t expected;
    } cases[] = {
        {"no handshake", std::nullopt, false, 3},
        {"handshake just now", now, false, 3},
        {"up 59 s", now - 59s, false, 3},
        {"up 61 s", now - 61s, false, 1},
        {"finished work", now, true, 1},
    };
    for (const auto& c : cases) {
        state->worker.crash_count.store(2);
        {
            auto trial = state::lock(state->worker.trial);
            trial->handshake_at = c.handshake_at;
            trial->finished_work = c.finished_work;
        }
        EXPECT_EQ(count_unexpected_exit(*state, false), c.expected) << c.name;
        // The next process starts unproven.
        EXPECT_EQ(count_unexpected_exit(*state, false), c.expected + 1) << c.name;
    }
}

// A file is blamed for an exit only when the engine was reading it (announced, not answered). It is
// given up when it alone was read, nothing else was in flight, and it was read at the previous exit
// too; otherwise the files being read become the suspects that the next engine reads alone. The
// exit that gives a file up is explained by it and does not count toward the engine's failure.
TEST(EngineExitProbeSuspect, OnlyAFileReadAloneAtTwoExitsInARowIsGivenUp) {
    using Paths = std::vector<std::string>;
    struct Case {
        const char* name;
        Paths reading;
        bool work_in_flight;
        Paths previous;
        Paths suspects;      // after the exit
        std::string status;  // of /a.png after the exit
    } cases[] = {
        {"nothing read: no suspect", {}, false, {"/a.png"}, {}, "pending"},
        {"nothing read during a job", {}, true, {"/a.png"}, {}, "pending"},
        {"first exit reading it", {"/a.png"}, false, {}, {"/a.png"}, "pending"},
        {"second exit reading it alone", {"/a.png"}, false, {"/a.png"}, {}, "failed"},
        {"given up, other suspects stay", {"/a.png"}, false, {"/c.png", "/a.png"}, {"/c.png"}, "failed"},
        {"another file before", {"/a.png"}, false, {"/b.png"}, {"/a.png"}, "pending"},
        {"a job in flight too", {"/a.png"}, true, {"/a.png"}, {"/a.png"}, "pending"},
        {"two files read at once", {"/a.png", "/c.png"}, false, {"/a.png"}, {"/a.png", "/c.png"}, "pending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHostFixture host;
        AppState& state = *host.state;
        for (const char* path : {"/a.png", "/c.png"})
            state::lock(state.database)->insert_media(path, path, path, "image");
        {
            auto trial = state::lock(state.worker.trial);
            trial->reading = c.reading;
            trial->probe_suspects = c.previous;
        }
        EXPECT_EQ(count_unexpected_exit(state, c.work_in_flight), 1u);
        EXPECT_EQ(state.worker.crash_count.load(), c.status == "failed" ? 0u : 1u);
        auto trial = state.worker.trial.copy();
        EXPECT_EQ(trial.probe_suspects, c.suspects);
        EXPECT_TRUE(trial.reading.empty());
        auto media = *state::lock(state.database)->get_media("/a.png");
        EXPECT_EQ(media.probe_status, c.status);
        EXPECT_EQ(media.error, c.status == "failed" ? kProbeStoppedEngine : "");
        EXPECT_EQ(state::lock(state.database)->get_media("/c.png")->probe_status, "pending");
    }
}

// After an exit with suspects, the next engine reads them alone, the oldest first and one at a
// time, and no job is sent until the last is answered; then the other pending probes go out and
// the queue moves on. A suspect that never answers holds the queue only until the time limit.
class Suspects : public WorkerHost {
protected:
    using Paths = std::vector<std::string>;
    void add_library(const Paths& paths) {
        for (const auto& path : paths) state::lock(state->database)->insert_media(path, path, path, "image");
    }
    void handshake() {
        handle("engine_info", {{"protocol_version", 1}, {"minimum_protocol_version", 1}, {"engine_id", "x"},
                               {"engine_version", "1"}, {"features", json::Value::array()},
                               {"model_formats", json::Value::array()}, {"video_engines", json::Value::array()}});
        ASSERT_EQ(sent()["type"], "capabilities_request");
    }
    // The paths of the probes queued since the last call, and the job requests among them.
    std::vector<std::string> probes_sent() {
        std::vector<std::string> paths;
        for (auto line = sent(); !line.is_null(); line = sent())
            paths.push_back(line["type"] == "media_probe_request" ? line["data"]["media_path"].get<std::string>()
                                                                   : line["type"].get<std::string>());
        return paths;
    }
    void answer(const std::string& path) {
        handle("media_probe_progress", {{"media_path", path}, {"stage", "opening"}});
        handle("media_info", {{"media_path", path}, {"media_kind", "image"}, {"width", 8}, {"height", 8}});
    }
    // The program ends (however: the state is dropped) and the next one starts on the same profile
    // with an engine in the handshake.
    void next_program() {
        state.reset();
        state = AppState::open(test_support::temp_profile(dir));
        attach_fake_engine("starting");
    }
};

class SuspectsReadAlone : public Suspects {
protected:
    void SetUp() override {
        attach_fake_engine("starting");
        add_library({"/a.png", "/b.png", "/c.png"});
        queue_job("J1");
        state::lock(state->worker.trial)->probe_suspects = {"/c.png", "/a.png", "/gone.png"};
        handshake();
    }
};

TEST_F(SuspectsReadAlone, BeforeAnyJobTheOldestFirst) {
    using Paths = std::vector<std::string>;
    EXPECT_EQ(probes_sent(), Paths{"/a.png"});
    EXPECT_EQ(job("J1").status, "queued");
    answer("/a.png");
    EXPECT_EQ(probes_sent(), Paths{"/c.png"});
    EXPECT_EQ(job("J1").status, "queued");
    // An answer about another file does not move the isolation on.
    answer("/b.png");
    EXPECT_EQ(probes_sent(), Paths{});
    answer("/c.png");
    EXPECT_EQ(probes_sent(), (Paths{(dir.path() / "J1.png").string(), "job_request"}));
    EXPECT_EQ(job("J1").status, "starting");
    EXPECT_TRUE(state->worker.trial.copy().probe_suspects.empty());
}

// While suspects are read alone the status says why the queued jobs wait (clearing the last result
// does not hide it); once the last is answered the queue moves on and the status with it.
TEST_F(SuspectsReadAlone, TheStatusSaysThatAFileIsCheckedWhileJobsWait) {
    auto checking = [&] {
        auto r = runtime();
        return r.worker == "ready" && r.status_title == "Checking a file" &&
               r.status_detail ==
                   "A file that stopped the inference engine is being read on its own. The queue goes on after it.";
    };
    EXPECT_TRUE(checking()) << runtime().status_title;
    commands::clear_completed_result(*state);
    EXPECT_TRUE(checking()) << runtime().status_title;
    answer("/a.png");
    EXPECT_TRUE(checking()) << runtime().status_title;
    answer("/c.png");
    EXPECT_EQ(job("J1").status, "starting");
    EXPECT_EQ(runtime().status_title, "Queued");
}

// A suspect that holds the queue past the limit no longer does, and the status says so.
TEST_F(SuspectsReadAlone, PastTheLimitTheStatusTellsOfTheReadyEngineAgain) {
    using namespace std::chrono_literals;
    ASSERT_EQ(runtime().status_title, kCheckingFileTitle);
    ASSERT_TRUE(end_overdue_isolation(*state, 0ms));
    EXPECT_EQ(runtime().status_title, "Ready");
    EXPECT_EQ(runtime().status_detail, "The isolated inference engine is ready.");
}

// A file probed meanwhile waits for the suspects: read beside one it would share the blame for the
// next exit, and it would be sent a second time when the isolation ends.
TEST_F(SuspectsReadAlone, AFileProbedMeanwhileGoesOutOnceAfterThem) {
    using Paths = std::vector<std::string>;
    const std::string late = (dir.path() / "late.png").string();
    std::ofstream(late) << "png";
    state::lock(state->database)->insert_media("late", late, "late.png", "image");
    EXPECT_EQ(probes_sent(), Paths{"/a.png"});
    commands::probe_path(*state, *EngineHostFixture::handle, late);
    EXPECT_EQ(probes_sent(), Paths{});
    answer("/a.png");
    EXPECT_EQ(probes_sent(), Paths{"/c.png"});
    answer("/c.png");
    const Paths after = probes_sent();
    EXPECT_EQ(std::count(after.begin(), after.end(), late), 1) << ::testing::PrintToString(after);
    EXPECT_EQ(state::lock(state->database)->get_media_by_path(late)->probe_status, "pending");
}

TEST_F(SuspectsReadAlone, ASuspectThatNeverAnswersHoldsTheQueueOnlyUntilTheLimit) {
    using namespace std::chrono_literals;
    using Paths = std::vector<std::string>;
    EXPECT_EQ(probes_sent(), Paths{"/a.png"});
    handle("media_probe_progress", {{"media_path", "/a.png"}, {"stage", "opening"}});
    EXPECT_FALSE(end_overdue_isolation(*state, 1h));
    EXPECT_TRUE(isolating(*state));
    EXPECT_TRUE(end_overdue_isolation(*state, 0ms));
    EXPECT_FALSE(isolating(*state));
    // The file being read is not sent again; the others are.
    EXPECT_EQ(probes_sent(), (Paths{"/b.png", "/c.png", (dir.path() / "J1.png").string()}));
    dispatch_raza(state, EngineHostFixture::handle);
    EXPECT_EQ(job("J1").status, "starting");
    // It stays a suspect: should it stop the engine now, it was read at two exits.
    EXPECT_EQ(state->worker.trial.copy().probe_suspects, (Paths{"/c.png", "/a.png", "/gone.png"}));
}

// A suspect still unanswered after the limit, being read when the engine stops with a job beside
// it, is given up: kept a suspect, it would be read alone past the limit again and cost a job at
// every stop.
TEST_F(SuspectsReadAlone, ASuspectStillReadPastTheLimitIsGivenUpAtTheNextExit) {
    using namespace std::chrono_literals;
    handle("media_probe_progress", {{"media_path", "/a.png"}, {"stage", "opening"}});
    ASSERT_TRUE(end_overdue_isolation(*state, 0ms));
    dispatch_raza(state, EngineHostFixture::handle);
    ASSERT_EQ(job("J1").status, "starting");
    count_unexpected_exit(*state, true);
    auto media = *state::lock(state->database)->get_media("/a.png");
    EXPECT_EQ(media.probe_status, "failed");
    EXPECT_EQ(media.error, kProbeStoppedEngine);
    EXPECT_EQ(state->worker.trial.copy().probe_suspects, (std::vector<std::string>{"/c.png", "/gone.png"}));
}

// Answered after the limit, it was only slow: read again when a job stops the engine, it is not
// blamed.
TEST_F(SuspectsReadAlone, ASuspectAnsweredAfterTheLimitIsNotBlamedLater) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(end_overdue_isolation(*state, 0ms));
    answer("/a.png");
    handle("media_probe_progress", {{"media_path", "/a.png"}, {"stage", "opening"}});
    count_unexpected_exit(*state, true);
    EXPECT_EQ(state::lock(state->database)->get_media("/a.png")->probe_status, "ready");
}

// The suspects outlive the program: the next one reads them alone, the oldest first, before the
// queue it resumes. Each goes from the profile when it is answered, given up (read alone by the
// next program's engine when that stops too: the exit before was the last program's) or removed.
struct SuspectEnd {
    const char* name;
    std::vector<std::string> kept;
};
void PrintTo(const SuspectEnd& end, std::ostream* out) { *out << end.name; }

class SuspectsOutliveTheProgram : public Suspects, public ::testing::WithParamInterface<SuspectEnd> {};

TEST_P(SuspectsOutliveTheProgram, AndGoWhenAnsweredGivenUpOrRemoved) {
    const std::string end = GetParam().name;
    add_library({"/a.png", "/b.png"});
    queue_job("J1");
    // The engine stops while reading both beside a job; the program ends with them unanswered.
    state::lock(state->worker.trial)->reading = {"/a.png", "/b.png"};
    count_unexpected_exit(*state, true);
    next_program();
    handshake();
    EXPECT_EQ(probes_sent(), Paths{"/a.png"});
    EXPECT_EQ(job("J1").status, "queued");
    if (end == "answered") {
        answer("/a.png");
    } else if (end == "given up") {
        handle("media_probe_progress", {{"media_path", "/a.png"}, {"stage", "opening"}});
        count_unexpected_exit(*state, false);
        auto a = *state::lock(state->database)->get_media("/a.png");
        EXPECT_EQ(a.probe_status, "failed");
        EXPECT_EQ(a.error, kProbeStoppedEngine);
    } else {
        // Items are removed only while the queue is idle.
        state::lock(state->database)->cancel_queued_jobs();
        if (end == "removed") {
            commands::remove_media(*state, *EngineHostFixture::handle, "/a.png");
        } else {
            commands::clear_media(*state, *EngineHostFixture::handle);
        }
    }
    // Forgotten at once too, so that a file added again is not taken for a suspect.
    EXPECT_EQ(state->worker.trial.copy().probe_suspects, GetParam().kept);
    next_program();
    EXPECT_EQ(state->worker.trial.copy().probe_suspects, GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Ends, SuspectsOutliveTheProgram,
                         ::testing::Values(SuspectEnd{"answered", {"/b.png"}}, SuspectEnd{"given up", {"/b.png"}},
                                           SuspectEnd{"removed", {"/b.png"}}, SuspectEnd{"library cleared", {}}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(WorkerInterruption, DetailNamesTheLastConfirmedStage) {
    EXPECT_EQ(worker_interruption_detail("The inference engine exited with exit status: 1", "Checking engine"),
              "The inference engine exited with exit status: 1 before the worker confirmed a processing stage.");
    EXPECT_EQ(worker_interruption_detail("M", " Upscaling "), "M. Last confirmed stage: Upscaling.");
    EXPECT_EQ(worker_interruption_detail("M", "Starting engine"), "M. Last confirmed stage: Starting engine.");
}

// An interruption names the last stage the engine confirmed for the work in flight, never a title
// the host wrote itself: the next item's "Queued", "Cancelling", a run's end. Each case dispatches
// J1 (J2 waits behind it), then takes its steps.
struct StageCase {
    const char* name;
    std::vector<std::string_view> steps;
    const char* detail;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class InterruptionStage : public WorkerHost, public ::testing::WithParamInterface<StageCase> {
protected:
    void take(std::string_view step) {
        if (step == "started") {
            handle("job_started", {{"job_id", "J1"}});
        } else if (step == "progress") {
            handle("progress", {{"job_id", "J1"}, {"percentage", 10.0}, {"total_tiles", 4}});
        } else if (step == "stage") {
            handle("stage_started", {{"job_id", "J1"}, {"stage_kind", "face_restore"}, {"stage_index", 1},
                                     {"stage_count", 3}, {"model_id", "gfp"}});
        } else if (step == "saving") {
            handle("video_stage_progress", {{"job_id", "J1"}, {"stage", "saving"}});
        } else if (step == "memory") {
            handle("video_memory", {{"job_id", "J1"}, {"system_ram_available", 9}});
        } else if (step == "other job") {
            handle("progress", {{"job_id", "J2"}, {"percentage", 10.0}});
        } else if (step == "cancel") {
            commands::cancel_jobs(*state, *EngineHostFixture::handle);
        } else if (step == "completed") {
            std::ofstream(output) << "x";
            handle("job_completed", {{"job_id", "J1"}});
        } else if (step == "failed") {
            handle("job_failed", {{"job_id", "J1"}, {"error_message", "boom"}});
        } else {
            FAIL() << "unknown step " << step;
        }
    }
    std::string output;
};

TEST_P(InterruptionStage, NamesOnlyAStageTheEngineConfirmed) {
    attach_fake_engine();
    output = queue_job("J1");
    queue_job("J2");
    dispatch_raza(state, EngineHostFixture::handle);
    for (auto step : GetParam().steps) take(step);
    const std::string stage = state->worker.cancellation.copy().confirmed_stage;
    EXPECT_EQ(worker_interruption_detail("M", stage), GetParam().detail) << "title " << runtime().status_title;
}

constexpr const char* kNoStage = "M before the worker confirmed a processing stage.";
INSTANTIATE_TEST_SUITE_P(
    Steps, InterruptionStage,
    ::testing::Values(StageCase{"Queued", {}, kNoStage},
                      StageCase{"Started", {"started"}, "M. Last confirmed stage: Processing."},
                      StageCase{"Enhancing", {"started", "progress", "memory"}, "M. Last confirmed stage: Enhancing."},
                      StageCase{"Stage", {"progress", "stage"}, "M. Last confirmed stage: Restoring faces · stage 2/3."},
                      StageCase{"VideoStage", {"saving"}, "M. Last confirmed stage: Saving video."},
                      StageCase{"AnotherJobsReport", {"other job"}, kNoStage},
                      StageCase{"Cancelling", {"progress", "cancel"}, "M. Last confirmed stage: Enhancing."},
                      StageCase{"NextItemQueued", {"progress", "completed"}, kNoStage},
                      StageCase{"NextAfterAFailure", {"progress", "failed"}, kNoStage}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerHost, SendWithoutAnEngineAndAfterItsInputClosed) {
    try {
        send(*state, shutdown_request());
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.display(), "the inference engine is not ready");
    }
    {
        auto [tx, rx] = make_channel<std::string>();
        state::lock(state->worker.sender)->emplace(std::move(tx));
    }
    try {
        send(*state, shutdown_request());
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.display(), "the inference engine connection closed");
    }
}

TEST_F(WorkerHost, CodecHelperCommandStartsTheEngineProgramWithItsEnvironment) {
    auto env_of = [](const util::Command& command) {
        std::map<std::string, std::string> env(command.env.begin(), command.env.end());
        return env;
    };
    util::Command plain = codec_helper_command(*state, *EngineHostFixture::handle);
    EXPECT_EQ(plain.program, std::filesystem::path(QUELLORA_BINARY_DIR) / "engine" / "quellora-worker");
    EXPECT_TRUE(plain.args.empty());
    EXPECT_EQ(env_of(plain), (std::map<std::string, std::string>{{"PYTHONUNBUFFERED", "1"}}));

    state::lock(state->settings)->external_ffmpeg_path = "/opt/ffmpeg/bin/ffmpeg";
    auto installed = state->paths.raza_dir / "engines" / "e2" / "engine" / "quellora-worker";
    std::filesystem::create_directories(installed.parent_path());
    std::ofstream(installed) << "#!/bin/sh\n";
    std::ofstream(state->paths.raza_dir / "active-engine.txt") << "e2";
    util::Command configured = codec_helper_command(*state, *EngineHostFixture::handle);
    EXPECT_EQ(configured.program, installed);
    EXPECT_EQ(env_of(configured), (std::map<std::string, std::string>{{"PYTHONUNBUFFERED", "1"},
                                                                      {"QUELLORA_EXTERNAL_FFMPEG", "/opt/ffmpeg/bin/ffmpeg"}}));
}

}  // namespace
}  // namespace quellora::worker
