#pragma once
// The update operations that need no network: the status answer, publishing a status, the
// refusals shared by the update commands, and the settings recovery offered by the update dialog.
#include <string>

#include "core/app_handle.hpp"
#include "core/error.hpp"
#include "delivery/updates/update_config.hpp"
#include "delivery/updates/update_control.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::updates {

inline constexpr const char* kNotConfiguredMessage =
    "Updates are not published for this preview yet. This build needs a signed update feed and a matching "
    "backend package.";

// The stored status with `configured` and `settings_recovery` recomputed; before any update
// operation the channel file's channel, the target and stage "idle". Changes nothing.
UpdateStatus update_status(AppState& state);
// The same against a given configuration (the built-in one stays a constant).
UpdateStatus update_status(AppState& state, const UpdateConfig& config);

// Stores `status` and emits it as "update-status"; a failure to emit is ignored.
void publish(AppState& state, AppHandle& handle, const UpdateStatus& status) noexcept;

// Validation error with `message`: the refusals of the update operations.
AppError invalid(std::string message);

// Holds `busy` for one update operation (check, download, discard, installation): taken by
// compare-and-set, lowered when the hold ends, so after the operation's last publication.
class BusyHold {
public:
    // Validation "An update operation is already running" when another operation holds it.
    explicit BusyHold(UpdateControl& control);
    ~BusyHold() { flag_.store(false); }
    BusyHold(const BusyHold&) = delete;
    BusyHold& operator=(const BusyHold&) = delete;

private:
    std::atomic<bool>& flag_;
};

// No application store manages installations here: always Validation.
[[noreturn]] void open_store_updates();

// Sets an unreadable settings file aside, puts the settings and recipes now in force into the
// state, saves them and announces the change. Refused while a job is active. Throws AppError.
void recover_update_settings(AppState& state, AppHandle& handle);

}  // namespace quellora::updates
