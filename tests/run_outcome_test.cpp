// How a run of jobs ends, through the engine host and the native runtime status: the end of the
// queue tells what was written and what failed, and no job's end in the middle reads as the run's.
// The shared cases (tests/fixtures/run_outcomes.json) are the ones the page's reducer must end on
// as well.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <fstream>
#include <ostream>

#include "commands/cancel.hpp"
#include "support/engine_host_fixture.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/png_fixture.hpp"
#include "support/resumed_run.hpp"
#include "support/scoped_env.hpp"
#include "worker/dispatch.hpp"
#include "worker/envelope.hpp"
#include "worker/handling.hpp"
#include "worker/run_outcome.hpp"
#include "worker/supervisor.hpp"

namespace quellora::worker {
namespace {

using test_support::EngineHostFixture;

// Records the runtime status as it stands when each job's final message is forwarded: after the
// message was applied and before the next job is dispatched.
class EndWatcher : public testing::FakeAppHandle {
public:
    explicit EndWatcher(AppState& state) : state_(state) {}
    void emit(std::string_view event, std::string payload) override {
        if (event == "worker-message") {
            const std::string type = json::parse(payload)["type"];
            if (type == "job_completed" || type == "job_failed" || type == "job_cancelled")
                at_ends.push_back(state_.runtime.copy());
        }
        if (event == "state-changed") {
            // Also the ends no message is forwarded for: a final message that could not be applied.
            const auto status = state_.runtime.copy();
            if (!status.run.ended) titles_mid_run.push_back(status.status_title);
        }
        FakeAppHandle::emit(event, std::move(payload));
    }
    std::vector<types::RuntimeStatus> at_ends;
    std::vector<std::string> titles_mid_run;

private:
    AppState& state_;
};

struct Job {
    std::string name;
    // written, failed, cancelled, queued (cancelled before it starts); and, seen only by the host,
    // unreadable (its request fails at dispatch), no-output (completed without its file),
    // engine-exit (the engine stops while it works on the job), item-gone / item-removed (it
    // fails after its media row was deleted behind the store's back, or removed with the job),
    // in-flight (the program goes while the engine works on it) and lost (the engine stops while
    // it works on the job and the program goes before the engine is back); left: still queued when
    // the program goes.
    std::string outcome;
    std::string reason = {};
};

struct Case {
    std::string name;
    std::vector<Job> jobs;
    std::string title;
    std::string detail;
    // The detail ends with a text of the JSON reader's that the case does not fix.
    bool detail_is_prefix = false;
};

std::vector<Case> shared_cases() {
    const auto cases = json::parse(test_support::read_file(QUELLORA_SOURCE_DIR "/tests/fixtures/run_outcomes.json"));
    std::vector<Case> out;
    for (const auto& c : cases) {
        Case run{c["case"], {}, c["title"], c["detail"]};
        for (const auto& j : c["jobs"]) run.jobs.push_back({j[0], j[1], j.size() > 2 ? j[2].get<std::string>() : ""});
        out.push_back(std::move(run));
    }
    return out;
}

class RunOutcome : public ::testing::Test, public EngineHostFixture {
protected:
    RunOutcome() : watcher(std::make_shared<EndWatcher>(*state)) {}

    void handle(std::string type, json::Value data) {
        handle_worker_envelope(state, watcher, {std::move(type), std::move(data)}, 1);
    }

    // Queues one job per item, in order, each with an output in the profile's "out" folder.
    std::vector<std::string> queue(const std::vector<Job>& jobs, const std::string& prefix) {
        std::filesystem::create_directories(dir.path() / "out");
        std::vector<std::string> outputs;
        auto db = state::lock(state->database);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const std::string id = prefix + std::to_string(i);
            const std::string output = (dir.path() / "out" / (id + ".png")).string();
            const std::string input = (dir.path() / id / jobs[i].name).string();
            db->insert_media("m-" + id, input, jobs[i].name, "image");
            db->insert_job(id, "m-" + id,
                           jobs[i].outcome == "unreadable"
                               ? "{not json"
                               : json::to_compact(request("job_request", {{"job_id", id},
                                                                          {"image_path", input},
                                                                          {"output_path", output}})));
            outputs.push_back(output);
        }
        return outputs;
    }

    // The next job request the host sent, past the preview requests of finished jobs.
    json::Value next_job_request() {
        for (json::Value line = sent(); !line.is_null(); line = sent())
            if (line["type"] == "job_request") return line;
        return nullptr;
    }

    // As the exit watcher records an engine stop during the job `id`.
    void stop_engine_during(const std::string& id, const std::string& reason) {
        auto runtime = state::lock(state->runtime);
        runtime->active_job_id.clear();
        runtime->worker = "unavailable";
        runtime->status_title = "Engine stopped";
        JobEnd end;
        {
            auto db = state::lock(state->database);
            db->interrupt_active_job(id, reason);
            end = read_job_end(*db, id);
        }
        settle_job(*state, *runtime, id, end);
    }

    // Runs the jobs to their outcomes as the engine and the user would end them; an outcome that
    // drops the program (in-flight, lost) leaves the jobs behind it queued.
    void run(const std::vector<Job>& jobs, const std::string& prefix = "J") {
        const auto outputs = queue(jobs, prefix);
        dispatch_raza(state, watcher);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const std::string id = prefix + std::to_string(i);
            const std::string& outcome = jobs[i].outcome;
            if (outcome == "unreadable" || outcome == "queued") continue;
            ASSERT_EQ(next_job_request()["data"]["job_id"], id);
            handle("job_started", {{"job_id", id}});
            if (outcome == "written") {
                std::ofstream(outputs[i]) << "picture";
                handle("job_completed", {{"job_id", id}, {"output_path", outputs[i]}});
            } else if (outcome == "no-output") {
                handle("job_completed", {{"job_id", id}, {"output_path", outputs[i]}});
            } else if (outcome == "failed") {
                handle("job_failed", {{"job_id", id}, {"error_message", jobs[i].reason}});
            } else if (outcome == "item-gone" || outcome == "item-removed") {
                if (outcome == "item-removed") {
                    state::lock(state->database)->remove_media("m-" + id);
                } else {
                    // A connection of its own, without the foreign keys: the job row stays.
                    SQLite::Database raw(state->paths.database_path.string(), SQLite::OPEN_READWRITE);
                    raw.exec("DELETE FROM media WHERE id='m-" + id + "'");
                }
                handle("job_failed", {{"job_id", id}, {"error_message", jobs[i].reason}});
            } else if (outcome == "in-flight") {
                // The program goes while the engine works on it; the jobs behind it stay queued.
                return;
            } else if (outcome == "lost") {
                // The program goes before the engine is back.
                stop_engine_during(id, jobs[i].reason);
                return;
            } else if (outcome == "engine-exit") {
                stop_engine_during(id, jobs[i].reason);
                {
                    auto runtime = state::lock(state->runtime);
                    runtime->worker = "ready";
                    runtime->status_title = "Ready";
                }
                dispatch_raza(state, watcher);
            } else {
                commands::cancel_jobs(*state, *watcher);
                handle("job_cancelled", {{"job_id", id}});
            }
        }
    }

    std::shared_ptr<EndWatcher> watcher;
};

TEST_F(RunOutcome, TheEndOfTheQueueTellsWhatWasWrittenAndWhatFailed) {
    const std::string missing = "The inference engine reported the job complete, but its output file does not exist.";
    auto cases = shared_cases();
    cases.push_back({"a request unreadable at dispatch",
                     {{"a.jpg", "written"}, {"b.jpg", "unreadable"}, {"c.jpg", "written"}},
                     "Finished with errors",
                     "2 of 3 written; 1 could not be processed: b.jpg: invalid JSON: ",
                     true});
    cases.push_back({"the last completed without its file",
                     {{"a.jpg", "written"}, {"b.jpg", "no-output"}},
                     "Finished with errors",
                     "1 of 2 written; 1 could not be processed: b.jpg: " + missing});
    cases.push_back({"one completed without its file in the middle",
                     {{"a.jpg", "written"}, {"b.jpg", "no-output"}, {"c.jpg", "written"}},
                     "Finished with errors",
                     "2 of 3 written; 1 could not be processed: b.jpg: " + missing});
    // However the item went, the run tells it by its name.
    cases.push_back({"an item gone behind the store's back",
                     {{"a.jpg", "written"}, {"b.jpg", "item-gone", "Out of memory."}},
                     "Finished with errors",
                     "1 of 2 written; 1 could not be processed: b.jpg: Out of memory."});
    cases.push_back({"an item removed with its job",
                     {{"a.jpg", "written"}, {"b.jpg", "item-removed", "Out of memory."}},
                     "Finished with errors",
                     "1 of 2 written; 1 could not be processed: b.jpg"});
    cases.push_back({"the engine stopped in the middle",
                     {{"a.jpg", "written"}, {"b.jpg", "engine-exit", "The engine stopped."}, {"c.jpg", "written"}},
                     "Finished with errors",
                     "2 of 3 written; 1 could not be processed: b.jpg: The engine stopped."});
    attach_fake_engine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        watcher->at_ends.clear();
        watcher->titles_mid_run.clear();
        run(c.jobs, "J" + std::to_string(&c - cases.data()) + "-");

        const auto status = state->runtime.copy();
        EXPECT_EQ(status.active_job_id, "");
        EXPECT_EQ(status.status_title, c.title);
        if (c.detail_is_prefix) {
            EXPECT_TRUE(status.status_detail.starts_with(c.detail)) << status.status_detail;
        } else {
            EXPECT_EQ(status.status_detail, c.detail);
        }
        EXPECT_TRUE(status.run.ended);
        // No job's end with work left behind it reads as the end of the run.
        ASSERT_FALSE(watcher->at_ends.empty());
        for (std::size_t i = 0; i + 1 < watcher->at_ends.size(); ++i) {
            EXPECT_EQ(watcher->at_ends[i].status_title, "Queued") << "end " << i;
            EXPECT_EQ(watcher->at_ends[i].status_detail, "Sending the next item to the inference engine.");
            EXPECT_FALSE(watcher->at_ends[i].run.ended);
        }
        for (const auto& title : watcher->titles_mid_run)
            EXPECT_TRUE(title != "Complete" && title != "Could not finish" && title != "Finished with errors") << title;
    }

    // The outcome stays until the next run starts, which counts from nothing.
    EXPECT_EQ(state->runtime.copy().status_title, "Finished with errors");
    run({{"e.jpg", "written"}}, "next-");
    const auto status = state->runtime.copy();
    EXPECT_EQ(status.status_title, "Complete");
    EXPECT_EQ(status.run.written, 1u);
    EXPECT_EQ(status.run.failed, 0u);
}

// The program goes in the middle of a run and starts again on the same profile; the queue it
// resumes runs on the stand-in engine.
struct AcrossRestart {
    std::string name;
    // Played by the first program up to an outcome that drops it; the jobs behind it stay queued.
    std::vector<Job> jobs;
    // Queued once the first program's run is over, and never dispatched by it.
    std::vector<Job> queued_later;
    test_support::RunEnd end;
};

void PrintTo(const AcrossRestart& c, std::ostream* os) { *os << c.name; }

class RunAcrossRestart : public RunOutcome, public ::testing::WithParamInterface<AcrossRestart> {};

TEST_P(RunAcrossRestart, TheResumedQueueEndsTheRunTheProgramLeftOpen) {
    const auto& c = GetParam();
    test_support::ScopedEnv env;
    env.set("STANDIN_FAST", "1");
    for (const auto& [jobs, prefix] : {std::pair{&c.jobs, "J"}, std::pair{&c.queued_later, "L"}}) {
        for (std::size_t i = 0; i < jobs->size(); ++i) {
            const auto input = dir.path() / (prefix + std::to_string(i)) / (*jobs)[i].name;
            std::filesystem::create_directories(input.parent_path());
            test_support::write_png(input, 24, 24);
        }
    }
    attach_fake_engine();
    run(c.jobs);
    queue(c.queued_later, "L");
    const AppPaths paths = state->paths;
    state.reset();

    test_support::expect_resumed_run_end(AppState::open(paths), c.end);
}

INSTANTIATE_TEST_SUITE_P(
    ProgramGoneMidRun, RunAcrossRestart,
    ::testing::Values(
        AcrossRestart{"a_failure_then_gone_during_a_job",
                      {{"a.png", "written"}, {"b.png", "failed", "Out of memory."}, {"c.png", "in-flight"}, {"d.png", "left"}},
                      {},
                      {"Finished with errors", "2 of 4 written; 2 could not be processed, the first: b.png: Out of memory.", 2,
                       2}},
        AcrossRestart{"a_job_lost_at_an_engine_stop_then_gone",
                      {{"a.png", "written"}, {"b.png", "lost", "The engine stopped."}, {"c.png", "left"}, {"d.png", "left"}},
                      {},
                      {"Finished with errors", "3 of 4 written; 1 could not be processed: b.png: The engine stopped.", 3, 1}},
        // A run that ended before the program went does not leak into the next one.
        AcrossRestart{"a_run_that_had_ended",
                      {{"a.png", "failed", "Out of memory."}},
                      {{"c.png", "left"}, {"d.png", "left"}},
                      {"Complete", "The output was written successfully.", 2, 0}},
        // With nothing to resume, the start says nothing of the run the program left.
        AcrossRestart{"nothing_left_to_resume",
                      {{"a.png", "failed", "Out of memory."}, {"b.png", "in-flight"}},
                      {},
                      {"Ready", "The isolated inference engine is ready.", 0, 0}}),
    [](const ::testing::TestParamInfo<AcrossRestart>& info) { return info.param.name; });

}  // namespace
}  // namespace quellora::worker

namespace quellora::worker {
namespace {

using namespace std::chrono_literals;

// The stand-in engine as a real child that stops during the first job it is given.
class RunAtEngineStop : public ::testing::TestWithParam<int>, public EngineHostFixture {
protected:
    void SetUp() override {
        env.set("STANDIN_FAST", "1");
        env.set("STANDIN_EXIT_MID_JOB", "3");
        state->worker.timing.poll = 10ms;
        // Room to queue a batch while the stopped engine waits to be started again.
        state->worker.timing.restart_step = 500ms;
    }
    void TearDown() override {
        shutdown(*state);
        test_support::eventually([&] { return state->worker.pid.load() == 0; });
    }
    void queue_job(const std::string& id) {
        const auto input = dir.path() / (id + ".png");
        test_support::write_png(input, 24, 24);
        std::filesystem::create_directories(dir.path() / "out");
        auto db = state::lock(state->database);
        db->insert_media("m-" + id, input.string(), input.filename().string(), "image");
        db->insert_job(id, "m-" + id,
                       json::to_compact(request("job_request", {{"job_id", id},
                                                                {"image_path", input.string()},
                                                                {"output_path", (dir.path() / "out" / (id + "-x2.png")).string()},
                                                                {"output_scale", 2},
                                                                {"tile_size", 32}})));
    }
    std::string job_status(const std::string& id) {
        for (auto& j : state::lock(state->database)->list_jobs())
            if (j.id == id) return j.status;
        return "";
    }
    test_support::ScopedEnv env;
};

// A run whose last job ends at an engine stop ends there; its line is shown once the engine is
// back. A batch started while the engine restarts is a run of its own.
TEST_P(RunAtEngineStop, EndsTheRunOfItsLastJob) {
    const int queued_meanwhile = GetParam();
    queue_job("J1");
    start_worker(state, handle);
    ASSERT_TRUE(test_support::eventually([&] { return job_status("J1") == "interrupted"; }));
    env.unset("STANDIN_EXIT_MID_JOB");
    {
        // As the batch start does: queue, then ask for dispatch (the engine is not ready yet).
        auto operation = state::lock(state->operation_lock);
        for (int i = 0; i < queued_meanwhile; ++i) queue_job("K" + std::to_string(i));
        EXPECT_NE(state->runtime.copy().worker, "ready");
        dispatch_raza_locked(state, handle);
    }
    ASSERT_TRUE(test_support::eventually([&] {
        const auto status = state->runtime.copy();
        return status.worker == "ready" && status.active_job_id.empty() && status.status_title != "Ready" &&
               status.run.ended;
    })) << state->runtime.copy().status_title;
    const auto status = state->runtime.copy();
    if (queued_meanwhile == 0) {
        EXPECT_EQ(status.status_title, "Could not finish");
        EXPECT_TRUE(status.status_detail.starts_with(
            "0 of 1 written; 1 could not be processed: J1.png: The inference engine exited with exit status: 3"))
            << status.status_detail;
        EXPECT_EQ(status.run.failed, 1u);
    } else {
        EXPECT_EQ(status.status_title, "Complete") << status.status_detail;
        EXPECT_EQ(status.status_detail, "The output was written successfully.");
        EXPECT_EQ(status.run.written, static_cast<unsigned>(queued_meanwhile));
        EXPECT_EQ(status.run.failed, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(QueuedWhileRestarting, RunAtEngineStop, ::testing::Values(0, 2));

// An engine that stops after a run has ended (a file it was reading, a crash) does not hide how the
// run ended: once the engine is back, the status tells it again.
TEST_F(RunAtEngineStop, ARestartAfterTheEndOfARunShowsItsLineAgain) {
    env.unset("STANDIN_EXIT_MID_JOB");
    queue_job("J1");
    start_worker(state, handle);
    ASSERT_TRUE(test_support::eventually([&] { return state->runtime.copy().status_title == "Complete"; }))
        << state->runtime.copy().status_title;
    const auto pid = state->worker.pid.load();
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(test_support::eventually([&] { return state->worker.pid.load() != pid && state->worker.pid.load() != 0; }));
    ASSERT_TRUE(test_support::eventually([&] {
        const auto status = state->runtime.copy();
        return status.worker == "ready" && status.status_title != "Ready" && status.status_title != "Engine stopped";
    })) << state->runtime.copy().status_title;
    const auto status = state->runtime.copy();
    EXPECT_EQ(status.status_title, "Complete");
    EXPECT_EQ(status.status_detail, "The output was written successfully.");
    EXPECT_EQ(status.run.written, 1u);
}

}  // namespace
}  // namespace quellora::worker
