#pragma once
// The single entry point of the page's commands: picks a command by its exact name, binds its
// values, runs its body inline (synchronous commands) or on a task thread (the long-running ones)
// and answers exactly once through the responder.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "commands/binding.hpp"
#include "json/json.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::commands {

// One answer: on success `json` is the result as compact JSON ("null" without a result); on
// failure it is one JSON string holding the error's display text.
struct Answer {
    bool ok = false;
    std::string json;
};

// Takes the one answer of an invocation. Synchronous commands call it before dispatch returns;
// tasks call it from their own thread, and the shell moves the answer to the main thread.
using Responder = std::function<void(Answer)>;

// The context values a body receives besides its named arguments.
struct Context {
    std::shared_ptr<AppState> state;
    std::shared_ptr<AppHandle> handle;
};

enum class Runs { Sync, Task };

struct Command {
    std::string_view name;
    Runs runs;
    // Binds the named arguments in table order, runs the body and returns the compact JSON of
    // its result. Throws BindingError, AppError or a foreign exception.
    std::string (*run)(const Context&, const Arguments&);
};

// The commands whose bodies exist, in table order.
std::span<const Command> command_table();

// Dispatches over `table`. Returns false (after answering "Command {} not found") when no name
// matches; the arguments are then not looked at.
bool dispatch(std::span<const Command> table, const Context& context, std::string_view name,
              const json::Value& args, Responder respond);

// The dispatcher the shell installs: `dispatch` over `command_table()`.
bool dispatch_command(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> handle, std::string_view name,
                      const json::Value& args, Responder respond);

// The same for an argument text as the page sends it. Text that is not JSON fails the binding of
// every keyed argument (it is treated as no argument object at all).
bool dispatch_command(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> handle, std::string_view name,
                      std::string_view args_text, Responder respond);

// The answer text of a failure: one JSON string.
std::string error_json(std::string_view display);

}  // namespace quellora::commands
