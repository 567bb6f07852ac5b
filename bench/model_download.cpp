// One 1 GiB model file from the local HTTPS test server through the whole download path
// (transfer, fsync, SHA-256 check, install) against `curl -o` of the same file from the same
// server followed by `sha256sum`, as a time ratio (goal: at most 1.1 of their sum).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_run.hpp"
#include "delivery/models/downloads.hpp"
#include "delivery/models/model_files.hpp"
#include "support/https_fixture.hpp"
#include "random_file.hpp"
#include "timing_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using quellora::test_support::HttpsFixture;

using quellora::bench::sized;

// Times two ways of fetching and verifying the same file, both from one HTTPS server inside this
// process. The random source file, the server and its route are created on first use and then
// shared, so both cases get identical bytes under the same conditions. Each round starts without a
// destination file, and removing the old one is kept off the clock. The reporter collects the
// times, from which main prints the ratio before deleting the scratch directory.
const std::uint64_t kSize = sized<std::uint64_t>(1ull << 30, 4ull << 20);
const int kRounds = sized(3, 1);

const fs::path& scratch() {
    static const fs::path dir = [] {
        fs::path p = quellora::bench::scratch_path("download");
        fs::create_directories(p);
        return p;
    }();
    return dir;
}

// A file of random bytes that the server streams from disk.
const fs::path& source_file() {
    // Written once, with a fixed seed so that repeated runs use the same bytes.
    static const fs::path path = [] {
        fs::path p = scratch() / "source.bin";
        quellora::bench::write_random_file(p, kSize, 7);
        return p;
    }();
    return path;
}

void serve_file(HttpsFixture& server) {
    server.route("/model.bin", [](const httplib::Request&, httplib::Response& res) {
        // Each request opens its own stream, so parallel requests can't move each other's read
        // position. The provider's copy of the shared pointer keeps it open after this handler
        // returns.
        auto in = std::make_shared<std::ifstream>(source_file(), std::ios::binary);
        res.set_content_provider(kSize, "application/octet-stream",
                                 [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // One call sends at most 1 MiB, and httplib calls again with
                                     // a higher offset until kSize is reached: four calls for a 4
                                     // MiB file.
                                     std::vector<char> buffer(std::min<std::size_t>(length, 1 << 20));
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                                     // gcount() passes on only the bytes actually read, not the
                                     // whole buffer.
                                     return sink.write(buffer.data(), static_cast<std::size_t>(in->gcount()));
                                 });
    });
}

HttpsFixture& server() {
    static HttpsFixture instance;
    // The comma expression registers the route and yields true; being a static initialiser, it
    // runs only once however often server() is called.
    static const bool routed = (serve_file(instance), true);
    (void)routed;
    return instance;
}

int run(const std::string& command) { return std::system(command.c_str()); }

void BM_DownloadOne(benchmark::State& state) {
    auto& s = server();
    quellora::downloads::ClientOptions options;
    options.ca_bundle = s.ca_bundle();
    auto client = quellora::downloads::secure_client(options);
    // Computed before the loop, so hashing the source is not timed. It also reads the whole file,
    // leaving it in the page cache where memory allows.
    static const std::string digest = quellora::catalog::sha256_file(source_file());
    const fs::path destination = scratch() / "ours.bin";
    quellora::downloads::FileTransfer file{s.url("/model.bin"), destination, digest, kSize, 0, kSize};
    std::atomic<bool> cancel{false};
    for (auto _ : state) {
        // Removal is paused out of the timing, yet needed so that each round writes a new file.
        state.PauseTiming();
        fs::remove(destination);
        state.ResumeTiming();
        quellora::downloads::download_one(*client, file, cancel, {});
    }
    fs::remove(destination);
}

void BM_CurlThenSha256sum(benchmark::State& state) {
    auto& s = server();
    const fs::path out = scratch() / "curl.bin";
    // The && makes the exit status non-zero if either program fails, and sha256sum starts only
    // after a complete download.
    const std::string command = "curl -s --cacert '" + s.ca_bundle().string() + "' -o '" + out.string() + "' '" +
                                s.url("/model.bin") + "' && sha256sum '" + out.string() + "' >/dev/null";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        if (run(command) != 0) state.SkipWithError("curl or sha256sum failed");
    }
    fs::remove(out);
}

BENCHMARK(BM_DownloadOne)->Iterations(kRounds)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CurlThenSha256sum)->Iterations(kRounds)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    quellora::bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const std::string rounds = "/iterations:" + std::to_string(kRounds) + "/real_time";
    // Our time is divided by curl's, so lower is better: 11 s against 10 s gives 1.10.
    if (auto ratio = reporter.ratio("BM_DownloadOne" + rounds, "BM_CurlThenSha256sum" + rounds)) {
        std::printf("download vs curl -o + sha256sum: %.2fx (goal: at most 1.10x)\n", *ratio);
    }
    std::error_code ec;
    fs::remove_all(scratch(), ec);  // 1 GiB of scratch data is not left behind
    return quellora::bench::exit_status();
}
