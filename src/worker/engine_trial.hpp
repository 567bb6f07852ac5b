#pragma once
// Whether the running engine has proven itself since its handshake, and which files it was reading
// when it stopped. Until it has proven itself, each of its unexpected exits counts as one more in a
// row, so an engine that stops soon after every handshake reaches the "repeatedly stopped" failure
// instead of restarting for ever. A file is blamed for an exit only when the engine was reading it,
// and only when nothing else was in flight; otherwise the next engine reads it alone first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellora {
struct AppState;
}

namespace quellora::types {
struct RuntimeStatus;
}

namespace quellora::worker {

struct EngineTrial {
    using Clock = std::chrono::steady_clock;

    // When the current engine's identity was accepted.
    std::optional<Clock::time_point> handshake_at;
    // It finished a piece of work: a job or benchmark ended, or a probe or preview was answered.
    bool finished_work = false;
    // Files the current engine announced it started reading ("media_probe_progress") and has not
    // answered, in the order announced. A probe sent but never announced was not read.
    std::vector<std::string> reading;
    // The files being read at the last unexpected exit. They outlive the process, and the program
    // too (the store keeps those in the library): the next engine reads them alone before any job,
    // so that an exit then has one cause.
    std::vector<std::string> probe_suspects;
    // While the current engine reads suspects alone: the one it was sent, and when.
    std::optional<std::string> isolated_probe;
    Clock::time_point isolated_since{};
    // The suspect the current engine read alone past the time limit without answering.
    std::optional<std::string> overdue_probe;

    // A new engine process: nothing proven, nothing read. The suspects outlive the process.
    void new_process() noexcept;
    // Proven by finished work, or by staying up `uptime` after the handshake.
    bool proven(Clock::time_point now, std::chrono::milliseconds uptime) const noexcept;
};

// The status text of a probe given up because the engine stopped twice while reading it.
inline constexpr const char* kProbeStoppedEngine = "The inference engine stopped while reading this file.";

// The status while suspects are read alone: jobs wait, and the user should know why.
inline constexpr const char* kCheckingFileTitle = "Checking a file";
inline constexpr const char* kCheckingFileDetail =
    "A file that stopped the inference engine is being read on its own. The queue goes on after it.";

// Takes the suspects the store keeps (at start, and after library items were removed with theirs).
// Throws the store's AppError.
void load_probe_suspects(AppState& state);

// The texts of a ready engine: "Ready", or, while suspects are read alone, that a file is checked.
void show_ready_texts(types::RuntimeStatus& status, bool checking_file);

// After an accepted handshake: sends the suspects still pending alone, the oldest first, or, when
// there are none, every pending probe. Throws the send or store error.
void queue_probes_after_handshake(AppState& state);

// Sends the probe of the pending library file `path`, unless suspects are read alone: then it goes
// out with the other pending probes when that ends, rather than beside a suspect and again then.
// Throws the send error.
void send_library_probe(AppState& state, const std::string& path);

// The engine announced that it started reading `path`.
void probe_started(AppState& state, const std::string& path);

// The engine answered the probe of `path`. While suspects are read alone this sends the next one,
// or, after the last, every other pending probe and shows the usual texts again; true when jobs may
// be dispatched again because of it. Never throws: a probe that cannot be sent ends the isolation.
bool probe_answered(AppState& state, const std::string& path);

// Whether jobs wait because the current engine reads suspects alone.
bool isolating(AppState& state);

// Whether new work (a job or a benchmark) must not be sent now: the stopped engine's last lines are
// still read (it would be lost with the engine), or suspects are read alone (it would be blamed
// with them).
bool new_work_waits(AppState& state);

// Ends an isolation whose probe has not been answered within `limit`, so that a probe that never
// answers cannot hold the queue, and shows the usual texts again; true when it ended. Never throws.
bool end_overdue_isolation(AppState& state, std::chrono::milliseconds limit);

// Records one unexpected exit of the current engine and returns the count in a row, this exit
// included. An engine that proved itself starts the count again. A file is given up only when it
// alone was being read, nothing else (job or benchmark) was in flight, and it was being read at
// the previous exit too, or when it was read alone past the time limit and was still being read;
// otherwise the files being read become the suspects. An exit that gives a file up is explained by
// it and is not counted (the count as it stands, at least 1, is returned for the restart delay), so
// several bad files do not end the engine. The suspects are stored. Never throws.
std::uint32_t count_unexpected_exit(AppState& state, bool work_in_flight);

// Whether an engine message answers a piece of work (and so proves the engine).
bool finishes_work(std::string_view type) noexcept;

}  // namespace quellora::worker
