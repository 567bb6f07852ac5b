#include "app/startup.hpp"

#include <optional>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "app/native_menu.hpp"
#include "app/state.hpp"
#include "app/window_fit.hpp"
#include "delivery/engines/engine_payload.hpp"
#include "delivery/engines/installed_engines.hpp"
#include "delivery/models/model_download.hpp"
#include "delivery/updates/native_package.hpp"
#include "delivery/updates/update_install.hpp"
#include "media/edit_runtime.hpp"
#include "media/video_preview.hpp"
#include "util/process.hpp"
#include "worker/smoke_monitor.hpp"
#include "worker/supervisor.hpp"

namespace quellora {

void claim_profile() {
    // Released by the kernel when the process ends; the descriptor is not inherited by children.
    static std::optional<ProfileLock> held;
    if (!held) held = ProfileLock::claim(AppPaths::discover());
}

void setup_application(const std::shared_ptr<AppHandle>& handle, const LaunchIntent& intent, bool smoke_test) {
    std::shared_ptr<AppState> state = AppState::create();
    // The page drains the queue itself when it starts, so no event is sent for this request.
    if (!intent.empty()) state::lock(state->pending_launch_intents)->push_back(intent);
    handle->manage_state(state);
    // Copies of a run that crashed are never reused; only this run's cache is kept.
    media::video_preview::remove_stale_caches(state->paths.work_dir);
    // An engine swap that a crash interrupted is finished before an installed engine is looked for.
    engine_payload::recover_installed(updates::engines_dir(state->paths.raza_dir));
    // Import copies, update partials and staged installations of a run that quit half-way are
    // never picked up again.
    downloads::remove_staging_leftovers(state->paths);
    updates::remove_install_leftovers(state->paths.raza_dir, util::executable_at_start(), updates::running_appimage());
    *state::lock(state->edit_runtime_path) = editing::runtime_path(*handle, state->paths);
    {
        auto recipes = state::lock(state->recipes);
        native_menu::install(*handle, *recipes);
    }
    fit_main_window(*handle);
    try {
        worker::start_worker(state, handle);
    } catch (const AppError& e) {
        // The page sees this on its first snapshot; start-up goes on without an engine.
        auto runtime = state::lock(state->runtime);
        runtime->worker = "failed";
        runtime->status_title = "Engine unavailable";
        runtime->status_detail = e.display();
    }
    if (smoke_test) worker::start_smoke_monitor(handle, state);
}

void on_second_instance(AppHandle& handle, const std::vector<std::string>& args, const std::string& working_dir) {
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    ParsedArguments parsed = launch::parse_os_arguments(rest, working_dir);
    if (parsed.integration_action != IntegrationAction::None) return;
    enqueue_launch_intent(handle, std::move(parsed.intent));
}

void on_run_event_exit(AppHandle& handle) noexcept {
    try {
        auto state = handle.managed_state();
        if (!state) return;
        // Everything is asked to stop before anything is waited for, so the bounded waits run side
        // by side instead of adding up.
        const auto engine_stopped_by = worker::shutdown(*state);
        std::shared_ptr<media::MediaServer> server;
        {
            auto slot = state::lock(state->media_server);
            server = std::move(*slot);
            slot->reset();
        }
        // Dropping the last reference stops the server, outside the slot's lock.
        server.reset();
        // A running model download stops here; its partial file resumes at the next start.
        downloads::stop_downloads(*state, std::chrono::seconds(3));
        worker::await_stop(*state, engine_stopped_by);
    } catch (...) {
        // The process is ending either way.
    }
}

void enqueue_launch_intent(AppHandle& handle, LaunchIntent intent) {
    if (intent.empty()) {
        handle.focus_main_window();
        return;
    }
    auto state = handle.managed_state();
    if (!state) return;
    state::lock(state->pending_launch_intents)->push_back(std::move(intent));
    handle.emit("launch-intent-available", "null");
    handle.focus_main_window();
}

}  // namespace quellora
