// The engine message path: 200,000 "progress" lines from the stand-in engine through the output
// reader, the event gate, message handling and application, against parsing the same lines alone.
//
// The stand-in runs a 1000-tile picture job with 200,000 further progress lines (200 per tile, so
// the lines spread over the job as a real engine's do) and its output is captured. The captured
// lines are then replayed through a pipe into the host's own output-reader loop, with the job
// dispatched in a temporary profile, so the timing holds the host's work and not the stand-in's
// picture work. Goals: at least 50,000 messages per second, and at most 3x the parse alone.
//
// The stand-in repeats each tile's progress line; the repeats of the last tile all report the
// last item, which the gate always lets through, and each of those costs a stored progress
// update (a synchronous job-store commit). A job with few tiles therefore measures the job
// store's commits rather than the message path.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench_run.hpp"
#include "engine_bench.hpp"
#include "util/process.hpp"
#include "worker/cancellation.hpp"
#include "worker/channel.hpp"
#include "worker/line_reader.hpp"
#include "worker/supervisor.hpp"

using namespace quellora;
using namespace quellora::bench;

namespace {

const std::uint64_t kProgressLines = sized<std::uint64_t>(200'000, 2'000);
// 1280 x 800 in 32-pixel tiles: 40 x 25 = 1000 tiles (small: 4 x 2).
const unsigned kWidth = sized(1280u, 128u), kHeight = sized(800u, 64u);
const std::string kJob = "J1";

// The job's output from "job_started" to its end, read from a stand-in spoken to directly.
std::vector<std::string> captured_job_lines(const test_support::TempDir& dir, const std::filesystem::path& input) {
    json::Value request = picture_request(dir, input, kJob);
    worker::Cancellation scratch;
    scratch.prepare(kJob, request);
    util::Process engine = util::Process::spawn(util::Command{standin_engine(), {}, std::nullopt, {}});
    util::UniqueFd in = engine.take_stdin(), out = engine.take_stdout();
    util::write_all(in.get(), worker::request_line(request) + "\n");
    std::vector<std::string> lines;
    worker::LineReader reader(out.get());
    std::string line;
    bool job_seen = false;
    while (reader.next(line) == worker::LineReader::Result::Line) {
        auto type = worker::parse_envelope(line).type;
        job_seen = job_seen || type == "job_started";
        if (job_seen) lines.push_back(line);
        if (type == "job_completed" || type == "job_failed") break;
    }
    scratch.cleanup();
    return lines;
}

double parse_seconds(const std::vector<std::string>& lines) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        for (const auto& line : lines) benchmark::DoNotOptimize(worker::parse_envelope(line));
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// The captured lines through the host's reader loop, with the job dispatched as the host does.
double host_seconds(const test_support::TempDir& dir, const std::filesystem::path& input,
                    const std::vector<std::string>& lines) {
    test_support::TempDir profile;
    auto state = AppState::open(temp_profile(profile));
    auto handle = std::make_shared<CountingHandle>();
    auto [to_engine, engine_input] = worker::make_channel<std::string>();
    state::lock(state->worker.sender)->emplace(std::move(to_engine));
    state->worker.generation.store(1);
    json::Value request = picture_request(dir, input, kJob);
    {
        auto db = state::lock(state->database);
        db->insert_media("m1", input.string(), "input.png", "image");
        db->insert_job(kJob, "m1", json::to_compact(request));
        db->set_job_status(kJob, "starting");
    }
    state::lock(state->worker.cancellation)->prepare(kJob, request);
    {
        auto runtime = state::lock(state->runtime);
        runtime->worker = "ready";
        runtime->active_job_id = kJob;
    }

    std::string text;
    for (const auto& line : lines) text += line + "\n";
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    util::UniqueFd read_end(fds[0]), write_end(fds[1]);
    std::thread writer([&] {
        util::write_all(write_end.get(), text);
        write_end.reset();
    });
    auto start = Clock::now();
    worker::read_engine_output(state, handle, 1, read_end.get());
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    if (count_with_status(*state, "completed") != 1) {
        fmt::print("the replayed job did not complete: {}\n", state->runtime.copy().status_detail);
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main() {
    util::ignore_sigpipe();
    ::setenv("STANDIN_FAST", "1", 1);
    ::setenv("STANDIN_PROGRESS_LINES", std::to_string(kProgressLines).c_str(), 1);
    test_support::TempDir dir;
    auto input = dir.path() / "input.png";
    test_support::write_png(input, kWidth, kHeight);

    const std::vector<std::string> lines = captured_job_lines(dir, input);
    std::size_t progress = 0;
    for (const auto& line : lines) progress += line.find("\"type\":\"progress\"") != std::string::npos;
    const double parse = parse_seconds(lines);
    const double host = host_seconds(dir, input, lines);
    const double rate = static_cast<double>(lines.size()) / host;
    const double ratio = host / parse;
    fmt::print("engine message path: {} lines ({} progress) in {:.3f} s = {:.0f} messages/s (goal >= 50,000/s: {})\n",
               lines.size(), progress, host, rate, rate >= 50'000 ? "met" : "MISSED");
    fmt::print("parse alone: {:.3f} s = {:.0f} lines/s; host / parse = {:.2f}x (goal <= 3x: {})\n", parse,
               static_cast<double>(lines.size()) / parse, ratio, ratio <= 3.0 ? "met" : "MISSED");
    return 0;
}
