/*
 * Finds an engine program, takes it once through start, handshake and stop, and turns the outcome
 * into a JSON report and an exit code. During the exchange the calling thread writes the requests
 * and makes the decisions, while one thread parses the engine's output into a channel and another
 * keeps the end of its error output. Both threads watch a stop flag that the caller sets after
 * killing the engine's process group, and both are joined before the result is built. Failures
 * travel as text, with an empty string for success, and the first one in the order handshake,
 * shutdown request, stop, exit status is reported.
 */
#include "worker/headless_smoke.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "core/paths.hpp"
#include "delivery/engines/installed_engines.hpp"
#include "json/record.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"
#include "worker/channel.hpp"
#include "worker/envelope.hpp"
#include "worker/line_reader.hpp"

namespace quellora::headless_smoke {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProductName = "Quellora";
// Compared for exact equality with the engine_id in the engine's answer; an engine that reports
// another value fails the handshake.
constexpr std::string_view kEngineIdentity = "quellora.pytorch-spandrel";
// Engine error output kept for the failure text; only its last 2000 characters are shown.
constexpr std::size_t kStderrTailBytes = 64 * 1024;
// How long the output reader may take to finish after the engine has ended.
constexpr auto kReaderGrace = 2s;

using Item = std::variant<worker::WorkerEnvelope, std::string>;

// Owns the descriptor and the sender for the life of the output thread. A malformed or oversized
// line becomes a failure text in the channel and reading goes on, while a read error is sent and
// ends the loop. wait_for_handshake tells the two kinds of item apart by the variant's type.
void read_output(util::UniqueFd output, worker::Sender<Item> items, const std::atomic<bool>* stop) {
    worker::LineReader reader(output.get(), worker::kMaxLineBytes, stop);
    std::string line;
    for (;;) {
        auto result = reader.next(line);
        Item item;
        switch (result) {
            case worker::LineReader::Result::Line:
                try {
                    item = worker::parse_envelope(line);
                } catch (const json::Error& e) {
                    item = std::string("the inference engine sent an invalid JSON response: ") + e.what();
                }
                break;
            case worker::LineReader::Result::TooLong:
                item = std::string("the inference engine sent an invalid JSON response: the line exceeds 64 MiB");
                break;
            case worker::LineReader::Result::Error:
                items.send(std::string("could not read the inference engine response: ") +
                           std::generic_category().message(reader.error()));
                return;
            // End of input and a raised stop flag both end here without an item.
            default:
                return;
        }
        if (!items.send(std::move(item))) return;
    }
}

// The engine's error output: at most the last kStderrTailBytes bytes, decoded lossily.
std::string read_error_tail(util::UniqueFd error, const std::atomic<bool>* stop) {
    std::string tail;
    char buffer[8192];
    for (;;) {
        // The flag is looked at before each poll, and a poll lasts at most 100 ms, so a silent
        // engine can't hold up the join for long.
        if (stop->load()) break;
        pollfd p{error.get(), POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r == 0) continue;
        if (r < 0 && errno == EINTR) continue;
        // A failed poll is mapped to -1 so that it leaves through the same exit as a failed read
        // or end of input; what was collected so far is still returned.
        ssize_t n = r < 0 ? -1 : ::read(error.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        tail.append(buffer, static_cast<std::size_t>(n));
        // Trimming waits until the text passes 128 KiB and then cuts it to 64 KiB, so the
        // remaining bytes are moved once per 64 KiB or more of input, not on each read. The cut
        // after the loop enforces the real limit.
        if (tail.size() > 2 * kStderrTailBytes) tail.erase(0, tail.size() - kStderrTailBytes);
    }
    if (tail.size() > kStderrTailBytes) tail.erase(0, tail.size() - kStderrTailBytes);
    // The cut works on bytes and may split a multi-byte character, which the lossy decoding
    // tolerates.
    return utf8::decode_lossy(tail);
}

// Returns the failure text, or an empty string once the line is written. Encoding and write errors
// are turned into text because an exception leaving run_worker_handshake while its threads are
// still joinable would terminate the process.
std::string send_message(int fd, const json::Value& message) {
    std::string line;
    try {
        line = worker::request_line(message) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return std::string("could not encode a worker request: ") + e.what();
    }
    try {
        util::write_all(fd, line);
    } catch (const std::system_error& e) {
        return "could not write to the bundled inference engine: " + e.code().message();
    }
    return {};
}

// The handshake loop; empty optional failure text means success with `info`.
std::string wait_for_handshake(util::Process& engine, worker::Receiver<Item>& items, int input,
                               std::chrono::nanoseconds timeout, types::EngineInfo& info) {
    const auto deadline = Clock::now() + timeout;
    // Enforces the order worker_ready, handshake request, engine_info. The request goes out once:
    // a repeated worker_ready is skipped, and an engine_info that comes before the request is a
    // failure.
    bool request_sent = false;
    for (;;) {
        // The exit is checked on each round, apart from the channel, because a helper process may
        // keep the output open after the engine itself has ended.
        std::optional<util::ExitStatus> status;
        try {
            status = engine.try_wait();
        } catch (const std::system_error& e) {
            return "could not inspect the inference engine: " + e.code().message();
        }
        if (status)
            return "the bundled inference engine exited with " + status->describe() + " before completing the handshake";
        auto now = Clock::now();
        if (now >= deadline)
            return "the bundled inference engine did not complete protocol negotiation within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " seconds";
        Item item;
        // Capped at 250 ms so that an exit is noticed soon, and at the time left so that the
        // deadline holds: with 100 ms left, the wait is 100 ms.
        auto wait = std::min<Clock::duration>(deadline - now, 250ms);
        switch (items.recv_for(wait, item)) {
            case worker::Receiver<Item>::Wait::Timeout: continue;
            case worker::Receiver<Item>::Wait::Closed: {
                // An engine that exits closes its output first; give its exit a moment to show.
                for (auto until = Clock::now() + 250ms; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
                    try {
                        if (auto ended = engine.try_wait())
                            return "the bundled inference engine exited with " + ended->describe() +
                                   " before completing the handshake";
                    } catch (const std::system_error&) {
                        // When the exit can't be inspected, the closed output is reported instead.
                        break;
                    }
                }
                return "the inference engine closed stdout before the handshake";
            }
            case worker::Receiver<Item>::Wait::Item: break;
        }
        // A text item comes from the output thread and ends the handshake at once, even if later
        // lines would have been valid.
        if (auto* failure = std::get_if<std::string>(&item)) return *failure;
        auto& envelope = std::get<worker::WorkerEnvelope>(item);
        if (envelope.type == "worker_ready") {
            if (request_sent) continue;
            if (auto failure = send_message(input, worker::handshake_request()); !failure.empty()) return failure;
            request_sent = true;
        } else if (envelope.type == "engine_info") {
            if (!request_sent) return "the inference engine answered before receiving a handshake request";
            try {
                info = json::from_value<types::EngineInfo>(envelope.data);
            } catch (const json::Error& e) {
                return std::string("the engine_info response was invalid: ") + e.what();
            }
            // A well-formed answer can still fail here: the validation text is passed on as the
            // result, and empty means the handshake is complete.
            return validate_engine_info(info);
        } else if (envelope.type == "protocol_error") {
            // The engine's own message is preferred, with a general text when it is absent or not
            // a string. Message types not handled in this chain are ignored, and the loop goes on
            // until the deadline.
            const auto& d = envelope.data;
            if (d.is_object() && d.contains("message") && d["message"].is_string()) return d["message"].get<std::string>();
            return "the bundled inference engine rejected the protocol handshake";
        }
    }
}

std::string with_stderr_tail(std::string failure, const std::string& stderr_text) {
    std::string_view trimmed = utf8::trim(stderr_text);
    if (trimmed.empty()) return failure;
    // Counted in Unicode scalars, not bytes, so that the cut can't fall inside a character. With
    // 2500 scalars, the head takes the first 500 and the tail starts at the head's byte length.
    std::size_t count = utf8::count_scalars(trimmed);
    std::string_view tail = trimmed;
    if (count > 2000) {
        std::string_view head = utf8::cut_scalars(trimmed, count - 2000);
        tail = trimmed.substr(head.size());
    }
    return failure + ". Engine stderr: " + std::string(tail);
}

// Resolves symbolic links and needs the path to exist; a path that can't be resolved gives nothing
// instead of throwing.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Compares whole path components, so /opt/app2 is not inside /opt/app, as a plain prefix test
// would claim. A path counts as inside itself. No links are resolved here, so callers pass
// canonical paths.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto d = dir.begin(), p = path.begin();
    for (; d != dir.end(); ++d, ++p) {
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

// Either `engine` is set and `failure` is empty, or the reverse.
struct Lookup {
    std::optional<std::filesystem::path> engine;
    std::string failure;
};

// An active engine from the updates wins over the bundled one. If that lookup throws or finds
// nothing, the search falls back to the folders around the running executable.
Lookup find_engine() {
    try {
        AppPaths paths = AppPaths::discover();
        if (auto active = updates::active_engine(paths)) return {*active, {}};
    } catch (...) {
    }
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {std::nullopt, "could not locate the installed desktop host: " + ec.message()};
    std::optional<std::filesystem::path> appdir;
    // The variable may be inherited from an unrelated parent process, so it counts only when the
    // running executable lies inside the folder it names.
    if (const char* raw = std::getenv("APPDIR")) {
        auto dir = resolved(raw);
        auto exe_c = resolved(exe);
        if (dir && exe_c && is_inside(*exe_c, *dir)) appdir = dir;
    }
    // Listed by priority: the first candidate that is a regular file is taken.
    std::vector<std::filesystem::path> candidates;
    if (exe.has_parent_path()) {
        auto folder = exe.parent_path();
        candidates.push_back(folder / "engine" / "quellora-worker");
        candidates.push_back(folder / "resources" / "engine" / "quellora-worker");
        candidates.push_back(folder / "quellora-worker");
        // The parent of the root folder is the root itself, so that case is left out.
        if (folder.has_parent_path() && folder.parent_path() != folder)
            candidates.push_back(folder.parent_path() / "Resources" / "engine" / "quellora-worker");
        if (appdir) {
            candidates.push_back(*appdir / "usr" / "lib" / std::string(kProductName) / "engine" / "quellora-worker");
            candidates.push_back(*appdir / "usr" / "lib" / "quellora-next" / "engine" / "quellora-worker");
        }
    }
    for (const auto& c : candidates) {
        // The error-code overload treats a candidate that can't be examined as absent, and the
        // search continues.
        if (std::filesystem::is_regular_file(c, ec)) return {c, {}};
    }
    return {std::nullopt, "the installed desktop host is missing its bundled inference engine"};
}

}  // namespace

// Chosen when the program is built, not from the running machine: a 32-bit x86 build reports "x86"
// on a 64-bit system too.
std::string_view architecture() noexcept {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv)
    return "riscv64";
#else
    return "unknown";
#endif
}

// Text that isn't a plain decimal number gives 180 seconds, while a number outside the range is
// clamped. So "+45" gives 45, "5" gives 30 and "9999" gives 1800, but "", "-5" and "90s" give 180.
std::chrono::seconds timeout_from(const char* value) {
    constexpr std::chrono::seconds fallback{180};
    if (!value) return fallback;
    std::string_view text(value);
    if (!utf8::is_valid(text)) return fallback;
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return fallback;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fallback;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently. A number too
        // large for 64 bits therefore gives the fallback of 180, not the upper bound of 1800.
        if (n > (UINT64_MAX - digit) / 10) return fallback;
        n = n * 10 + digit;
    }
    return std::chrono::seconds(std::clamp<std::uint64_t>(n, 30, 1800));
}

std::chrono::seconds stop_limit(std::chrono::seconds timeout) {
    // The default of 180 seconds gives 18; 30 gives 3, raised to 15; 1800 gives 180, lowered to
    // 120.
    return std::chrono::seconds(std::clamp<std::int64_t>(timeout.count() / 10, 15, 120));
}

std::string validate_engine_info(const types::EngineInfo& info) {
    // A protocol mismatch is reported ahead of a wrong identity when both apply.
    if (std::string mismatch = info.protocol_mismatch(); !mismatch.empty()) return mismatch;
    if (info.engine_id != kEngineIdentity) return "unexpected bundled inference engine identity: " + info.engine_id;
    return {};
}

// After the start, failures are collected rather than returned at once, so that the shutdown
// request, the group kill and both joins still take place.
HandshakeResult run_worker_handshake(const std::filesystem::path& path, std::chrono::nanoseconds timeout) {
    // A write to an engine that has already gone must fail, not end this process.
    util::ignore_sigpipe();
    util::Command command{path, {}, std::nullopt, {}};
    // Python holds back output written to a pipe unless told otherwise, and a buffered
    // worker_ready could then stay unseen until the deadline.
    command.set_env("PYTHONUNBUFFERED", "1");
    std::optional<util::Process> started;
    try {
        started.emplace(util::Process::spawn(command));
    } catch (const std::system_error& e) {
        return "could not start the bundled inference engine at " + utf8::decode_lossy(path.native()) + ": " +
               e.code().message();
    }
    util::Process& engine = *started;
    util::UniqueFd input = engine.take_stdin();

    // The threads hold references to this flag and to `reader_done`, so both must outlive the
    // joins below.
    std::atomic<bool> stop{false};
    auto [sender, receiver] = worker::make_channel<Item>();
    // std::thread has no timed join; this promise lets the caller wait for the output reader for a
    // limited time.
    std::promise<void> reader_done;
    auto reader_finished = reader_done.get_future();
    std::thread output_thread([out = engine.take_stdout(), tx = std::move(sender), &stop, &reader_done]() mutable {
        read_output(std::move(out), std::move(tx), &stop);
        reader_done.set_value();
    });
    // The task carries the collected text, or an exception, back through its future.
    std::packaged_task<std::string()> error_task(
        [err = engine.take_stderr(), &stop]() mutable { return read_error_tail(std::move(err), &stop); });
    auto error_text = error_task.get_future();
    std::thread error_thread(std::move(error_task));

    types::EngineInfo info;
    std::string failure = wait_for_handshake(engine, receiver, input.get(), timeout, info);

    // Sent after a failed handshake too, since the engine may still be running. A failure to send
    // is reported only if the handshake itself succeeded.
    std::string shutdown_failure = send_message(input.get(), worker::shutdown_request());
    // Closing the input also gives the engine an end of file, a second sign that no more requests
    // will come.
    input.reset();

    const auto limit = stop_limit(std::chrono::duration_cast<std::chrono::seconds>(timeout));
    std::string stop_failure;
    std::optional<util::ExitStatus> status;
    try {
        status = engine.wait_within(limit, 250ms);
        if (!status) {
            stop_failure = "the bundled inference engine did not stop within " + std::to_string(limit.count()) + " seconds";
        }
    } catch (const std::system_error& e) {
        stop_failure = "could not inspect the inference engine: " + e.code().message();
    }
    // Helpers the engine started could hold its output open; they go with its group.
    engine.kill_group();
    // The reader first gets time to reach the end of the output by itself. The result of the wait
    // doesn't matter, because the flag then ends whichever thread is still polling.
    reader_finished.wait_for(kReaderGrace);
    stop.store(true);
    output_thread.join();
    error_thread.join();
    std::string stderr_text = error_text.get();

    if (failure.empty() && !shutdown_failure.empty()) failure = shutdown_failure;
    if (failure.empty() && !stop_failure.empty()) failure = stop_failure;
    // An engine that answered correctly but then exits with an error still fails the run. Without
    // a status, the stop failure has already been recorded.
    if (failure.empty() && status && !status->success())
        failure = "the bundled inference engine exited with " + status->describe() + " after the handshake";
    if (failure.empty()) return info;
    return with_stderr_tail(std::move(failure), stderr_text);
}

// The keys are the same for both outcomes; on failure the engine fields are null and status_detail
// holds the failure text.
json::Value report(const HandshakeResult& result, const std::optional<std::filesystem::path>& worker_path) {
    const auto* info = std::get_if<types::EngineInfo>(&result);
    json::Value r = json::Value::object();
    r["app"] = std::string(kProductName);
    r["architecture"] = std::string(architecture());
    r["engine_id"] = info ? json::Value(info->engine_id) : json::Value();
    r["engine_version"] = info ? json::Value(info->engine_version) : json::Value();
    r["managed_by_store"] = false;
    r["mode"] = "headless-installed-host";
    r["package_identity"] = nullptr;
    r["passed"] = info != nullptr;
    r["platform"] = "linux";
    r["protocol_version"] = info ? json::Value(info->protocol_version) : json::Value();
    r["status_detail"] = info ? std::string("The installed desktop host completed a protocol handshake with its inference engine.")
                              : std::get<std::string>(result);
    r["status_title"] = info ? "Ready" : "Engine unavailable";
    r["version"] = QUELLORA_VERSION;
    r["worker"] = info ? "ready" : "failed";
    // Stays filled when the handshake fails, and is null only if no engine was found. Linux paths
    // may hold arbitrary bytes, while JSON text must be UTF-8, hence the lossy decoding.
    r["worker_path"] = worker_path ? json::Value(utf8::decode_lossy(worker_path->native())) : json::Value();
    return r;
}

void write_report(const std::filesystem::path& path, const json::Value& value) {
    // A bare file name has no parent, and there is then no folder to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::string text = json::to_indented(value);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::system_error(errno, std::generic_category(), "open");
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved before fclose, which may overwrite errno.
    int err = errno;
    // Buffered bytes may reach the disk only on closing, so a full disk can show up first here. An
    // earlier write error keeps precedence.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) throw std::system_error(err, std::generic_category(), "write");
}

// Returns 0 only if the handshake passed and a requested report file was written. A report that
// can't be encoded for standard output is logged but leaves the exit code to the handshake.
int run() {
    const auto timeout = timeout_from(std::getenv("QUELLORA_SMOKE_TIMEOUT_SECONDS"));
    Lookup lookup = find_engine();
    HandshakeResult result = lookup.engine ? run_worker_handshake(*lookup.engine, timeout) : HandshakeResult(lookup.failure);
    json::Value value = report(result, lookup.engine);
    if (const char* target = std::getenv("QUELLORA_SMOKE_REPORT")) {
        try {
            write_report(target, value);
        } catch (const std::system_error& e) {
            std::cerr << "could not write the installed-host smoke report: " << e.code().message() << "\n";
            return 1;
        }
    }
    try {
        std::cout << json::to_indented(value) << "\n" << std::flush;
    } catch (const std::exception& e) {
        std::cerr << "could not encode the installed-host smoke report: " << e.what() << "\n";
    }
    return std::holds_alternative<types::EngineInfo>(result) ? 0 : 1;
}

}  // namespace quellora::headless_smoke
