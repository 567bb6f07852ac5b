#pragma once
// Real second processes, as a second instance of the program on the same profile would be: one
// that holds a staging file or folder the way its writer does (an flock on an open descriptor)
// until the object goes, and one that runs a step and reports how it ended; and, for such a
// child, a lock that the kernel refuses and a disk that fills.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <functional>
#include <string>

namespace quellora::test_support {

class HoldingProcess {
public:
    explicit HoldingProcess(const std::filesystem::path& path) {
        int ready[2];
        int hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
            if (::write(ready[1], &held, 1) != 1) ::_exit(1);
            char ignored;
            while (::read(hold[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        release_ = hold[1];
        char held = '0';
        held_ = ::read(ready[0], &held, 1) == 1 && held == '1';
        ::close(ready[0]);
    }
    HoldingProcess(const HoldingProcess&) = delete;
    HoldingProcess& operator=(const HoldingProcess&) = delete;
    ~HoldingProcess() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // True once the child holds the path.
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// Runs `step` in a forked child. The result is the child's exit status (0 when `step` returned,
// 1 when it threw) and what it threw as text.
struct ChildOutcome {
    int status = -1;
    std::string thrown;
};

template <class Step>
ChildOutcome run_in_child(Step step) {
    int report[2];
    if (::pipe(report) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        int code = 0;
        std::string text;
        try {
            step();
        } catch (const std::exception& e) {
            code = 1;
            text = e.what();
        }
        if (!text.empty() && ::write(report[1], text.data(), text.size()) < 0) code = 2;
        ::_exit(code);
    }
    ::close(report[1]);
    ChildOutcome outcome;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.thrown.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// From here on, flock in this process fails with `error` as the kernel answers it: the way a network
// mount without a lock service refuses (ENOLCK), without needing one. For a child only.
inline bool refuse_flock_with(int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// From here on no file that this process writes grows past `bytes`: the write fails with EFBIG (the
// signal the kernel would send first is ignored), as on a file system without room for it. SQLite
// reports that as an I/O error where ENOSPC is "database or disk is full". For a child only.
inline bool fill_disk_at(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace quellora::test_support
