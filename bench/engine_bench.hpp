#pragma once
// Shared parts of the engine-host benchmarks: a temporary profile with an application state, a
// shell handle that keeps nothing but counts, picture jobs for the stand-in engine, and the
// resident memory of this process.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "../tests/support/png_fixture.hpp"
#include "../tests/support/temp_dir.hpp"
#include "app/state.hpp"
#include "worker/envelope.hpp"

namespace quellora::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds no events (a recording handle would itself grow with the batch); `on_message` sees each
// forwarded engine message.
class CountingHandle : public AppHandle {
public:
    void emit(std::string_view event, std::string payload_json) override {
        events.fetch_add(1);
        if (event == "worker-message" && on_message) on_message(payload_json);
    }
    std::shared_ptr<AppState> managed_state() const override { return nullptr; }
    void manage_state(std::shared_ptr<AppState>) override {}
    void focus_main_window() override {}
    std::optional<WindowGeometry> main_window_geometry() override { return std::nullopt; }
    void set_main_window_inner_size(std::uint32_t, std::uint32_t) override {}
    void set_main_window_outer_position(std::int32_t, std::int32_t) override {}
    std::filesystem::path resource_dir() const override { return {}; }
    void open_with_default(const std::string&) override {}
    void notify(const std::string&, const std::string&) override {}
    void admit_file(const std::filesystem::path&) override {}
    void set_menu(const MenuModel&) override {}
    void restart() override {}
    void exit(int) override {}

    std::atomic<std::uint64_t> events{0};
    std::function<void(const std::string&)> on_message;
};

// The engine built beside the benchmarks (the stand-in).
inline std::filesystem::path standin_engine() {
    return std::filesystem::path(QUELLORA_BINARY_DIR) / "engine" / "quellora-worker";
}

inline AppPaths temp_profile(const test_support::TempDir& dir) {
    UserEnvironment env;
    env.home = dir.path().string();
    env.xdg_data_home = (dir.path() / "data").string();
    env.xdg_config_home = (dir.path() / "config").string();
    return AppPaths::discover(env);
}

// The request of a 2x picture job from `input` to out/{id}.png below `dir`.
inline json::Value picture_request(const test_support::TempDir& dir, const std::filesystem::path& input,
                                   const std::string& id) {
    auto out = dir.path() / "out";
    std::filesystem::create_directories(out);
    return worker::request("job_request", {{"job_id", id}, {"image_path", input.string()},
                                           {"output_path", (out / (id + ".png")).string()}, {"output_scale", 2},
                                           {"tile_size", 32}});
}

template <class F>
bool wait_until(F condition, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline std::size_t count_with_status(AppState& state, const std::string& status) {
    std::size_t n = 0;
    for (const auto& job : state::lock(state.database)->list_jobs()) n += job.status == status;
    return n;
}

// VmRSS of this process in bytes.
inline std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

inline double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace quellora::bench
