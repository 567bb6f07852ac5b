#pragma once
// How big a benchmark runs, and how it fails. `make bench` runs every benchmark at full size; the
// test suite sets QUELLORA_BENCH_SMALL=1 and runs each once at a tiny size, so that a broken
// benchmark fails the tests (no timing goal is judged there). A wrong answer from our own code
// fails the program at either size; a missing reference program (nginx, curl) does not.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace quellora::bench {

inline bool small_run() {
    const char* value = std::getenv("QUELLORA_BENCH_SMALL");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

template <class T>
T sized(T full, T small) {
    return small_run() ? small : full;
}

inline bool& wrong_answer_seen() {
    static bool seen = false;
    return seen;
}

// Ends the benchmark with `message` and makes the program's exit status 1.
inline void wrong_answer(benchmark::State& state, const char* message) {
    wrong_answer_seen() = true;
    state.SkipWithError(message);
}

inline int exit_status() { return wrong_answer_seen() ? 1 : 0; }

// A scratch path in the temporary folder that no other run (another checkout's tests) shares.
inline std::filesystem::path scratch_path(std::string_view name) {
    return std::filesystem::temp_directory_path() /
           ("quellora-bench-" + std::to_string(::getpid()) + "-" + std::string(name));
}

}  // namespace quellora::bench
