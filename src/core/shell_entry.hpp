#pragma once
// The desktop shell's entry, free of GTK types so the start-up code can name it. Everything here
// runs on the user-interface thread unless a comment says otherwise.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/config.hpp"
#include "types/media_item.hpp"

namespace quellora::shell {

// One answer to a page call: `json` is the result, or a JSON string with the error's text.
// Callable from any thread; the shell delivers it on the user-interface thread.
using Reply = std::function<void(bool ok, std::string json)>;

struct Hooks {
    // Runs once in the instance that opens the window, before the window exists (a start that
    // handed its request over never runs it). An exception ends the start with its text and exit
    // status 1 before anything else has been done.
    std::function<void()> before_window;
    // The setup step: runs once, when the window exists. An exception ends start-up.
    std::function<void(const std::shared_ptr<AppHandle>&)> setup;
    // A second start handed over its arguments (program name first) and working directory.
    std::function<void(AppHandle&, std::vector<std::string> args, std::string working_dir)> second_instance;
    // A menu item was activated.
    std::function<void(AppHandle&, std::string_view item_id)> menu_event;
    // The event loop is ending.
    std::function<void(AppHandle&)> exit_event;
    // The user picked `path` in a native file chooser that the page opened for `purpose` (its
    // "purpose" option; empty when it gave none).
    std::function<void(AppHandle&, std::string_view purpose, const std::string& path)> file_chosen;
    // A command named by the page; args_text is the page's JSON text.
    std::function<void(const std::shared_ptr<AppHandle>&, std::string_view name, std::string_view args_text, Reply)>
        invoke;
    // The stored preview of one media row (its revision alone, or the picture too), for the page's
    // preview addresses; nothing for an unknown id. Called on worker threads.
    std::function<std::optional<types::StoredPreview>(AppHandle&, std::string_view media_id, types::PreviewRead)>
        stored_preview;
};

// Builds the application from the context and runs its event loop; returns the exit status. When
// another instance is running, the process arguments (program name first) and `working_dir` are
// handed to it unparsed, its second_instance hook receives them, and this process ends.
int run(const config::AppContext& context, Hooks hooks, int argc, char** argv, std::string working_dir);

}  // namespace quellora::shell
