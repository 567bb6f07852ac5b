/*
 * Holds the shell's fixed rules and builds its start-up context. is_granted answers from constant
 * tables, one list of operations per facility. compiled_context runs a thread that parses the
 * version and writes both policies into a BuildJob on the caller's stack, and joins it before
 * reading the result. A parse error is thrown inside the thread, stored in the job, and turned
 * into a process exit by the caller.
 */
#include "core/config.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quellora::config {

namespace {

using Ops = std::string_view;

// Grant keeps a span into these arrays and copies nothing, so they need static storage. An
// operation left out of its list is refused by is_granted.
constexpr Ops app_ops[] = {"name",    "version",     "shell_version",     "identifier",
                           "package_kind", "supports_multiple_windows", "register_listener", "remove_listener"};
constexpr Ops event_ops[] = {"listen", "unlisten", "emit", "emit_to"};
constexpr Ops dialog_ops[] = {"open", "save"};
constexpr Ops notification_ops[] = {
    "show",          "notify",        "batch",        "cancel",         "get_pending",       "get_active",
    "remove_active", "check_permissions", "request_permission", "permission_state", "is_permission_granted",
    "register_action_types", "register_listener", "create_channel", "delete_channel", "list_channels"};
constexpr Ops path_ops[] = {"resolve_directory", "resolve", "normalize", "join",
                            "dirname",           "extname", "basename",  "is_absolute"};
constexpr Ops image_ops[] = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr Ops menu_ops[] = {"new",         "create_default", "append",         "prepend",       "insert",
                            "remove",      "remove_at",      "items",          "get",           "popup",
                            "text",        "set_text",       "is_enabled",     "set_enabled",   "is_checked",
                            "set_checked", "set_accelerator", "set_icon",      "set_as_app_menu", "set_as_window_menu",
                            "set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"};
constexpr Ops tray_ops[] = {"new",
                            "get_by_id",
                            "remove_by_id",
                            "set_icon",
                            "set_icon_as_template",
                            "set_icon_with_as_template",
                            "set_menu",
                            "set_show_menu_on_left_click",
                            "set_temp_dir_path",
                            "set_title",
                            "set_tooltip",
                            "set_visible"};
constexpr Ops resources_ops[] = {"close"};
constexpr Ops webview_ops[] = {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"};
constexpr Ops window_ops[] = {"get_all_windows", "scale_factor",     "inner_position",  "outer_position",
                              "inner_size",      "outer_size",       "is_fullscreen",   "is_minimized",
                              "is_maximized",    "is_focused",       "is_decorated",    "is_resizable",
                              "is_maximizable",  "is_minimizable",   "is_closable",     "is_visible",
                              "is_enabled",      "is_always_on_top", "title",           "current_monitor",
                              "primary_monitor", "available_monitors", "monitor_from_point", "cursor_position",
                              "theme",           "activity_name",    "scene_identifier", "start_dragging",
                              "toggle_maximize"};

// Each facility has one row. is_granted stops at the first row whose name matches, so a second row
// for the same facility would not be read.
constexpr Grant grants[] = {
    {"app", app_ops},           {"event", event_ops},         {"dialog", dialog_ops},
    {"notification", notification_ops}, {"path", path_ops},   {"image", image_ops},
    {"menu", menu_ops},         {"tray", tray_ops},           {"resources", resources_ops},
    {"webview", webview_ops},   {"window", window_ops},
};

std::uint64_t parse_number(std::string_view part) {
    // A lone 0 is valid, but a longer part must not begin with it: 07 and an empty part are
    // refused.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) throw std::invalid_argument("invalid version number");
    std::uint64_t value = 0;
    // from_chars takes no sign for an unsigned type, reports values beyond 64 bits, and stops at
    // the first non-digit. Comparing end with the end of the part refuses leftovers, such as the x
    // in 12x or the .4 that reaches the patch part of 1.2.3.4.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) throw std::invalid_argument("invalid version number");
    return value;
}

}  // namespace

SemanticVersion parse_version(std::string_view text) {
    SemanticVersion v;
    // The pre-release is cut off first, so its dots are not taken for separators. 1.4.0-beta.2
    // gives pre_release beta.2 and leaves 1.4.0, with dots at 1 and 3 and a minor part of 3 - 1 -
    // 1 = 1 character. The text after the dash is checked only for being non-empty.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (v.pre_release.empty()) throw std::invalid_argument("empty pre-release");
        text = text.substr(0, dash);
    }
    auto first = text.find('.');
    // Without a first dot, npos is passed on; npos + 1 would wrap to 0 and search from the start.
    auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) throw std::invalid_argument("expected MAJOR.MINOR.PATCH");
    v.major = parse_number(text.substr(0, first));
    v.minor = parse_number(text.substr(first + 1, second - first - 1));
    v.patch = parse_number(text.substr(second + 1));
    return v;
}

std::string content_security_policy(bool development) {
    const std::string local = std::string(local_file_origin);
    // The space travels with the dev origin, so the policy without it has no stray gap. The origin
    // is added to default-src, connect-src and script-src only; images, media and styles keep the
    // same rule in both modes.
    const std::string dev = development ? " " + std::string(dev_server_origin) : "";
    return "default-src 'self' customprotocol: asset:" + dev + "; " +
           "img-src 'self' asset: " + local + " data: blob:; " +
           "media-src 'self' asset: " + local + " http://127.0.0.1:* blob:; " +
           "style-src 'self' 'unsafe-inline'; " +
           "connect-src ipc: " + std::string(command_channel_origin) + dev + "; " +
           "script-src 'self'" + dev;
}

bool is_granted(std::string_view facility, std::string_view operation) noexcept {
    for (const Grant& grant : grants) {
        if (grant.facility != facility) continue;
        for (std::string_view op : grant.operations) {
            if (op == operation) return true;
        }
        return false;
    }
    return false;
}

namespace {

struct BuildJob {
    AppContext context;
    bool failed = false;
    std::string error;
};

void* build_on_thread(void* arg) {
    auto* job = static_cast<BuildJob*>(arg);
    pthread_setname_np(pthread_self(), "context-build");
    // An exception leaving a thread's start function would end the process through std::terminate,
    // so its text is carried back in the job instead.
    try {
        job->context.product_name = std::string(product_name);
        job->context.version = parse_version(version);
        job->context.identifier = std::string(identifier);
        job->context.window = main_window;
        job->context.csp = content_security_policy(false);
        job->context.dev_csp = content_security_policy(true);
    } catch (const std::exception& e) {
        job->failed = true;
        job->error = e.what();
    }
    return nullptr;
}

}  // namespace

AppContext compiled_context() {
    BuildJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_on_thread, &job);
    pthread_attr_destroy(&attr);
    // pthread_create returns the error number and need not set errno, so the message is made from
    // rc.
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(101);
    }
    // Joining keeps job alive while the thread writes to it and makes those writes visible here;
    // failed and context may be read only afterwards.
    pthread_join(thread, nullptr);
    if (job.failed) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n", job.error.c_str());
        std::exit(101);
    }
    // A member of a local is not moved implicitly on return; without std::move its strings would
    // be copied.
    return std::move(job.context);
}

}  // namespace quellora::config
