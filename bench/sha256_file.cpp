// sha256_file on a 1 GiB file against the sha256sum program on the same file, as a speed ratio
// (goal: at least 0.9 of sha256sum's speed). The file holds random data and is hashed once by
// each side before timing, so both read from the page cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_run.hpp"
#include "delivery/models/model_files.hpp"
#include "random_file.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& bench_file() {
    static const fs::path path = [] {
        fs::path p = quellora::bench::scratch_path("sha256.bin");
        quellora::bench::write_random_file(p, quellora::bench::sized(1ull << 30, 4ull << 20), 42);
        return p;
    }();
    return path;
}

double seconds_of(auto&& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string run_sha256sum(const fs::path& path) {
    std::string command = "sha256sum '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    char buffer[128] = {};
    std::string out = std::fgets(buffer, sizeof buffer, pipe) ? std::string(buffer, 64) : std::string();
    ::pclose(pipe);
    return out;
}

void BM_Sha256FileVsSha256sum(benchmark::State& state) {
    const fs::path& path = bench_file();
    std::string ours = quellora::catalog::sha256_file(path);  // warms the page cache
    std::string theirs = run_sha256sum(path);
    if (ours != theirs) quellora::bench::wrong_answer(state, "digests differ from sha256sum");
    double our_seconds = 0, their_seconds = 0;
    for (auto _ : state) {
        our_seconds += seconds_of([&] { benchmark::DoNotOptimize(quellora::catalog::sha256_file(path)); });
        their_seconds += seconds_of([&] { benchmark::DoNotOptimize(run_sha256sum(path)); });
    }
    const double gib = static_cast<double>(state.iterations()) * quellora::bench::sized(1.0, 1.0 / 256);
    state.counters["ours_GiB_per_s"] = gib / our_seconds;
    state.counters["sha256sum_GiB_per_s"] = gib / their_seconds;
    // Speed relative to sha256sum: above 1.0 is faster.
    state.counters["speed_ratio"] = their_seconds / our_seconds;
}

BENCHMARK(BM_Sha256FileVsSha256sum)->Iterations(quellora::bench::sized(3, 1))->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace


int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove(bench_file(), ec);  // 1 GiB of scratch data is not left behind
    return quellora::bench::exit_status();
}
