// `get_snapshot` through the dispatcher on a profile with 10,000 media items and 10,000 jobs,
// against a plain nlohmann dump of the same document. Goals: at most 1.5x the plain dump and at
// most 50 ms per answer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>

#include "app/state.hpp"
#include "bench_run.hpp"
#include "commands/dispatcher.hpp"
#include "json/json.hpp"
#include "timing_reporter.hpp"

using namespace quellora;

namespace {

// Times one command end to end, then its two halves and a plain dump of the same text. The
// benchmarks share one temporary profile, built on first use and deleted at program exit. main
// fills it before the timed runs, and the two reference runs take their input once from it,
// outside their timed loops. Afterwards main compares the command with the plain dump using the
// times the reporter kept.
const int kItems = bench::sized(10000, 50);

struct Profile {
    Profile() {
        // mkdtemp overwrites the six X characters in place, so the path must be a writable string.
        // Home, data and config are then all set below the new folder.
        std::string pattern = (std::filesystem::temp_directory_path() / "quellora-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        UserEnvironment env;
        env.home = root.string();
        env.xdg_data_home = (root / "data").string();
        env.xdg_config_home = (root / "config").string();
        state = AppState::open(AppPaths::discover(env));
        auto database = state::lock(state->database);
        // One transaction around the whole fill means one commit instead of one per row.
        database->in_transaction([&] {
            for (int i = 0; i < kItems; ++i) {
                const std::string id = "media-" + std::to_string(i);
                const std::string path = "/home/user/Pictures/holiday-2025/IMG_" + std::to_string(10000 + i) + ".jpg";
                database->insert_media(id, path, std::filesystem::path(path).filename().string(), "image");
                database::MediaProbe probe;
                probe.kind = "image";
                probe.width = 4032;
                probe.height = 3024;
                probe.preview_data_url = "data:image/jpeg;base64," + std::string(200, 'Q');
                database->update_media_probe(path, probe);
                database->insert_job("job-" + std::to_string(i), id, R"({"type":"job_request","data":{}})");
                // Odd items get a finished job and even ones keep the state insert_job gave them,
                // so 10,000 items hold 5,000 completed jobs.
                if (i % 2) database->finish_job("job-" + std::to_string(i), "completed", path + ".out.png", "");
            }
        });
    }
    // The state is dropped before its folder is deleted; members would otherwise outlive this
    // body. The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Profile() {
        state.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // The command answers from a task thread: wait for its one answer.
    std::string answer() {
        // The callback refers to this local promise, so the function must not return before the
        // callback has run. get() blocks until then, and would wait forever if no answer came.
        std::promise<commands::Answer> answered;
        commands::dispatch_command(state, nullptr, "get_snapshot", std::string_view("{}"),
                                   [&](commands::Answer a) { answered.set_value(std::move(a)); });
        commands::Answer a = answered.get_future().get();
        if (!a.ok) {
            std::fprintf(stderr, "get_snapshot failed: %s\n", a.json.c_str());
            std::exit(1);
        }
        // A member of a local is not moved implicitly on return; without std::move the whole
        // answer would be copied inside the timed loop.
        return std::move(a.json);
    }

    std::filesystem::path root;
    std::shared_ptr<AppState> state;
};

Profile& profile() {
    static Profile p;
    return p;
}

void get_snapshot(benchmark::State& s) {
    for (auto _ : s) {
        std::string out = profile().answer();
        benchmark::DoNotOptimize(out);
    }
}

void plain_nlohmann_dump(benchmark::State& s) {
    // Static because the library may call this function several times while it settles the
    // iteration count; fetching and parsing happen only once.
    static const nlohmann::json document = nlohmann::json::parse(profile().answer());
    for (auto _ : s) {
        std::string out = document.dump();
        benchmark::DoNotOptimize(out);
    }
}

// The two halves of the command, to show where its time goes. This one builds a fresh snapshot
// each time; the command refills the rows of the one before.
void state_snapshot_only(benchmark::State& s) {
    for (auto _ : s) {
        auto snapshot = profile().state->snapshot();
        benchmark::DoNotOptimize(snapshot);
    }
}

void record_writer_only(benchmark::State& s) {
    static const AppSnapshot snapshot = profile().state->snapshot();
    for (auto _ : s) {
        std::string out = json::compact(snapshot);
        benchmark::DoNotOptimize(out);
    }
}

// main looks up this name and the next as strings, so a rename must be made there too.
BENCHMARK(get_snapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_nlohmann_dump)->Unit(benchmark::kMillisecond);
BENCHMARK(state_snapshot_only)->Unit(benchmark::kMillisecond);
BENCHMARK(record_writer_only)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    profile();  // filled before timing starts
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A missed goal only adds a note to the printed line; it does not change the exit status.
    if (auto ratio = reporter.ratio("get_snapshot", "plain_nlohmann_dump")) {
        const double ms = reporter.times["get_snapshot"];
        std::printf("commands_snapshot: get_snapshot %.1f ms (goal <= 50 ms)%s; / plain nlohmann dump = %.2fx (goal <= 1.50x)%s\n",
                    ms, ms <= 50.0 ? "" : "  ABOVE GOAL", *ratio, *ratio <= 1.5 ? "" : "  ABOVE GOAL");
    }
    benchmark::Shutdown();
    return bench::exit_status();
}
