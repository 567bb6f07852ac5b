#include "worker/dispatch.hpp"

#include <optional>

#include "core/error.hpp"
#include "app/state.hpp"
#include "worker/engine_trial.hpp"
#include "worker/run_outcome.hpp"
#include "worker/supervisor.hpp"

namespace quellora::worker {

namespace {

// A job failed at dispatch is a failed item of its run like one the engine failed.
void fail_queued_job(AppState& state, const std::string& id, const AppError& error) {
    state::lock(state.database)->finish_job(id, "failed", "", error.display());
    settle_job(state, id);
}

// Drained: no job is active and none is queued.
enum class Outcome { Idle, Drained, Sent, JobFailed, SendFailed };

// Forgets a job's record; a directory that cannot be removed now is kept among the leftovers and
// removed later, so it never holds the queue.
void forget_job(AppState& state) {
    try {
        state::lock(state.worker.cancellation)->finish();
    } catch (const AppError&) {
    }
}

// Forgets a job that was made active but never reached the engine, so later dispatches can run.
void release_active_job(AppState& state) {
    forget_job(state);
    state::lock(state.runtime)->active_job_id.clear();
}

Outcome dispatch_one(AppState& state, AppHandle& handle, std::optional<AppError>& send_error) {
    if (!state::lock(state.runtime)->active_job_id.empty()) return Outcome::Idle;
    auto queued = state::lock(state.database)->raza_queued_job();
    if (!queued) return Outcome::Drained;
    // A stopped engine's last lines are still read, or files are read alone after an exit: a job
    // sent now would be lost with the engine, or blamed with the file.
    if (new_work_waits(state)) return Outcome::Idle;
    {
        auto runtime = state::lock(state.runtime);
        if (runtime->worker != "ready") return Outcome::Idle;
        take_into_run(state, *runtime, queued->id, queued->media_name);
    }

    json::Value request;
    try {
        request = json::parse(queued->request_json);
    } catch (const json::Error& e) {
        fail_queued_job(state, queued->id, AppError::json(e.what()));
        return Outcome::JobFailed;
    }
    std::string temporary_directory;
    try {
        auto record = state::lock(state.worker.cancellation);
        record->prepare(queued->id, request);
        if (record->temporary_directory) temporary_directory = record->temporary_directory->native();
    } catch (const AppError& e) {
        fail_queued_job(state, queued->id, e);
        return Outcome::JobFailed;
    }
    {
        auto runtime = state::lock(state.runtime);
        if (runtime->worker != "ready") {
            runtime.unlock();
            forget_job(state);
            return Outcome::Idle;
        }
        runtime->active_job_id = queued->id;
        show_next_item(*runtime);
    }
    try {
        state::lock(state.database)->start_job(queued->id, temporary_directory);
    } catch (...) {
        release_active_job(state);
        throw;
    }
    try {
        send(state, request);
    } catch (const AppError& e) {
        release_active_job(state);
        // The request never reached an engine (none runs, or the one that did has just stopped):
        // the job waits for the next one instead of failing for nothing it did, as the rest do.
        try {
            state::lock(state.database)->return_to_queue(queued->id);
            leave_run(*state::lock(state.runtime), queued->id);
        } catch (const AppError&) {
            fail_queued_job(state, queued->id, e);
        }
        send_error = e;
        return Outcome::SendFailed;
    }
    state::emit_state_changed(handle);
    return Outcome::Sent;
}

// Counts the job whose end could not be read back when it ended (the store failed then), so that
// its run tells of it; true when there was one.
bool settle_ended_elsewhere(AppState& state) {
    std::string ended = uncounted_ended_job(*state::lock(state.runtime));
    if (ended.empty()) return false;
    settle_job(state, ended);
    return true;
}

// With nothing active or queued, the open run is over (for example when the queue was cancelled
// between two items); true when one was open.
bool end_drained_run(AppState& state) {
    auto runtime = state::lock(state.runtime);
    return runtime->active_job_id.empty() && end_run(state, *runtime);
}

}  // namespace

void dispatch_raza_locked(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle) {
    // Anything changed here that the page must hear of: a failed job, a run's end.
    bool changed = false;
    std::optional<AppError> send_error;
    try {
        changed = settle_ended_elsewhere(*state);
        Outcome outcome;
        while ((outcome = dispatch_one(*state, *handle, send_error)) == Outcome::JobFailed) changed = true;
        if (outcome == Outcome::Drained && end_drained_run(*state)) changed = true;
    } catch (...) {
        if (changed) state::emit_state_changed(*handle);
        throw;
    }
    // The page hears of every failed job and run's end, and the caller of the send failure.
    if (changed || send_error) state::emit_state_changed(*handle);
    if (send_error) throw *send_error;
}

void dispatch_raza(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle) {
    auto operation = state::lock(state->operation_lock);
    dispatch_raza_locked(state, handle);
}

}  // namespace quellora::worker
