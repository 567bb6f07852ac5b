#pragma once
// The engine process: finding it, starting it with three pipes, its four threads (input writer,
// output reader, error drain, exit watcher), restarts after unexpected exits, the cancel time-out
// kill and the stop at exit.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/paths.hpp"
#include "json/json.hpp"
#include "util/process.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::worker {

struct WorkerCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_directory;
    std::optional<std::string> engine_module_path;  // PYTHONPATH
};

// The installed engine named by the data directory, else the bundled one beside the resources
// or the executable. Throws AppError Worker when there is none.
WorkerCommand resolve_worker_command(const AppPaths& paths, const AppHandle& handle);
std::filesystem::path installed_worker_path(const AppPaths& paths, const AppHandle& handle);

// The engine command (unstarted) for its codec-helper role, with its environment.
util::Command codec_helper_command(AppState& state, const AppHandle& handle);

// Starts an engine unless one runs or the application is shutting down. Throws AppError.
void start_worker(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle);

// The engine's output-reader loop: each line through the event gate to message handling, an
// invalid line as a warning. Returns at the end of the output or once `generation` is no longer
// the current engine's.
void read_engine_output(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle,
                        std::uint64_t generation, int output);

// Queues one message for the engine. Throws AppError Worker "the inference engine is not ready"
// without an engine, "the inference engine connection closed" after its input writer ended. An
// engine that stops taking its input is stopped and restarted by its exit watcher; until then the
// lines queued for it are kept as never delivered, and a job whose request is among them goes back
// to the queue.
void send(AppState& state, const json::Value& message);

// Ends playback conversions, queues the shutdown request and closes the engine's input, without
// waiting: the exit watcher gives the engine `timing.shutdown_grace` to end and then kills its
// whole group. Returns the time by which that has happened (the grace, the watcher's poll and the
// reap), for `await_stop`. The playback copies are deleted unless `keep_playback_copies` (the
// program goes on when an update installation fails).
std::chrono::steady_clock::time_point shutdown(AppState& state, bool keep_playback_copies = false);

// Waits until the engine asked to stop has ended, or `deadline` has passed (past it the
// parent-death signal is what is left): no engine outlives an exit that waited here.
void await_stop(AppState& state, std::chrono::steady_clock::time_point deadline);

// The status detail for an engine that stopped, `last_stage` being the last processing stage it
// confirmed for the work in flight (`Cancellation::confirmed_stage`; empty for none).
std::string worker_interruption_detail(const std::string& message, const std::string& last_stage);

}  // namespace quellora::worker
