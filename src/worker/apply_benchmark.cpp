// Benchmark messages: the status while a run lasts, and the merged, saved result at its end.
#include <fmt/format.h>

#include <chrono>

#include "core/error.hpp"
#include "core/settings.hpp"
#include "app/state.hpp"
#include "json/record.hpp"
#include "worker/apply.hpp"
#include "worker/readers.hpp"

namespace quellora::worker {

namespace {

// Matches by prefix, so a version with a suffix such as "quellora-benchmark-v2-short" counts too,
// while an empty version does not.
bool is_v2(std::string_view workload) { return workload.starts_with("quellora-benchmark-v2"); }

// Whole seconds since the Unix epoch. A clock set before 1970 gives a negative count, which would
// wrap to a huge number when made unsigned, so it becomes 0.
std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The order of the checks matters: cv_percent is tested first because the later lines dereference
// it, and an unstable run is reported before any score. A stable v2 run with cv_percent 3.24,
// cpu_score 12.5 and no system_score gives "CPU score 12.50 output MP/s · stable (3.2% spread)."
std::string completed_detail(const types::BenchmarkResult& r) {
    if (!is_v2(r.workload_version))
        return fmt::format("Score {:.2f} · {:.2f} frames/s · local result saved.", r.score, r.end_to_end_fps);
    if (!r.cv_percent) return "Measurements saved. Too few repetitions to assess consistency on this device.";
    if (!r.stable) return fmt::format("Unstable run ({:.1f}% spread) — close background apps and retry.", *r.cv_percent);
    if (!r.system_score)
        return fmt::format("CPU score {:.2f} output MP/s · stable ({:.1f}% spread).", r.cpu_score.value_or(0.0),
                           *r.cv_percent);
    return fmt::format("GPU score {:.2f} output MP/s · stable ({:.1f}% spread).", *r.system_score, *r.cv_percent);
}

void benchmark_completed(AppState& state, const json::Value& data) {
    types::BenchmarkResult result;
    try {
        // A payload without "result" becomes a null value, so it goes through the same conversion
        // as a real one, and a json::Error from there leaves as an AppError before anything is
        // changed.
        json::Value raw = data.is_object() && data.contains("result") ? data["result"] : json::Value();
        result = json::from_value<types::BenchmarkResult>(raw);
    } catch (const json::Error& e) {
        throw AppError::json(e.what());
    }
    {
        // The new result is merged with the previous one under this lock, which ends with the
        // block so that it is not held during the save.
        auto latest = state::lock(state.latest_benchmark);
        result.retain_device_scores(*latest, unix_seconds_now());
    }
    // Saving comes before the shared copy and the status are replaced: if it throws, both still
    // show the state from before this message.
    settings::save_benchmark(state.paths, result);
    *state::lock(state.latest_benchmark) = result;

    auto r = state::lock(state.runtime);
    r->active_job_id.clear();
    r->progress = 100;
    r->status_title = "Benchmark complete";
    r->status_detail = completed_detail(result);
    r->elapsed_seconds = result.total_elapsed_seconds;
    // A v2 result shows its system score, else its CPU score, else 0. With system_score 8.4 and
    // cpu_score 2.1 the status shows 8.4 output MP/s. The thermal status is written for v2 only
    // and otherwise keeps its value.
    if (is_v2(result.workload_version)) {
        r->throughput = result.system_score ? *result.system_score : result.cpu_score.value_or(0.0);
        r->throughput_unit = "output MP/s";
        r->thermal_status = result.thermal_state;
    } else {
        r->throughput = result.end_to_end_fps;
        r->throughput_unit = "frames/s";
    }
}

}  // namespace

// Returns false, with nothing changed, for a type that is not a benchmark message. The branches
// lock the status themselves, so no lock is held here when benchmark_completed starts its merge
// and save.
bool apply_benchmark_message(AppState& state, const WorkerEnvelope& envelope) {
    const auto& type = envelope.type;
    const auto& data = envelope.data;
    if (type == "benchmark_started") {
        auto r = state::lock(state.runtime);
        r->active_job_id = string(data, "job_id");
        r->status_title = "Benchmark running";
        // For v2 the measured_frame_count field is shown as a number of stages, otherwise as a
        // number of frames.
        r->status_detail = is_v2(string(data, "workload_version"))
                               ? fmt::format("Benchmark · {} stages · warming up.", integer(data, "measured_frame_count"))
                               : fmt::format("Warming up {} iteration(s), then measuring {} frames.",
                                             integer(data, "warmup_count"), integer(data, "measured_frame_count"));
        // Clears the figures that an earlier run or job left in the shared status. The unit starts
        // as frames/s for either kind of workload; completion sets the v2 unit.
        r->progress = 0;
        r->estimated_remaining_seconds = 0;
        r->throughput = 0;
        r->throughput_unit = "frames/s";
    } else if (type == "benchmark_progress") {
        auto r = state::lock(state.runtime);
        r->progress = clamp_percent(number(data, "percentage"));
        r->status_title = "Benchmark running";
        std::string stage = string(data, "stage");
        auto completed = integer(data, "completed_frames"), total = integer(data, "total_frames");
        r->status_detail = stage.empty() ? fmt::format("Measured {} of {} frames.", completed, total)
                                         : fmt::format("Phase {} · {} of {}.", stage, completed, total);
    } else if (type.starts_with("benchmark_stage_") &&
               (type == "benchmark_stage_started" || type == "benchmark_stage_progress" ||
                type == "benchmark_stage_completed")) {
        // The phase is what follows the prefix: "benchmark_stage_started" gives "started", which
        // the general wording below shows as it is.
        std::string phase = type.substr(std::string_view("benchmark_stage_").size());
        std::string label;
        // Colons become separators, so a stage "a:b" is shown as "a · b".
        for (char c : string(data, "stage")) {
            if (c == ':') {
                label += " · ";
            } else {
                label += c;
            }
        }
        auto completed = integer(data, "completed_units"), total = integer(data, "total_units");
        auto r = state::lock(state.runtime);
        r->progress = clamp_percent(number(data, "percentage"));
        r->status_title = "Benchmark running";
        // Progress with no finished iteration yet takes the general wording, "a · b · progress.",
        // and a total of 0 drops the "of" part.
        if (phase == "progress" && completed != 0) {
            r->status_detail = total != 0 ? fmt::format("{} · iteration {} of {}.", label, completed, total)
                                          : fmt::format("{} · iteration {}.", label, completed);
        } else {
            r->status_detail = fmt::format("{} · {}.", label, phase);
        }
    } else if (type == "benchmark_completed") {
        benchmark_completed(state, data);
    } else if (type == "benchmark_cancelled") {
        auto r = state::lock(state.runtime);
        r->active_job_id.clear();
        r->progress = 0;
        r->status_title = "Benchmark cancelled";
        r->status_detail = "No partial benchmark result was stored.";
    } else if (type == "benchmark_failed") {
        auto r = state::lock(state.runtime);
        r->active_job_id.clear();
        r->progress = 0;
        r->status_title = "Benchmark failed";
        r->status_detail = string(data, "error_message");
    } else {
        return false;
    }
    return true;
}

}  // namespace quellora::worker
