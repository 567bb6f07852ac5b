/*
 * Answers, stores and announces the status of update operations, and keeps those operations from
 * overlapping. The stored status is shared under status_mutex: publish replaces it, and
 * update_status completes a copy of it. BusyHold claims the atomic flag in UpdateControl for one
 * operation. Settings recovery goes from the files to the state and announces the result last.
 */
#include "delivery/updates/update_status.hpp"

#include "core/settings.hpp"
#include "app/state.hpp"
#include "json/record.hpp"

namespace quellora::updates {

UpdateStatus update_status(AppState& state) { return update_status(state, UpdateConfig::load()); }

UpdateStatus update_status(AppState& state, const UpdateConfig& config) {
    UpdateStatus status;
    {
        std::lock_guard lock(state.updates.status_mutex);
        status = state.updates.status;
    }
    status.configured = config.configured();
    status.settings_recovery = settings::needs_recovery(state.paths);
    // An empty channel means that no operation has filled in the status yet; the defaults go into
    // the copy, not into the state.
    if (status.channel.empty()) {
        status.channel = channel(state.paths.raza_dir);
        status.target = config.target();
        status.stage = "idle";
    }
    if (!status.configured) status.message = kNotConfiguredMessage;
    return status;
}

void publish(AppState& state, AppHandle& handle, const UpdateStatus& status) noexcept {
    try {
        {
            std::lock_guard lock(state.updates.status_mutex);
            state.updates.status = status;
        }
        // Sent after the status is stored and the lock released, so a listener that asks for the
        // status at once can already read it.
        handle.emit("update-status", json::compact(status));
    } catch (...) {
    }
}

AppError invalid(std::string message) { return AppError::validation(std::move(message)); }

BusyHold::BusyHold(UpdateControl& control) : flag_(control.busy) {
    bool idle = false;
    // When this throws, the destructor does not run, so the flag stays raised for the operation
    // that holds it.
    if (!flag_.compare_exchange_strong(idle, true)) throw invalid("An update operation is already running");
}

void open_store_updates() { throw invalid("This installation is not managed by Microsoft Store"); }

void recover_update_settings(AppState& state, AppHandle& handle) {
    if (!state::lock(state.runtime)->active_job_id.empty()) throw invalid("Finish or cancel processing before recovery");
    // Has to come before the load below, which reads what the recovery left on disk.
    settings::recover_defaults(state.paths);
    settings::Loaded loaded = settings::load(state.paths);
    *state::lock(state.settings) = std::move(loaded.settings);
    *state::lock(state.recipes) = std::move(loaded.recipes);
    state.persist_settings();
    state::emit_state_changed(handle);
}

}  // namespace quellora::updates
