#include "commands/guards.hpp"

#include "app/error.hpp"

namespace quellora::commands {

void ensure_not_installing(const AppState& state) {
    if (state.updates.installing.load()) throw AppError::validation("An update is being installed");
}

void ensure_queue_idle(AppState& state) {
    bool busy = false;
    {
        auto database = state::lock(state.database);
        busy = database->has_inflight_jobs();
    }
    if (busy) throw AppError::validation("the processing queue is already active; cancel it before starting another batch");
}

}  // namespace quellora::commands
