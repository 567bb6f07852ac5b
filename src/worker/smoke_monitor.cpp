/*
 * Polls the shared runtime status until the engine is ready, has failed or the polls run out, then
 * turns the last result into an optional JSON report and an exit code. A detached thread runs
 * these steps in order and finally asks the application to exit.
 */
#include "worker/smoke_monitor.hpp"

#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/state.hpp"
#include "worker/headless_smoke.hpp"

namespace quellora::worker {

SmokeWatch watch_engine_status(AppState& state, const SmokeMonitorTiming& timing) {
    SmokeWatch watch;
    // Each round sleeps before it reads, so even an engine ready at once costs one interval. The
    // default 720 polls of 250 ms wait 180 seconds in all.
    for (int i = 0; i < timing.polls; ++i) {
        if (timing.sleep) {
            timing.sleep(timing.interval);
        } else {
            std::this_thread::sleep_for(timing.interval);
        }
        {
            // One lock covers the three copies, so they describe the same moment; it is released
            // before the next sleep so that status writers are not held up.
            auto runtime = state::lock(state.runtime);
            watch.worker = runtime->worker;
            watch.status_title = runtime->status_title;
            watch.status_detail = runtime->status_detail;
        }
        if (watch.worker == "ready") {
            watch.passed = true;
            break;
        }
        // Other states keep the polling going, such as "unavailable" while the supervisor restarts
        // a stopped engine.
        if (watch.worker == "failed") break;
    }
    return watch;
}

json::Value smoke_report(const SmokeWatch& watch) {
    return json::Value{{"app", "Quellora"},
                       {"architecture", std::string(headless_smoke::architecture())},
                       {"passed", watch.passed},
                       {"platform", "linux"},
                       {"status_detail", watch.status_detail},
                       {"status_title", watch.status_title},
                       {"version", QUELLORA_VERSION},
                       {"worker", watch.worker}};
}

int finish_smoke_monitor(const SmokeWatch& watch, const std::optional<std::filesystem::path>& report_path) {
    if (report_path) {
        try {
            headless_smoke::write_report(*report_path, smoke_report(watch));
        } catch (const std::exception& e) {
            // A smoke run whose report is missing cannot count as passed.
            std::cerr << "could not write the smoke report: " << e.what() << "\n";
            return 1;
        }
    }
    return watch.passed ? 0 : 1;
}

void start_smoke_monitor(std::shared_ptr<AppHandle> handle, std::shared_ptr<AppState> state, SmokeMonitorTiming timing) {
    // The thread owns both shared pointers, which keeps the handle and the state alive while it
    // runs detached.
    std::thread([handle = std::move(handle), state = std::move(state), timing = std::move(timing)] {
        // Stays 1 if a step below throws. The catch-all matters because an exception leaving a
        // thread ends the process through std::terminate.
        int code = 1;
        try {
            SmokeWatch watch = watch_engine_status(*state, timing);
            std::optional<std::filesystem::path> report;
            if (const char* path = std::getenv("QUELLORA_SMOKE_REPORT")) report = path;
            code = finish_smoke_monitor(watch, report);
        } catch (...) {
        }
        handle->exit(code);
    }).detach();
}

}  // namespace quellora::worker
