#pragma once
// The seam between the GTK-free core and the desktop shell. Everything outside src/shell reaches
// the desktop only through this interface; tests use a recording fake.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quellora {

struct MenuModel;  // app/native_menu.hpp

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Pushes an event to the page. `payload_json` is compact JSON text made by the JSON writer
    // ("null" for events without payload). Callable from any thread; never blocks; delivered in
    // emission order.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // Shows, un-minimises and focuses the main window.
    virtual void focus_main_window() = 0;
    // Directory of the program's bundled resources.
    virtual std::filesystem::path resource_dir() const = 0;
    // Opens a file, folder or web address with the desktop's default handler.
    virtual void open_with_default(const std::string& path_or_uri) = 0;
    // Shows a desktop notification; failures are ignored.
    virtual void notify(const std::string& title, const std::string& body) = 0;
    // Admits one local file to the page's local-file scope.
    virtual void admit_file(const std::filesystem::path& path) = 0;
    // Replaces the window's menu bar.
    virtual void set_menu(const MenuModel& menu) = 0;
    // Restarts the program (after an update) or ends it with `code`.
    virtual void restart() = 0;
    virtual void exit(int code) = 0;
};

}  // namespace quellora
