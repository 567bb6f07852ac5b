#pragma once
// A process id that no process holds any more (a child that has ended and been collected), for
// leftovers named after the process that made them.
#include <sys/wait.h>
#include <unistd.h>

namespace quellora::test_support {

inline pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace quellora::test_support
