#include "worker/run_outcome.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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
    // A job gone from the store with its item is still told by the name it was taken with.
    std::string known_name = std::exchange(run.uncounted_job_name, std::string());
    run.uncounted_job_id.clear();
    run.last_job_id = job_id;
    if (outcome && outcome->status == "completed") {
        ++run.written;
    } else if (!outcome || outcome->status != "cancelled") {
        if (run.failed++ == 0) {
            run.first_failed_name = outcome && !outcome->media_name.empty() ? outcome->media_name : known_name;
            if (outcome) run.first_failure = outcome->error;
        }
    }
}

// While the engine is not ready (stopped, restarting, failed) the status tells of the engine; the
// run's line waits for the next dispatch to a ready engine.
bool run_owns_status(const types::RuntimeStatus& status) { return status.worker == "ready"; }

// What the profile keeps of a run: what its end line is made from.
auto kept_fields(const types::RunTally& run) {
    return std::tie(run.written, run.failed, run.first_failed_name, run.first_failure, run.last_job_id, run.ended);
}

// The store is written whenever the kept fields changed. A tally the store cannot take leaves the
// older one there: only the line after a kill is the worse for it, never the job's end.
void keep_run(AppState& state, const types::RunTally& before, const types::RunTally& run) noexcept {
    if (kept_fields(before) == kept_fields(run)) return;
    try {
        state::lock(state.database)->store_run(run);
    } catch (const std::exception&) {
    }
}

// Runs `change` on the status's run and keeps the run. The caller holds the status and not the
// store: the exit watcher's order is the status, then the store.
template <class Change>
auto keeping_run(AppState& state, types::RuntimeStatus& status, Change&& change) {
    const types::RunTally before = status.run;
    if constexpr (std::is_void_v<decltype(change())>) {
        change();
        keep_run(state, before, status.run);
    } else {
        auto result = change();
        keep_run(state, before, status.run);
        return result;
    }
}

void take_into_run(types::RuntimeStatus& status, const std::string& job_id, const std::string& media_name) {
    if (status.run.ended) {
        status.run = types::RunTally{};
        status.run.ended = false;
    }
    status.run.uncounted_job_id = job_id;
    status.run.uncounted_job_name = media_name;
}

bool end_run(types::RuntimeStatus& status) {
    auto& run = status.run;
    if (run.ended && !run.line_pending) return false;
    const bool was_open = !run.ended;
    run.ended = true;
    run.uncounted_job_id.clear();
    if (!run_owns_status(status)) {
        run.line_pending = true;
        return was_open;
    }
    run.line_pending = false;
    if (auto line = run_end_line(run)) {
        status.status_title = std::move(line->title);
        status.status_detail = std::move(line->detail);
    }
    return true;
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
        run.line_pending = false;
        run.uncounted_job_id.clear();
    } else if (!end.work_left) {
        // The run ends with its last job, whenever the line can be shown: jobs queued later, while
        // a stopped engine restarts, are a run of their own.
        end_run(status);
    } else if (run_owns_status(status)) {
        show_next_item(status);
    }
}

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

void take_into_run(AppState& state, types::RuntimeStatus& status, const std::string& job_id,
                   const std::string& media_name) {
    keeping_run(state, status, [&] { take_into_run(status, job_id, media_name); });
}

void keep_run_end_over_restart(types::RuntimeStatus& status) {
    const auto& run = status.run;
    if (!run.ended || run.line_pending) return;
    auto line = run_end_line(run);
    if (line && line->title == status.status_title && line->detail == status.status_detail) status.run.line_pending = true;
}

void leave_run(types::RuntimeStatus& status, const std::string& job_id) {
    if (status.run.uncounted_job_id != job_id) return;
    status.run.uncounted_job_id.clear();
    status.run.uncounted_job_name.clear();
}

bool end_run(AppState& state, types::RuntimeStatus& status) {
    return keeping_run(state, status, [&] { return end_run(status); });
}

JobEnd read_job_end(database::Database& database, const std::string& job_id) {
    JobEnd end;
    end.outcome = database.job_outcome(job_id);
    end.work_left = database.has_inflight_jobs();
    return end;
}

JobEnd read_job_end(AppState& state, const std::string& job_id) {
    return read_job_end(*state::lock(state.database), job_id);
}

void settle_job(AppState& state, types::RuntimeStatus& status, const std::string& job_id, const JobEnd& end) {
    keeping_run(state, status, [&] { settle_job(status, job_id, end); });
}

void settle_job(AppState& state, const std::string& job_id) {
    const JobEnd end = read_job_end(state, job_id);
    settle_job(state, *state::lock(state.runtime), job_id, end);
}

void resume_run(AppState& state) {
    std::optional<types::RunTally> open_run;
    std::vector<std::pair<std::string, std::optional<database::JobOutcome>>> interrupted;
    {
        auto database = state::lock(state.database);
        try {
            open_run = database->stored_run();
        } catch (const AppError&) {
            // Unreadable, the resumed run counts from the jobs left in flight, as before it was kept.
        }
        if (open_run && open_run->ended) open_run.reset();
        if (!database->has_inflight_jobs()) {
            // Nothing resumes: the last run ended with the program, and a later start must not
            // continue it.
            if (open_run) {
                open_run->ended = true;
                try {
                    database->store_run(*open_run);
                } catch (const AppError&) {
                }
            }
            return;
        }
        if (!open_run && database->interrupted_at_open().empty()) return;
        for (const std::string& id : database->interrupted_at_open()) interrupted.emplace_back(id, database->job_outcome(id));
    }
    auto runtime = state::lock(state.runtime);
    keeping_run(state, *runtime, [&] {
        runtime->run = open_run.value_or(types::RunTally{});
        runtime->run.ended = false;
        for (const auto& [id, outcome] : interrupted) count(runtime->run, id, outcome);
    });
}

std::string uncounted_ended_job(const types::RuntimeStatus& status) {
    const std::string& id = status.run.uncounted_job_id;
    return id == status.active_job_id ? std::string() : id;
}

}  // namespace quellora::worker
