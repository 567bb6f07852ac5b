#include "worker/run_outcome.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "app/state.hpp"
#include "core/error.hpp"

namespace quellora::worker {

namespace {

// "name: reason", leaving out what is unknown.
std::string describe_failure(const types::RunTally& run) {
    if (run.first_failure.empty()) return run.first_failed_name;
    if (run.first_failed_name.empty()) return run.first_failure;
    return run.first_failed_name + ": " + run.first_failure;
}

void count(types::RunTally& run, const std::string& job_id, const std::optional<database::JobOutcome>& outcome) {
    run.uncounted_job_id.clear();
    run.last_job_id = job_id;
    if (outcome && outcome->status == "completed") {
        ++run.written;
    } else if (!outcome || outcome->status != "cancelled") {
        if (run.failed++ == 0 && outcome) {
            run.first_failed_name = outcome->media_name;
            run.first_failure = outcome->error;
        }
    }
}

// While the engine is not ready (stopped, restarting, failed) the status tells of the engine; the
// run's line waits for the next dispatch to a ready engine.
bool run_owns_status(const types::RuntimeStatus& status) { return status.worker == "ready"; }

}  // namespace

std::optional<StatusLine> run_end_line(const types::RunTally& run) {
    if (run.failed == 0) {
        if (run.written == 0) return std::nullopt;
        return StatusLine{"Complete", "The output was written successfully."};
    }
    const std::uint64_t total = std::uint64_t{run.written} + run.failed;
    const std::string failure = describe_failure(run);
    const std::string which = failure.empty() ? "." : (run.failed == 1 ? ": " : ", the first: ") + failure;
    return StatusLine{run.written == 0 ? "Could not finish" : "Finished with errors",
                      fmt::format("{} of {} written; {} could not be processed{}", run.written, total, run.failed, which)};
}

void show_next_item(types::RuntimeStatus& status) {
    status.status_title = "Queued";
    status.status_detail = "Sending the next item to the inference engine.";
    status.progress = 0;
    status.result_preview_data_url.clear();
}

void take_into_run(types::RuntimeStatus& status, const std::string& job_id) {
    if (status.run.ended) {
        status.run = types::RunTally{};
        status.run.ended = false;
    }
    status.run.uncounted_job_id = job_id;
}

bool end_run(types::RuntimeStatus& status) {
    if (status.run.ended || !run_owns_status(status)) return false;
    status.run.ended = true;
    status.run.uncounted_job_id.clear();
    if (auto line = run_end_line(status.run)) {
        status.status_title = std::move(line->title);
        status.status_detail = std::move(line->detail);
    }
    return true;
}

JobEnd read_job_end(AppState& state, const std::string& job_id) {
    auto database = state::lock(state.database);
    JobEnd end;
    end.outcome = database->job_outcome(job_id);
    end.work_left = database->has_inflight_jobs();
    return end;
}

void settle_job(types::RuntimeStatus& status, const std::string& job_id, const JobEnd& end) {
    auto& run = status.run;
    const auto& outcome = end.outcome;
    if (outcome && outcome->status == "queued") {
        // Taken by dispatch but never sent: it waits for the next dispatch.
        if (run.uncounted_job_id == job_id) run.uncounted_job_id.clear();
        return;
    }
    if (run.uncounted_job_id == job_id) count(run, job_id, outcome);
    if (outcome && outcome->status == "cancelled") {
        run.ended = true;
        run.uncounted_job_id.clear();
    } else if (!run_owns_status(status)) {
        return;
    } else if (end.work_left) {
        show_next_item(status);
    } else {
        end_run(status);
    }
}

void settle_job(AppState& state, const std::string& job_id) {
    const JobEnd end = read_job_end(state, job_id);
    settle_job(*state::lock(state.runtime), job_id, end);
}

std::string uncounted_ended_job(const types::RuntimeStatus& status) {
    const std::string& id = status.run.uncounted_job_id;
    return id == status.active_job_id ? std::string() : id;
}

}  // namespace quellora::worker
