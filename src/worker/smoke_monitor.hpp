#pragma once
// `--smoke-test`: watches the engine status of the running application and ends it with 0 once
// the engine is ready, 1 when it failed or did not answer in time.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "json/json.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::worker {

struct SmokeWatch {
    bool passed = false;
    std::string worker = "timeout";
    std::string status_title = "Engine did not become ready";
    std::string status_detail = "The packaged worker did not answer before the smoke-test timeout.";
};

struct SmokeMonitorTiming {
    std::chrono::milliseconds interval{250};
    int polls = 720;
    std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for when empty
};

// Polls the runtime status until "ready" or "failed", at most `timing.polls` times.
SmokeWatch watch_engine_status(AppState& state, const SmokeMonitorTiming& timing);

json::Value smoke_report(const SmokeWatch& watch);

// The exit code after writing the report to `report_path` (when given): 0 when passed and the
// report (if any) was written, else 1.
int finish_smoke_monitor(const SmokeWatch& watch, const std::optional<std::filesystem::path>& report_path);

// Starts the detached watcher thread; it asks the application to exit with its code.
void start_smoke_monitor(std::shared_ptr<AppHandle> handle, std::shared_ptr<AppState> state,
                         SmokeMonitorTiming timing = {});

}  // namespace quellora::worker
