// The engine host with the stand-in engine as a real child process.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "commands/cancel.hpp"
#include "support/engine_host_fixture.hpp"
#include "support/eventually.hpp"
#include "support/live_processes.hpp"
#include "support/png_fixture.hpp"
#include "support/scoped_env.hpp"
#include "worker/apply.hpp"
#include "worker/dispatch.hpp"
#include "worker/engine_trial.hpp"
#include "worker/envelope.hpp"
#include "worker/handling.hpp"
#include "worker/headless_smoke.hpp"
#include "worker/supervisor.hpp"

namespace quellora::worker {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::write_png;

class WorkerEngine : public ::testing::Test, public test_support::EngineHostFixture {
protected:
    void SetUp() override {
        env.set("STANDIN_FAST", "1");
        state->worker.timing.poll = 10ms;
        state->worker.timing.restart_step = 10ms;
    }
    void TearDown() override {
        shutdown(*state);
        eventually([&] { return state->worker.pid.load() == 0; });
    }
    std::string worker_word() { return state->runtime.copy().worker; }
    bool ready() {
        return eventually([&] { return worker_word() == "ready"; });
    }
    // The listed job `id`; an empty record (status "") while it is not listed.
    types::JobRecord job(const std::string& id) {
        for (auto& j : state::lock(state->database)->list_jobs())
            if (j.id == id) return j;
        return {};
    }
    std::string job_status(const std::string& id) { return job(id).status; }
    types::MediaItem media(const std::string& id) { return *state::lock(state->database)->get_media(id); }
    void add_media_file(const std::string& name) {
        write_png(dir.path() / name, 8, 8);
        state::lock(state->database)->insert_media(name, (dir.path() / name).string(), name, "image");
    }
    std::filesystem::path queue_image_job(const std::string& id, unsigned size = 24) {
        auto in = dir.path() / (id + ".png");
        write_png(in, size, size);
        auto out_dir = dir.path() / "out";
        std::filesystem::create_directories(out_dir);
        auto out = out_dir / (id + "-x2.png");
        auto db = state::lock(state->database);
        db->insert_media("m-" + id, in.string(), in.filename().string(), "image");
        db->insert_job(id, "m-" + id,
                       json::to_compact(request("job_request", {{"job_id", id}, {"image_path", in.string()},
                                                                {"output_path", out.string()}, {"output_scale", 2},
                                                                {"tile_size", 32}})));
        return out;
    }
    // Starts the engine on a job large enough to be caught running, then cancels it the way the
    // page's cancel command does. False when the job never ran.
    bool cancel_once_running(const std::string& id) {
        queue_image_job(id, 320);
        start_worker(state, handle);
        if (!eventually([&] { return job_status(id) == "running"; })) return false;
        commands::cancel_jobs(*state, *handle);
        return true;
    }
    // Starts the engine, sends it a file whose probe stops it `probe_delay_ms` in and at once queues
    // a batch of `count` jobs (J1…) beside it, their tiles `tile_delay_ms` apart. Answers the ids.
    std::vector<std::string> batch_beside_a_file_that_stops_the_engine(int count, const char* probe_delay_ms,
                                                                      const char* tile_delay_ms) {
        env.set("STANDIN_FAST", "0");
        env.set("STANDIN_EXIT_ON_PROBE", "poison");
        env.set("STANDIN_PROBE_DELAY_MS", probe_delay_ms);
        env.set("STANDIN_TILE_DELAY_MS", tile_delay_ms);
        start_worker(state, handle);
        EXPECT_TRUE(ready());
        add_media_file("poison.png");
        send(*state, media_probe_request(*state, (dir.path() / "poison.png").string()));
        std::vector<std::string> jobs;
        for (int i = 1; i <= count; ++i) {
            jobs.push_back("J" + std::to_string(i));
            queue_image_job(jobs.back(), 64);
        }
        dispatch_raza(state, handle);
        return jobs;
    }
    // Whether every one of `jobs` was written or lost to an engine stop.
    bool all_ended(const std::vector<std::string>& jobs) {
        for (const auto& id : jobs)
            if (job_status(id) != "completed" && job_status(id) != "interrupted") return false;
        return true;
    }
    // Only the first engine started closes its input, at `when` (STANDIN_CLOSE_STDIN).
    void close_input_once(const char* when) {
        env.set("STANDIN_CLOSE_STDIN", when);
        env.set("STANDIN_CLOSE_STDIN_ONCE", (dir.path() / "input-closed").string());
    }
    // The job row is finished before its temporary directory goes, so callers wait for it.
    bool job_directories_left() {
        for (auto& e : std::filesystem::directory_iterator(dir.path() / "out"))
            if (e.path().filename().string().starts_with(".quellora-job-")) return true;
        return false;
    }

    test_support::ScopedEnv env;
};

TEST_F(WorkerEngine, HandshakeThenAJobRunsToItsOutputFile) {
    auto out = queue_image_job("J1");
    start_worker(state, handle);
    ASSERT_TRUE(ready()) << state->runtime.copy().status_detail;
    EXPECT_TRUE(state->engine.copy().has_value());
    ASSERT_TRUE(eventually([&] { return job_status("J1") == "completed"; })) << job("J1").error;
    EXPECT_TRUE(std::filesystem::is_regular_file(out));
    EXPECT_EQ(job("J1").output_path, out.string());
    EXPECT_TRUE(eventually([&] { return !job_directories_left(); }));
}

TEST_F(WorkerEngine, CancelOfARunningJob) {
    env.set("STANDIN_FAST", "0");
    ASSERT_TRUE(cancel_once_running("J1"));
    ASSERT_TRUE(eventually([&] { return job_status("J1") == "cancelled"; }));
    EXPECT_EQ(job("J1").error, "Cancelled by the user.");
    EXPECT_TRUE(eventually([&] { return !job_directories_left(); }));
    EXPECT_EQ(worker_word(), "ready");
}

TEST_F(WorkerEngine, IgnoredCancelIsKilledAfterTheTimeoutAndTheJobCancelled) {
    env.set("STANDIN_FAST", "0");
    env.set("STANDIN_IGNORE_CANCEL", "1");
    state->worker.timing.cancel_timeout = 300ms;
    ASSERT_TRUE(cancel_once_running("J1"));
    ASSERT_TRUE(eventually([&] { return job_status("J1") == "cancelled"; }));
    EXPECT_EQ(job("J1").error, "Cancelled by the user; inference engine restarted.");
    EXPECT_TRUE(eventually([&] { return !job_directories_left(); }));
    EXPECT_EQ(state->worker.crash_count.load(), 0u);
    // The record was reset, so the restarted engine is not killed again.
    EXPECT_TRUE(ready());
    EXPECT_EQ(state->worker.cancellation.copy().job_id, "");
}

// The one real-timing run of the cancel kill, with the production time-out.
TEST_F(WorkerEngine, IgnoredCancelIsKilledEightSecondsAfterTheRequest) {
    env.set("STANDIN_FAST", "0");
    env.set("STANDIN_IGNORE_CANCEL", "1");
    ASSERT_EQ(state->worker.timing.cancel_timeout, 8s);
    ASSERT_TRUE(cancel_once_running("J1"));
    const auto requested = state->worker.cancellation.copy().requested_at;
    ASSERT_TRUE(requested.has_value());
    ASSERT_TRUE(eventually([&] { return job_status("J1") == "cancelled"; }, 20s));
    auto waited = std::chrono::steady_clock::now() - *requested;
    EXPECT_GE(waited, 8s);
    EXPECT_LT(waited, 10s);
    EXPECT_EQ(job("J1").error, "Cancelled by the user; inference engine restarted.");
    EXPECT_TRUE(eventually([&] { return !job_directories_left(); }));
}

TEST_F(WorkerEngine, CrashMidJobInterruptsItAndRestarts) {
    env.set("STANDIN_EXIT_MID_JOB", "3");
    queue_image_job("J1");
    start_worker(state, handle);
    ASSERT_TRUE(eventually([&] { return job_status("J1") == "interrupted"; }));
    EXPECT_TRUE(job("J1").error.starts_with("The inference engine exited with exit status: 3")) << job("J1").error;
    EXPECT_TRUE(eventually([&] { return !job_directories_left(); }));
    env.unset("STANDIN_EXIT_MID_JOB");
    EXPECT_TRUE(ready());
    EXPECT_GE(state->worker.generation.load(), 3u);
}

// An engine that stops before it has proven itself counts as stopping in a row, however often its
// handshake succeeds: the fourth such exit leaves it failed for good, and the queue is not used up
// one job per restart.
class RepeatedExits : public WorkerEngine,
                      public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(RepeatedExits, TheFourthExitInARowLeavesTheEngineFailed) {
    env.set(GetParam().first, GetParam().second);
    for (int i = 0; i < 6; ++i) queue_image_job("J" + std::to_string(i));
    const std::string repeated = "The inference engine repeatedly stopped. Restart Quellora to try again.";
    start_worker(state, handle);
    ASSERT_TRUE(eventually([&] { return state->runtime.copy().status_detail == repeated; }));
    auto r = state->runtime.copy();
    EXPECT_EQ(r.worker, "failed");
    EXPECT_EQ(r.status_title, "Engine unavailable");
    EXPECT_EQ(state->worker.crash_count.load(), 4u);
    const auto generation = state->worker.generation.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(state->worker.pid.load(), 0u);  // no fifth engine
    EXPECT_EQ(state->worker.generation.load(), generation);
    EXPECT_EQ(worker_word(), "failed");
    int queued = 0;
    for (int i = 0; i < 6; ++i) queued += job_status("J" + std::to_string(i)) == "queued";
    EXPECT_GE(queued, 2);
}

// An engine that closes its input after every handshake and lives on is stopped each time: it fails
// at the fourth time like one that exits.
INSTANTIATE_TEST_SUITE_P(Faults, RepeatedExits,
                         ::testing::Values(std::pair{"STANDIN_EXIT_AT_START", "1"},
                                           std::pair{"STANDIN_EXIT_AFTER_HANDSHAKE", "1"},
                                           std::pair{"STANDIN_CLOSE_STDIN", "handshake"}),
                         [](const auto& info) { return std::string(info.param.first).substr(8); });

// An engine that closes its input and lives on takes no more requests: it is stopped and restarted
// like one that exited, once. The job and the probe it never received go to the next engine: the
// job is neither interrupted nor counted as work in flight.
TEST_F(WorkerEngine, AnEngineThatClosesItsInputIsRestartedAndWhatItNeverReceivedGoesToTheNext) {
    close_input_once("handshake");
    add_media_file("a.png");
    queue_image_job("J1");
    start_worker(state, handle);
    ASSERT_TRUE(eventually([&] { return job_status("J1") == "completed"; })) << job_status("J1") << ": " << job("J1").error;
    EXPECT_EQ(job("J1").error, "");
    EXPECT_TRUE(eventually([&] { return media("a.png").probe_status == "ready"; })) << media("a.png").error;
    EXPECT_EQ(state->worker.crash_count.load(), 1u);
    EXPECT_EQ(state->worker.generation.load(), 3u);  // the first engine, its stop, the second
    EXPECT_EQ(worker_word(), "ready");
}

// A cancel while the job waits on an engine that no longer reads, before its watcher noticed, takes
// effect without an error: the job, which never started, ends cancelled.
TEST_F(WorkerEngine, ACancelOfAJobTheEngineNeverReceivedEndsItWithoutAnError) {
    close_input_once("handshake");
    state->worker.timing.poll = 1s;  // the closed input is noticed after the cancel
    queue_image_job("J1");
    start_worker(state, handle);
    ASSERT_TRUE(eventually([&] { return job_status("J1") == "starting"; })) << job_status("J1");
    EXPECT_NO_THROW(commands::cancel_jobs(*state, *handle));
    ASSERT_TRUE(eventually([&] { return job_status("J1") == "cancelled"; })) << job_status("J1");
    EXPECT_EQ(job("J1").error, "Cancelled before starting.");
    EXPECT_TRUE(ready());
}

// A job the engine received before a later request (here the cancel) could not be written was in
// flight: it is interrupted as at any stop, named by the last stage the engine confirmed, not by
// the "Cancelling" the host wrote meanwhile.
TEST_F(WorkerEngine, AJobReceivedBeforeTheInputClosedIsInterruptedAtItsLastConfirmedStage) {
    env.set("STANDIN_FAST", "0");
    close_input_once("job");
    queue_image_job("J1", 320);
    start_worker(state, handle);
    ASSERT_TRUE(eventually([&] { return state->runtime.copy().status_title == "Enhancing"; }));
    EXPECT_NO_THROW(commands::cancel_jobs(*state, *handle));
    ASSERT_TRUE(eventually([&] { return job_status("J1") == "interrupted"; })) << job_status("J1");
    EXPECT_EQ(job("J1").error, "The inference engine stopped accepting requests. Last confirmed stage: Enhancing.");
    EXPECT_EQ(state->worker.crash_count.load(), 1u);
    EXPECT_TRUE(ready());
}

// After a run has ended, an engine stop names no stage: "Complete" is the run's line, not one the
// engine confirmed for work in flight.
TEST_F(WorkerEngine, AStopAfterTheRunEndedNamesNoStage) {
    env.set("STANDIN_EXIT_ON_PROBE", "poison");
    state->worker.timing.restart_step = 2s;  // the stop's status stays while it is read
    queue_image_job("J1");
    start_worker(state, handle);
    ASSERT_TRUE(eventually([&] { return state->runtime.copy().status_title == "Complete"; }));
    add_media_file("poison.png");
    send(*state, media_probe_request(*state, (dir.path() / "poison.png").string()));
    ASSERT_TRUE(eventually([&] { return state->runtime.copy().status_title == "Engine stopped"; }));
    EXPECT_EQ(state->runtime.copy().status_detail,
              "The inference engine exited with exit status: 3 before the worker confirmed a processing stage. Restarting…");
}

// An engine that stops right after every handshake read none of the files waiting for it: none is
// given up, and the engine fails at its fourth exit in a row.
TEST_F(WorkerEngine, AnEngineThatStopsAfterEveryHandshakeBlamesNoFile) {
    env.set("STANDIN_EXIT_AFTER_HANDSHAKE", "1");
    for (const char* name : {"a.png", "b.png", "c.png"}) add_media_file(name);
    start_worker(state, handle);
    ASSERT_TRUE(eventually([&] {
        return state->runtime.copy().status_detail == "The inference engine repeatedly stopped. Restart Quellora to try again.";
    }));
    for (const auto& item : state::lock(state->database)->list_media())
        EXPECT_EQ(item.probe_status, "pending") << item.path << ": " << item.error;
}

// A file whose reading stops the engine is given up after the second stop, with a reason, instead
// of being sent to every new engine; the other files are read and the engine stays up. An engine
// slow to list its devices reads its probes all the same, so the rule holds before it has
// answered the capabilities request too.
class AProbeThatStopsTheEngine : public WorkerEngine, public ::testing::WithParamInterface<const char*> {};

TEST_P(AProbeThatStopsTheEngine, TwiceIsGivenUp) {
    env.set("STANDIN_EXIT_ON_PROBE", "poison");
    env.set("STANDIN_PROBE_DELAY_MS", "40");
    env.set("STANDIN_CAPABILITIES_DELAY_MS", GetParam());
    for (const char* name : {"good.png", "poison.png", "later.png"}) add_media_file(name);
    start_worker(state, handle);
    ASSERT_TRUE(eventually([&] { return media("poison.png").probe_status == "failed"; }));
    EXPECT_EQ(media("poison.png").error, "The inference engine stopped while reading this file.");
    EXPECT_TRUE(eventually([&] { return media("later.png").probe_status == "ready"; }));
    EXPECT_EQ(media("good.png").probe_status, "ready");
    ASSERT_TRUE(ready());
    const auto generation = state->worker.generation.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(state->worker.generation.load(), generation);
    EXPECT_EQ(worker_word(), "ready");
}

INSTANTIATE_TEST_SUITE_P(Capabilities, AProbeThatStopsTheEngine, ::testing::Values("0", "5000"),
                         [](const auto& info) { return std::string(info.param) == "0" ? "Answered" : "NotYetAnswered"; });

// Two files that stop the engine, added at once: each is given up after its second stop, and the
// stops that gave them up are theirs, not the engine's, so it does not end "repeatedly stopped".
TEST_F(WorkerEngine, TwoFilesThatStopTheEngineAreBothGivenUpAndItStaysReady) {
    env.set("STANDIN_EXIT_ON_PROBE", "poison");
    for (const char* name : {"poison-a.png", "poison-b.png", "good.png"}) add_media_file(name);
    start_worker(state, handle);
    ASSERT_TRUE(eventually([&] {
        return media("poison-a.png").probe_status == "failed" && media("poison-b.png").probe_status == "failed";
    })) << state->runtime.copy().status_detail;
    EXPECT_EQ(media("poison-b.png").error, kProbeStoppedEngine);
    EXPECT_TRUE(eventually([&] { return media("good.png").probe_status == "ready"; }));
    EXPECT_TRUE(ready()) << state->runtime.copy().status_detail;
}

// The engine announces the file and stops at once while the host is still busy with an earlier
// line (a command holds the operation lock the handshake's dispatch waits for): the exit is judged
// only once its last lines are read, so the file is a suspect at the first exit and given up at
// the second. The job that dispatch takes meanwhile is not sent to the stopped engine.
TEST_F(WorkerEngine, AnExitIsJudgedOnTheLinesWrittenBeforeIt) {
    env.set("STANDIN_EXIT_ON_PROBE", "poison");
    env.set("STANDIN_PROBE_DELAY_MS", "0");
    add_media_file("poison.png");
    queue_image_job("J1");
    {
        auto busy = state::lock(state->operation_lock);
        start_worker(state, handle);
        ASSERT_TRUE(eventually([&] { return state->worker.pid.load() == 0; }));
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(eventually([&] { return media("poison.png").probe_status == "failed"; }))
        << state->runtime.copy().status_detail << " after " << state->worker.crash_count.load() << " exits";
    // The first stop counts; the second, which gave the file up, is the file's.
    EXPECT_EQ(state->worker.crash_count.load(), 1u);
    EXPECT_TRUE(eventually([&] { return job_status("J1") == "completed"; })) << job("J1").error;
}

// A file read alone after an exit that does not answer holds the queue only until the time limit.
TEST_F(WorkerEngine, ASuspectThatDoesNotAnswerHoldsTheQueueOnlyUntilTheLimit) {
    env.set("STANDIN_PROBE_DELAY_MS", "10000");
    state->worker.timing.isolated_probe_limit = 600ms;
    add_media_file("slow.png");
    state::lock(state->worker.trial)->probe_suspects = {(dir.path() / "slow.png").string()};
    queue_image_job("J1");
    start_worker(state, handle);
    ASSERT_TRUE(ready());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(job_status("J1"), "queued");
    EXPECT_TRUE(eventually([&] { return job_status("J1") == "completed"; }, 5s)) << job_status("J1");
    EXPECT_EQ(media("slow.png").probe_status, "pending");
}

// Jobs that stop the engine are the jobs' failures: a slow, harmless file pending at both exits
// is not blamed for them, and is read once the engine stays up.
TEST_F(WorkerEngine, JobsThatStopTheEngineLeaveAPendingProbeAlone) {
    env.set("STANDIN_EXIT_MID_JOB", "3");
    env.set("STANDIN_PROBE_DELAY_MS", "1500");
    add_media_file("slow.png");
    queue_image_job("J1");
    queue_image_job("J2");
    start_worker(state, handle);
    ASSERT_TRUE(eventually([&] { return job_status("J2") == "interrupted"; }));
    EXPECT_EQ(job_status("J1"), "interrupted");
    ASSERT_TRUE(ready());
    EXPECT_EQ(media("slow.png").error, "");
    EXPECT_TRUE(eventually([&] { return media("slow.png").probe_status == "ready"; })) << media("slow.png").error;
}

// A file that stops the engine a while into its probe, added just before a batch is started at
// once: the file is given up, at most the job in flight at the first stop is lost, every other job
// is written, and the engine ends ready.
TEST_F(WorkerEngine, AFileThatStopsTheEngineDuringABatchCostsOneJobAtMost) {
    const auto jobs = batch_beside_a_file_that_stops_the_engine(6, "300", "100");
    ASSERT_TRUE(eventually([&] { return media("poison.png").probe_status == "failed"; }, 20s));
    EXPECT_EQ(media("poison.png").error, kProbeStoppedEngine);
    ASSERT_TRUE(eventually([&] { return all_ended(jobs); }, 20s));
    int interrupted = 0;
    for (const auto& id : jobs) {
        const std::string status = job_status(id);
        interrupted += status == "interrupted";
        EXPECT_TRUE(status == "completed" || status == "interrupted") << id << ": " << status;
    }
    EXPECT_LE(interrupted, 1);
    EXPECT_EQ(worker_word(), "ready");
}

// The same file, read alone when the program is closed: the next program on the profile reads it
// alone again before the queue it resumes, gives it up when it stops that engine, and writes every
// other job; only the job in flight at the first stop is lost.
TEST_F(WorkerEngine, AFileReadAloneWhenTheProgramEndsIsGivenUpByTheNextWithoutCostingAJob) {
    batch_beside_a_file_that_stops_the_engine(3, "500", "150");
    const std::string poison = (dir.path() / "poison.png").string();
    ASSERT_TRUE(eventually([&] { return isolating(*state) && state->worker.trial.copy().reading == std::vector{poison}; }, 10s))
        << state->runtime.copy().status_detail;
    ASSERT_EQ(job_status("J1"), "interrupted");
    shutdown(*state);
    ASSERT_TRUE(eventually([&] { return state->worker.pid.load() == 0; }));
    ASSERT_EQ(media("poison.png").probe_status, "pending");

    state = AppState::open(test_support::temp_profile(dir));
    state->worker.timing.poll = 10ms;
    state->worker.timing.restart_step = 10ms;
    start_worker(state, handle);
    ASSERT_TRUE(eventually([&] { return all_ended({"J2", "J3"}); }, 20s));
    EXPECT_EQ(job_status("J2"), "completed");
    EXPECT_EQ(job_status("J3"), "completed");
    EXPECT_EQ(media("poison.png").probe_status, "failed");
    EXPECT_EQ(media("poison.png").error, kProbeStoppedEngine);
    EXPECT_EQ(state->worker.crash_count.load(), 0u);
    EXPECT_EQ(worker_word(), "ready");
}

TEST_F(WorkerEngine, InvalidLinesBecomeWarningsAndReadingGoesOn) {
    env.set("STANDIN_BAD_LINES", "non_json,non_utf8,deep,huge");
    start_worker(state, handle);
    ASSERT_TRUE(ready());
    std::size_t warnings = 0;
    for (const auto& e : handle->events())
        warnings += e.name == "worker-message" && e.payload == write_envelope(invalid_response_warning());
    EXPECT_EQ(warnings, 4u);
}

TEST_F(WorkerEngine, ShutdownAsksWithoutWaitingAndAwaitStopReturnsOnceTheEngineAndItsHelpersAreGone) {
    struct Case {
        const char* name;
        bool ignores_request;
    };
    // The application ends right after `await_stop`, so whatever still runs then is left orphaned.
    for (const Case& c : {Case{"engine that stops when asked", false}, Case{"engine that lingers", true}}) {
        SCOPED_TRACE(c.name);
        EngineHostFixture host;
        test_support::ScopedEnv engine_env;
        engine_env.set("STANDIN_STDOUT_CHILD", "30");  // a helper in the engine's group
        if (c.ignores_request) engine_env.set("STANDIN_IGNORE_SHUTDOWN", "1");
        host.state->worker.timing.poll = 10ms;
        host.state->worker.timing.shutdown_grace = 1s;
        start_worker(host.state, host.handle);
        ASSERT_TRUE(eventually([&] { return host.state->runtime.copy().worker == "ready"; }));
        const pid_t pid = static_cast<pid_t>(host.state->worker.pid.load());
        ASSERT_GT(pid, 0);

        const auto deadline = shutdown(*host.state);
        // Asking does not wait: the exit goes on with its other stops during the engine's grace.
        if (c.ignores_request) {
            EXPECT_TRUE(test_support::running(pid));
        }
        await_stop(*host.state, deadline);
        EXPECT_EQ(host.state->worker.pid.load(), 0u);
        EXPECT_FALSE(test_support::running(pid));
        // Helpers are not this process's children: their SIGKILL is sent, their end follows.
        EXPECT_TRUE(eventually([&] { return !test_support::group_running(pid); }, 1s));
        start_worker(host.state, host.handle);  // after shutdown: nothing starts
        EXPECT_EQ(host.state->worker.pid.load(), 0u);
    }
}

// The headless smoke test's handshake against the stand-in's faults.
class HeadlessSmoke : public ::testing::Test {
protected:
    std::filesystem::path engine = std::filesystem::path(QUELLORA_BINARY_DIR) / "engine" / "quellora-worker";
    test_support::ScopedEnv env;
    std::string failure_of(std::chrono::seconds timeout = 30s) {
        auto result = headless_smoke::run_worker_handshake(engine, timeout);
        if (auto* text = std::get_if<std::string>(&result)) return *text;
        return "passed";
    }
};

TEST_F(HeadlessSmoke, HandshakeOutcomes) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::string expected;
        bool prefix = false;
    };
    const Case cases[] = {
        {{}, "passed"},
        {{{"STANDIN_ENGINE_ID", "other.engine"}}, "unexpected bundled inference engine identity: other.engine"},
        {{{"STANDIN_PROTOCOL_MIN", "2"}, {"STANDIN_PROTOCOL_MAX", "3"}}, "inference protocol mismatch: app 1, engine 2–3"},
        {{{"STANDIN_EXIT_AT_START", "2"}}, "the bundled inference engine exited with exit status: 2 before completing the handshake", true},
        {{{"STANDIN_SHUTDOWN_EXIT_CODE", "3"}}, "the bundled inference engine exited with exit status: 3 after the handshake", true},
        {{{"STANDIN_INFO_BEFORE_READY", "1"}}, "the inference engine answered before receiving a handshake request"},
        {{{"STANDIN_CLOSE_STDOUT", "1"}}, "the inference engine closed stdout before the handshake", true},
        {{{"STANDIN_PROTOCOL_ERROR", "too new"}}, "too new"},
        {{{"STANDIN_BAD_LINES", "non_json"}}, "the inference engine sent an invalid JSON response: ", true},
        {{{"STANDIN_STDOUT_CHILD", "30"}, {"STANDIN_EXIT_AT_START", "4"}}, "the bundled inference engine exited with exit status: 4", true},
    };
    for (const auto& c : cases) {
        test_support::ScopedEnv fault;
        for (auto [k, v] : c.env) fault.set(k, v);
        auto started = std::chrono::steady_clock::now();
        std::string failure = failure_of();
        if (c.prefix) {
            EXPECT_TRUE(failure.starts_with(c.expected)) << failure;
        } else {
            EXPECT_EQ(failure, c.expected);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.expected;
    }
}

TEST_F(HeadlessSmoke, EngineStderrTailIsBoundedTo2000Characters) {
    env.set("STANDIN_STDERR_FLOOD", "5000");
    env.set("STANDIN_EXIT_AT_START", "1");
    std::string failure = failure_of();
    auto pos = failure.find(". Engine stderr: ");
    ASSERT_NE(pos, std::string::npos) << failure;
    EXPECT_LE(failure.size() - pos - std::string(". Engine stderr: ").size(), 2000u);
}

TEST_F(HeadlessSmoke, TimeoutAndStopLimit) {
    EXPECT_EQ(headless_smoke::timeout_from(nullptr), 180s);
    EXPECT_EQ(headless_smoke::timeout_from("5"), 30s);
    EXPECT_EQ(headless_smoke::timeout_from("+90"), 90s);
    EXPECT_EQ(headless_smoke::timeout_from("99999"), 1800s);
    for (auto bad : {"-1", "abc", "90 ", " 90", "+", "", "99999999999999999999999"})
        EXPECT_EQ(headless_smoke::timeout_from(bad), 180s) << bad;
    EXPECT_EQ(headless_smoke::stop_limit(60s), 15s);
    EXPECT_EQ(headless_smoke::stop_limit(180s), 18s);
    EXPECT_EQ(headless_smoke::stop_limit(1800s), 120s);
}

TEST_F(HeadlessSmoke, ReportListsItsKeysInOrder) {
    json::Value failed = headless_smoke::report(std::string("no engine"), std::nullopt);
    std::string text = json::to_indented(failed);
    EXPECT_TRUE(text.starts_with("{\n  \"app\": \"Quellora\",\n  \"architecture\": \"x86_64\",")) << text;
    EXPECT_TRUE(failed["worker_path"].is_null());
    EXPECT_TRUE(failed["engine_id"].is_null());
    EXPECT_EQ(failed["status_detail"], "no engine");
    EXPECT_EQ(failed["passed"], false);
}

}  // namespace
}  // namespace quellora::worker
