// The job queue: dispatch order, status transitions, finished-job lookups and the job list.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "json/record.hpp"
#include "support/store_fixture.hpp"

using namespace quellora;

namespace {

// Adds one image, m1, for the jobs to belong to, and two helpers: one brings a job into a given
// state, the other reads it back through the public list.
class JobQueue : public quellora::testing::StoreTest {
protected:
    // A fatal failure here keeps the test body from running, so no test goes on without its media
    // item.
    void SetUp() override { ASSERT_TRUE(db().insert_media("m1", "/media/a.png", "a.png", "image")); }

    // Puts a job into `status` through the operations that lead there.
    void job_in(const std::string& id, const std::string& status) {
        db().insert_job(id, "m1", "{}");
        if (status == "queued") return;
        // The finished states are reached straight from the queue, and only a completed job gets
        // an output path. The states further down need the job to pass through starting and
        // running first.
        if (status == "cancelled" || status == "completed" || status == "failed") {
            db().finish_job(id, status, status == "completed" ? "/out/" + id : "", "");
            return;
        }
        db().set_job_status(id, "starting");
        if (status == "starting") return;
        db().set_job_status(id, "running");
        if (status == "running") return;
        if (status == "cancelling") {
            db().set_job_status(id, "cancelling");
        } else if (status == "interrupted") {
            db().interrupt_active_job(id, "stopped");
        }
    }

    // Looking the job up in the list also shows that it is listed. If it is not, the failure is
    // recorded and an empty record comes back, so the caller's comparisons fail without a crash.
    types::JobRecord job(const std::string& id) {
        for (auto& j : db().list_jobs()) {
            if (j.id == id) return j;
        }
        ADD_FAILURE() << "job " << id << " not listed";
        return {};
    }
};

}  // namespace

TEST_F(JobQueue, StatusTransitions) {
    using Op = std::function<void(database::Database&, const std::string&)>;
    const Op to_starting = [](auto& db, auto& id) { db.set_job_status(id, "starting"); };
    const Op to_running = [](auto& db, auto& id) { db.set_job_status(id, "running"); };
    const Op to_cancelling = [](auto& db, auto& id) { db.set_job_status(id, "cancelling"); };
    const Op progress_40 = [](auto& db, auto& id) { db.update_job_progress(id, 40); };
    const Op complete = [](auto& db, auto& id) { db.finish_job(id, "completed", "/out.png", ""); };
    const Op fail = [](auto& db, auto& id) { db.finish_job(id, "failed", "", "boom"); };
    const Op cancel = [](auto& db, auto& id) { db.finish_job(id, "cancelled", "", "Cancelled by the user."); };
    const Op interrupt = [](auto& db, auto& id) { db.interrupt_active_job(id, "engine exited"); };
    // This ignores the identity and acts on the whole queue, which is why the loop below clears
    // the queue after each row.
    const Op cancel_queued = [](auto& db, auto&) { db.cancel_queued_jobs(); };

    // A row gives the state before, the operation, and the state and progress after it. Finished
    // and interrupted jobs ignore late messages, and a cancelling job does not return to running,
    // though it can still be interrupted or cancelled. Progress on a queued or starting job also
    // makes it running. Completing sets the progress to 100, while failing leaves it alone.
    struct Case {
        const char* from;
        const char* op_name;
        Op op;
        const char* to;
        double progress;
    } cases[] = {
        {"queued", "dispatch", to_starting, "starting", 0},
        {"queued", "cancel queued", cancel_queued, "cancelled", 0},
        {"queued", "progress", progress_40, "running", 40},
        {"queued", "interrupt", interrupt, "queued", 0},
        {"starting", "engine start", to_running, "running", 0},
        {"starting", "progress", progress_40, "running", 40},
        {"starting", "interrupt", interrupt, "interrupted", 0},
        {"running", "progress", progress_40, "running", 40},
        {"running", "user cancel", to_cancelling, "cancelling", 0},
        {"running", "complete", complete, "completed", 100},
        {"running", "fail", fail, "failed", 0},
        {"running", "cancel queued", cancel_queued, "running", 0},
        {"cancelling", "interrupt", interrupt, "interrupted", 0},
        {"cancelling", "late progress", progress_40, "cancelling", 0},
        {"cancelling", "late start", to_running, "cancelling", 0},
        {"completed", "late progress", progress_40, "completed", 100},
        {"completed", "late start", to_running, "completed", 100},
        {"completed", "late cancel", to_cancelling, "completed", 100},
        {"completed", "interrupt", interrupt, "completed", 100},
        {"completed", "late fail", fail, "completed", 100},
        {"completed", "late cancel", cancel, "completed", 100},
        {"cancelled", "late complete", complete, "cancelled", 0},
        {"interrupted", "late fail", fail, "interrupted", 0},
        {"cancelling", "cancel", cancel, "cancelled", 0},
        {"starting", "fail", fail, "failed", 0},
        {"failed", "late progress", progress_40, "failed", 0},
        {"cancelled", "dispatch", to_starting, "cancelled", 0},
        {"interrupted", "late progress", progress_40, "interrupted", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The store is kept for all rows, so each one needs a new identity.
        const std::string id = "job" + std::to_string(n++);
        job_in(id, c.from);
        // If the setup did not reach the state the row starts from, the operation would be tested
        // on the wrong state, so the test stops.
        ASSERT_EQ(job(id).status, c.from);
        c.op(db(), id);
        const auto after = job(id);
        EXPECT_EQ(after.status, c.to) << c.from << " + " << c.op_name;
        EXPECT_EQ(after.progress, c.progress) << c.from << " + " << c.op_name;
        db().cancel_queued_jobs();  // keep later rows' "queued" cases independent
    }
}

TEST_F(JobQueue, FinishWritesProgressOutputAndUpdatedAt) {
    job_in("j", "running");
    db().update_job_progress("j", 37);
    set_now(5000);
    db().finish_job("j", "completed", "/out/j.png", "");
    // The job record does not carry updated_at, so the value is read from the table through a
    // second, read-only connection.
    SQLite::Database raw(db_path().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("SELECT updated_at FROM jobs WHERE id='j'").getInt64(), 5000);
    auto j = job("j");
    // Completing replaces the 37 stored before.
    EXPECT_EQ(j.progress, 100);
    EXPECT_EQ(j.output_path, "/out/j.png");

    // Values outside 0 to 100 are limited, not refused: -5 is stored as 0 and 150 as 100, while
    // 12.5 stays as it is.
    for (double p : {-5.0, 150.0, 12.5}) {
        job_in("p" + std::to_string(p), "starting");
        db().update_job_progress("p" + std::to_string(p), p);
        EXPECT_EQ(job("p" + std::to_string(p)).progress, std::clamp(p, 0.0, 100.0));
    }
}

TEST_F(JobQueue, DurationIsRecordedOnlyForCompletedJobsAndPositiveValues) {
    job_in("done", "completed");
    job_in("busy", "running");
    db().record_job_duration("done", 12.5);
    db().record_job_duration("busy", 3);
    // These come after the good value on purpose: zero, negative, not-a-number and infinite
    // durations must leave the stored 12.5 in place.
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) db().record_job_duration("done", bad);
    EXPECT_EQ(job("done").elapsed_seconds, 12.5);
    EXPECT_EQ(job("busy").elapsed_seconds, 0);
}

TEST_F(JobQueue, QueuedJobsAreTakenInInsertionOrderWithinOneMillisecond) {
    // The clock stands still for these four, so their times cannot order them. The identities are
    // out of alphabetical order too: sorting by them would give a, b, y, z and fail the test.
    for (const char* id : {"z", "b", "y", "a"}) db().insert_job(id, "m1", std::string("{\"n\":\"") + id + "\"}");
    advance();
    db().insert_job("later", "m1", "{}");
    std::vector<std::string> order;
    // The loop ends when no queued job is left. Each round moves its job to starting and then
    // completed, which takes it out of the queue.
    while (auto next = db().raza_queued_job()) {
        if (order.empty()) {
            EXPECT_EQ(next->request_json, R"({"n":"z"})");
        }
        order.push_back(next->id);
        db().set_job_status(next->id, "starting");
        db().finish_job(next->id, "completed", "/o", "");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"z", "b", "y", "a", "later"}));
    EXPECT_FALSE(db().has_inflight_jobs());
}

TEST_F(JobQueue, CancellingQueuedJobsKeepsTheirProgressAndSaysWhy) {
    job_in("q", "queued");
    job_in("r", "running");
    // Only the waiting job is affected. The running one keeps its state, and because of it the
    // store still reports jobs in flight.
    db().cancel_queued_jobs();
    EXPECT_EQ(job("q").status, "cancelled");
    EXPECT_EQ(job("q").error, "Cancelled before starting.");
    EXPECT_EQ(job("r").status, "running");
    EXPECT_TRUE(db().has_inflight_jobs());
}

TEST_F(JobQueue, CompletedOutputsAreRecognisedExactly) {
    // The first job is completed but has no output, and the second has an output but failed.
    // Neither may count, so even the empty path, which a completed row does hold, is not
    // recognised.
    db().insert_job("empty", "m1", "{}");
    db().finish_job("empty", "completed", "", "");
    db().insert_job("failed", "m1", "{}");
    db().finish_job("failed", "failed", "/out/failed.png", "no");
    EXPECT_FALSE(db().is_completed_output(""));
    EXPECT_FALSE(db().is_completed_output("/out/failed.png"));
    EXPECT_FALSE(db().latest_completed_output_for_media("m1"));

    // Same updated_at: the row inserted last wins.
    db().insert_job("first", "m1", "{}");
    db().insert_job("second", "m1", "{}");
    // The second job finishes before the first, but at the same stored time. Its later insertion
    // decides, not the order of these two calls.
    db().finish_job("second", "completed", "/out/second.png", "");
    db().finish_job("first", "completed", "/out/first.png", "");
    EXPECT_TRUE(db().is_completed_output("/out/first.png"));
    // Paths are compared with upper and lower case kept apart.
    EXPECT_FALSE(db().is_completed_output("/OUT/first.png"));
    EXPECT_EQ(db().latest_completed_output_for_media("m1"), "/out/second.png");
    // A later finish wins over a later row.
    db().insert_job("third", "m1", "{}");
    db().insert_job("fourth", "m1", "{}");
    db().finish_job("fourth", "completed", "/out/fourth.png", "");
    // The clock moves on, so the third job gets a later finishing time than the fourth, although
    // its row is older.
    advance();
    db().finish_job("third", "completed", "/out/third.png", "");
    EXPECT_EQ(db().latest_completed_output_for_media("m1"), "/out/third.png");
    EXPECT_FALSE(db().latest_completed_output_for_media("m2"));
}

TEST_F(JobQueue, RecordHasEveryKeyInOrderAndTheWorkProfile) {
    ASSERT_TRUE(db().insert_media("m2", "/media/v.mkv", "v.mkv", "video"));
    db().update_media_probe("/media/v.mkv", {"video", 1280, 720, 240, 24, 10, "", "", ""});
    db().insert_job("j1", "m2", R"({"data":{"model_kind":"spandrel_image","job_id":"j1"},"type":"video_job_request"})");
    // A request that is not JSON must not break the list: the job is shown with an empty work key
    // and no work units.
    db().insert_job("j2", "m2", "not json");
    // The comparison is on text, so the order of the keys counts as well. The work key leaves out
    // the request's job_id, so two jobs that differ only in it share a key, and it has an
    // input_hdr entry that the request does not contain.
    EXPECT_EQ(json::compact(job("j1")),
              R"({"id":"j1","media_id":"m2","media_name":"v.mkv","media_kind":"video","status":"queued",)"
              R"("progress":0.0,"output_path":"","error":"","created_at":1700000000000,)"
              R"("work_key":"{\"data\":{\"input_hdr\":\"\",\"model_kind\":\"spandrel_image\"},\"type\":\"video_job_request\"}",)"
              R"("work_units":3600.0,"elapsed_seconds":0.0})");
    EXPECT_EQ(job("j2").work_key, "");
    EXPECT_EQ(job("j2").work_units, 0);
}

// 250 finished jobs: the newest 200, each media item's completed job queued last and its newest
// job however old, and every job in flight however old, newest first.
TEST_F(JobQueue, ListHoldsRecentInFlightAndLatestCompletedPerMedia) {
    for (const char* m : {"m2", "m3", "m4"}) {
        ASSERT_TRUE(db().insert_media(m, std::string("/media/") + m, m, "image"));
    }
    std::set<std::string> expected;
    // Moving the clock after each job gives the jobs separate times, so their age follows the
    // order of these calls unless a test shifts the clock itself.
    auto add = [&](const std::string& id, const char* media, const char* status) {
        db().insert_job(id, media, "{}");
        if (std::string(status) != "queued") db().finish_job(id, status, "/out/" + id, "");
        advance();
    };
    add("old-queued", "m1", "queued");
    expected.insert("old-queued");
    // m2: two old completed jobs in the same millisecond; the one queued last is kept.
    db().insert_job("m2-done-a", "m2", "{}");
    db().insert_job("m2-done-b", "m2", "{}");
    // The job queued last finishes first, so a choice by the order of finishing would keep the
    // wrong one.
    db().finish_job("m2-done-b", "completed", "/o", "");
    db().finish_job("m2-done-a", "completed", "/o", "");
    advance();
    expected.insert("m2-done-b");
    // m3: its newest job failed; the failure before it is old and not completed: dropped.
    add("m3-failed-before", "m3", "failed");
    add("m3-failed", "m3", "failed");
    expected.insert("m3-failed");
    // m4: the job stored last carries an earlier time (the clock went back), so the other is newest.
    add("m4-newest", "m4", "cancelled");
    advance(-2);
    add("m4-stored-last", "m4", "failed");
    // This undoes the step back, so the jobs added below get the times they would have had without
    // it and are newer than those above.
    advance(2);
    expected.insert("m4-newest");
    // One transaction for all 250 jobs avoids a separate commit for each insert and each finish.
    db().in_transaction([&] {
        for (int i = 0; i < 250; ++i) {
            const std::string id = "bulk" + std::to_string(i);
            // Odd numbers are completed and even ones cancelled, so bulk249, the newest, is also
            // the latest completed job of m1.
            add(id, "m1", i % 2 ? "completed" : "cancelled");
            // The newest 200 of 250 are bulk50 to bulk249. The 50 before them are expected to be
            // missing, apart from bulk3, which is changed below.
            if (i >= 50) expected.insert(id);
        }
    });
    // Make one old job in flight again through the raw table: the list must still show it.
    {
        // The table is changed directly because bulk3 is completed, and the store's own operations
        // do not bring a completed job back to running. The inner block closes this connection
        // before the list is read.
        SQLite::Database raw(db_path().string(), SQLite::OPEN_READWRITE);
        raw.exec("UPDATE jobs SET status='running' WHERE id='bulk3'");
    }
    expected.insert("bulk3");

    const auto jobs = db().list_jobs();
    std::set<std::string> listed;
    for (const auto& j : jobs) listed.insert(j.id);
    EXPECT_EQ(listed, expected);
    // The set hides repeats. A job can qualify for more than one reason, so the sizes are compared
    // to show that it is listed once: 200 recent jobs and five older ones make 205.
    EXPECT_EQ(jobs.size(), expected.size());
    // Equal times are allowed next to each other; only a newer job after an older one is wrong.
    for (std::size_t i = 1; i < jobs.size(); ++i) EXPECT_GE(jobs[i - 1].created_at, jobs[i].created_at);
    EXPECT_EQ(jobs.front().id, "bulk249");
    EXPECT_EQ(jobs.back().id, "old-queued");
    // m1's latest completed job (bulk249) is already among the newest.
}

TEST_F(JobQueue, SameMillisecondJobsListNewestInsertionFirst) {
    for (const char* id : {"a", "b", "c"}) db().insert_job(id, "m1", "{}");
    std::vector<std::string> ids;
    for (const auto& j : db().list_jobs()) ids.push_back(j.id);
    // With equal times the list runs from the last insertion to the first, the reverse of the
    // order in which queued jobs are taken.
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
}
