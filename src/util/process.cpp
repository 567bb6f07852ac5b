#include "util/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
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

// A child leads its own process group and starts with SIGPIPE at its default action (the host
// ignores it, and ignored signals survive exec) and nothing blocked.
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

class FileActions {
public:
    FileActions() {
        if (int rc = posix_spawn_file_actions_init(&actions_)) throw_errno(rc, "posix_spawn_file_actions_init");
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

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
    FileActions actions;
    if (command.streams == Streams::Pipes) {
        in = make_pipe(), out = make_pipe(), err = make_pipe();
        // dup2 onto 0-2 clears close-on-exec for the child's copies; every other pipe end closes.
        posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
    } else if (command.streams == Streams::Null) {
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (command.working_directory) {
        if (int rc = posix_spawn_file_actions_addchdir_np(actions.get(), command.working_directory->c_str()))
            throw_errno(rc, "posix_spawn_file_actions_addchdir_np");
    }

    SpawnAttributes attributes;
    std::vector<std::string> args_storage = argument_vector(command.program.string(), command.args);
    std::vector<char*> argv = pointers(args_storage);

    std::vector<std::string> env_storage = child_environment(command);
    std::vector<char*> envp = pointers(env_storage);

    pid_t pid = -1;
    // A bare name is looked up in PATH, as a shell would.
    const bool bare = command.program.native().find('/') == std::string::npos;
    int rc = (bare ? posix_spawnp : posix_spawn)(&pid, command.program.c_str(), actions.get(), attributes.get(),
                                                 argv.data(), envp.data());
    if (rc != 0) throw_errno(rc, "posix_spawn");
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
