#pragma once
// The seam between the GTK-free core and the desktop shell. Everything outside src/shell reaches
// the desktop only through this interface; tests use a recording fake.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quellora {

struct MenuModel;  // app/native_menu.hpp
struct AppState;   // app/state.hpp

// The main window's geometry in physical pixels.
struct WindowGeometry {
    std::uint32_t outer_width = 0, outer_height = 0;  // frame included
    std::uint32_t inner_width = 0, inner_height = 0;  // content area
    std::uint32_t min_inner_width = 0, min_inner_height = 0;
    std::int32_t work_x = 0, work_y = 0;  // the current monitor's work area
    std::uint32_t work_width = 0, work_height = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Pushes an event to the page. `payload_json` is compact JSON text made by the JSON writer
    // ("null" for events without payload). Callable from any thread; never blocks; delivered in
    // emission order.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // The shared state once the setup step has registered it; empty before.
    virtual std::shared_ptr<AppState> managed_state() const = 0;
    virtual void manage_state(std::shared_ptr<AppState> state) = 0;

    // Shows, un-minimises and focuses the main window. Callable from any thread.
    virtual void focus_main_window() = 0;
    // The main window's geometry; nothing when there is no window or no current monitor.
    virtual std::optional<WindowGeometry> main_window_geometry() = 0;
    virtual void set_main_window_inner_size(std::uint32_t width, std::uint32_t height) = 0;
    virtual void set_main_window_outer_position(std::int32_t x, std::int32_t y) = 0;

    // Directory of the program's bundled resources.
    virtual std::filesystem::path resource_dir() const = 0;
    // Opens a file, folder or web address with the desktop's default handler, on the
    // user-interface thread. Returns once the handler has been started, without waiting for it;
    // throws an exception whose text is the system's reason when none could be started.
    virtual void open_with_default(const std::string& path_or_uri) = 0;
    // Shows a desktop notification; failures are ignored.
    virtual void notify(const std::string& title, const std::string& body) = 0;
    // Admits one local file (not its folder) to the page's local-file scope. Throws an exception
    // whose text is the shell's reason when the file cannot be admitted.
    virtual void admit_file(const std::filesystem::path& path) = 0;
    // Replaces the window's menu bar.
    virtual void set_menu(const MenuModel& menu) = 0;
    // Restarts the program (after an update) or ends it with `code` through the normal exit path.
    // Callable from any thread.
    virtual void restart() = 0;
    virtual void exit(int code) = 0;
};

}  // namespace quellora
