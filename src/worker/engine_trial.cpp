#include "worker/engine_trial.hpp"

#include "core/error.hpp"
#include "app/state.hpp"
#include "worker/event_gate.hpp"

namespace quellora::worker {

void EngineTrial::new_process() noexcept {
    handshake_at.reset();
    probes_queued = false;
    finished_work = false;
}

bool EngineTrial::proven(Clock::time_point now, std::chrono::milliseconds uptime) const noexcept {
    return finished_work || (handshake_at && now - *handshake_at >= uptime);
}

bool finishes_work(std::string_view type) noexcept {
    return is_terminal_type(type) || type == "media_info" || type == "media_probe_failed" ||
           type == "preview_ready" || type == "preview_failed";
}

namespace {

// The probe the engine was reading: the oldest pending one, the order in which they are sent.
// Given up when it was also the one at the previous exit. Returns the new suspect.
std::string settle_probe_suspect(AppState& state, const std::string& previous) {
    try {
        auto database = state::lock(state.database);
        auto pending = database->pending_probe_paths();
        if (pending.empty()) return {};
        if (pending.front() != previous) return pending.front();
        database->fail_media_probe(previous, kProbeStoppedEngine);
    } catch (const AppError&) {
    }
    return {};
}

}  // namespace

std::uint32_t count_unexpected_exit(AppState& state, bool job_in_flight) {
    WorkerControl& control = state.worker;
    EngineTrial trial = control.trial.copy();
    if (trial.proven(EngineTrial::Clock::now(), control.timing.proven_uptime)) control.crash_count.store(0);
    // Whether or not the engine answered its capabilities: it may read probes while it still
    // lists its devices. An engine that never had probes queued was reading none.
    std::string suspect = job_in_flight          ? trial.probe_suspect
                          : trial.probes_queued ? settle_probe_suspect(state, trial.probe_suspect)
                                                : "";
    {
        auto record = state::lock(control.trial);
        record->new_process();
        record->probe_suspect = std::move(suspect);
    }
    return control.crash_count.fetch_add(1) + 1;
}

}  // namespace quellora::worker
