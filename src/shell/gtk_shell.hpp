#pragma once
// The GTK implementation of AppHandle: the one window "main" with its menu bar and web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/answer_parts.hpp"
#include "core/shell_entry.hpp"

namespace quellora::shell {

class GtkShell final : public AppHandle, public std::enable_shared_from_this<GtkShell> {
public:
    GtkShell(GtkApplication* app, config::AppContext context, Hooks hooks);

    // ---- AppHandle ----
    void emit(std::string_view event, std::string payload_json) override;
    std::shared_ptr<AppState> managed_state() const override;
    void manage_state(std::shared_ptr<AppState> state) override;
    void focus_main_window() override;
    std::optional<WindowGeometry> main_window_geometry() override;
    void set_main_window_inner_size(std::uint32_t width, std::uint32_t height) override;
    void set_main_window_outer_position(std::int32_t x, std::int32_t y) override;
    std::filesystem::path resource_dir() const override;
    void open_with_default(const std::string& path_or_uri) override;
    void notify(const std::string& title, const std::string& body) override;
    void admit_file(const std::filesystem::path& path) override;
    void set_menu(const MenuModel& menu) override;
    void restart() override;
    void exit(int code) override;

    // ---- used by the application and web-view parts ----
    void create_main_window();
    const Hooks& hooks() const { return hooks_; }
    const config::AppContext& context() const { return context_; }
    GtkWindow* window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
    WebKitWebView* web_view() const { return view_; }
    int exit_code() const { return exit_code_.load(); }
    // True once restart() asked for the program to start again after the event loop ends.
    bool restart_requested() const { return restart_requested_.load(); }
    // Whether `canonical` was admitted to the local-file scope.
    bool is_admitted(const std::string& canonical) const;
    // Whether the view currently shows the app's own page.
    bool shows_app_page() const;
    // A page call of a shell facility ("plugin:window|start_dragging").
    void call_facility(std::string_view name, std::string_view args_text, Reply reply);

    // Long command answers the page takes part by part (user-interface thread only).
    AnswerParts& answer_parts() { return answer_parts_; }

    // Takes every window of the program off the screen now (the exit may still wait a while).
    void hide_windows();

    // Runs `task` on the user-interface thread (at once when already there).
    static void run_on_main(std::function<void()> task);

private:
    void schedule_flush();
    void flush_events();
    void build_menu_bar(const MenuModel& menu);
    void setup_drag_and_drop();

    GtkApplication* app_;
    config::AppContext context_;
    Hooks hooks_;
    GtkWidget* window_ = nullptr;
    GtkWidget* layout_ = nullptr;
    GtkWidget* menu_bar_ = nullptr;
    GtkAccelGroup* accel_group_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<int> exit_code_{0};
    std::atomic<bool> restart_requested_{false};

    mutable std::mutex state_mutex_;
    std::shared_ptr<AppState> state_;

    std::mutex events_mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    bool flush_scheduled_ = false;
    // A delivery of events is being evaluated by the page.
    bool delivering_ = false;
    // When the last delivery started (g_get_monotonic_time), for the spacing between deliveries.
    gint64 last_delivery_us_ = 0;

    mutable std::mutex scope_mutex_;
    std::set<std::string> admitted_;

    AnswerParts answer_parts_;

    bool drag_inside_ = false;
    bool drop_pending_ = false;
};

// The web view with the app and local-file schemes, the command bridge and the navigation policy.
WebKitWebView* create_web_view(GtkShell& shell);

// Loads the page again when the web process under `view` ends; asks the user when it ends again
// soon after such a reload.
void recover_from_web_process_end(GtkShell& shell, WebKitWebView* view);

// Whether `uri` (may be null) is a page of the app's own origin.
bool is_app_uri(const char* uri);

// Told of each file the user picked in an open chooser, with the chooser's "purpose" option.
using FileChosen = std::function<void(std::string_view purpose, const std::string& path)>;

// File choosers for the page: "plugin:dialog|open" and "plugin:dialog|save".
void open_file_dialog(GtkWindow* parent, bool save, std::string_view options_json, Reply reply, FileChosen chosen);

}  // namespace quellora::shell
