#pragma once
// Thins streaming engine progress before it reaches the state and the page. One gate per engine
// process, owned by its output reader.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "worker/envelope.hpp"

namespace quellora::worker {

using Clock = std::chrono::steady_clock;

// True when `completed_key` ≥ `total_key` > 0, both read as non-negative JSON integers.
bool is_last_item(const json::Value& data, std::string_view completed_key, std::string_view total_key);

// Passes (and restarts the timer) when the timer is unset, the last item is reached, or at least
// `interval` has passed since the timer.
bool sampled(std::optional<Clock::time_point>& timer, Clock::time_point now, bool last_item,
             std::chrono::nanoseconds interval);

// The seven message types that end a job or benchmark.
bool is_terminal_type(std::string_view type) noexcept;

class WorkerEventGate {
public:
    bool should_forward(const WorkerEnvelope& envelope, Clock::time_point now);

private:
    void restart_timers();

    std::string job_id_;
    std::optional<Clock::time_point> last_progress_, last_tile_preview_, last_frame_started_, last_video_progress_,
        last_frame_preview_, last_benchmark_progress_;
};

}  // namespace quellora::worker
