#include "app/run.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/launch.hpp"
#include "app/native_menu.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/edit_commands.hpp"
#include "delivery/engines/engine_payload.hpp"
#include "delivery/integrations/integrations.hpp"
#include "delivery/updates/portable_update.hpp"
#include "core/shell_entry.hpp"
#include "util/process.hpp"
#include "worker/headless_smoke.hpp"

namespace quellora::app {

namespace {

// The command-line forms of installing and removing the desktop integrations: no window, one
// line of output, exit status 0 or 1.
int run_integration_action(IntegrationAction action) {
    try {
        const auto status =
            action == IntegrationAction::Install ? integrations::install() : integrations::uninstall();
        std::fprintf(stdout, "%s\n", status.summary.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

// A portable update whose self-test never ended (the installing process died) left the previous
// program aside: it is put back, the unproven one goes. True when that happened.
bool restore_interrupted_update() {
    try {
        return updates::recover_portable(util::executable_at_start());
    } catch (const AppError& e) {
        // The next installation refuses until the leftover is gone; starting goes on.
        std::fprintf(stderr, "Quellora could not undo an unfinished update: %s\n", e.display().c_str());
        return false;
    }
}

}  // namespace

int run(int argc, char** argv) {
    // Before anything can replace the file: the restart after an update starts this path again.
    util::executable_at_start();
    // An engine installation is decided on the raw arguments, before anything else is parsed.
    if (auto code = engine_payload::run_arguments(std::vector<std::string>(argv, argv + argc))) return *code;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::filesystem::path working_dir = launch::working_directory();
    const ParsedArguments parsed = launch::parse_os_arguments(args, working_dir);
    if (parsed.headless_smoke_test) return headless_smoke::run();
    if (parsed.integration_action != IntegrationAction::None) return run_integration_action(parsed.integration_action);

    if (restore_interrupted_update()) {
        // The program now at our path is the one that ran before the unfinished update.
        ::execv(util::executable_at_start().c_str(), argv);
        std::fprintf(stderr, "Quellora could not start the restored version: %s\n", std::strerror(errno));
    }

    shell::Hooks hooks;
    hooks.before_window = [] { claim_profile(); };
    hooks.second_instance = [](AppHandle& handle, std::vector<std::string> forwarded, std::string cwd) {
        on_second_instance(handle, forwarded, cwd);
    };
    hooks.menu_event = [](AppHandle& handle, std::string_view id) { native_menu::dispatch(handle, id); };
    hooks.setup = [intent = parsed.intent, smoke_test = parsed.smoke_test](const std::shared_ptr<AppHandle>& handle) {
        setup_application(handle, intent, smoke_test);
    };
    hooks.invoke = [](const std::shared_ptr<AppHandle>& handle, std::string_view name, std::string_view args_text,
                      shell::Reply reply) {
        commands::dispatch_command(handle->managed_state(), handle, name, args_text,
                                   [reply = std::move(reply)](commands::Answer answer) {
                                       reply(answer.ok, std::move(answer.json));
                                   });
    };
    hooks.file_chosen = [](AppHandle& handle, std::string_view purpose, const std::string& path) {
        if (auto state = handle.managed_state()) commands::note_chosen_file(*state, purpose, path);
    };
    hooks.exit_event = [](AppHandle& handle) { on_run_event_exit(handle); };
    hooks.stored_preview = [](AppHandle& handle, std::string_view media_id,
                              types::PreviewRead read) -> std::optional<types::StoredPreview> {
        auto state = handle.managed_state();
        return state ? state->stored_preview(media_id, read) : std::nullopt;
    };
    return shell::run(config::compiled_context(), std::move(hooks), argc, argv, working_dir.native());
}

}  // namespace quellora::app
