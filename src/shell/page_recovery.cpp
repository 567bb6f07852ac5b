// Recovery from a web process that ended under the page. WebKit leaves the last frame on screen
// and drops every click and menu action while the engine and the queue go on unseen, so the page
// is loaded again: it bootstraps from the native state, where nothing was lost. A process that
// ends again soon after such a reload would only end again, so then the user is told what
// happened and chooses between loading the page once more and quitting.

#include "shell/gtk_shell.hpp"

namespace quellora::shell {

namespace {

// At most one reload without asking in this long. Tests lengthen it
// (QUELLORA_PAGE_RELOAD_SPACING_SECONDS) so that a slow machine cannot stretch their steps past it.
constexpr gint64 default_reload_spacing_s = 10;

gint64 reload_spacing_us() {
    gint64 seconds = default_reload_spacing_s;
    if (const char* value = g_getenv("QUELLORA_PAGE_RELOAD_SPACING_SECONDS")) {
        gchar* end = nullptr;
        const gint64 given = g_ascii_strtoll(value, &end, 10);
        if (end != value && *end == '\0' && given > 0 && given <= 3600) seconds = given;
    }
    return seconds * G_USEC_PER_SEC;
}

struct Recovery {
    GtkShell* shell;
    gint64 spacing_us = reload_spacing_us();
    gint64 last_reload_us = 0;  // 0 until the first reload
    bool asking = false;
};

void reload(Recovery& recovery, WebKitWebView* view) {
    recovery.last_reload_us = g_get_monotonic_time();
    webkit_web_view_reload(view);
}

const char* what_ended(WebKitWebProcessTerminationReason reason) {
    return reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
}

void ask(Recovery& recovery, WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
    recovery.asking = true;
    const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
    GtkWidget* dialog = gtk_message_dialog_new(recovery.shell->window(), flags, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                               "The Quellora interface stopped working");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog),
        "The process that shows the interface %s, again within %d seconds of being restarted. Your "
        "library, settings and models are safe, and queued work goes on. Reload the interface to "
        "continue, or quit Quellora.",
        what_ended(reason), static_cast<int>(recovery.spacing_us / G_USEC_PER_SEC));
    gtk_window_set_title(GTK_WINDOW(dialog), "Interface stopped");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Quit", GTK_RESPONSE_CLOSE, "_Reload", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_object_set_data(G_OBJECT(dialog), "quellora-view", view);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                         auto& recovery = *static_cast<Recovery*>(data);
                         auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(dialog), "quellora-view"));
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                         recovery.asking = false;
                         // Closing the message any other way leaves no dead window behind either.
                         if (response == GTK_RESPONSE_CLOSE) {
                             recovery.shell->exit(0);
                         } else {
                             reload(recovery, view);
                         }
                     }),
                     &recovery);
    gtk_widget_show(dialog);
}

}  // namespace

void recover_from_web_process_end(GtkShell& shell, WebKitWebView* view) {
    auto* recovery = new Recovery{&shell};
    g_object_set_data_full(G_OBJECT(view), "quellora-recovery", recovery,
                           [](gpointer data) { delete static_cast<Recovery*>(data); });
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                         auto& recovery = *static_cast<Recovery*>(data);
                         // Ended on purpose through the API, which the program never asks for:
                         // not a crash to recover from.
                         if (recovery.asking || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                         const bool reloaded_lately =
                             recovery.last_reload_us != 0 &&
                             g_get_monotonic_time() - recovery.last_reload_us < recovery.spacing_us;
                         if (reloaded_lately) {
                             ask(recovery, view, reason);
                         } else {
                             reload(recovery, view);
                         }
                     }),
                     recovery);
}

}  // namespace quellora::shell
