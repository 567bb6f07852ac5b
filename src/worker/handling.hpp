#pragma once
// What happens to one engine message that passed the gate: the filter under the cancellation
// lock, its application, the end of the cancellation record, forwarding to the page, follow-up
// requests, notifications and the next dispatch.
#include <cstdint>
#include <memory>
#include <string>

#include "core/app_handle.hpp"
#include "worker/envelope.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::worker {

// The sixteen message types after which no "state-changed" follows.
bool is_streaming_type(std::string_view type) noexcept;

void handle_worker_envelope(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle,
                            WorkerEnvelope envelope, std::uint64_t generation);

// Marks the engine failed with `detail` and emits "state-changed".
void set_worker_failure(AppState& state, AppHandle& handle, const std::string& detail);

// The same, unless the engine of `generation` has stopped meanwhile: a stopped engine's status is
// the exit watcher's, which moves the generation on before it takes the cancellation lock to write it.
void fail_engine_if_current(AppState& state, AppHandle& handle, std::uint64_t generation, const std::string& detail);

}  // namespace quellora::worker
