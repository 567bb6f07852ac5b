#pragma once
// The benchmark run: the start checks and the one "benchmark_request" sent without a job row, and
// the export of the latest result to a file the user named.
#include <filesystem>
#include <functional>
#include <string>

#include "core/app_handle.hpp"
#include "app/state.hpp"
#include "json/json.hpp"
#include "types/benchmark.hpp"

namespace quellora::commands {

// The catalog model every run measures.
inline constexpr std::string_view kBenchmarkModelId = "span_photo_x4";
// Active job ids of benchmark runs begin with this; the page recognises a run by it.
inline constexpr std::string_view kBenchmarkJobPrefix = "benchmark-";

json::Value benchmark_request(const std::string& job_id, const std::string& device, const std::string& model_name,
                              const std::string& model_path);

// Checks that the engine is idle and ready and the model installed, marks the run active and sends
// its request. A run that cannot be sent is forgotten again. Throws AppError.
void start_benchmark(AppState& state, AppHandle& handle, const types::StartBenchmarkInput& input);

// The file-system steps of an export that tests replace: both follow the system calls' contract
// (0 on success, -1 with errno set).
struct ExportFileOps {
    std::function<int(const char* from, const char* to)> link;
    // Renames without replacing an existing target.
    std::function<int(const char* from, const char* to)> rename_noreplace;
    static ExportFileOps system();
};

// Writes the latest result as pretty JSON to `destination`, which must not exist. Throws AppError.
void export_benchmark(AppState& state, const std::string& destination);
// The same for a given result, with the file-system steps given.
void export_benchmark_result(const types::BenchmarkResult& result, const std::filesystem::path& destination,
                             const ExportFileOps& ops = ExportFileOps::system());

}  // namespace quellora::commands
