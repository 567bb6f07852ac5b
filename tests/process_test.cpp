#include "util/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "worker/line_reader.hpp"

namespace quellora::util {
namespace {

Command shell(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, std::nullopt, {}}; }

std::string read_all(UniqueFd& fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(Process, PipesEnvironmentAndWorkingDirectory) {
    Command c = shell("read line; echo \"got:$line:$QUELLORA_TEST_VAR:$(pwd)\"; echo err >&2; exit 3");
    c.working_directory = "/tmp";
    c.set_env("QUELLORA_TEST_VAR", "first");
    c.set_env("QUELLORA_TEST_VAR", "value");
    Process p = Process::spawn(c);
    UniqueFd in = p.take_stdin(), out = p.take_stdout(), err = p.take_stderr();
    write_all(in.get(), "hello\n");
    in.reset();
    EXPECT_EQ(read_all(out), "got:hello:value:/tmp\n");
    EXPECT_EQ(read_all(err), "err\n");
    ExitStatus status = p.wait();
    EXPECT_EQ(status.describe(), "exit status: 3");
    EXPECT_FALSE(status.success());
    // The status is cached: asking again after the reap still answers.
    ASSERT_TRUE(p.try_wait());
    EXPECT_EQ(p.try_wait()->code(), 3);
    EXPECT_FALSE(p.take_stdin());
}

TEST(Process, MissingProgramFailsToSpawn) {
    EXPECT_THROW(Process::spawn(Command{"/nonexistent/quellora-worker", {}, std::nullopt, {}}), std::system_error);
}

TEST(Process, KillGroupTakesHelpersAlongAndNamesTheSignal) {
    // The child starts a helper that would keep stdout open; killing the group closes it.
    Process p = Process::spawn(shell("sleep 30 & sleep 30"));
    UniqueFd out = p.take_stdout();
    EXPECT_FALSE(p.try_wait());
    p.kill_group();
    EXPECT_EQ(p.wait().describe(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(read_all(out), "");  // end of stream: nobody holds the pipe any more
}

TEST(Process, ChildGetsDefaultSigpipeEvenWhenHostIgnoresIt) {
    ignore_sigpipe();
    Process p = Process::spawn(shell("sleep 0.2; exec yes"));
    p.take_stdout().reset();
    EXPECT_EQ(p.wait().describe(), "signal: 13 (SIGPIPE)");
}

TEST(Process, DroppingARunningProcessKillsAndReapsIt) {
    pid_t pid;
    {
        Process p = Process::spawn(shell("sleep 30"));
        pid = p.pid();
    }
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(LineReader, SplitsLinesStripsCarriageReturnAndSkipsOverlongLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    std::thread writer([&] {
        write_all(w.get(), "one\r\ntwo\n");
        std::string big(20000, 'x');
        big.append("\nthree\nlast");
        write_all(w.get(), big);
        w.reset();
    });
    worker::LineReader reader(r.get(), 10000);
    std::string line;
    using R = worker::LineReader::Result;
    EXPECT_EQ(reader.next(line), R::Line);
    EXPECT_EQ(line, "one");
    EXPECT_EQ(reader.next(line), R::Line);
    EXPECT_EQ(line, "two");
    EXPECT_EQ(reader.next(line), R::TooLong);
    EXPECT_EQ(reader.next(line), R::Line);
    EXPECT_EQ(line, "three");
    EXPECT_EQ(reader.next(line), R::Line);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(reader.next(line), R::End);
    writer.join();
}

TEST(LineReader, StopFlagEndsAWaitOnASilentPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    std::atomic<bool> stop{true};
    worker::LineReader reader(r.get(), worker::kMaxLineBytes, &stop);
    std::string line;
    EXPECT_EQ(reader.next(line), worker::LineReader::Result::Stopped);
}

}  // namespace
}  // namespace quellora::util
