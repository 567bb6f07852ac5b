#include "worker/engine_trial.hpp"

#include <algorithm>
#include <utility>

#include "core/error.hpp"
#include "app/state.hpp"
#include "types/runtime_status.hpp"
#include "worker/apply.hpp"
#include "worker/event_gate.hpp"
#include "worker/supervisor.hpp"

namespace quellora::worker {

void EngineTrial::new_process() noexcept {
    handshake_at.reset();
    finished_work = false;
    reading.clear();
    isolated_probe.reset();
    overdue_probe.reset();
}

bool EngineTrial::proven(Clock::time_point now, std::chrono::milliseconds uptime) const noexcept {
    return finished_work || (handshake_at && now - *handshake_at >= uptime);
}

bool finishes_work(std::string_view type) noexcept {
    return is_terminal_type(type) || type == "media_info" || type == "media_probe_failed" ||
           type == "preview_ready" || type == "preview_failed";
}

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

void erase(std::vector<std::string>& list, const std::string& item) { std::erase(list, item); }

// Lock order: database, then trial (the probe requests take the settings lock inside). The status
// is locked only once both are released: the exit watcher holds it while it locks the database.
using DatabaseGuard = state::Guard<database::Database>;
using TrialGuard = state::Guard<EngineTrial>;

// Writes the suspects into the profile, so that the next start reads them alone first. A store that
// cannot be written leaves them to this process: the next start would read them beside a job, as
// before they were kept.
void keep_suspects(database::Database& database, const std::vector<std::string>& suspects) noexcept {
    try {
        database.store_probe_suspects(suspects);
    } catch (const AppError&) {
    }
}

// Once suspects are no longer read alone, the status tells of the engine again, unless something
// else has written it meanwhile (a run's end, a download).
void end_checking_status(AppState& state) {
    auto runtime = state::lock(state.runtime);
    if (runtime->status_title == kCheckingFileTitle && runtime->status_detail == kCheckingFileDetail)
        show_ready_texts(*runtime, false);
}

// Sends every pending probe but those of the files the engine is reading already.
void send_pending_probes(AppState& state, const std::vector<std::string>& pending, const EngineTrial& trial) {
    for (const auto& path : pending)
        if (!contains(trial.reading, path)) send(state, media_probe_request(state, path));
}

// Sends the oldest pending suspect alone; when none is left, ends the isolation by sending every
// other pending probe. True when the isolation ended (or there was none).
bool isolate_next(AppState& state, DatabaseGuard& database, TrialGuard& trial) {
    auto pending = database->pending_probe_paths();
    for (const auto& path : pending) {
        if (!contains(trial->probe_suspects, path)) continue;
        trial->isolated_probe = path;
        trial->isolated_since = EngineTrial::Clock::now();
        send(state, media_probe_request(state, path));
        return false;
    }
    // Suspects no longer pending were answered or removed: nothing is left to blame them for.
    if (!trial->probe_suspects.empty()) {
        trial->probe_suspects.clear();
        keep_suspects(*database, trial->probe_suspects);
    }
    trial->isolated_probe.reset();
    send_pending_probes(state, pending, *trial);
    return true;
}

}  // namespace

void load_probe_suspects(AppState& state) {
    auto database = state::lock(state.database);
    auto stored = database->probe_suspects();
    state::lock(state.worker.trial)->probe_suspects = std::move(stored);
}

void show_ready_texts(types::RuntimeStatus& status, bool checking_file) {
    status.status_title = checking_file ? kCheckingFileTitle : "Ready";
    status.status_detail = checking_file ? kCheckingFileDetail : "The isolated inference engine is ready.";
}

void queue_probes_after_handshake(AppState& state) {
    auto database = state::lock(state.database);
    auto trial = state::lock(state.worker.trial);
    isolate_next(state, database, trial);
}

void send_library_probe(AppState& state, const std::string& path) {
    // The file stays pending, and pending files go out when the isolation ends.
    if (isolating(state)) return;
    send(state, media_probe_request(state, path));
}

void probe_started(AppState& state, const std::string& path) {
    auto trial = state::lock(state.worker.trial);
    if (!contains(trial->reading, path)) trial->reading.push_back(path);
}

bool probe_answered(AppState& state, const std::string& path) {
    bool ended = false;
    {
        auto database = state::lock(state.database);
        auto trial = state::lock(state.worker.trial);
        erase(trial->reading, path);
        if (contains(trial->probe_suspects, path)) {
            erase(trial->probe_suspects, path);
            keep_suspects(*database, trial->probe_suspects);
        }
        if (trial->overdue_probe == path) trial->overdue_probe.reset();
        if (trial->isolated_probe != path) return false;
        try {
            ended = isolate_next(state, database, trial);
        } catch (const AppError&) {
            trial->isolated_probe.reset();
            ended = true;
        }
    }
    if (ended) end_checking_status(state);
    return ended;
}

bool isolating(AppState& state) { return state::lock(state.worker.trial)->isolated_probe.has_value(); }

bool new_work_waits(AppState& state) {
    return state.worker.exited.load() == state.worker.generation.load() || isolating(state);
}

bool end_overdue_isolation(AppState& state, std::chrono::milliseconds limit) {
    auto overdue = [&](const EngineTrial& trial) {
        return trial.isolated_probe && EngineTrial::Clock::now() - trial.isolated_since >= limit;
    };
    // Asked at every poll: the store is locked only when there is something to end.
    if (!overdue(*state::lock(state.worker.trial))) return false;
    {
        auto database = state::lock(state.database);
        auto trial = state::lock(state.worker.trial);
        if (!overdue(*trial)) return false;
        // The unanswered file stays a suspect: should the engine stop while still reading it, it is
        // given up, or every stop would cost a job and the next engine would read it alone again.
        trial->overdue_probe = std::exchange(trial->isolated_probe, std::nullopt);
        try {
            send_pending_probes(state, database->pending_probe_paths(), *trial);
        } catch (const AppError&) {
        }
    }
    end_checking_status(state);
    return true;
}

namespace {

struct Settled {
    std::vector<std::string> suspects;
    bool given_up = false;
};

// The suspects after an exit of the engine `trial` describes. The file to blame is given up: the
// one read alone with nothing else in flight that was also read at the previous exit, or the one
// read alone past the time limit that was still being read.
Settled settle_suspects(AppState& state, const EngineTrial& trial, bool work_in_flight) {
    const auto& reading = trial.reading;
    std::vector<std::string> suspects = trial.probe_suspects;
    std::optional<std::string> culprit;
    if (trial.overdue_probe && contains(reading, *trial.overdue_probe)) {
        culprit = trial.overdue_probe;
    } else if (reading.size() == 1 && !work_in_flight && contains(suspects, reading.front())) {
        culprit = reading.front();
    }
    if (!culprit) return {reading, false};
    try {
        state::lock(state.database)->fail_media_probe(*culprit, kProbeStoppedEngine);
    } catch (const AppError&) {
    }
    erase(suspects, *culprit);
    for (const auto& path : reading)
        if (path != *culprit && !contains(suspects, path)) suspects.push_back(path);
    return {std::move(suspects), true};
}

}  // namespace

std::uint32_t count_unexpected_exit(AppState& state, bool work_in_flight) {
    WorkerControl& control = state.worker;
    EngineTrial trial = control.trial.copy();
    if (trial.proven(EngineTrial::Clock::now(), control.timing.proven_uptime)) control.crash_count.store(0);
    Settled settled = settle_suspects(state, trial, work_in_flight);
    keep_suspects(*state::lock(state.database), settled.suspects);
    {
        auto record = state::lock(control.trial);
        record->new_process();
        record->probe_suspects = std::move(settled.suspects);
    }
    if (settled.given_up) return std::max<std::uint32_t>(control.crash_count.load(), 1);
    return control.crash_count.fetch_add(1) + 1;
}

}  // namespace quellora::worker
