// quellora-worker, the stand-in inference engine: a small, real test and demo engine for
// Quellora. It speaks the engine line protocol (one JSON message per line on standard input and
// output), does real picture work with gdk-pixbuf, reads and writes video through the ffmpeg
// program when the machine has one, and says in its engine_info that it is a stand-in.
//
// Usage:
//   quellora-worker                                    the engine, speaking on stdin/stdout
//   quellora-worker --video-playback-preview SRC OUT   codec helper: a browser-playable copy
//
// Environment (all optional; faults for tests of the host):
//   STANDIN_FAST=1                 no pacing delays: probes, tiles and steps run at full speed
//   STANDIN_TILE_DELAY_MS=N        pause N ms after each tile or edit step (default 30; steps 60),
//                                  so that a test can cancel in the middle of a job
//   STANDIN_PROBE_DELAY_MS=N       pause N ms before each probe or preview (default 20)
//   STANDIN_CAPABILITIES_DELAY_MS=N   answer "capabilities_request" N ms late, like an engine slow
//                                  to list its devices; later requests are read meanwhile
//   STANDIN_PROGRESS_LINES=N       each picture job sends N further "progress" lines (benches)
//   STANDIN_CUDA_GPU_GB=N          also announce a CUDA device "cuda:0" with N GiB of memory
//   STANDIN_LOG=PATH               append every received line to PATH
//   STANDIN_NO_FFMPEG=1            behave as if no ffmpeg program existed (no video support)
//   STANDIN_EXIT_AT_START=CODE     exit with CODE before announcing "worker_ready"
//   STANDIN_EXIT_AFTER_HANDSHAKE=CODE  exit with CODE right after sending "engine_info"
//   STANDIN_EXIT_MID_JOB=CODE      exit with CODE after a job's first "progress"
//   STANDIN_EXIT_ON_PROBE=TEXT     exit with code 3 when asked to probe a path containing TEXT
//   STANDIN_SHUTDOWN_EXIT_CODE=CODE    exit with CODE (instead of 0) after shutdown/end of input
//   STANDIN_IGNORE_CANCEL=1|stall  on "cancel_request" the job stops and says nothing more
//   STANDIN_IGNORE_CANCEL=continue the job carries on to its normal end
//   STANDIN_IGNORE_SHUTDOWN=1      ignore "shutdown_request" and the end of input; live on
//   STANDIN_BAD_LINES=K[,K…]       write invalid lines: non_json, non_utf8, huge (100 MB),
//                                  deep (JSON nested 100,000 deep), empty
//   STANDIN_BAD_LINES_AT=WHEN      where: start (before "worker_ready", default), ready (after
//                                  "engine_info") or job (after "job_started")
//   STANDIN_ENGINE_ID=TEXT         announce another identity
//   STANDIN_PROTOCOL_MIN=N, STANDIN_PROTOCOL_MAX=N   announce another protocol range
//   STANDIN_PROTOCOL_ERROR=TEXT    answer the handshake with "protocol_error" carrying TEXT as
//                                  its message (an empty value sends an empty data object)
//   STANDIN_INFO_BEFORE_READY=1    send "engine_info" before "worker_ready"
//   STANDIN_SKIP_READY=1           never send "worker_ready"
//   STANDIN_STDERR_FLOOD=BYTES     write BYTES of text to standard error at start
//   STANDIN_CLOSE_STDOUT=1         close standard output at start and stay alive
//   STANDIN_CLOSE_STDIN=WHEN       close standard input and stay alive, finishing the work taken:
//                                  handshake (on reading the handshake request, before answering
//                                  it) or job (on reading the first job request, which still runs)
//   STANDIN_CLOSE_STDIN_ONCE=PATH  only the engine that creates the file PATH does so; later ones
//                                  find it and behave normally
//   STANDIN_STDOUT_CHILD=SECONDS   start a child that holds standard output open for SECONDS
//                                  (in the engine's process group)
// A value that cannot be understood ends the engine at once with exit code 64 and a message.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "engine.hpp"
#include "faults.hpp"
#include "line_writer.hpp"
#include "playback_copy.hpp"
#include "settings.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);

    if (argc >= 2 && std::strcmp(argv[1], "--video-playback-preview") == 0) {
        if (argc != 4) {
            std::fprintf(stderr, "usage: %s --video-playback-preview SOURCE OUTPUT\n", argv[0]);
            return 64;
        }
        return standin::make_playback_copy(argv[2], argv[3]);
    }

    auto read = standin::read_settings_from_environment();
    if (!read.settings) {
        std::fprintf(stderr, "quellora-worker (stand-in): %s\n", read.error.c_str());
        return 64;
    }
    const standin::Settings& settings = *read.settings;

    if (settings.stderr_flood_bytes > 0) standin::faults::flood_stderr(settings.stderr_flood_bytes);
    if (settings.exit_at_start) standin::faults::exit_now(*settings.exit_at_start, "at start");
    if (settings.stdout_child_seconds) {
        standin::faults::leave_child_holding_stdout(*settings.stdout_child_seconds);
    }

    standin::LineWriter out;
    if (settings.close_stdout) out.close_output();
    standin::Engine engine(settings, out);
    return engine.run();
}
