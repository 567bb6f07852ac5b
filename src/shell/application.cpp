// The GtkApplication: single-instance hand-over over the session bus, the window "main", the
// setup step, and one exit path for closing the window, SIGTERM, SIGINT and exit requests.
#include <glib-unix.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/error.hpp"
#include "delivery/update_restart.hpp"
#include "shell/gtk_shell.hpp"

namespace quellora::shell {

namespace {

struct Runtime {
    config::AppContext context;
    Hooks hooks;
    std::shared_ptr<GtkShell> shell;
};

[[noreturn]] void fatal_start_failure(const std::string& text) {
    std::fprintf(stderr, "Quellora could not start: %s\n", text.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
}

int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer data) {
    auto* runtime = static_cast<Runtime*>(data);
    if (g_application_command_line_get_is_remote(command_line)) {
        if (!runtime->shell) return 0;
        gint argc = 0;
        gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
        std::vector<std::string> args(argv, argv + argc);
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        if (runtime->hooks.second_instance) runtime->hooks.second_instance(*runtime->shell, std::move(args), cwd ? cwd : "");
        return 0;
    }
    if (runtime->shell) return 0;
    runtime->shell = std::make_shared<GtkShell>(GTK_APPLICATION(app), runtime->context, runtime->hooks);
    runtime->shell->create_main_window();
    try {
        if (runtime->hooks.setup) runtime->hooks.setup(runtime->shell);
    } catch (const AppError& e) {
        fatal_start_failure(e.display());
    } catch (const std::exception& e) {
        fatal_start_failure(e.what());
    }
    return 0;
}

// Replaces this process by the program again (an update may have put a new one in place), once
// the application object, and with it the single-instance name, is gone. Returns only when that
// fails.
void restart_program(GtkApplication* app) {
    const std::filesystem::path program = updates::program_to_restart();
    g_object_unref(app);
    if (program.empty()) return;
    std::fflush(nullptr);
    const char* argv[] = {program.c_str(), nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    std::fprintf(stderr, "Quellora could not restart: %s\n", std::strerror(errno));
}

}  // namespace

int run(const config::AppContext& context, Hooks hooks, int argc, char** argv) {
    // The engine and tools write to pipes we may close; a write error is handled where it happens.
    g_set_prgname("quellora-raza");
    g_set_application_name(context.product_name.c_str());
    // Kept alive until the process ends: worker threads may still hold the handle.
    auto* runtime = new Runtime{context, std::move(hooks), nullptr};
    GtkApplication* app =
        gtk_application_new(context.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    if (!app) {
        std::fprintf(stderr, "failed to build Quellora: the application could not be created\n");
        return 1;
    }
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), runtime);
    g_signal_connect(app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* rt = static_cast<Runtime*>(data);
                         if (rt->shell && rt->hooks.exit_event) rt->hooks.exit_event(*rt->shell);
                     }),
                     runtime);
    auto quit_on_signal = +[](gpointer data) -> gboolean {
        auto* rt = static_cast<Runtime*>(data);
        if (rt->shell) {
            rt->shell->exit(0);
        } else {
            g_application_quit(g_application_get_default());
        }
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, quit_on_signal, runtime);
    g_unix_signal_add(SIGINT, quit_on_signal, runtime);

    const int status = g_application_run(G_APPLICATION(app), argc, argv);
    const int code = runtime->shell ? runtime->shell->exit_code() : status;
    if (runtime->shell && runtime->shell->restart_requested()) restart_program(app);
    return code != 0 ? code : status;
}

}  // namespace quellora::shell
