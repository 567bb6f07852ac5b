// The loopback media server streaming 1 GiB in 1 MiB ranged reads over one keep-alive connection,
// against nginx serving the same file on loopback with the same client, as a throughput ratio
// (goal: at least 0.8 of nginx's throughput). nginx is installed by scripts/run-bench.sh; without
// it the comparison is skipped and only our figure is printed.
// Also: the time to answer a request on a new connection while 16 other connections sit idle
// (half of them after one request, half without any), goal at most 100 ms.
#include <httplib.h>
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.hpp"
#include "media/media_server.hpp"
#include "timing_reporter.hpp"

// Registers three Google Benchmark cases that share one scratch file, then prints goal figures
// from what the reporter kept. The two throughput cases run the same client loop, read_all,
// against different servers, so their times can be divided by each other. The third uses raw
// sockets, which lets it hold connections open without sending anything on them. bench_dir creates
// the file on first use, and main deletes the directory once the benchmarks, and with them the
// nginx child, have finished.
extern char** environ;

namespace {

namespace fs = std::filesystem;

using quellora::bench::sized;

// Either size is a whole number of ranges (1024 or 4). read_all depends on that: a shorter last
// range would fail its byte count.
const std::size_t kFileSize = sized<std::size_t>(1ull << 30, 4ull << 20);
constexpr std::size_t kRange = 1ull << 20;
// This count also becomes part of the benchmark names, which main rebuilds to look up the times.
const int kRounds = sized(3, 1);
constexpr int kIdleConnections = 16;

// The lambda runs once, so the file is written on the first call and later calls only return the
// path. Nothing recreates the directory after main removes it.
const fs::path& bench_dir() {
    static const fs::path dir = [] {
        fs::path d = quellora::bench::scratch_path("media");
        fs::create_directories(d);
        fs::path file = d / "clip.webm";
        {
            // The inner block closes the stream, and so flushes it, before any server can be given
            // the path.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            std::vector<char> block(kRange);
            // The cast keeps the low byte: i = 0, 1, 2 gives 7, 138 and 13 (269 - 256).
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
            for (std::size_t written = 0; written < kFileSize; written += block.size())
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        return d;
    }();
    return dir;
}

// Reads the whole file in 1 MiB ranges from `base` + `path`; false when an answer was wrong. The
// bytes are counted, not kept: growing a fresh 1 MiB body per answer cost the client more than
// either server's work and hid the difference between them.
bool read_all(const std::string& base, const std::string& path) {
    // One client per call, so all ranges of a pass share a connection and the next pass opens a
    // new one.
    httplib::Client client(base);
    client.set_keep_alive(true);
    for (std::size_t offset = 0; offset < kFileSize; offset += kRange) {
        std::size_t received = 0;
        // Both ends of an HTTP range are inclusive, hence the -1: the second request covers bytes
        // 1048576 to 2097151.
        auto res = client.Get(path, {httplib::make_range_header({{offset, offset + kRange - 1}})},
                              [&received](const char*, std::size_t n) {
                                  received += n;
                                  // Returning false here would make httplib abort the transfer.
                                  return true;
                              });
        // An empty result is a transport failure. A 200 would mean the range was ignored, and the
        // count catches a body of the wrong length.
        if (!res || res->status != 206 || received != kRange) return false;
    }
    return true;
}

void BM_MediaServer(benchmark::State& state) {
    auto server = quellora::media::MediaServer::start();
    const std::string url = server->url_for(bench_dir() / "clip.webm");
    // read_all takes base and path separately, so the base is cut off the front; url_for must
    // return a URL that begins with base_url().
    const std::string path = url.substr(server->base_url().size());
    // This untimed pass checks the answers and also brings the file into the page cache before the
    // loop is measured.
    if (!read_all(server->base_url(), path)) quellora::bench::wrong_answer(state, "wrong answer from the media server");
    for (auto _ : state) benchmark::DoNotOptimize(read_all(server->base_url(), path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Owns one nginx child process: start() spawns it and waits until it answers, and the destructor
// stops and reaps it.
struct Nginx {
    // The destructor signals only a positive pid; kill() with -1 would reach every process this
    // user may signal.
    pid_t pid = -1;
    int port = 0;

    // A port the system hands out, released again for nginx (a server object that never listened
    // would keep its socket open).
    static int free_port() {
        const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing leaves sin_port at 0, which asks the kernel to choose a port; getsockname then
        // reads back the choice.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        int port = 0;
        if (sock >= 0 && ::bind(sock, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
            ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
            port = ntohs(addr.sin_port);
        if (sock >= 0) ::close(sock);
        return port;
    }

    // Returns true only after nginx has answered a request. A missing binary, no port, a failed
    // spawn or about 4 s of silence gives false.
    bool start() {
        const char* binary = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : nullptr;
        if (!binary) return false;
        port = free_port();
        if (port == 0) return false;
        // Configuration, logs and temporary directories all sit below bench_dir, so main's single
        // remove_all clears them too.
        const fs::path prefix = bench_dir() / "nginx";
        fs::create_directories(prefix / "logs");
        // The temporary stream is closed at the end of this statement, so the configuration is
        // complete before nginx starts. A 1 GiB pass makes 1024 requests on one connection, which
        // keepalive_requests must exceed.
        std::ofstream(prefix / "nginx.conf")
            << "worker_processes 1;\nerror_log " << (prefix / "logs/error.log").string() << ";\npid "
            << (prefix / "nginx.pid").string() << ";\nevents { worker_connections 64; }\nhttp {\n"
            << "  access_log off; sendfile on; keepalive_requests 100000;\n"
            << "  client_body_temp_path " << prefix.string() << "/body; proxy_temp_path " << prefix.string()
            << "/proxy; fastcgi_temp_path " << prefix.string() << "/fcgi; uwsgi_temp_path " << prefix.string()
            << "/uwsgi; scgi_temp_path " << prefix.string() << "/scgi;\n"
            << "  server { listen 127.0.0.1:" << port << "; root " << bench_dir().string() << "; }\n}\n";
        // With daemon and master process off, the spawned process itself serves the requests, so
        // its pid is the right one to signal and wait for.
        std::vector<std::string> args{binary, "-p", prefix.string(), "-c", (prefix / "nginx.conf").string(), "-g",
                                      "daemon off; master_process off;"};
        std::vector<char*> argv;
        // The pointers refer into the strings of args, which must not change or go away before the
        // spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, binary, nullptr, nullptr, argv.data(), environ) != 0) return false;
        for (int i = 0; i < 200; ++i) {
            httplib::Client client("127.0.0.1", port);
            // An answer of any status ends the wait; read_all checks the content later.
            if (client.Head("/clip.webm")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Waiting after SIGTERM leaves no zombie and ensures nginx has exited before its directory is
    // deleted.
    ~Nginx() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

void BM_Nginx(benchmark::State& state) {
    Nginx nginx;
    if (!nginx.start()) {
        state.SkipWithError("nginx is not installed (scripts/run-bench.sh installs it)");
        return;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port);
    // An error set before the loop gives it zero iterations, and the reporter then records no time
    // for this run.
    if (!read_all(base, "/clip.webm")) state.SkipWithError("wrong answer from nginx");
    for (auto _ : state) benchmark::DoNotOptimize(read_all(base, "/clip.webm"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// A connection to 127.0.0.1:`port`; -1 on failure.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that stays silent makes recv fail after 10 s instead of hanging the benchmark.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Sends `request` and reads until the head of one answer has arrived; the answer's status line.
std::string exchange_head(int fd, const std::string& request) {
    // A failed connect_to may be passed straight in: send on -1 fails and the status line comes
    // back empty. A partial send counts as failure too.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
    std::string text;
    char chunk[4096];
    // The blank line may be split across two reads, so the whole text so far is searched each
    // time.
    while (text.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return {};
        text.append(chunk, static_cast<std::size_t>(n));
    }
    // Body bytes that came along with the head are dropped, so a descriptor is used for one
    // exchange only.
    return text.substr(0, text.find("\r\n"));
}

void BM_AnswerWithIdleConnections(benchmark::State& state) {
    auto server = quellora::media::MediaServer::start();
    const std::string url = server->url_for(bench_dir() / "clip.webm");
    const std::string path = url.substr(server->base_url().size());
    const int port = std::stoi(server->base_url().substr(server->base_url().rfind(':') + 1));
    // HEAD brings no body, so a connection left idle afterwards has nothing unread.
    const std::string head = "HEAD " + path + " HTTP/1.1\r\n\r\n";
    std::vector<int> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
        idle.push_back(connect_to(port));
        // Odd indexes 1, 3 ... 15 send a request, which makes 8 of the 16.
        if (i % 2 == 1 && exchange_head(idle.back(), head) != "HTTP/1.1 200 OK")
            quellora::bench::wrong_answer(state, "wrong answer from the media server");
    }
    double worst = 0;
    for (auto _ : state) {
        // The clock starts before connecting, so a delay in accepting the new connection counts as
        // well.
        const auto start = std::chrono::steady_clock::now();
        const int fd = connect_to(port);
        // One byte is enough, since the wait for an answer is measured and not the transfer.
        const std::string status = exchange_head(fd, "GET " + path + " HTTP/1.1\r\nRange: bytes=0-0\r\n\r\n");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (fd >= 0) ::close(fd);
        if (status != "HTTP/1.1 206 Partial Content") {
            quellora::bench::wrong_answer(state, "no answer while connections were idle");
            // Leaving the loop, not the function, still lets the idle connections be closed below.
            break;
        }
        worst = std::max(worst, ms);
    }
    state.counters["worst_ms"] = worst;
    for (int fd : idle)
        if (fd >= 0) ::close(fd);
}

// Iterations and UseRealTime append "/iterations:3/real_time" to the name when kRounds is 3.
BENCHMARK(BM_MediaServer)->Unit(benchmark::kMillisecond)->Iterations(kRounds)->UseRealTime();
BENCHMARK(BM_Nginx)->Unit(benchmark::kMillisecond)->Iterations(kRounds)->UseRealTime();
BENCHMARK(BM_AnswerWithIdleConnections)->Unit(benchmark::kMillisecond)->Iterations(sized(20, 2))->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    quellora::bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string rounds = "/iterations:" + std::to_string(kRounds) + "/real_time";
    // Both sides move the same bytes, so nginx's time over ours equals our throughput over
    // nginx's: 400 ms against 500 ms gives 0.80.
    if (auto ratio = reporter.ratio("BM_Nginx" + rounds, "BM_MediaServer" + rounds)) {
        std::printf("media server throughput / nginx throughput: %.2f (goal >= 0.80)\n", *ratio);
    }
    for (const auto& [name, counters] : reporter.counters) {
        // The registered name carries an iteration suffix, so only its beginning is compared.
        if (!name.starts_with("BM_AnswerWithIdleConnections")) continue;
        if (auto worst = counters.find("worst_ms"); worst != counters.end())
            std::printf("answer with %d idle connections open: worst %.2f ms (goal <= 100 ms)\n", kIdleConnections,
                        static_cast<double>(worst->second));
    }
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);  // the scratch file is not left behind
    return quellora::bench::exit_status();
}
