// What the stand-in engine does, read once from its environment: the normal pacing of its work
// and the faults that tests ask for. The variables are listed in main.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// How the engine treats a cancel_request.
enum class CancelMode {
    obey,    // stop the job and answer job_cancelled
    stall,   // stop working and say nothing more, like a hung engine
    ignore,  // carry on as if no cancel had arrived
};

// Where the requested invalid lines are written.
enum class BadLinesAt { start, ready, job };

// When the engine closes its standard input and lives on: never, on reading the handshake request
// (before answering it) or on reading its first job request.
enum class CloseStdinAt { never, handshake, job };

struct Settings {
    std::string engine_id = "quellora.pytorch-spandrel";
    std::uint32_t protocol_min = 1;
    std::uint32_t protocol_max = 1;

    std::optional<int> exit_at_start;
    std::optional<int> exit_after_handshake;
    std::optional<int> exit_mid_job;
    std::string exit_on_probe;  // exit (code 3) when a probed path contains this text; empty: never
    int shutdown_exit_code = 0;

    CancelMode cancel_mode = CancelMode::obey;
    bool ignore_shutdown = false;

    std::vector<std::string> bad_lines;  // "non_json", "non_utf8", "huge", "deep", "empty"
    BadLinesAt bad_lines_at = BadLinesAt::start;

    std::optional<std::string> protocol_error;  // the message; empty sends an empty data object
    bool info_before_ready = false;
    bool skip_ready = false;

    std::uint64_t stderr_flood_bytes = 0;
    bool close_stdout = false;
    std::optional<int> stdout_child_seconds;
    std::string receive_log_path;

    int tile_delay_ms = 30;
    int step_delay_ms = 60;
    int probe_delay_ms = 20;
    int capabilities_delay_ms = 0;  // answer capabilities_request this late, reading on meanwhile
    int benchmark_iterations = 3;
    std::uint64_t progress_lines = 0;  // extra progress lines per image job, for throughput benches
    std::uint64_t cuda_gpu_gb = 0;     // a pretend CUDA device of this size, for the edit road; 0: none

    CloseStdinAt close_stdin_at = CloseStdinAt::never;
    std::string close_stdin_marker;  // only the first engine to create this file closes; empty: every one
};

// Reads the STANDIN_* variables. A value that cannot be understood is an error whose text names
// the variable, so a mistyped test setting never silently runs the normal engine.
struct SettingsResult {
    std::optional<Settings> settings;
    std::string error;
};
SettingsResult read_settings_from_environment();

}  // namespace standin
