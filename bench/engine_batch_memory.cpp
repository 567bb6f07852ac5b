// Resident memory of the host across a 10,000-job batch through the stand-in engine.
//
// The engine is started and one warm-up job is run first, so threads, the database cache and the
// allocator's first arenas count as the starting point. Then 10,000 queued picture jobs are run
// one after another (queue → dispatch → engine → completion → next dispatch) and the resident
// size is read again. Goal: growth of at most 20 MB. ENGINE_BATCH_JOBS=N runs a shorter batch;
// ENGINE_BATCH_PICTURE=WxH sets the input picture's size (8x8 by default), so the real-window
// batch bench can time the same work without a window.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "bench_run.hpp"
#include "engine_bench.hpp"
#include "util/process.hpp"
#include "worker/dispatch.hpp"
#include "worker/supervisor.hpp"

using namespace quellora;
using namespace quellora::bench;

namespace {

const int kJobs = std::getenv("ENGINE_BATCH_JOBS") ? std::atoi(std::getenv("ENGINE_BATCH_JOBS")) : sized(10'000, 5);

std::pair<int, int> picture_size() {
    int width = 8, height = 8;
    if (const char* text = std::getenv("ENGINE_BATCH_PICTURE")) {
        if (std::sscanf(text, "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) width = height = 8;
    }
    return {width, height};
}

void queue_jobs(AppState& state, const test_support::TempDir& dir, const std::filesystem::path& input,
                const std::string& prefix, int count) {
    auto db = state::lock(state.database);
    db->in_transaction([&] {
        for (int i = 0; i < count; ++i) {
            std::string id = fmt::format("{}-{:05}", prefix, i);
            db->insert_job(id, "m1", json::to_compact(picture_request(dir, input, id)));
        }
    });
}

}  // namespace

int main() {
    util::ignore_sigpipe();
    ::setenv("STANDIN_FAST", "1", 1);
    test_support::TempDir dir;
    auto input = dir.path() / "input.png";
    const auto [width, height] = picture_size();
    test_support::write_png(input, width, height);
    auto state = AppState::open(temp_profile(dir));
    auto handle = std::make_shared<CountingHandle>();
    state::lock(state->database)->insert_media("m1", input.string(), "input.png", "image");

    worker::start_worker(state, handle);
    if (!wait_until([&] { return state->runtime.copy().worker == "ready"; }, 30s)) {
        fmt::print("the engine did not become ready: {}\n", state->runtime.copy().status_detail);
        return 1;
    }
    auto finished = [&] {
        return state->runtime.copy().active_job_id.empty() && !state::lock(state->database)->has_inflight_jobs();
    };
    // Each completed job leaves its output file; the job list itself shows only recent jobs.
    auto outputs = [&] {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "out"))
            n += entry.path().filename().string().starts_with("batch-");
        return n;
    };
    queue_jobs(*state, dir, input, "warm", 1);
    worker::dispatch_raza(state, handle);
    wait_until(finished, 30s);
    const std::uint64_t before = resident_bytes();

    queue_jobs(*state, dir, input, "batch", kJobs);
    auto start = Clock::now();
    worker::dispatch_raza(state, handle);
    auto end = start + std::chrono::minutes(30);
    while (!finished() && Clock::now() < end) std::this_thread::sleep_for(20ms);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t after = resident_bytes();
    std::size_t completed = outputs();

    worker::shutdown(*state);
    wait_until([&] { return state->worker.pid.load() == 0; }, 10s);

    double growth = mib(static_cast<double>(after) - static_cast<double>(before));
    fmt::print("engine batch: {} of {} jobs wrote their output in {:.1f} s ({:.0f} jobs/s), {} events\n", completed, kJobs,
               seconds, kJobs / seconds, handle->events.load());
    fmt::print("resident memory: {:.1f} MiB before, {:.1f} MiB after, growth {:.1f} MiB (goal <= 20 MB: {})\n",
               mib(before), mib(after), growth, growth * 1.048576 <= 20.0 ? "met" : "MISSED");
    if (completed == static_cast<std::size_t>(kJobs)) return 0;
    std::map<std::string, std::size_t> statuses;
    std::string error;
    for (const auto& job : state::lock(state->database)->list_jobs()) {
        ++statuses[job.status];
        if (error.empty() && !job.error.empty()) error = job.error;
    }
    for (const auto& [status, n] : statuses) fmt::print("  recent jobs {}: {}\n", status, n);
    fmt::print("  first error: {}\n", error);
    return 1;
}
