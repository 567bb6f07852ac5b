#include "worker/supervisor.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "app/state.hpp"
#include "delivery/engines/installed_engines.hpp"
#include "util/utf8.hpp"
#include "worker/dispatch.hpp"
#include "worker/engine_trial.hpp"
#include "worker/envelope.hpp"
#include "worker/event_gate.hpp"
#include "worker/handling.hpp"
#include "worker/line_reader.hpp"
#include "worker/readers.hpp"
#include "worker/run_outcome.hpp"

namespace quellora::worker {

namespace {

constexpr const char* kExecutable = "quellora-worker";

bool is_engine_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::filesystem::path> own_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

void add_engine_environment(util::Command& command, const WorkerCommand& worker) {
    if (worker.working_directory) command.working_directory = worker.working_directory;
    if (worker.engine_module_path) command.set_env("PYTHONPATH", *worker.engine_module_path);
    command.set_env("PYTHONUNBUFFERED", "1");
}

// One engine's input, shared by its writer and its exit watcher. A failed write means the engine
// takes no more requests, whether or not it lives on: the watcher stops it like one that exited.
// From then on nothing is written, and each line is kept as never delivered until the watcher
// has closed the channel, so that a send meanwhile (a cancel) still succeeds.
class EngineInput {
public:
    bool broken() const noexcept { return broken_.load(); }

    void keep_undelivered(std::string line) {
        std::lock_guard lock(mutex_);
        undelivered_.push_back(std::move(line));
        broken_.store(true);
    }

    void writer_ended() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    // The lines never delivered, once the writer has taken the last of them (the channel is closed
    // by then) or `limit` has passed.
    std::vector<std::string> undelivered(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return ended_; });
        return undelivered_;
    }

private:
    std::atomic<bool> broken_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::vector<std::string> undelivered_;
};

void input_writer(Receiver<std::string> lines, util::UniqueFd input, std::shared_ptr<EngineInput> record) {
    while (auto line = lines.recv()) {
        if (!record->broken()) {
            line->push_back('\n');
            try {
                util::write_all(input.get(), *line);
                continue;
            } catch (const std::system_error&) {
                line->pop_back();
                input.reset();
            }
        }
        record->keep_undelivered(std::move(*line));
    }
    record->writer_ended();
}

// Whether `lines` hold the request that started the work `job_id`: any naming it but a cancel.
bool holds_start_of(const std::vector<std::string>& lines, const std::string& job_id) {
    if (job_id.empty()) return false;
    for (const auto& line : lines) {
        try {
            WorkerEnvelope request = parse_envelope(line);
            if (request.type != "cancel_request" && string(request.data, "job_id") == job_id) return true;
        } catch (const json::Error&) {
        }
    }
    return false;
}

void output_reader(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> handle, std::uint64_t generation,
                   util::UniqueFd output, std::promise<void> drained) {
    read_engine_output(state, handle, generation, output.get());
    drained.set_value();
}

void error_drain(util::UniqueFd error) {
    char buffer[8192];
    while (::read(error.get(), buffer, sizeof buffer) > 0) {
    }
}

std::string exit_message(const std::optional<util::ExitStatus>& status, const std::string& query_error) {
    if (status) return "The inference engine exited with " + status->describe();
    return "The inference engine could not report its exit status: " + query_error;
}

void exit_watcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> handle, util::Process child,
                  std::uint64_t generation, std::future<void> drained, std::shared_ptr<EngineInput> input);

}  // namespace

void read_engine_output(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle,
                        std::uint64_t generation, int output) {
    WorkerEventGate gate;
    LineReader reader(output);
    std::string line;
    for (;;) {
        auto result = reader.next(line);
        if (result != LineReader::Result::Line && result != LineReader::Result::TooLong) return;
        std::optional<WorkerEnvelope> envelope;
        if (result == LineReader::Result::Line) {
            try {
                envelope = parse_envelope(line);
            } catch (const json::Error&) {
            }
        }
        if (!envelope) {
            // Invalid lines (also not UTF-8, overlong or nested too deep) become a warning and
            // reading goes on.
            handle->emit("worker-message", write_envelope(invalid_response_warning()));
            continue;
        }
        if (state->worker.generation.load() != generation) return;
        if (gate.should_forward(*envelope, Clock::now())) {
            handle_worker_envelope(state, handle, std::move(*envelope), generation);
        }
    }
}

WorkerCommand resolve_worker_command(const AppPaths& paths, const AppHandle& handle) {
    if (auto installed = updates::active_engine(paths)) return WorkerCommand{*installed, {}, {}, {}};
    std::vector<std::filesystem::path> candidates;
    if (auto resources = handle.resource_dir(); !resources.empty()) {
        candidates.push_back(resources / "engine" / kExecutable);
        candidates.push_back(resources / kExecutable / kExecutable);
    }
    if (auto exe = own_executable(); exe && exe->has_parent_path()) {
        auto dir = exe->parent_path();
        candidates.push_back(dir / "engine" / kExecutable);
        candidates.push_back(dir / kExecutable);
    }
    for (const auto& c : candidates) {
        if (is_engine_file(c)) return WorkerCommand{c, {}, {}, {}};
    }
    throw AppError::worker("the packaged application is missing its bundled inference engine");
}

std::filesystem::path installed_worker_path(const AppPaths& paths, const AppHandle& handle) {
    return resolve_worker_command(paths, handle).program;
}

util::Command codec_helper_command(AppState& state, const AppHandle& handle) {
    WorkerCommand worker = resolve_worker_command(state.paths, handle);
    util::Command command{worker.program, worker.args, std::nullopt, {}};
    {
        auto settings = state::lock(state.settings);
        if (!settings->external_ffmpeg_path.empty())
            command.set_env("QUELLORA_EXTERNAL_FFMPEG", settings->external_ffmpeg_path);
    }
    add_engine_environment(command, worker);
    return command;
}

void start_worker(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle) {
    WorkerControl& control = state->worker;
    if (control.shutting_down.load()) return;
    std::lock_guard start(control.start_mutex);
    if (control.shutting_down.load()) return;
    if (state::lock(control.sender)->has_value()) return;

    WorkerCommand worker = resolve_worker_command(state->paths, *handle);
    util::Command command{worker.program, worker.args, std::nullopt, {}};
    add_engine_environment(command, worker);
    util::ignore_sigpipe();

    std::optional<util::Process> spawned;
    try {
        spawned.emplace(util::Process::spawn(command));
    } catch (const std::system_error& e) {
        throw AppError::worker("could not start the Quellora inference engine: " + e.code().message());
    }
    util::Process& child = *spawned;
    control.pid.exchange(static_cast<std::uint32_t>(child.pid()));
    util::UniqueFd input = child.take_stdin(), output = child.take_stdout(), error = child.take_stderr();
    const char* missing = !input ? "worker stdin was not available"
                          : !output ? "worker stdout was not available"
                          : !error ? "worker stderr was not available"
                                    : nullptr;
    if (missing) {
        // Dropping the child kills and reaps it; nobody else will.
        spawned.reset();
        control.pid.exchange(0);
        throw AppError::worker(missing);
    }

    std::uint64_t generation = control.generation.fetch_add(1) + 1;
    state::lock(control.trial)->new_process();
    auto [sender, receiver] = make_channel<std::string>();
    {
        auto slot = state::lock(control.sender);
        slot->reset();
        slot->emplace(std::move(sender));
    }
    {
        auto runtime = state::lock(state->runtime);
        runtime->worker = "starting";
        runtime->status_title = "Starting engine";
        runtime->status_detail = "The inference process is loading.";
    }
    state::emit_state_changed(*handle);

    std::promise<void> drained;
    std::future<void> output_read = drained.get_future();
    auto delivery = std::make_shared<EngineInput>();
    std::thread(input_writer, std::move(receiver), std::move(input), delivery).detach();
    std::thread(output_reader, state, handle, generation, std::move(output), std::move(drained)).detach();
    std::thread(error_drain, std::move(error)).detach();
    std::thread(exit_watcher, state, handle, std::move(*spawned), generation, std::move(output_read), std::move(delivery))
        .detach();
}

void send(AppState& state, const json::Value& message) {
    std::string line;
    try {
        line = request_line(message);
    } catch (const nlohmann::json::exception& e) {
        throw AppError::json(e.what());
    }
    auto sender = state::lock(state.worker.sender);
    if (!sender->has_value()) throw AppError::worker("the inference engine is not ready");
    if (!(*sender)->send(std::move(line))) throw AppError::worker("the inference engine connection closed");
}

std::chrono::steady_clock::time_point shutdown(AppState& state, bool keep_playback_copies) {
    WorkerControl& control = state.worker;
    if (keep_playback_copies) {
        state.video_preview.stop();
    } else {
        state.video_preview.shutdown();
    }
    control.shutting_down.store(true);
    try {
        send(state, shutdown_request());
    } catch (const AppError&) {
    }
    state::lock(control.sender)->reset();
    // The watcher starts the grace at its next poll; the margin covers that poll and the reap.
    return std::chrono::steady_clock::now() + control.timing.shutdown_grace + 2 * control.timing.poll +
           std::chrono::seconds(1);
}

void await_stop(AppState& state, std::chrono::steady_clock::time_point deadline) {
    const WorkerControl& control = state.worker;
    while (control.pid.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::min(control.timing.poll, std::chrono::milliseconds(10)));
}

std::string worker_interruption_detail(const std::string& message, const std::string& last_stage) {
    std::string_view title = utf8::trim(last_stage);
    if (title.empty() || title == "Ready" || title == "Starting" || title == "Checking engine")
        return message + " before the worker confirmed a processing stage.";
    return message + ". Last confirmed stage: " + std::string(title) + ".";
}

namespace {

// Removes the job's temporary directory and forgets the job, whether or not the removal worked:
// a record left behind would have every restarted engine killed again at once.
std::optional<AppError> reset_cancellation(AppState& state) {
    try {
        state::lock(state.worker.cancellation)->finish();
    } catch (const AppError& e) {
        return e;
    }
    return std::nullopt;
}

// Jobs wait no longer for a file read alone that does not answer.
void release_overdue_isolation(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle,
                               std::uint64_t generation) {
    if (!end_overdue_isolation(*state, state->worker.timing.isolated_probe_limit)) return;
    // The status no longer says that jobs wait, queued or not.
    state::emit_state_changed(*handle);
    try {
        dispatch_raza(state, handle);
    } catch (const AppError& e) {
        fail_engine_if_current(*state, *handle, generation, e.display());
    }
}

// How the job active when its engine stopped ends: cancelled when the user's cancel had the engine
// killed, back in the queue in its place when its request never reached the engine (as at
// dispatch; one the user cancelled meanwhile was never started), interrupted otherwise.
void end_job_at_exit(database::Database& database, const std::string& id, bool killed_for_cancel, bool unsent,
                     const std::string& detail) {
    if (killed_for_cancel) {
        database.finish_job(id, "cancelled", "", "Cancelled by the user; inference engine restarted.");
    } else if (!unsent) {
        database.interrupt_active_job(id, detail);
    } else if (auto outcome = database.job_outcome(id); outcome && outcome->status == "cancelling") {
        database.finish_job(id, "cancelled", "", "Cancelled before starting.");
    } else {
        database.return_to_queue(id);
    }
}

void exit_watcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> handle, util::Process child,
                  std::uint64_t generation, std::future<void> drained, std::shared_ptr<EngineInput> input) {
    WorkerControl& control = state->worker;
    std::optional<util::ExitStatus> status;
    std::string query_error;
    bool input_closed = false;
    bool cancel_kill = false;
    std::string killed_job;
    auto kill_and_wait = [&] {
        child.kill_group();
        try {
            status = child.wait();
        } catch (const std::system_error& e) {
            query_error = e.code().message();
        }
    };
    std::optional<std::chrono::steady_clock::time_point> stop_seen;
    for (;;) {
        try {
            status = child.try_wait();
        } catch (const std::system_error& e) {
            query_error = e.code().message();
            break;
        }
        if (status) break;
        if (control.shutting_down.load()) {
            // The engine may finish its step and end by itself; one that lingers is killed.
            const auto now = std::chrono::steady_clock::now();
            if (!stop_seen) stop_seen = now;
            if (now - *stop_seen >= control.timing.shutdown_grace) {
                kill_and_wait();
                break;
            }
            std::this_thread::sleep_for(control.timing.poll);
            continue;
        }
        if (input->broken()) {
            // Alive or not, it can take no more work.
            kill_and_wait();
            input_closed = true;
            break;
        }
        {
            auto record = state::lock(control.cancellation);
            if (!record->job_id.empty() && record->requested_at &&
                std::chrono::steady_clock::now() - *record->requested_at >= control.timing.cancel_timeout) {
                record->engine_killed = true;
                killed_job = record->job_id;
                {
                    auto runtime = state::lock(state->runtime);
                    runtime->status_title = "Cancelling";
                    runtime->status_detail = "Stopping the inference engine and releasing memory…";
                }
                state::emit_state_changed(*handle);
                kill_and_wait();
                cancel_kill = true;
                break;
            }
        }
        release_overdue_isolation(state, handle, generation);
        std::this_thread::sleep_for(control.timing.poll);
    }
    // Helpers the engine left behind would keep its output open.
    child.kill_group();
    control.pid.exchange(0);

    if (control.generation.load() != generation || control.shutting_down.load()) {
        // Stopped at exit: a job killed with the engine leaves no temporary directory behind.
        if (control.shutting_down.load()) reset_cancellation(*state);
        return;
    }
    // What the engine wrote before it stopped is handled first (its last answers, the file it
    // announced), so the exit is judged on all of it.
    control.exited.store(generation);
    drained.wait_for(control.timing.output_drain);
    control.generation.fetch_add(1);
    state::lock(control.sender)->reset();
    // With the channel closed, the writer soon holds every line the engine never received.
    const std::vector<std::string> undelivered =
        input->broken() ? input->undelivered(control.timing.output_drain) : std::vector<std::string>{};

    std::string dispatched, confirmed_stage;
    {
        auto record = state::lock(control.cancellation);
        dispatched = record->job_id;
        confirmed_stage = record->confirmed_stage;
    }
    // Work whose request never reached the engine was not in flight: it is neither blamed nor lost.
    const bool unsent = holds_start_of(undelivered, dispatched);
    std::optional<AppError> cleanup_error = reset_cancellation(*state);

    std::string active_job;
    {
        auto runtime = state::lock(state->runtime);
        active_job = std::exchange(runtime->active_job_id, std::string());
        keep_run_end_over_restart(*runtime);
        std::string message = input_closed ? "The inference engine stopped accepting requests"
                                           : exit_message(status, query_error);
        std::string detail = worker_interruption_detail(message, confirmed_stage);
        runtime->worker = "unavailable";
        runtime->status_title = cancel_kill ? "Cancelled" : "Engine stopped";
        if (cancel_kill) {
            runtime->status_detail = cleanup_error ? "Work stopped. Could not remove its temporary directory: " +
                                                         cleanup_error->display() + ". Restarting engine…"
                                                   : "Work stopped; temporary output removed. Restarting engine…";
        } else {
            runtime->status_detail = detail + " Restarting…";
        }
        runtime->estimated_remaining_seconds = 0;
        if (!active_job.empty()) {
            try {
                JobEnd end;
                {
                    auto database = state::lock(state->database);
                    end_job_at_exit(*database, active_job, cancel_kill && active_job == killed_job,
                                    unsent && active_job == dispatched, detail);
                    end = read_job_end(*database, active_job);
                }
                // Counted now: a run whose last job this was ends here, not with what is queued
                // while the engine restarts. Unread, the next dispatch counts it.
                settle_job(*state, *runtime, active_job, end);
            } catch (const AppError&) {
            }
        }
    }
    state::emit_state_changed(*handle);

    std::chrono::milliseconds delay = control.timing.restart_step;
    if (!cancel_kill) {
        std::uint32_t crashes = count_unexpected_exit(*state, !unsent && (!dispatched.empty() || !active_job.empty()));
        if (crashes >= 4) {
            set_worker_failure(*state, *handle, "The inference engine repeatedly stopped. Restart Quellora to try again.");
            return;
        }
        delay = control.timing.restart_step * crashes;
    }
    std::this_thread::sleep_for(delay);
    try {
        start_worker(state, handle);
    } catch (const AppError& e) {
        set_worker_failure(*state, *handle, e.display());
    } catch (const std::exception& e) {
        set_worker_failure(*state, *handle, e.what());
    }
}

}  // namespace

}  // namespace quellora::worker
