#pragma once
// The guards that state-changing commands share.
#include "app/state.hpp"

namespace quellora::commands {

// Validation "An update is being installed" while an update installation runs.
void ensure_not_installing(const AppState& state);

// The operation lock for a command on the window's thread. An update installation holds it for
// minutes, so the command never queues behind one: it refuses with "An update is being installed"
// while one runs and otherwise waits only for the short holders.
[[nodiscard]] std::unique_lock<std::mutex> lock_operation(AppState& state);

// The update guard, the operation lock and the guard again (an installation may have begun while
// the command waited for the lock). The returned guard is held until the command returns.
[[nodiscard]] inline std::unique_lock<std::mutex> begin_state_change(AppState& state) {
    ensure_not_installing(state);
    auto operation = lock_operation(state);
    ensure_not_installing(state);
    return operation;
}

// Validation "the processing queue is already active; …" while any job is in flight.
void ensure_queue_idle(AppState& state);

}  // namespace quellora::commands
