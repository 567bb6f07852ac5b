/*
 * Cancels the queued jobs first and then asks the engine to stop the active one. The cancellation
 * lock is held to the end of the function, across the send, while the database and runtime locks
 * are taken only briefly and never together.
 */
#include "commands/cancel.hpp"

#include <chrono>

#include "core/error.hpp"
#include "commands/guards.hpp"
#include "worker/apply.hpp"
#include "worker/supervisor.hpp"

namespace quellora::commands {

json::Value cancel_request(const std::string& job_id) {
    return worker::request("cancel_request", {{"job_id", job_id}});
}

void cancel_jobs(AppState& state, AppHandle& handle) {
    auto operation = lock_operation(state);
    auto cancellation = state::lock(state.worker.cancellation);
    {
        auto database = state::lock(state.database);
        database->cancel_queued_jobs();
    }
    std::string active_job_id;
    {
        auto runtime = state::lock(state.runtime);
        // Copied out so that the runtime lock is released before the database is locked again.
        active_job_id = runtime->active_job_id;
    }
    // With nothing active there is no engine request to send, but the page still has to learn
    // about the queued jobs.
    if (active_job_id.empty()) {
        state::emit_state_changed(handle);
        return;
    }
    // The request is recorded with its time before the message goes to the engine.
    cancellation->request(active_job_id, std::chrono::steady_clock::now());
    {
        auto database = state::lock(state.database);
        database->set_job_status(active_job_id, "cancelling");
    }
    {
        auto runtime = state::lock(state.runtime);
        runtime->status_title = "Cancelling";
        runtime->status_detail = "Stopping at the next model step. A stalled engine will restart automatically.";
    }
    try {
        worker::send(state, cancel_request(active_job_id));
    } catch (const AppError&) {
        // Queued jobs were cancelled and the status changed: the page must see that before the
        // error is answered.
        state::emit_state_changed(handle);
        throw;
    }
    state::emit_state_changed(handle);
}

}  // namespace quellora::commands
