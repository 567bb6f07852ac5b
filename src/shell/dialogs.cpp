// File choosers for the page. Every request is settled exactly once: with the choice, with null
// when cancelled (Escape answers GTK_RESPONSE_DELETE_EVENT), or with null when the chooser goes
// away without any response. A chooser is modal over the main window and only one is open at a
// time: while it is, clicks and keys never reach the page or the menu, and a further request (a
// page script may still ask) is answered null at once.
#include "json/json.hpp"
#include "shell/gtk_shell.hpp"
#include "util/utf8.hpp"

namespace quellora::shell {

namespace {

// The chooser on screen, if any; cleared when it is finalized (user-interface thread only).
GtkNativeDialog* open_chooser = nullptr;

struct DialogRequest {
    Reply reply;
    FileChosen chosen;
    std::string purpose;
    bool save = false;
    bool multiple = false;
    bool settled = false;

    void settle(bool ok, std::string json) {
        if (settled) return;
        settled = true;
        reply(ok, std::move(json));
    }
    ~DialogRequest() { settle(true, "null"); }
};

std::string string_option(const json::Value& options, const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_option(const json::Value& options, const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
}

void add_filters(GtkFileChooser* chooser, const json::Value& options) {
    auto it = options.find("filters");
    if (it == options.end() || !it->is_array()) return;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, string_option(f, "name").c_str());
        if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
            for (const auto& e : *ext) {
                if (!e.is_string()) continue;
                std::string lower = e.get<std::string>(), upper = lower;
                for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
                gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
                if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

std::string quoted_path(const char* path) {
    std::string out;
    json::append_quoted(out, utf8::decode_lossy(path));
    return out;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<DialogRequest*>(data);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (response != GTK_RESPONSE_ACCEPT) {
        request->settle(true, "null");
    } else if (request->multiple && !request->save) {
        std::string out = "[";
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* f = files; f; f = f->next) {
            if (out.size() > 1) out += ',';
            out += quoted_path(static_cast<const char*>(f->data));
            if (request->chosen) request->chosen(request->purpose, static_cast<const char*>(f->data));
        }
        g_slist_free_full(files, g_free);
        request->settle(true, out + "]");
    } else {
        gchar* file = gtk_file_chooser_get_filename(chooser);
        // Told before the page hears of the choice, so its next command already sees it.
        if (file && !request->save && request->chosen) request->chosen(request->purpose, file);
        request->settle(true, file ? quoted_path(file) : "null");
        g_free(file);
    }
    g_object_unref(dialog);  // the request is settled and freed with the dialog
}

}  // namespace

void open_file_dialog(GtkWindow* parent, bool save, std::string_view options_json, Reply reply, FileChosen chosen) {
    if (open_chooser && gtk_native_dialog_get_visible(open_chooser)) {
        reply(true, "null");
        return;
    }
    json::Value options;
    try {
        options = json::parse(options_json);
    } catch (const std::exception&) {
        options = json::Value::object();
    }
    if (!options.is_object()) options = json::Value::object();

    auto* request = new DialogRequest{std::move(reply), std::move(chosen), string_option(options, "purpose")};
    request->save = save;
    request->multiple = bool_option(options, "multiple");
    const bool directory = bool_option(options, "directory");
    std::string title = string_option(options, "title");
    if (title.empty()) title = save ? "Save File" : (directory ? "Choose Folder" : "Open File");

    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request->multiple && !save);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options);

    const std::string start = string_option(options, "defaultPath");
    if (!start.empty()) {
        if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, start.c_str());
        } else if (save && start.find('/') == std::string::npos) {
            gtk_file_chooser_set_current_name(chooser, start.c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, start.c_str());
            if (save) {
                gchar* base = g_path_get_basename(start.c_str());
                gtk_file_chooser_set_current_name(chooser, base);
                g_free(base);
            }
        }
    }
    g_object_set_data_full(G_OBJECT(dialog), "quellora-request", request,
                           [](gpointer data) { delete static_cast<DialogRequest*>(data); });
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), request);
    if (open_chooser) g_object_remove_weak_pointer(G_OBJECT(open_chooser), reinterpret_cast<gpointer*>(&open_chooser));
    open_chooser = GTK_NATIVE_DIALOG(dialog);
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&open_chooser));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace quellora::shell
