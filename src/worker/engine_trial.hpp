#pragma once
// Whether the running engine has proven itself since its handshake. Until it has, each of its
// unexpected exits counts as one more in a row, so an engine that stops soon after every handshake
// reaches the "repeatedly stopped" failure instead of restarting for ever.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellora {
struct AppState;
}

namespace quellora::worker {

struct EngineTrial {
    using Clock = std::chrono::steady_clock;

    // When the current engine's identity was accepted.
    std::optional<Clock::time_point> handshake_at;
    // The pending probes were queued for it after its handshake, the oldest first, so the oldest
    // pending one may be the file it was reading.
    bool probes_queued = false;
    // It finished a piece of work: a job or benchmark ended, or a probe or preview was answered.
    bool finished_work = false;
    // The probe that was being read at the last unexpected exit; empty when none was.
    std::string probe_suspect;

    // A new engine process: nothing proven yet. The probe suspect outlives the process.
    void new_process() noexcept;
    // Proven by finished work, or by staying up `uptime` after the handshake.
    bool proven(Clock::time_point now, std::chrono::milliseconds uptime) const noexcept;
};

// The status text of a probe given up because the engine stopped twice while reading it.
inline constexpr const char* kProbeStoppedEngine = "The inference engine stopped while reading this file.";

// Records one unexpected exit of the current engine and returns the count in a row, this exit
// included. An engine that proved itself starts the count again. At an exit with no job or
// benchmark in flight, the oldest pending probe queued for the engine is taken as the file it was
// reading; the same probe at two such exits in a row is marked failed, so it is not sent to every
// new engine. An exit during a job is that job's failure and leaves the suspect as it was. Never
// throws.
std::uint32_t count_unexpected_exit(AppState& state, bool job_in_flight);

// Whether an engine message answers a piece of work (and so proves the engine).
bool finishes_work(std::string_view type) noexcept;

}  // namespace quellora::worker
