/*
 * Decides which engine messages go on and which are dropped, so that frequent progress does not
 * flood the receivers. should_forward first looks for a change of job, which restarts the timers,
 * then picks a rule by message type: drop, pass, or let sampled decide with a timer and interval.
 * Timers and job id persist between calls without a lock, so messages must be fed in order, one at
 * a time.
 */
#include "worker/event_gate.hpp"

#include <array>

#include "worker/readers.hpp"

namespace quellora::worker {

namespace {

using namespace std::chrono_literals;

bool has_picture(const json::Value& data) {
    if (!data.is_object()) return false;
    auto it = data.find("jpeg_base64");
    return it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

bool is_last_item(const json::Value& data, std::string_view completed_key, std::string_view total_key) {
    const std::uint64_t total = integer(data, total_key);
    // Without the zero check, 0 of 0 would count as the last item and bypass the interval.
    return total != 0 && integer(data, completed_key) >= total;
}

bool sampled(std::optional<Clock::time_point>& timer, Clock::time_point now, bool last_item,
             std::chrono::nanoseconds interval) {
    if (timer && !last_item) {
        auto elapsed = now > *timer ? now - *timer : Clock::duration::zero();
        if (elapsed < interval) return false;
    }
    // Only a passed message moves the timer. With 100 ms and a timer at 0, a message at 60 is
    // dropped and one at 110 passes; if drops moved it too, a steady fast stream would stay
    // blocked.
    timer = now;
    return true;
}

bool is_terminal_type(std::string_view type) noexcept {
    static constexpr std::array<std::string_view, 7> terminal{
        "job_completed",       "job_cancelled",       "job_failed",      "video_job_completed",
        "benchmark_completed", "benchmark_cancelled", "benchmark_failed"};
    for (auto t : terminal)
        if (t == type) return true;
    return false;
}

void WorkerEventGate::restart_timers() {
    last_progress_.reset();
    last_tile_preview_.reset();
    last_frame_started_.reset();
    last_video_progress_.reset();
    last_frame_preview_.reset();
    last_benchmark_progress_.reset();
}

bool WorkerEventGate::should_forward(const WorkerEnvelope& envelope, Clock::time_point now) {
    const json::Value& data = envelope.data;
    if (data.is_object()) {
        auto it = data.find("job_id");
        if (it != data.end() && it->is_string()) {
            const auto& id = it->get_ref<const std::string&>();
            // A new job's first report passes at once, however recently the previous job reported.
            // Messages without an id keep the timers.
            if (!id.empty() && id != job_id_) {
                job_id_ = id;
                restart_timers();
            }
        }
    }

    const std::string& type = envelope.type;
    if (type == "progress")
        return sampled(last_progress_, now, is_last_item(data, "completed_tiles", "total_tiles"), 100ms);
    if (type == "stage_progress" || type == "benchmark_stage_progress") return false;
    if (type == "tile_update") {
        const std::string phase = string(data, "phase");
        if (phase == "started" || phase == "reset") return true;
        if (phase != "completed") return false;
        // Completions without a picture pass unthinned and leave the preview timer alone.
        if (!has_picture(data)) return true;
        return sampled(last_tile_preview_, now, is_last_item(data, "completed_tiles", "total_tiles"), 80ms);
    }
    if (type == "live_preview_frame") return true;
    if (type == "benchmark_progress")
        return sampled(last_benchmark_progress_, now, is_last_item(data, "completed_frames", "total_frames"), 100ms);
    if (type == "video_frame_started") return sampled(last_frame_started_, now, false, 120ms);
    // Must precede the next rule, which would otherwise put frames with pictures on the timer
    // shared with tile progress.
    if (type == "video_frame_completed" && has_picture(data)) return sampled(last_frame_preview_, now, false, 150ms);
    if (type == "video_tile_progress" || type == "video_frame_completed")
        return sampled(last_video_progress_, now, is_last_item(data, "frames_processed", "total_frames"), 100ms);
    // With the id cleared, the next message naming a job restarts the timers, even for the same
    // id.
    if (is_terminal_type(type)) job_id_.clear();
    return true;
}

}  // namespace quellora::worker
