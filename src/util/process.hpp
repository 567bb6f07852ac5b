#pragma once
// Child processes: one way to start a program with its three standard streams on pipes, in a
// process group of its own, dying with this process, and to ask about, wait for and kill it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quellora::util {

// An owned file descriptor; closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// How a process ended, as waitpid reports it.
struct ExitStatus {
    int raw = 0;

    bool exited() const noexcept;
    int code() const noexcept;       // exit code when exited()
    bool signaled() const noexcept;
    int signal() const noexcept;     // signal number when signaled()
    bool success() const noexcept { return exited() && code() == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string describe() const;
};

// Where a child's standard streams go: pipes to this process, the null device, or this process's
// own streams.
enum class Streams { Pipes, Null, Inherit };

// A program to start: the unstarted form of a process.
struct Command {
    std::filesystem::path program;  // a name without "/" is looked up in PATH
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_directory;
    // Added to (or replacing in) the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    Streams streams = Streams::Pipes;

    void set_env(std::string key, std::string value);
};

// A started child. Its three standard streams are pipes whose parent ends are close-on-exec (unless
// the command asks otherwise, when the take_ calls give empty descriptors); the child leads a new
// process group and starts with SIGPIPE at its default action and nothing blocked. It gets SIGKILL
// when this process ends in any way, even killed or crashed, so no child runs on as an orphan.
// Dropping a Process that is still running kills its group and reaps it.
class Process {
public:
    // Throws std::system_error with the spawn failure.
    static Process spawn(const Command& command);

    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    ~Process();

    pid_t pid() const noexcept { return pid_; }

    // The parent ends of the pipes; each can be taken once (later calls give an empty fd).
    UniqueFd take_stdin() noexcept { return std::move(stdin_); }
    UniqueFd take_stdout() noexcept { return std::move(stdout_); }
    UniqueFd take_stderr() noexcept { return std::move(stderr_); }

    // Without blocking: the exit status once the child has ended (cached after the first time),
    // else nothing. Throws std::system_error when the query fails.
    std::optional<ExitStatus> try_wait();
    // Blocks until the child has ended. Throws std::system_error when the query fails.
    ExitStatus wait();
    // The exit status when the child ends within `limit` (looked at every `poll`); otherwise its
    // group is killed and reaped and the answer is nothing. Throws std::system_error when a query
    // before the limit fails.
    std::optional<ExitStatus> wait_within(std::chrono::steady_clock::duration limit,
                                          std::chrono::steady_clock::duration poll);
    // SIGKILL to the whole process group, so that helpers the engine started go too. Errors
    // (the group is already gone) are ignored.
    void kill_group() noexcept;

private:
    Process(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err) noexcept
        : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}
    // waitpid with `options`, retried on EINTR; the status once known, cached.
    std::optional<ExitStatus> reap(int options);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    UniqueFd stdin_, stdout_, stderr_;
};

// The host ignores SIGPIPE, so a write to a closed pipe fails with EPIPE instead of ending it.
void ignore_sigpipe() noexcept;

// Starts `program` (looked up in PATH) with `args`, sharing this process's environment, working
// folder and standard streams, and does not wait for it. Unlike Process, it may outlive this
// process: it is a program the user asked to open. Returns the start failure, else an empty
// error code. The program is reaped in the background.
std::error_code spawn_detached(const std::string& program, const std::vector<std::string>& args);

// This program's file as the system named it when first asked (`run` asks first thing), so that a
// file swapped in by an update is found at the same path later; empty when it cannot be read.
const std::filesystem::path& executable_at_start();

// Writes all of `bytes`, retrying on EINTR. Throws std::system_error.
void write_all(int fd, std::string_view bytes);

}  // namespace quellora::util
