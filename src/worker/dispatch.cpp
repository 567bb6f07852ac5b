#include "worker/dispatch.hpp"

#include "app/error.hpp"
#include "app/state.hpp"
#include "worker/supervisor.hpp"

namespace quellora::worker {

namespace {

bool engine_ready(AppState& state) { return state::lock(state.runtime)->worker == "ready"; }

void fail_queued_job(AppState& state, const std::string& id, const AppError& error) {
    state::lock(state.database)->finish_job(id, "failed", "", error.display());
}

enum class Outcome { Idle, Sent, JobFailed };

// Forgets a job that was made active but never reached the engine, so later dispatches can run.
void release_active_job(AppState& state) {
    state::lock(state.worker.cancellation)->finish();
    state::lock(state.runtime)->active_job_id.clear();
}

Outcome dispatch_one(AppState& state, AppHandle& handle) {
    if (!state::lock(state.runtime)->active_job_id.empty()) return Outcome::Idle;
    auto queued = state::lock(state.database)->raza_queued_job();
    if (!queued) return Outcome::Idle;
    if (!engine_ready(state)) return Outcome::Idle;

    json::Value request;
    try {
        request = json::parse(queued->request_json);
    } catch (const json::Error& e) {
        fail_queued_job(state, queued->id, AppError::json(e.what()));
        return Outcome::JobFailed;
    }
    try {
        state::lock(state.worker.cancellation)->prepare(queued->id, request);
    } catch (const AppError& e) {
        fail_queued_job(state, queued->id, e);
        return Outcome::JobFailed;
    }
    {
        auto runtime = state::lock(state.runtime);
        if (runtime->worker != "ready") {
            runtime.unlock();
            state::lock(state.worker.cancellation)->finish();
            return Outcome::Idle;
        }
        runtime->active_job_id = queued->id;
        runtime->status_title = "Queued";
        runtime->status_detail = "Sending the next item to the inference engine.";
        runtime->progress = 0;
        runtime->result_preview_data_url.clear();
    }
    try {
        state::lock(state.database)->set_job_status(queued->id, "starting");
    } catch (...) {
        release_active_job(state);
        throw;
    }
    try {
        send(state, request);
    } catch (const AppError& send_error) {
        release_active_job(state);
        fail_queued_job(state, queued->id, send_error);
        // Without an engine the next job would fail the same way; it stays queued instead.
        return Outcome::Idle;
    }
    state::emit_state_changed(handle);
    return Outcome::Sent;
}

}  // namespace

void dispatch_raza_locked(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle) {
    bool failed_any = false;
    for (;;) {
        Outcome outcome = dispatch_one(*state, *handle);
        if (outcome != Outcome::JobFailed) break;
        failed_any = true;
    }
    if (failed_any) state::emit_state_changed(*handle);
}

void dispatch_raza(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle) {
    auto operation = state::lock(state->operation_lock);
    dispatch_raza_locked(state, handle);
}

}  // namespace quellora::worker
