// How a run of jobs ends, through the engine host and the native runtime status: the end of the
// queue tells what was written and what failed, and no job's end in the middle reads as the run's.
// The shared cases (tests/fixtures/run_outcomes.json) are the ones the page's reducer must end on
// as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/cancel.hpp"
#include "support/engine_host_fixture.hpp"
#include "support/file_text.hpp"
#include "worker/dispatch.hpp"
#include "worker/handling.hpp"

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
    // unreadable (its request fails at dispatch), no-output (completed without its file) and
    // engine-exit (the engine stops while it works on the job).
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
            db->insert_media("m-" + id, (dir.path() / (id + ".jpg")).string(), jobs[i].name, "image");
            db->insert_job(id, "m-" + id,
                           jobs[i].outcome == "unreadable"
                               ? "{not json"
                               : json::to_compact(request("job_request", {{"job_id", id}, {"output_path", output}})));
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

    // Runs the jobs to their outcomes as the engine and the user would end them.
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
            } else if (outcome == "engine-exit") {
                // As the exit watcher records it; dispatch runs again once the engine is back.
                state::lock(state->database)->interrupt_active_job(id, jobs[i].reason);
                {
                    auto runtime = state::lock(state->runtime);
                    runtime->active_job_id.clear();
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

}  // namespace
}  // namespace quellora::worker
