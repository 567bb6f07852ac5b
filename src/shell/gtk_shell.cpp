/*
 * Runs the native side of the window: it builds the GTK widgets around one web view, carries
 * events into the page and answers the page's requests for desktop facilities. Events wait in a
 * queue under events_mutex_, and a timer on the main loop sends them as one script, one delivery
 * at a time. Work on widgets that may be asked for elsewhere goes through run_on_main, and those
 * tasks hold a weak pointer, so they do nothing once the shell is gone. Closing the window clears
 * window_ and view_, which later calls check first. An exit stores its code before it ends the
 * loop, because the code is read afterwards.
 */
#include "shell/gtk_shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "app/native_menu.hpp"
#include "json/json.hpp"
#include "util/embedded.hpp"
#include "util/utf8.hpp"

namespace quellora::shell {

namespace {

std::string json_string(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

// A refusal travels as JSON just like a result, so the bare message becomes a string literal here.
std::string error_answer(std::string_view message) { return json_string(message); }

// A drop of one file gives {"type":"drop","paths":["/tmp/a"],"position":{"x":3,"y":4}}. Both
// coordinates are passed on as GTK reports them, relative to the widget.
std::string drag_payload(std::string_view type, const std::vector<std::string>& paths, int x, int y) {
    json::Writer w;
    w.begin_object();
    w.key("type");
    w.string(type);
    w.key("paths");
    w.begin_array();
    for (const auto& p : paths) w.string(p);
    w.end_array();
    w.key("position");
    w.begin_object();
    w.key("x");
    w.signed_int(x);
    w.key("y");
    w.signed_int(y);
    w.end_object();
    w.end_object();
    return w.take();
}

// The menu's "Maximize" and the page's double click on its title bar.
void toggle_maximized(GtkWindow* window) {
    if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
    } else {
        gtk_window_maximize(window);
    }
}

}  // namespace

GtkShell::GtkShell(GtkApplication* app, config::AppContext context, Hooks hooks)
    : app_(app), context_(std::move(context)), hooks_(std::move(hooks)) {}

void GtkShell::run_on_main(std::function<void()> task) {
    // GLib runs the task at once, before this call returns, when the calling thread can take the
    // default main context, and otherwise queues it. A caller must therefore not hold a lock that
    // the task takes. The heap copy is freed by the destroy callback after the run.
    auto* heap = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- events -------------------------------------------------------------------------------------

void GtkShell::emit(std::string_view event, std::string payload_json) {
    // The queue and the flag change under one lock, so a burst of events sets a single timer and
    // the events keep their order.
    std::lock_guard lock(events_mutex_);
    events_.emplace_back(std::string(event), std::move(payload_json));
    if (flush_scheduled_) return;
    flush_scheduled_ = true;
    schedule_flush();
}

// Deliveries start at least this far apart. Each delivery the page takes in ends in a frame it
// paints, and during a fast batch the areas that change (status bar, lists, preview) lie far apart,
// so each frame repainted most of the window: spacing the deliveries lets one frame show what
// came in a tenth of a second. A lone event still goes at once.
constexpr gint64 delivery_spacing_us = 100'000;

// Called with events_mutex_ held and flush_scheduled_ just set.
void GtkShell::schedule_flush() {
    // The timer holds a weak pointer and so does not keep the shell alive. This needs a shell
    // owned by a shared_ptr, as the command-line handler creates it.
    auto* heap = new std::weak_ptr<GtkShell>(weak_from_this());
    const gint64 since = g_get_monotonic_time() - last_delivery_us_;
    const gint64 wait_us = since < delivery_spacing_us ? delivery_spacing_us - since : 0;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>((wait_us + 999) / 1000),
        [](gpointer data) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<GtkShell>*>(data)->lock()) self->flush_events();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::weak_ptr<GtkShell>*>(data); });
}

void GtkShell::flush_events() {
    std::vector<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(events_mutex_);
        // One delivery at a time: while the page works through one, later events gather into
        // the next, so a busy page gets fewer, larger batches instead of a growing backlog that
        // command answers would queue behind. The delivery's end flushes again.
        if (delivering_) {
            // The events stay queued. The flag must be cleared here, since the end of the running
            // delivery sets a new timer only when none is marked as scheduled.
            flush_scheduled_ = false;
            return;
        }
        // Taking the queue and clearing the flag belong under the same lock: an event emitted
        // right afterwards then finds the flag down and schedules its own flush.
        batch.swap(events_);
        flush_scheduled_ = false;
    }
    // Events taken while the view is gone or shows another page are dropped, not kept for later.
    // Returning before delivering_ is set leaves the next flush free to run.
    if (batch.empty() || !view_ || !shows_app_page()) return;
    // Names and payloads travel as JSON string literals: nothing the core emits can become script.
    std::string script = "window.__QUELLORA__&&window.__QUELLORA__.__deliver([";
    bool first = true;
    for (const auto& [name, payload] : batch) {
        if (!first) script += ',';
        first = false;
        script += '[';
        json::append_quoted(script, name);
        script += ',';
        // The payload is already JSON and is quoted once more, so {"a":1} goes out as "{\"a\":1}".
        // The page's __deliver parses that string again for each event.
        json::append_quoted(script, payload);
        script += ']';
    }
    script += "]);";
    {
        std::lock_guard lock(events_mutex_);
        // Set before the evaluation starts, because its completion callback is what clears it. The
        // time is that of the start, so the spacing runs from start to start, however long the
        // page takes.
        delivering_ = true;
        last_delivery_us_ = g_get_monotonic_time();
    }
    // WebKit finishes every evaluation, with an error when the page or its process went away.
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            // Takes over the heap pointer handed to the call below, so that it is freed on each
            // way out of this callback.
            std::unique_ptr<std::weak_ptr<GtkShell>> weak(static_cast<std::weak_ptr<GtkShell>*>(data));
            GError* error = nullptr;
            if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
                g_object_unref(value);
            }
            // A failed evaluation is not repeated and its events are lost. It still has to reach
            // the lines below, or delivering_ would stay set and no later event would go out.
            g_clear_error(&error);
            auto self = weak->lock();
            if (!self) return;
            std::lock_guard lock(self->events_mutex_);
            self->delivering_ = false;
            // Picks up what gathered during this delivery. When a timer is already set, that one
            // will take the events, and a second is not needed.
            if (!self->events_.empty() && !self->flush_scheduled_) {
                self->flush_scheduled_ = true;
                self->schedule_flush();
            }
        },
        new std::weak_ptr<GtkShell>(weak_from_this()));
}

// ---- state --------------------------------------------------------------------------------------

std::shared_ptr<AppState> GtkShell::managed_state() const {
    // The caller gets its own reference, so the state it works with stays alive even if
    // manage_state puts another in its place meanwhile.
    std::lock_guard lock(state_mutex_);
    return state_;
}

void GtkShell::manage_state(std::shared_ptr<AppState> state) {
    std::lock_guard lock(state_mutex_);
    // If the shell was the last owner of the former state, that state is destroyed here with
    // state_mutex_ held, so its destructor must not call managed_state.
    state_ = std::move(state);
}

// ---- window -------------------------------------------------------------------------------------

namespace {

// The icon's edges in the window's icon list, from the copies the build scaled. GDK on X11 drops
// every icon from the first one that makes the list longer than one plain X request (65,535
// words, less than one 256 px icon), so the 1024 px drawing alone left the window without any.
constexpr int window_icon_edges[] = {16, 32, 48, 64, 128};

// Returns a reference the caller must release, or null when the resource is missing or does not
// decode.
GdkPixbuf* embedded_png(const std::string& name) {
    const auto bytes = embedded::resource(name);
    if (!bytes) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* picture = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        picture = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the picture and is released below; without this extra reference the
        // picture would go with it.
        if (picture) g_object_ref(picture);
    } else {
        // A loader has to be closed before its last reference goes, also after a failed write.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return picture;
}

// The application icon compiled into the program, for the window and the task switcher.
void set_window_icon(GtkWindow* window) {
    GList* icons = nullptr;
    for (int edge : window_icon_edges) {
        // An edge whose picture is missing, such as quellora-raza-48.png, is left out and the
        // others are still used.
        if (GdkPixbuf* icon = embedded_png(fmt::format("quellora-raza-{}.png", edge))) icons = g_list_append(icons, icon);
    }
    gtk_window_set_icon_list(window, icons);
    // The window holds its own references by now, so the list and the ones taken here are given
    // back.
    g_list_free_full(icons, g_object_unref);
}

}  // namespace

void GtkShell::create_main_window() {
    const config::WindowConfig& w = context_.window;
    // The class part of the window's WM_CLASS, by which the desktop entry's StartupWMClass finds
    // it; GTK would derive "Quellora-raza" from the program name. Set before the window exists.
    gdk_set_program_class(context_.product_name.c_str());
    window_ = gtk_application_window_new(app_);
    // GTK would otherwise be free to show a menu bar of its own; the bar here is built by
    // build_menu_bar and placed in layout_.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(w.title).c_str());
    set_window_icon(GTK_WINDOW(window_));
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<gint>(w.width), static_cast<gint>(w.height));
    gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(w.min_width);
    hints.min_height = static_cast<gint>(w.min_height);
    // Only the minimum size counts, as the mask names nothing else; the zeros in the other fields
    // are ignored.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (w.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

    layout_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), layout_);
    // The view must exist before setup_drag_and_drop, which connects its handlers to it.
    view_ = create_web_view(*this);
    recover_from_web_process_end(*this, view_);
    // Packed from the end and expanding, the view fills whatever height the menu bar, added later
    // at the start, leaves over.
    gtk_box_pack_end(GTK_BOX(layout_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    if (w.file_drop) setup_drag_and_drop();
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    // The handlers hold a plain pointer to the shell, so it must outlive the window; run never
    // frees the Runtime that owns it. Tasks still queued when the window closes find null here and
    // return. layout_ and menu_bar_ are not reset, so code that uses them has to check window_
    // first.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<GtkShell*>(data);
                         self->window_ = nullptr;
                         self->view_ = nullptr;
                     }),
                     this);
}

void GtkShell::focus_main_window() {
    // The window may close between this call and the task, which is why window_ is tested inside
    // the task and not here.
    std::weak_ptr<GtkShell> weak = weak_from_this();
    run_on_main([weak] {
        auto self = weak.lock();
        if (!self || !self->window_) return;
        gtk_widget_show(self->window_);
        gtk_window_deiconify(GTK_WINDOW(self->window_));
        gtk_window_present(GTK_WINDOW(self->window_));
    });
}

std::optional<WindowGeometry> GtkShell::main_window_geometry() {
    if (!window_) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // There is no GDK window until the widget is realized, so there is no geometry to report
    // before that.
    if (!gdk) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor) return std::nullopt;
    // GDK speaks in application pixels; the fit works in physical ones.
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    // Negative values become 0 before the cast to unsigned, where they would turn into huge
    // numbers. At scale 2, 800 becomes 1600 and -5 becomes 0.
    auto physical = [scale](int v) { return static_cast<std::uint32_t>(std::max(0, v) * scale); };
    int inner_w = 0, inner_h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &inner_w, &inner_h);
    GdkRectangle frame{}, work{};
    gdk_window_get_frame_extents(gdk, &frame);
    gdk_monitor_get_workarea(monitor, &work);
    WindowGeometry g;
    g.inner_width = physical(inner_w);
    g.inner_height = physical(inner_h);
    // The outer size is kept at least as large as the inner one, so a caller that subtracts them
    // to get the decoration cannot wrap below zero.
    g.outer_width = std::max(g.inner_width, physical(frame.width));
    g.outer_height = std::max(g.inner_height, physical(frame.height));
    g.min_inner_width = physical(static_cast<int>(context_.window.min_width));
    g.min_inner_height = physical(static_cast<int>(context_.window.min_height));
    // The origin is scaled without physical(), whose clamp would move a work area that starts
    // below zero.
    g.work_x = work.x * scale;
    g.work_y = work.y * scale;
    g.work_width = physical(work.width);
    g.work_height = physical(work.height);
    return g;
}

namespace {
// Without a window the scale is 1, so callers can divide by the result.
int window_scale(GtkWidget* window) { return window ? std::max(1, gtk_widget_get_scale_factor(window)) : 1; }
}  // namespace

void GtkShell::set_main_window_inner_size(std::uint32_t width, std::uint32_t height) {
    if (!window_) return;
    const int scale = window_scale(window_);
    // Takes physical pixels, as main_window_geometry gives them, and turns them back into
    // application pixels, rounding down: at scale 2, 1601 by 900 asks for 800 by 450.
    gtk_window_resize(GTK_WINDOW(window_), static_cast<gint>(width / scale), static_cast<gint>(height / scale));
}

void GtkShell::set_main_window_outer_position(std::int32_t x, std::int32_t y) {
    if (!window_) return;
    const int scale = window_scale(window_);
    // Signed division rounds toward zero, so at scale 2 a position of -101 becomes -50.
    gtk_window_move(GTK_WINDOW(window_), x / scale, y / scale);
}

// ---- desktop ------------------------------------------------------------------------------------

std::filesystem::path GtkShell::resource_dir() const {
    std::error_code ec;
    // Follows the running executable and not the working directory, which depends on where the
    // program was started. If the file was replaced meanwhile, Linux adds " (deleted)" to the
    // link's file name, and the parent folder stays the same.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The overload with an error code does not throw for a deleted working directory; it gives an
    // empty path.
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

namespace {

// The message of `error`, freed.
std::string take_message(GError* error, const char* fallback) {
    std::string message = error && error->message ? error->message : fallback;
    // Only the local copy of the pointer is reset. The caller's own pointer is left dangling and
    // must not be used again; both callers throw straight away.
    g_clear_error(&error);
    return message;
}

}  // namespace

void GtkShell::open_with_default(const std::string& target) {
    std::string uri = target;
    GError* error = nullptr;
    if (!target.empty() && target.front() == '/') {
        gchar* file_uri = g_filename_to_uri(target.c_str(), nullptr, &error);
        if (!file_uri) throw std::runtime_error(take_message(error, "not a valid file name"));
        uri = file_uri;
        g_free(file_uri);
    }
    // Synchronous, so that a missing or unstartable handler reaches the caller; it returns once
    // the handler has been started, not when it ends.
    GdkDisplay* display = gdk_display_get_default();
    GdkAppLaunchContext* context = display ? gdk_display_get_app_launch_context(display) : nullptr;
    const gboolean started =
        g_app_info_launch_default_for_uri(uri.c_str(), context ? G_APP_LAUNCH_CONTEXT(context) : nullptr, &error);
    // Released before the check, so that the exception below does not leak it.
    if (context) g_object_unref(context);
    if (!started) throw std::runtime_error(take_message(error, "no application could be started"));
}

void GtkShell::notify(const std::string& title, const std::string& body) {
    run_on_main([app = app_, title, body] {
        GNotification* n = g_notification_new(title.c_str());
        g_notification_set_body(n, body.c_str());
        // With no id given, a notification does not replace an earlier one.
        g_application_send_notification(G_APPLICATION(app), nullptr, n);
        g_object_unref(n);
    });
}

void GtkShell::admit_file(const std::filesystem::path& path) {
    std::error_code ec;
    // Resolves links and "..", and fails when the file does not exist. The set holds this form
    // only, so one file reached by two paths is stored once.
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) throw std::system_error(ec, path.string());
    // A folder, a device or a socket is refused. A failed check also gives false and ends in the
    // same exception.
    if (!std::filesystem::is_regular_file(canonical, ec)) throw std::runtime_error("not a regular file");
    // The lock is taken after the file system calls, so a slow disk does not hold up is_admitted.
    std::lock_guard lock(scope_mutex_);
    admitted_.insert(canonical.native());
}

bool GtkShell::is_admitted(const std::string& canonical) const {
    std::lock_guard lock(scope_mutex_);
    // An exact comparison of strings: the caller must pass the canonical path, as "/tmp/../tmp/a"
    // does not match "/tmp/a".
    return admitted_.count(canonical) != 0;
}

bool GtkShell::shows_app_page() const { return view_ && is_app_uri(webkit_web_view_get_uri(view_)); }

void GtkShell::restart() {
    // The new process is started only after this one has left the event loop and given up the
    // single-instance name (see shell::run); started earlier, it would hand itself over to us.
    restart_requested_.store(true);
    // The flag is already set when the loop is told to end, because run looks at it once the loop
    // has returned.
    exit(0);
}

void GtkShell::hide_windows() {
    GList* windows = gtk_window_list_toplevels();
    // GTK's list does not own its windows, and hiding one can run handlers that destroy another.
    // All of them are therefore referenced before the first is hidden.
    for (GList* window = windows; window; window = window->next) g_object_ref(window->data);
    for (GList* window = windows; window; window = window->next) gtk_widget_hide(GTK_WIDGET(window->data));
    g_list_free_full(windows, g_object_unref);
    // The main loop does not run again, so nothing else would send the requests to the display
    // before the process ends (a window closed by the user is destroyed, but not yet gone either).
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

void GtkShell::exit(int code) {
    // Stored before the quit is asked for, since run reads it after the loop ends. With several
    // calls before that, the last code counts. The quit still passes through the shutdown handler,
    // where the exit hook runs.
    exit_code_.store(code);
    run_on_main([app = app_] { g_application_quit(G_APPLICATION(app)); });
}

// ---- menu bar -----------------------------------------------------------------------------------

void GtkShell::set_menu(const MenuModel& menu) {
    // The task may run after the caller's model is gone, so it works on a copy; sharing it spares
    // further copies when the std::function itself is copied.
    auto copy = std::make_shared<MenuModel>(menu);
    std::weak_ptr<GtkShell> weak = weak_from_this();
    run_on_main([weak, copy] {
        if (auto self = weak.lock()) self->build_menu_bar(*copy);
    });
}

void GtkShell::build_menu_bar(const MenuModel& menu) {
    // Also protects the lines below from layout_ and menu_bar_ after the window was closed.
    if (!window_) return;
    if (menu_bar_) gtk_widget_destroy(menu_bar_);
    // The shortcuts belong to the group, so each rebuild starts with a new one. The window and the
    // shell each hold a reference: the first goes with the removal, the second with the unref.
    if (accel_group_) {
        gtk_window_remove_accel_group(GTK_WINDOW(window_), accel_group_);
        g_object_unref(accel_group_);
    }
    accel_group_ = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accel_group_);
    menu_bar_ = gtk_menu_bar_new();

    for (const Submenu& sub : menu.menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(sub.label.c_str());
        GtkWidget* list = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(list), accel_group_);
        for (const MenuItem& item : sub.items) {
            GtkWidget* widget = nullptr;
            switch (item.kind) {
                case MenuItem::Kind::Separator:
                    widget = gtk_separator_menu_item_new();
                    break;
                case MenuItem::Kind::Minimize:
                    widget = gtk_menu_item_new_with_label("Minimize");
                    // The swapped connection passes the window as first argument, so GTK's own
                    // function serves as the handler without a wrapper.
                    g_signal_connect_swapped(widget, "activate", G_CALLBACK(gtk_window_iconify), window_);
                    break;
                case MenuItem::Kind::Maximize:
                    widget = gtk_menu_item_new_with_label("Maximize");
                    g_signal_connect_swapped(widget, "activate", G_CALLBACK(toggle_maximized), window_);
                    break;
                case MenuItem::Kind::CloseWindow:
                    widget = gtk_menu_item_new_with_label("Close Window");
                    g_signal_connect_swapped(widget, "activate", G_CALLBACK(gtk_window_close), window_);
                    break;
                case MenuItem::Kind::Action: {
                    widget = gtk_menu_item_new_with_label(item.label.c_str());
                    // The model is freed after the build, so the item carries its own copy of the
                    // id, which is released together with the widget.
                    g_object_set_data_full(G_OBJECT(widget), "quellora-id", g_strdup(item.id.c_str()), g_free);
                    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                                         auto* self = static_cast<GtkShell*>(data);
                                         const char* id = static_cast<const char*>(
                                             g_object_get_data(G_OBJECT(mi), "quellora-id"));
                                         if (id && self->hooks_.menu_event) self->hooks_.menu_event(*self, id);
                                     }),
                                     this);
                    if (item.accelerator) {
                        guint key = 0;
                        GdkModifierType mods{};
                        gtk_accelerator_parse(native_menu::gtk_accelerator(*item.accelerator).c_str(), &key, &mods);
                        // An accelerator that GTK cannot parse leaves key at 0; the item is still
                        // added, just without a shortcut.
                        if (key != 0) {
                            gtk_widget_add_accelerator(widget, "activate", accel_group_, key, mods, GTK_ACCEL_VISIBLE);
                        }
                    }
                    break;
                }
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(list), widget);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar_), top);
    }
    gtk_box_pack_start(GTK_BOX(layout_), menu_bar_, FALSE, FALSE, 0);
    // Index 0 keeps the bar first in the box, although the view was packed long before it.
    gtk_box_reorder_child(GTK_BOX(layout_), menu_bar_, 0);
    gtk_widget_show_all(menu_bar_);
}

// ---- drag and drop ------------------------------------------------------------------------------

void GtkShell::setup_drag_and_drop() {
    // The page's DOM drop carries no paths, so the shell reports drags itself as "drag-drop".

    g_signal_connect(view_, "drag-motion",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) -> gboolean {
                         auto* self = static_cast<GtkShell*>(data);
                         // GTK has no separate signal for entering: the first motion after a leave
                         // or a drop is reported as "enter", each further one as "over".
                         self->emit("drag-drop", drag_payload(self->drag_inside_ ? "over" : "enter", {}, x, y));
                         self->drag_inside_ = true;
                         // FALSE leaves the signal to WebKit's own handler, so the page still gets
                         // its usual DOM drag events.
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer data) {
                         auto* self = static_cast<GtkShell*>(data);
                         // GTK also sends drag-leave just before drag-drop, so the page hears
                         // "leave" and then "drop" and must not treat the first as the end of the
                         // matter.
                         if (!self->drag_inside_) return;
                         self->drag_inside_ = false;
                         self->emit("drag-drop", drag_payload("leave", {}, 0, 0));
                     }),
                     this);
    g_signal_connect(view_, "drag-drop",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) -> gboolean {
                         // Drag data can be requested while the pointer is still moving, so this
                         // flag marks the data that belongs to a real drop.
                         static_cast<GtkShell*>(data)->drop_pending_ = true;
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* selection, guint,
                                    guint, gpointer data) {
                         auto* self = static_cast<GtkShell*>(data);
                         if (!self->drop_pending_) return;
                         // Cleared at the first data after the drop, so further data for the same
                         // drop does not report it twice.
                         self->drop_pending_ = false;
                         self->drag_inside_ = false;
                         std::vector<std::string> paths;
                         if (gchar** uris = gtk_selection_data_get_uris(selection)) {
                             for (gchar** u = uris; *u; ++u) {
                                 // A URI that names no local file, such as a web address, gives
                                 // null and is skipped. If nothing remains, the drop is still
                                 // reported, with an empty list.
                                 if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                                     // File names may hold any bytes, but the JSON payload needs
                                     // UTF-8, so a name that is not valid UTF-8 reaches the page
                                     // altered.
                                     paths.push_back(utf8::decode_lossy(file));
                                     g_free(file);
                                 }
                             }
                             g_strfreev(uris);
                         }
                         self->emit("drag-drop", drag_payload("drop", paths, x, y));
                     }),
                     this);
}

// ---- shell facilities of the page ---------------------------------------------------------------

void GtkShell::call_facility(std::string_view name, std::string_view args_text, Reply reply) {
    // "plugin:<facility>|<operation>"
    std::string_view rest = name.substr(std::string_view("plugin:").size());
    // "plugin:window|start_dragging" splits into "window" and "start_dragging". Without a bar the
    // whole rest is the facility and the operation is empty, which is refused below. The name must
    // begin with "plugin:", as that length is cut off unchecked.
    auto bar = rest.find('|');
    std::string_view facility = rest.substr(0, bar);
    std::string_view operation = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    // The grant is checked before any branch, so a new operation needs an entry there as well as a
    // branch here. Each branch answers the request exactly once.
    if (bar == std::string_view::npos || !config::is_granted(facility, operation)) {
        reply(false, error_answer(std::string(facility) + "." + std::string(operation) +
                                  " not allowed. Permissions associated with this command: none"));
        return;
    }
    if (facility == "dialog") {
        // The answer comes later, when the chooser is settled, so the reply is moved into it and
        // must not be used here afterwards.
        open_file_dialog(window(), operation == "save", args_text, std::move(reply),
                         [weak = weak_from_this()](std::string_view purpose, const std::string& path) {
                             auto self = weak.lock();
                             if (self && self->hooks_.file_chosen) self->hooks_.file_chosen(*self, purpose, path);
                         });
    } else if (facility == "window" && operation == "start_dragging") {
        if (window_) {
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
            gint x = 0, y = 0;
            // The request carries no pointer position, so it is read from the device in root
            // coordinates, which the move needs. Button 1 matches the page script, which asks for
            // a drag on the primary button only.
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
            gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
        }
        reply(true, "null");
    } else if (facility == "window" && operation == "toggle_maximize") {
        if (window_) toggle_maximized(GTK_WINDOW(window_));
        reply(true, "null");
    } else if (facility == "app" && operation == "name") {
        reply(true, json_string(context_.product_name));
    } else if (facility == "app" && operation == "version") {
        reply(true, json_string(config::version));
    } else if (facility == "app" && operation == "identifier") {
        reply(true, json_string(context_.identifier));
    } else {
        // Reached by an operation that is granted but has no branch above, so the page gets an
        // error instead of waiting forever.
        reply(false, error_answer(std::string(facility) + "." + std::string(operation) + " is not available in this shell"));
    }
}

}  // namespace quellora::shell
