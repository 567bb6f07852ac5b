#include "worker/handling.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/error.hpp"
#include "app/state.hpp"
#include "worker/apply.hpp"
#include "worker/dispatch.hpp"
#include "worker/engine_trial.hpp"
#include "worker/event_gate.hpp"
#include "worker/readers.hpp"
#include "worker/run_outcome.hpp"
#include "worker/supervisor.hpp"

namespace quellora::worker {

namespace {

// Message types that report on one image, video or edit job.
bool is_job_type(std::string_view type) noexcept {
    static constexpr std::array<std::string_view, 14> types{
        "job_started",         "progress",           "stage_started",         "stage_completed",
        "video_frame_started", "video_tile_progress", "video_stage_progress", "video_frame_completed",
        "video_memory",        "live_preview_frame", "job_completed",         "video_job_completed",
        "job_cancelled",       "job_failed"};
    for (auto t : types)
        if (t == type) return true;
    return false;
}

bool is_benchmark_type(std::string_view type) noexcept { return type.starts_with("benchmark_"); }

// Benchmark messages that move a running benchmark's status: applied only while a benchmark runs,
// and only when they name it where they name a run, so a stray one cannot relabel a job.
bool moves_benchmark(std::string_view type) noexcept {
    return type == "benchmark_progress" || type.starts_with("benchmark_stage_");
}

bool about_running_benchmark(const std::string& job_id, const Cancellation& record) noexcept {
    return record.benchmark && (job_id.empty() || job_id == record.job_id);
}

// Messages that start, move or end the dispatched work: every job message, and the benchmark
// messages that start or end a run (the stage messages name no run).
bool is_run_type(std::string_view type) noexcept {
    return is_job_type(type) || type == "benchmark_started" || (is_benchmark_type(type) && is_terminal_type(type));
}

// Messages in which the engine reports the dispatched work's progress, each setting the status
// title to the stage it is at; the others (final messages, memory readings, previews) do not.
bool confirms_stage(std::string_view type) noexcept {
    static constexpr std::array<std::string_view, 8> types{
        "job_started",         "progress",              "stage_started",    "video_frame_started",
        "video_tile_progress", "video_stage_progress", "video_frame_completed", "benchmark_started"};
    for (auto t : types)
        if (t == type) return true;
    return moves_benchmark(type);
}

// Whether such a message names the work the engine was given, and as the kind it is: a late or
// stray message about another job or run must not end, start or move it, nor free the engine for
// a second piece of work beside it.
bool names_dispatched_work(std::string_view type, const std::string& job_id, const Cancellation& record) noexcept {
    return !job_id.empty() && job_id == record.job_id && is_benchmark_type(type) == record.benchmark;
}

// A terminal message that could not be applied still ends its job (or benchmark), failed, so the
// queue goes on; the engine itself is fine.
void fail_job(AppState& state, const std::string& type, const std::string& job_id, const AppError& error) {
    if (is_benchmark_type(type)) {
        auto runtime = state::lock(state.runtime);
        runtime->active_job_id.clear();
        runtime->progress = 0;
        runtime->status_title = "Benchmark failed";
        runtime->status_detail = error.display();
        return;
    }
    std::optional<JobEnd> end;
    try {
        state::lock(state.database)->finish_job(job_id, "failed", "", error.display());
        end = read_job_end(state, job_id);
    } catch (const AppError&) {
    }
    auto runtime = state::lock(state.runtime);
    if (runtime->active_job_id == job_id) {
        runtime->active_job_id.clear();
        runtime->status_title = "Could not finish";
        runtime->status_detail = error.display();
        runtime->estimated_remaining_seconds = 0;
        // Counted into its run like any failed job, so a failure in the middle of a run does not
        // read as the run's end. Unread, the next dispatch counts it.
        if (end) settle_job(state, *runtime, job_id, *end);
    }
}

// A report on work still in progress that could not be applied: the engine is still working on
// that job, so it stays active (a second job must not be dispatched beside it); only the status
// says what went wrong.
void report_unapplied_progress(AppState& state, const AppError& error) {
    state::lock(state.runtime)->status_detail = "A progress report could not be recorded: " + error.display();
}

// A completion is recorded with the output file the dispatched request named: completed outputs may
// later be opened on the page's request. A completion naming another file fails the job; one naming
// the requested file, or none (it then stands for the requested file), completes it only when that
// file exists, so that no job is ever completed without its file. Returns the message to apply.
WorkerEnvelope completion_to_apply(const WorkerEnvelope& envelope, const Cancellation& record) {
    const auto& expected = record.output_path;
    const std::string reported = string(envelope.data, "output_path");
    if (!expected || (!reported.empty() && reported != *expected))
        throw AppError::worker("The inference engine reported an output file other than the one requested.");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*expected, ec))
        throw AppError::worker("The inference engine reported the job complete, but its output file does not exist.");
    if (!reported.empty()) return envelope;
    WorkerEnvelope completed = envelope;
    completed.data["output_path"] = *expected;
    return completed;
}

}  // namespace

void fail_engine_if_current(AppState& state, AppHandle& handle, std::uint64_t generation, const std::string& detail) {
    auto record = state::lock(state.worker.cancellation);
    if (state.worker.generation.load() == generation) set_worker_failure(state, handle, detail);
}

bool is_streaming_type(std::string_view type) noexcept {
    static constexpr std::array<std::string_view, 16> types{
        "progress",           "stage_progress",        "tile_update",           "video_memory",
        "benchmark_tile",     "benchmark_preview",     "benchmark_progress",    "live_preview_frame",
        "video_frame_started", "video_tile_progress",  "media_probe_progress",  "video_stage_progress",
        "video_frame_completed", "benchmark_stage_started", "benchmark_stage_progress", "benchmark_stage_completed"};
    for (auto t : types)
        if (t == type) return true;
    return false;
}

void set_worker_failure(AppState& state, AppHandle& handle, const std::string& detail) {
    {
        auto runtime = state::lock(state.runtime);
        runtime->worker = "failed";
        runtime->status_title = "Engine unavailable";
        runtime->status_detail = detail;
    }
    state::emit_state_changed(handle);
}

void handle_worker_envelope(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle,
                            WorkerEnvelope envelope, std::uint64_t generation) {
    const std::string& type = envelope.type;
    const bool terminal = is_terminal_type(type);
    const std::string job_id = string(envelope.data, "job_id");
    std::optional<AppError> failure;
    bool isolation_ended = false;
    {
        auto record = state::lock(state->worker.cancellation);
        if (record->engine_killed) return;
        if (state->worker.generation.load() != generation) return;
        if (record->requested_at && job_id == record->job_id && !terminal && type != "video_memory") return;
        if (is_run_type(type) && !names_dispatched_work(type, job_id, *record)) return;
        if (moves_benchmark(type) && !about_running_benchmark(job_id, *record)) return;

        try {
            if (type == "job_completed" || type == "video_job_completed") {
                apply_worker_envelope(*state, completion_to_apply(envelope, *record));
            } else {
                apply_worker_envelope(*state, envelope);
            }
        } catch (const AppError& e) {
            failure = e;
        } catch (const std::exception& e) {
            failure = AppError::config(e.what());
        }
        if (!failure && confirms_stage(type)) record->confirmed_stage = state::lock(state->runtime)->status_title;
        // Answered, whether or not the answer could be recorded: the engine works.
        if (finishes_work(type)) state::lock(state->worker.trial)->finished_work = true;
        // Seen under the cancellation lock, which the exit watcher takes after it has moved the
        // generation on: what it counts at an exit is every message handled before.
        if (type == "media_probe_progress") {
            probe_started(*state, string(envelope.data, "media_path"));
        } else if (type == "media_info" || type == "media_probe_failed") {
            isolation_ended = probe_answered(*state, string(envelope.data, "media_path"));
        }

        if (terminal && job_id == record->job_id) {
            try {
                record->finish();
            } catch (const AppError& e) {
                auto runtime = state::lock(state->runtime);
                runtime->status_detail = "Work stopped. Temporary output cleanup failed: " + e.display();
            }
        }
    }

    if (failure) {
        bool belongs_to_job = is_job_type(type) || is_benchmark_type(type);
        if (!belongs_to_job) {
            fail_engine_if_current(*state, *handle, generation, failure->display());
            return;
        }
        if (!terminal) {
            report_unapplied_progress(*state, *failure);
            state::emit_state_changed(*handle);
            return;
        }
        fail_job(*state, type, job_id, *failure);
        state::emit_state_changed(*handle);
    } else {
        handle->emit("worker-message", write_envelope(envelope));
        if (!is_streaming_type(type)) state::emit_state_changed(*handle);

        std::string output = string(envelope.data, "output_path");
        if (!output.empty()) {
            try {
                if (type == "job_completed") {
                    send(*state, preview_request(output));
                } else if (type == "video_job_completed") {
                    send(*state, request("media_probe_request", {{"media_path", output}, {"max_dimension", 2048}}));
                }
            } catch (const AppError&) {
            }
        }
        if (type == "job_failed") {
            handle->notify("Quellora could not finish", "Open Quellora to review the error and diagnostics.");
        } else if (type == "job_completed" || type == "video_job_completed") {
            handle->notify("Quellora finished", "Your enhanced media is ready.");
        }
    }

    if (type == "engine_info" || terminal || isolation_ended) {
        try {
            dispatch_raza(state, handle);
        } catch (const AppError& e) {
            fail_engine_if_current(*state, *handle, generation, e.display());
        }
    }
}

}  // namespace quellora::worker
