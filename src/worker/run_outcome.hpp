#pragma once
// The run: the jobs the queue takes between two idle moments. Every job's end is counted into the
// run's tally once, as the store recorded it, and leaves a status line that says what comes next:
// the next item while the queue has work, the run's outcome once it is idle. A run with a failed
// item never ends on "Complete", and no job's end in the middle of a run reads as the run's end.
// The profile keeps the tally, written whenever it changes, so that a start resuming the queue of
// a program closed or killed in the middle of a run continues that run.
//
// The functions that take the AppState with its locked status keep the run in the profile: they
// take the store's lock inside the status's (the exit watcher's order), so the caller must not
// hold the store's. A tally the store cannot take never fails them.
#include <optional>
#include <string>

#include "database/database.hpp"
#include "types/runtime_status.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::worker {

struct StatusLine {
    std::string title;
    std::string detail;
};

// The status line a run's end leaves; none for a run in which no job was counted.
std::optional<StatusLine> run_end_line(const types::RunTally& run);

// The status while the next item is on its way to the engine.
void show_next_item(types::RuntimeStatus& status);

// Notes the job dispatch is taking, with its item's name, opening a new run when the last one has
// ended.
void take_into_run(AppState& state, types::RuntimeStatus& status, const std::string& job_id,
                   const std::string& media_name);

// Before an engine stop overwrites the status: a run's end line that the status shows is shown again
// once the engine is back (by the next dispatch that finds the queue empty), so a restart never
// hides how the last run ended.
void keep_run_end_over_restart(types::RuntimeStatus& status);

// Forgets the job dispatch took when it never reached the engine: it waits in the queue again.
void leave_run(types::RuntimeStatus& status, const std::string& job_id);

// What the store says about an ended job, and whether the queue has work left after it.
struct JobEnd {
    std::optional<database::JobOutcome> outcome;
    bool work_left = false;
};

// Reads a job's end from the store. Throws the store's AppError.
JobEnd read_job_end(database::Database& database, const std::string& job_id);
JobEnd read_job_end(AppState& state, const std::string& job_id);

// Counts the ended job `job_id` into its run (only the job dispatch took, and only once) and writes
// the status line its end leaves, over the texts of the job's final message. A cancelled job ends
// its run with the cancel's own texts: the user's cancel empties the queue before it stops the
// running job. A job found back in the queue has not ended and is not counted.
void settle_job(AppState& state, types::RuntimeStatus& status, const std::string& job_id, const JobEnd& end);

// The same, reading the job's end and locking the status itself. Throws the store's AppError.
void settle_job(AppState& state, const std::string& job_id);

// Ends the open run, if any, with its outcome line, or shows the line of a run that ended while the
// engine was not ready; true when either happened. Neither this nor settle_job writes a status line
// while the engine is not ready: its own state is the status then, and the line waits for it.
bool end_run(AppState& state, types::RuntimeStatus& status);

// At start, when the queue resumes: the run the profile kept continues when it had not ended, else
// a new one opens should the store's open have interrupted jobs the last program left in flight;
// those jobs are counted into it as not written. With nothing to resume the status is left alone
// and the kept run is marked ended, so no later start continues it. Throws the store's AppError.
void resume_run(AppState& state);

// The job dispatch took that is no longer the active one and was not counted: the store could not
// be read when it ended. Empty when none.
std::string uncounted_ended_job(const types::RuntimeStatus& status);

}  // namespace quellora::worker
