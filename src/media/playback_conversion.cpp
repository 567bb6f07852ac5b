// One run of the codec helper: started in its own process group, polled for cancellation and
// limits, its progress lines handed on, its standard error kept for the failure message.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/error.hpp"
#include "media/video_preview.hpp"
#include "util/utf8.hpp"
#include "worker/line_reader.hpp"

namespace quellora::media::video_preview {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStderrKept = 8192;
constexpr std::size_t kMaxProgressLine = 1024 * 1024;

// Hands each JSON object line to `progress`; other lines (not UTF-8, not JSON, not an object) are
// skipped and reading goes on, so a cosmetic line never stops the drain.
void read_progress(util::UniqueFd fd, const ProgressCallback& progress, const std::atomic<bool>& stop) noexcept {
    worker::LineReader reader(fd.get(), kMaxProgressLine, &stop);
    std::string line;
    for (;;) {
        auto result = reader.next(line);
        if (result == worker::LineReader::Result::TooLong) continue;
        if (result != worker::LineReader::Result::Line) return;
        if (!utf8::is_valid(line)) continue;
        try {
            json::Value value = json::parse(line);
            if (value.is_null()) value = json::Value::object();
            if (value.is_object()) progress(std::move(value));
        } catch (...) {
            // Not JSON, or the callback failed: the line is dropped, the pipe still drained.
        }
    }
}

// The first 8 KiB of standard error, decoded lossily (a character cut at the limit keeps the
// rest); the remainder is read and dropped so the converter never blocks on a full pipe.
std::string read_stderr(util::UniqueFd fd, const std::atomic<bool>& stop) noexcept {
    std::string kept;
    char buffer[8192];
    while (!stop.load()) {
        pollfd p{fd.get(), POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (kept.size() < kStderrKept) kept.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kStderrKept - kept.size()));
    }
    try {
        return utf8::decode_lossy(kept);
    } catch (...) {
        return {};
    }
}

// Total length of every entry directly in `dir`, or nothing when it cannot be listed this time.
std::optional<std::uint64_t> entries_size(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::uint64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_size);
    }
    return total;
}

// The two reader threads of one conversion.
class Readers {
public:
    Readers(util::UniqueFd out, util::UniqueFd err, const ProgressCallback& progress) {
        std::packaged_task<void()> out_task([fd = std::make_shared<util::UniqueFd>(std::move(out)), &progress, this] {
            read_progress(std::move(*fd), progress, stop_);
        });
        std::packaged_task<std::string()> err_task(
            [fd = std::make_shared<util::UniqueFd>(std::move(err)), this] { return read_stderr(std::move(*fd), stop_); });
        out_done_ = out_task.get_future();
        err_text_ = err_task.get_future();
        out_thread_ = std::thread(std::move(out_task));
        err_thread_ = std::thread(std::move(err_task));
    }
    Readers(const Readers&) = delete;
    ~Readers() { finish(std::chrono::milliseconds(0)); }

    // Waits up to `grace` for both pipes to end, then stops the readers (closing the pipes) and
    // returns the captured standard error.
    std::string finish(std::chrono::milliseconds grace) {
        if (finished_) return {};
        finished_ = true;
        const auto deadline = std::chrono::steady_clock::now() + grace;
        out_done_.wait_until(deadline);
        err_text_.wait_until(deadline);
        stop_.store(true);
        out_thread_.join();
        err_thread_.join();
        return err_text_.get();
    }

private:
    std::atomic<bool> stop_{false};
    std::future<void> out_done_;
    std::future<std::string> err_text_;
    std::thread out_thread_, err_thread_;
    bool finished_ = false;
};

}  // namespace

void run_conversion(const util::Command& command, const fs::path& work_dir, const std::atomic<bool>& cancel,
                    const ProgressCallback& progress, const PlaybackLimits& limits) {
    util::ignore_sigpipe();
    std::optional<util::Process> child;
    try {
        child.emplace(util::Process::spawn(command));
    } catch (const std::system_error& e) {
        throw AppError::io(e.code());
    }
    // The converter reads nothing: its input ends at once.
    child->take_stdin().reset();
    std::optional<Readers> readers;
    try {
        readers.emplace(child->take_stdout(), child->take_stderr(), progress);
    } catch (const std::system_error& e) {
        child->kill_group();  // dropping the child reaps it
        throw AppError::io(e.code());
    }
    const auto started = std::chrono::steady_clock::now();

    // Ends the converter's whole group (helpers it started included) and the readers.
    auto stop_all = [&] {
        child->kill_group();
        try {
            child->wait();
        } catch (...) {
        }
        return readers->finish(limits.reader_grace);
    };

    std::optional<util::ExitStatus> status;
    for (;;) {
        const auto size = entries_size(work_dir);
        const char* stop_message = nullptr;
        if (cancel.load()) {
            stop_message = "Playback conversion cancelled.";
        } else if (std::chrono::steady_clock::now() - started > limits.time_limit) {
            stop_message = "Playback conversion exceeded 30 minutes. Open the saved video in an external player.";
        } else if (size && *size > limits.copy_disk_limit) {
            stop_message = "Playback copy exceeded its disk budget. Open the saved video in an external player.";
        }
        if (stop_message) {
            stop_all();
            throw AppError::validation(stop_message);
        }
        try {
            status = child->try_wait();
        } catch (const std::system_error& e) {
            stop_all();
            throw AppError::io(e.code());
        }
        if (status) break;
        std::this_thread::sleep_for(limits.poll);
    }
    // A helper the converter left behind may still hold its pipes.
    const std::string error_text = stop_all();
    if (status->success()) return;
    throw AppError::worker("Could not create a compatible playback copy: " + std::string(utf8::trim(error_text)));
}

}  // namespace quellora::media::video_preview
