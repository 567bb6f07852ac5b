#include "app/run.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/launch.hpp"
#include "app/native_menu.hpp"
#include "app/window_fit.hpp"
#include "commands/dispatcher.hpp"
#include "shell/shell.hpp"

namespace quellora::app {

namespace {

// The process's working directory; when it cannot be read, the absolute $PWD the shell left us,
// so relative file names still become absolute; "." as the last resort.
std::filesystem::path working_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) return cwd;
    const char* pwd = std::getenv("PWD");
    if (pwd && pwd[0] == '/') return pwd;
    return ".";
}

}  // namespace

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParsedArguments parsed = launch::parse_os_arguments(args, working_directory());

    shell::Hooks hooks;
    hooks.setup = [](const std::shared_ptr<AppHandle>& handle) {
        native_menu::install(*handle, std::vector<native_menu::RecipeEntry>{});
        fit_main_window(*handle);
    };
    hooks.menu_event = [](AppHandle& handle, std::string_view id) { native_menu::dispatch(handle, id); };
    hooks.invoke = [](const std::shared_ptr<AppHandle>& handle, std::string_view name, std::string_view args_text,
                      shell::Reply reply) {
        commands::dispatch_command(handle->managed_state(), handle, name, args_text,
                                   [reply = std::move(reply)](commands::Answer answer) {
                                       reply(answer.ok, std::move(answer.json));
                                   });
    };
    (void)parsed;
    return shell::run(config::compiled_context(), std::move(hooks), argc, argv);
}

}  // namespace quellora::app
