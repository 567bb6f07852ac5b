#include "util/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace quellora::util {

namespace {

[[noreturn]] void throw_errno(int code, const char* what) {
    throw std::system_error(code, std::generic_category(), what);
}

struct Pipe {
    UniqueFd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The inherited environment with the command's additions, as "KEY=value" strings.
std::vector<std::string> child_environment(const Command& command) {
    std::map<std::string, std::string> added(command.env.begin(), command.env.end());
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string key(entry.substr(0, eq));
        if (added.count(key)) continue;
        out.emplace_back(entry);
    }
    for (const auto& [k, v] : added) out.push_back(k + "=" + v);
    return out;
}

// A detached program leads its own process group and starts with SIGPIPE at its default action
// (the host ignores it, and ignored signals survive exec) and nothing blocked.
class SpawnAttributes {
public:
    SpawnAttributes() {
        if (int rc = posix_spawnattr_init(&attr_)) throw_errno(rc, "posix_spawnattr_init");
        sigset_t defaults, empty;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setsigmask(&attr_, &empty);
        posix_spawnattr_setpgroup(&attr_, 0);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

std::vector<std::string> argument_vector(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size() + 1);
    out.push_back(program);
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// The null-terminated pointer array of `strings`, which must outlive it.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Everything the child needs between fork and exec, built beforehand: the child only makes system
// calls on it, since another thread of this process may have held any lock at the fork.
struct ExecPlan {
    std::vector<std::string> candidates;  // the program's paths to try, in order
    std::vector<char*> argv, envp;
    Streams streams = Streams::Pipes;
    int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // the child's ends, with Streams::Pipes
    const char* working_directory = nullptr;
};

// A bare name is looked up in PATH, as a shell would; an empty entry is the working folder.
std::vector<std::string> program_candidates(const std::filesystem::path& program) {
    const std::string& name = program.native();
    if (name.find('/') != std::string::npos) return {name};
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = dirs.find(':', start);
        std::string dir(dirs.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + name);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Puts `fd` at `target`, clearing close-on-exec there. The copy above 2 keeps a source that
// already sits at 0-2 from being overwritten by an earlier step.
bool place_stream(int fd, int target) noexcept {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return moved >= 0 && ::dup2(moved, target) == target;
}

// Tells the parent why the child could not run its program, and ends the child.
[[noreturn]] void fail_child(int error_pipe, int code) noexcept {
    while (::write(error_pipe, &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The child's side, from fork to exec. Reports the errno of a failed step through `error_pipe`.
[[noreturn]] void exec_child(const ExecPlan& plan, pid_t parent, int error_pipe) noexcept {
    auto fail = [error_pipe](int code) { fail_child(error_pipe, code); };
    // The child dies with this process however it ends (a crash, SIGKILL, the OOM killer). The
    // signal follows the forking thread, which is why one long-lived thread forks. A parent that
    // died before the prctl took effect would never send it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);
    if (::setpgid(0, 0) != 0) fail(errno);
    if (plan.streams == Streams::Pipes) {
        if (!place_stream(plan.stdin_fd, STDIN_FILENO) || !place_stream(plan.stdout_fd, STDOUT_FILENO) ||
            !place_stream(plan.stderr_fd, STDERR_FILENO))
            fail(errno);
    } else if (plan.streams == Streams::Null) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || !place_stream(null, STDIN_FILENO) || !place_stream(null, STDOUT_FILENO) ||
            !place_stream(null, STDERR_FILENO))
            fail(errno);
    }
    if (plan.working_directory && ::chdir(plan.working_directory) != 0) fail(errno);
    // The host ignores SIGPIPE and the forking thread blocks everything; neither is the child's.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    for (const std::string& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
        // As a PATH search does: a permission problem is remembered, a missing entry passed over.
        if (errno == EACCES) {
            error = EACCES;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            error = errno;
            break;
        } else if (error == 0) {
            error = errno;
        }
    }
    fail_child(error_pipe, error ? error : ENOENT);
}

// Forks `plan` and returns the child's id once it has run its program, else the errno of the step
// that failed.
std::pair<pid_t, int> fork_and_exec(const ExecPlan& plan) noexcept {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, errno};
    UniqueFd report(fds[0]), report_write(fds[1]);
    const pid_t parent = ::getpid();
    // _Fork runs no fork handlers: the child only calls exec_child.
    const pid_t pid = ::_Fork();
    if (pid < 0) return {-1, errno};
    if (pid == 0) exec_child(plan, parent, report_write.get());
    report_write.reset();
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof error)) return {pid, 0};  // closed by exec: the program runs
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return {-1, error};
}

// The one thread that forks children. It lives as long as the process, so the children's parent
// death signal fires when the process ends and not when a short-lived caller thread does.
class Spawner {
public:
    Spawner() { std::thread([this] { serve(); }).detach(); }

    std::pair<pid_t, int> run(const ExecPlan& plan) {
        Request request{&plan};
        std::unique_lock lock(mutex_);
        queue_.push_back(&request);
        wake_.notify_all();
        wake_.wait(lock, [&] { return request.done; });
        return request.result;
    }

private:
    struct Request {
        const ExecPlan* plan;
        std::pair<pid_t, int> result{-1, 0};
        bool done = false;
    };

    void serve() {
        // Signals meant for the process go to the threads that handle them.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Request* request = queue_.front();
            queue_.pop_front();
            lock.unlock();
            request->result = fork_and_exec(*request->plan);
            lock.lock();
            request->done = true;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request*> queue_;
};

// Never destroyed: its thread runs until the process ends. A child of fork() has no such thread,
// so it starts its own.
std::mutex spawner_mutex;
Spawner* spawner_instance = nullptr;

Spawner& spawner() {
    static const int registered = ::pthread_atfork([] { spawner_mutex.lock(); }, [] { spawner_mutex.unlock(); },
                                                   [] {
                                                       spawner_instance = nullptr;
                                                       spawner_mutex.unlock();
                                                   });
    (void)registered;
    std::lock_guard lock(spawner_mutex);
    if (!spawner_instance) spawner_instance = new Spawner();
    return *spawner_instance;
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool ExitStatus::exited() const noexcept { return WIFEXITED(raw); }
int ExitStatus::code() const noexcept { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const noexcept { return WIFSIGNALED(raw); }
int ExitStatus::signal() const noexcept { return WTERMSIG(raw); }

std::string ExitStatus::describe() const {
    if (exited()) return "exit status: " + std::to_string(code());
    if (signaled()) {
        const char* name = sigabbrev_np(signal());
        std::string text = "signal: " + std::to_string(signal());
        if (name) text += std::string(" (SIG") + name + ")";
        if (WCOREDUMP(raw)) text += " (core dumped)";
        return text;
    }
    return "unrecognized wait status: " + std::to_string(raw);
}

void Command::set_env(std::string key, std::string value) {
    for (auto& [k, v] : env) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    env.emplace_back(std::move(key), std::move(value));
}

Process Process::spawn(const Command& command) {
    Pipe in, out, err;
    ExecPlan plan;
    plan.streams = command.streams;
    if (command.streams == Streams::Pipes) {
        in = make_pipe(), out = make_pipe(), err = make_pipe();
        plan.stdin_fd = in.read.get(), plan.stdout_fd = out.write.get(), plan.stderr_fd = err.write.get();
    }
    if (command.working_directory) plan.working_directory = command.working_directory->c_str();
    plan.candidates = program_candidates(command.program);
    std::vector<std::string> args_storage = argument_vector(command.program.string(), command.args);
    plan.argv = pointers(args_storage);
    std::vector<std::string> env_storage = child_environment(command);
    plan.envp = pointers(env_storage);

    const auto [pid, error] = spawner().run(plan);
    if (pid < 0) throw_errno(error, "spawn");
    return Process(pid, std::move(in.write), std::move(out.read), std::move(err.read));
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Process::~Process() {
    if (pid_ <= 0 || status_) return;
    kill_group();
    try {
        wait();
    } catch (...) {
    }
}

std::optional<ExitStatus> Process::reap(int options) {
    if (status_) return status_;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, options);
    } while (r < 0 && errno == EINTR);
    if (r < 0) throw_errno(errno, "waitpid");
    if (r == 0) return std::nullopt;  // WNOHANG: still running
    status_ = ExitStatus{raw};
    return status_;
}

std::optional<ExitStatus> Process::try_wait() { return reap(WNOHANG); }

ExitStatus Process::wait() { return *reap(0); }

std::optional<ExitStatus> Process::wait_within(std::chrono::steady_clock::duration limit,
                                               std::chrono::steady_clock::duration poll) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (auto status = try_wait()) return status;
        if (std::chrono::steady_clock::now() - start >= limit) {
            kill_group();
            try {
                wait();
            } catch (const std::system_error&) {
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(poll);
    }
}

void Process::kill_group() noexcept {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

void ignore_sigpipe() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::error_code spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> args_storage = argument_vector(program, args);
    std::vector<char*> argv = pointers(args_storage);
    pid_t pid = -1;
    try {
        SpawnAttributes attributes;
        if (int rc = posix_spawnp(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ))
            return {rc, std::generic_category()};
    } catch (const std::system_error& e) {
        return e.code();
    }
    // Nobody waits for the program; a thread of its own reaps it so it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

const std::filesystem::path& executable_at_start() {
    static const std::filesystem::path path = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path() : exe;
    }();
    return path;
}

}  // namespace quellora::util
