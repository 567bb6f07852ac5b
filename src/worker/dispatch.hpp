#pragma once
// Hands queued jobs to the engine one at a time.
#include <memory>

#include "core/app_handle.hpp"
#include "core/error.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::worker {

// Takes the operation lock and dispatches.
void dispatch_raza(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle);
// Starts the next queued job unless one is active or the engine is not ready. The caller holds
// the operation lock. A job whose own request is at fault (unreadable request, no temporary
// directory) ends failed and the next one is tried; a job whose request cannot be sent ends failed,
// the others stay queued and the send error is thrown. Every failed job is announced with
// "state-changed" before anything is thrown. Throws the AppError of the store or of a lock.
void dispatch_raza_locked(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle);

}  // namespace quellora::worker
