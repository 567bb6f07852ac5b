#pragma once
// The effect of each engine message on the status, the job store, the engine and capability
// records, the settings and the latest benchmark.
#include <optional>
#include <string>
#include <vector>

#include "types/engine.hpp"
#include "worker/envelope.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::worker {

// Applies one message; unknown types do nothing. Throws AppError.
void apply_worker_envelope(AppState& state, const WorkerEnvelope& envelope);

// The first device a fresh install should use: "mps", "cuda" or "cuda:N".
std::optional<std::string> first_run_device(const std::vector<types::DeviceInfo>& devices);

// A probe request for one media file, with the user's external FFmpeg.
json::Value media_probe_request(AppState& state, const std::string& media_path);

// Families of the message application, one file each.
bool apply_engine_message(AppState& state, const WorkerEnvelope& envelope);
bool apply_job_message(AppState& state, const WorkerEnvelope& envelope);
bool apply_benchmark_message(AppState& state, const WorkerEnvelope& envelope);

}  // namespace quellora::worker
