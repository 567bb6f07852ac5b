// cancel_jobs: waiting jobs end at once, the active job is asked to stop, and a failed send is
// answered only after the page has been told what already changed.
#include <gtest/gtest.h>

#include "support/command_state.hpp"

namespace quellora {
namespace {

using test_support::failure_text;
using test_support::invoke;
using test_support::job_statuses;

// Builds one shared starting state for the cancel tests. The engine is attached by the tests that
// need it, so a test that leaves it out exercises the path where nothing can be sent.
class CancelJobs : public ::testing::Test {
protected:
    // Three queued jobs and, unless `active` is empty, one running job with that id.
    void queue(const std::string& active) {
        auto database = state::lock(f.state->database);
        database->insert_media("m", "/media/a.png", "a.png", "image");
        for (const char* id : {"q1", "q2", "q3"}) database->insert_job(id, "m", "{}");
        // With an empty id the helper stops here, so no running job exists and neither the
        // cancellation record nor the runtime names one.
        if (active.empty()) return;
        database->insert_job(active, "m", "{}");
        database->set_job_status(active, "running");
        // The database guard is given up before the other two guards are taken, so this helper
        // never holds two of these locks at once. Keep that order when adding more state here.
        database.unlock();
        state::lock(f.state->worker.cancellation)->job_id = active;
        state::lock(f.state->runtime)->active_job_id = active;
    }
    // Joins status and error with a bar so one comparison checks both: "cancelling|" means that
    // status with an empty error. An unknown id gives "", which matches none of the expected texts
    // because they all contain the bar.
    std::string status_of(const std::string& id) {
        for (const auto& job : state::lock(f.state->database)->list_jobs()) {
            if (job.id == id) return job.status + "|" + job.error;
        }
        return "";
    }

    test_support::EngineHostFixture f;
};

TEST_F(CancelJobs, QueuedJobsEndAndTheRunningJobIsAskedToStop) {
    f.attach_fake_engine();
    queue("run");
    ASSERT_EQ(invoke(f.state, f.handle, "cancel_jobs", "{}").json, "null");
    for (const char* id : {"q1", "q2", "q3"}) EXPECT_EQ(status_of(id), "cancelled|Cancelled before starting.");
    EXPECT_EQ(status_of("run"), "cancelling|");
    EXPECT_EQ(json::to_compact(f.sent()), R"({"data":{"job_id":"run"},"type":"cancel_request"})");
    {
        auto runtime = state::lock(f.state->runtime);
        EXPECT_EQ(runtime->status_title, "Cancelling");
        EXPECT_EQ(runtime->status_detail, "Stopping at the next model step. A stalled engine will restart automatically.");
    }
    // Copied out so that it can be compared after the second cancel, when the stored value could
    // have been overwritten.
    const auto first = state::lock(f.state->worker.cancellation)->requested_at;
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(f.handle->count("state-changed"), 1u);

    // A second cancel sends again and keeps the first request time.
    ASSERT_TRUE(invoke(f.state, f.handle, "cancel_jobs", "{}").ok);
    // The first request was already taken by the earlier sent() call, so this one can only be the
    // repeat.
    EXPECT_EQ(f.sent()["data"]["job_id"], "run");
    EXPECT_EQ(state::lock(f.state->worker.cancellation)->requested_at, first);
}

TEST_F(CancelJobs, OnlyQueuedJobsWithoutAnActiveOne) {
    // No engine is attached, yet the command succeeds: with no active job there is nothing to
    // send.
    queue("");
    ASSERT_TRUE(invoke(f.state, f.handle, "cancel_jobs", "{}").ok);
    EXPECT_EQ(job_statuses(*f.state), (std::vector<std::string>{"cancelled", "cancelled", "cancelled"}));
    EXPECT_EQ(f.handle->count("state-changed"), 1u);
}

TEST_F(CancelJobs, ABenchmarkRunIsAskedToStopWithoutTouchingJobs) {
    f.attach_fake_engine();
    // Only the runtime gets this id. There is no job row and no id in the cancellation record, so
    // the id in the sent request has to come from the runtime.
    state::lock(f.state->runtime)->active_job_id = "benchmark-1";
    ASSERT_TRUE(invoke(f.state, f.handle, "cancel_jobs", "{}").ok);
    EXPECT_EQ(f.sent()["data"]["job_id"], "benchmark-1");
    EXPECT_EQ(state::lock(f.state->runtime)->status_title, "Cancelling");
}

TEST_F(CancelJobs, WithoutAnEngineTheChangesAreAnnouncedBeforeTheError) {
    queue("run");
    // Pairs each answer with the number of state-changed events seen when it arrived. Reading the
    // count after dispatch would not show whether the event or the answer came first.
    std::vector<std::pair<commands::Answer, std::size_t>> answers;
    commands::dispatch_command(f.state, f.handle, "cancel_jobs", std::string_view("{}"), [&](commands::Answer answer) {
        answers.emplace_back(std::move(answer), f.handle->count("state-changed"));
    });
    // Checked directly after dispatch without waiting, so the command has to answer before
    // dispatch returns.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(failure_text(answers[0].first), "the inference engine is not ready");
    EXPECT_EQ(answers[0].second, 1u);
    // The failed send rolls nothing back: the queued jobs stay cancelled and the running one stays
    // in cancelling.
    EXPECT_EQ(status_of("q1"), "cancelled|Cancelled before starting.");
    EXPECT_EQ(status_of("run"), "cancelling|");
    EXPECT_EQ(state::lock(f.state->runtime)->status_title, "Cancelling");
}

}  // namespace
}  // namespace quellora
