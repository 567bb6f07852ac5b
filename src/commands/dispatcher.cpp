/*
 * Finds a command by name, runs it and passes its outcome to the responder as one Answer. The text
 * overload parses the arguments and calls the overload for parsed values, which adds the command
 * table and calls dispatch. There a Sync command runs on the calling thread and a Task on a
 * detached one, both through the same function that turns exceptions into failure answers.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/error.hpp"

namespace quellora::commands {

std::string error_json(std::string_view display) { return json::to_compact(json::Value(std::string(display))); }

namespace {

// Runs one bound command and turns every outcome into its answer; nothing escapes.
Answer run_to_answer(const Command& command, const Context& context, const json::Value& args) noexcept {
    try {
        // Two levels are needed because an exception thrown inside a handler is not caught by its
        // sibling handlers. The inner level converts foreign exceptions to AppError and lets
        // BindingError through unchanged; the outer one turns either into an answer.
        try {
            Arguments arguments(command.name, args);
            return {true, command.run(context, arguments)};
        } catch (const BindingError&) {
            throw;
        } catch (...) {
            rethrow_as_app_error();
        }
    } catch (const BindingError& e) {
        return {false, error_json(e.what())};
    } catch (const AppError& e) {
        return {false, e.to_json()};
    } catch (const std::exception& e) {
        return {false, error_json(e.what())};
    } catch (...) {
        return {false, error_json("unknown failure")};
    }
}

}  // namespace

bool dispatch(std::span<const Command> table, const Context& context, std::string_view name, const json::Value& args,
              Responder respond) {
    const Command* match = nullptr;
    for (const Command& command : table) {
        if (command.name == name) {
            match = &command;
            break;
        }
    }
    if (match == nullptr) {
        respond({false, error_json(fmt::format("Command {} not found", name))});
        return false;
    }
    // From here the result is true even if the command fails: it says that the name was found,
    // while success is told by `Answer::ok`.
    if (match->runs == Runs::Sync) {
        respond(run_to_answer(*match, context, args));
        return true;
    }
    // A task owns copies of everything it needs and answers when its body has finished; nothing
    // aborts it.
    std::thread([command = *match, context, args, respond = std::move(respond)]() mutable {
        respond(run_to_answer(command, context, args));
    }).detach();
    return true;
}

bool dispatch_command(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> handle, std::string_view name,
                      const json::Value& args, Responder respond) {
    return dispatch(command_table(), Context{std::move(state), std::move(handle)}, name, args, std::move(respond));
}

bool dispatch_command(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> handle, std::string_view name,
                      std::string_view args_text, Responder respond) {
    json::Value args;
    try {
        args = json::parse_for_records(args_text);
    } catch (const json::Error&) {
        args = json::Value();  // not an object: every keyed argument fails its binding
    }
    return dispatch_command(std::move(state), std::move(handle), name, args, std::move(respond));
}

}  // namespace quellora::commands
