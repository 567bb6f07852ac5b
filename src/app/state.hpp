#pragma once
// The one shared application state. Every mutable member has its own mutex (or is an atomic);
// members are locked one at a time in the documented order: operation lock → cancellation → one
// member lock, with the engine-input sender innermost.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/launch.hpp"
#include "core/paths.hpp"
#include "database/database.hpp"
#include "delivery/models/catalog.hpp"
#include "media/edit_models.hpp"
#include "delivery/updates/update_control.hpp"
#include "media/video_preview.hpp"
#include "types/benchmark.hpp"
#include "types/engine.hpp"
#include "types/job_record.hpp"
#include "types/media_item.hpp"
#include "types/recipe.hpp"
#include "types/runtime_status.hpp"
#include "types/settings.hpp"
#include "worker/cancellation.hpp"
#include "worker/channel.hpp"
#include "worker/engine_trial.hpp"

namespace quellora {

namespace media {
class MediaServer;
}

namespace state {

// Access to one locked member; the lock is released when the guard goes.
template <class T>
class Guard {
public:
    Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void unlock() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
};

// A value that is only reached through its own mutex.
template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    Guard<T> lock() { return Guard<T>(mutex_, value_); }
    // A copy taken under the lock.
    T copy() {
        std::lock_guard guard(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    T value_;
};

// The one locking function for state members. C++ mutexes are not poisoned by an exception
// unwinding through a guard, so locking cannot fail here.
template <class T>
Guard<T> lock(Locked<T>& member) {
    return member.lock();
}
inline std::unique_lock<std::mutex> lock(std::mutex& mutex) { return std::unique_lock<std::mutex>(mutex); }

// Tells every window that the state changed ("state-changed", no payload); never fails.
void emit_state_changed(AppHandle& handle) noexcept;

}  // namespace state

// Waits used by engine supervision; tests shorten them.
struct SupervisionTiming {
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds cancel_timeout{8000};
    // The restart delay after the n-th unexpected exit in a row is n times this.
    std::chrono::milliseconds restart_step{1000};
    // An engine up this long after its handshake has proven itself (see worker::EngineTrial).
    std::chrono::milliseconds proven_uptime{60000};
    // How long an engine asked to stop at exit may take before its group is killed.
    std::chrono::milliseconds shutdown_grace{2000};
    // How long the exit watcher waits for the output of a stopped engine to be read to its end.
    std::chrono::milliseconds output_drain{1000};
    // How long jobs wait for a file that is read alone after an exit (see worker::EngineTrial).
    std::chrono::milliseconds isolated_probe_limit{30000};
};

// The engine part of the state.
struct WorkerControl {
    state::Locked<worker::Cancellation> cancellation;
    state::Locked<std::optional<worker::Sender<std::string>>> sender;
    std::atomic<std::uint64_t> generation{0};
    // The generation whose process has exited while its last output is still read: no job is sent
    // to it meanwhile.
    std::atomic<std::uint64_t> exited{0};
    std::atomic<std::uint32_t> pid{0};
    std::atomic<std::uint32_t> crash_count{0};
    state::Locked<worker::EngineTrial> trial;
    std::atomic<bool> shutting_down{false};

    // Held across the "is an engine running?" check and the install of the new sender, so that
    // two callers (restart and update installation) never start two engines.
    std::mutex start_mutex;
    SupervisionTiming timing;
};

// The whole state as the page receives it.
struct AppSnapshot {
    std::string app_version;
    std::uint32_t protocol_version = 0;
    ::quellora::catalog::CatalogManifest catalog;
    std::vector<types::MediaItem> media;
    std::vector<types::JobRecord> jobs;
    types::UiSettings settings;
    std::vector<types::Recipe> recipes;
    types::CapabilityInfo capabilities;
    std::optional<types::EngineInfo> engine;
    types::RuntimeStatus runtime;
    std::optional<types::BenchmarkResult> latest_benchmark;
    editing::EditSetup edit;
};

struct AppState {
    // The parts of a state that `open` reads from the profile; tests assemble their own.
    struct Parts {
        AppPaths paths;
        database::Database database;
        ::quellora::catalog::CatalogManifest catalog;
        types::UiSettings settings;
        std::vector<types::Recipe> recipes;
        std::optional<types::BenchmarkResult> latest_benchmark;
        bool fresh_install = false;
    };

    explicit AppState(Parts parts);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Discovers the data directory and opens the state on it.
    static std::shared_ptr<AppState> create();
    // Backs the profile up on a version change, opens the database, loads catalog, settings and
    // the latest benchmark from `paths`. Throws AppError.
    static std::shared_ptr<AppState> open(AppPaths paths);

    // The whole state for the page, one member lock at a time. Throws AppError.
    AppSnapshot snapshot();
    // The same snapshot written into `s`, reusing the room of the rows it already holds.
    void snapshot_into(AppSnapshot& s);
    // The snapshot as the page receives it: the compact JSON of `snapshot()`, the answer of
    // bootstrap and get_snapshot. Throws AppError.
    std::string snapshot_text();
    // The stored preview behind a media row's preview address (only its revision, or the picture
    // too); nothing for an unknown id. Throws AppError.
    std::optional<types::StoredPreview> stored_preview(std::string_view media_id, types::PreviewRead read);
    // Saves the current settings and recipes. The caller must not hold either lock.
    void persist_settings();
    // Re-marks which catalog models are installed.
    void refresh_catalog();

    media::VideoPreviewControl video_preview;
    updates::UpdateControl updates;
    state::Locked<std::shared_ptr<media::MediaServer>> media_server;  // empty until started
    const AppPaths paths;
    state::Locked<database::Database> database;
    state::Locked<::quellora::catalog::CatalogManifest> catalog;
    state::Locked<types::UiSettings> settings;
    state::Locked<std::vector<types::Recipe>> recipes;
    state::Locked<types::CapabilityInfo> capabilities;
    state::Locked<std::optional<types::EngineInfo>> engine;
    state::Locked<types::RuntimeStatus> runtime;
    state::Locked<std::optional<types::BenchmarkResult>> latest_benchmark;
    state::Locked<std::string> edit_runtime_path;
    // The editing runtime the user last picked in the native chooser; empty until then.
    state::Locked<std::string> chosen_edit_runtime;
    WorkerControl worker;
    state::Locked<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> download_cancel_flags;
    state::Locked<std::vector<LaunchIntent>> pending_launch_intents;
    std::mutex operation_lock;
    std::atomic<bool> fresh_install;

private:
    // The rows of the last snapshot text. The page asks again after every burst of changes, and
    // with thousands of items building and freeing every row each time costs more than reading
    // them; refilling these reuses their memory. Only snapshot_text touches them.
    state::Locked<AppSnapshot> snapshot_rows_;
};

}  // namespace quellora

namespace quellora::json {
template <>
struct Schema<AppSnapshot> {
    using T = AppSnapshot;
    static constexpr std::string_view name = "AppSnapshot";
    static constexpr std::array fields{
        field<&T::app_version>("app_version"),
        field<&T::protocol_version>("protocol_version"),
        field<&T::catalog>("catalog"),
        field<&T::media>("media"),
        field<&T::jobs>("jobs"),
        field<&T::settings>("settings"),
        field<&T::recipes>("recipes"),
        field<&T::capabilities>("capabilities"),
        field<&T::engine>("engine"),
        field<&T::runtime>("runtime"),
        field<&T::latest_benchmark>("latest_benchmark"),
        field<&T::edit>("edit"),
    };
};
}  // namespace quellora::json
