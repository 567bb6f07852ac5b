/*
 * Stops commands that would collide with a running update or queue by throwing a Validation error
 * to the caller.
 */
#include "commands/guards.hpp"

#include <chrono>
#include <thread>

#include "core/error.hpp"

namespace quellora::commands {

void ensure_not_installing(const AppState& state) {
    if (state.updates.installing.load()) throw AppError::validation("An update is being installed");
}

std::unique_lock<std::mutex> lock_operation(AppState& state) {
    std::unique_lock operation(state.operation_lock, std::try_to_lock);
    // Polling instead of a blocking lock notices an installation that begins during the wait.
    while (!operation.owns_lock()) {
        ensure_not_installing(state);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        operation.try_lock();
    }
    return operation;
}

void ensure_queue_idle(AppState& state) {
    // The database lock ends with the block, before anything is thrown.
    bool busy = false;
    {
        auto database = state::lock(state.database);
        busy = database->has_inflight_jobs();
    }
    if (busy) throw AppError::validation("the processing queue is already active; cancel it before starting another batch");
}

}  // namespace quellora::commands
