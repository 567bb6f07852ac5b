// The GtkApplication: single-instance hand-over over the session bus, the window "main", the
// setup step, and one exit path for closing the window, SIGTERM, SIGINT, SIGHUP and exit requests.
#include <glib-unix.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "delivery/updates/update_restart.hpp"
#include "shell/gtk_shell.hpp"

namespace quellora::shell {

namespace {

struct Runtime {
    config::AppContext context;
    Hooks hooks;
    std::shared_ptr<GtkShell> shell;
    // This start's own arguments (program name first) and working directory, sent whole to a
    // running instance: GLib's option parsing would eat "--" and its own options, and GLib's
    // working directory of a folder deleted under the caller is "/".
    std::vector<std::string> arguments;
    std::string working_dir;
};

constexpr const char* kRuntimeKey = "quellora-runtime";
constexpr const char* kArgumentsKey = "quellora-arguments";
constexpr const char* kWorkingDirKey = "quellora-working-dir";

// GtkApplication's own platform data (startup notification); ours follows it.
void (*gtk_add_platform_data)(GApplication*, GVariantBuilder*) = nullptr;

// Adds this start's arguments and working directory to what GLib sends the running instance.
void add_platform_data(GApplication* app, GVariantBuilder* builder) {
    gtk_add_platform_data(app, builder);
    const auto* runtime = static_cast<const Runtime*>(g_object_get_data(G_OBJECT(app), kRuntimeKey));
    if (!runtime) return;
    std::vector<const gchar*> strings;
    for (const auto& argument : runtime->arguments) strings.push_back(argument.c_str());
    g_variant_builder_add(builder, "{sv}", kArgumentsKey,
                          g_variant_new_bytestring_array(strings.data(), static_cast<gssize>(strings.size())));
    g_variant_builder_add(builder, "{sv}", kWorkingDirKey, g_variant_new_bytestring(runtime->working_dir.c_str()));
}

GType application_type() {
    static const GType type = [] {
        GTypeQuery parent;
        g_type_query(GTK_TYPE_APPLICATION, &parent);
        return g_type_register_static_simple(
            GTK_TYPE_APPLICATION, "QuelloraApplication", parent.class_size,
            [](gpointer klass, gpointer) {
                auto* application_class = G_APPLICATION_CLASS(klass);
                gtk_add_platform_data = application_class->add_platform_data;
                application_class->add_platform_data = add_platform_data;
            },
            parent.instance_size, nullptr, static_cast<GTypeFlags>(0));
    }();
    return type;
}

// What a second start handed over: its own arguments and working directory, or (from a program
// that does not send them) what GLib passed on.
std::pair<std::vector<std::string>, std::string> handed_over(GApplicationCommandLine* command_line) {
    std::vector<std::string> args;
    std::string working_dir;
    bool sent_arguments = false;
    bool sent_working_dir = false;
    if (GVariant* data = g_application_command_line_get_platform_data(command_line)) {
        GVariantDict dict;
        g_variant_dict_init(&dict, data);
        if (GVariant* value = g_variant_dict_lookup_value(&dict, kArgumentsKey, G_VARIANT_TYPE_BYTESTRING_ARRAY)) {
            gsize count = 0;
            const gchar** strings = g_variant_get_bytestring_array(value, &count);
            args.assign(strings, strings + count);
            g_free(strings);
            g_variant_unref(value);
            sent_arguments = true;
        }
        if (GVariant* value = g_variant_dict_lookup_value(&dict, kWorkingDirKey, G_VARIANT_TYPE_BYTESTRING)) {
            working_dir = g_variant_get_bytestring(value);
            g_variant_unref(value);
            sent_working_dir = true;
        }
        g_variant_dict_clear(&dict);
        g_variant_unref(data);
    }
    if (!sent_arguments) {
        gint argc = 0;
        gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
        args.assign(argv, argv + argc);
        g_strfreev(argv);
    }
    if (!sent_working_dir) {
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        working_dir = cwd ? cwd : "";
    }
    return {std::move(args), std::move(working_dir)};
}

[[noreturn]] void fatal_start_failure(const std::string& text) {
    std::fprintf(stderr, "Quellora could not start: %s\n", text.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
}

int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer data) {
    auto* runtime = static_cast<Runtime*>(data);
    if (g_application_command_line_get_is_remote(command_line)) {
        if (!runtime->shell) return 0;
        auto [args, working_dir] = handed_over(command_line);
        if (runtime->hooks.second_instance)
            runtime->hooks.second_instance(*runtime->shell, std::move(args), std::move(working_dir));
        return 0;
    }
    if (runtime->shell) return 0;
    try {
        if (runtime->hooks.before_window) runtime->hooks.before_window();
    } catch (const AppError& e) {
        fatal_start_failure(e.display());
    } catch (const std::exception& e) {
        fatal_start_failure(e.what());
    }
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

int run(const config::AppContext& context, Hooks hooks, int argc, char** argv, std::string working_dir) {
    // The engine and tools write to pipes we may close; a write error is handled where it happens.
    g_set_prgname("quellora-raza");
    g_set_application_name(context.product_name.c_str());
    // Kept alive until the process ends: worker threads may still hold the handle.
    auto* runtime = new Runtime{context, std::move(hooks), nullptr, std::vector<std::string>(argv, argv + argc),
                                std::move(working_dir)};
    GtkApplication* app =
        g_application_id_is_valid(context.identifier.c_str())
            ? GTK_APPLICATION(g_object_new(application_type(), "application-id", context.identifier.c_str(), "flags",
                                           G_APPLICATION_HANDLES_COMMAND_LINE, nullptr))
            : nullptr;
    if (!app) {
        std::fprintf(stderr, "failed to build Quellora: the application could not be created\n");
        return 1;
    }
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), runtime);
    g_signal_connect(app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* rt = static_cast<Runtime*>(data);
                         if (!rt->shell) return;
                         // The exit hook may wait for the engine; the window must not stay on
                         // screen, frozen, meanwhile.
                         rt->shell->hide_windows();
                         if (rt->hooks.exit_event) rt->hooks.exit_event(*rt->shell);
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
    // A closed terminal sends SIGHUP: the same ordinary exit, engine stopped first.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, quit_on_signal, runtime);

    g_object_set_data(G_OBJECT(app), kRuntimeKey, runtime);
    // GLib sees the program name only: the arguments were read before (this start's own request)
    // or travel whole in the platform data (a request for the running instance).
    const int status = g_application_run(G_APPLICATION(app), argc > 0 ? 1 : 0, argv);
    const int code = runtime->shell ? runtime->shell->exit_code() : status;
    if (runtime->shell && runtime->shell->restart_requested()) restart_program(app);
    return code != 0 ? code : status;
}

}  // namespace quellora::shell
