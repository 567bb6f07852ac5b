/*
 * Runs real child processes and pipes to pin down how Process starts, feeds, waits for and kills a
 * child, and how LineReader cuts a byte stream into lines. The process tests spawn a command, take
 * over the pipe ends they need, and compare the text read and the described exit status. Closing
 * descriptors matters, because a reader sees end of stream only once the last write end is gone.
 */
#include "util/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/live_processes.hpp"
#include "worker/line_reader.hpp"

namespace quellora::util {
namespace {

Command shell(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, std::nullopt, {}}; }

// Blocks until no process holds the write end any more. A failed read ends the loop like end of
// stream does, so the caller gets whatever arrived before it.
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
    // Setting the same name again replaces the earlier value; the script must print "value", not
    // "first".
    c.set_env("QUELLORA_TEST_VAR", "value");
    Process p = Process::spawn(c);
    UniqueFd in = p.take_stdin(), out = p.take_stdout(), err = p.take_stderr();
    write_all(in.get(), "hello\n");
    in.reset();
    EXPECT_EQ(read_all(out), "got:hello:value:/tmp\n");
    // Draining stdout first works because the script writes only a few bytes to stderr; a child
    // that filled that pipe would block and keep stdout open.
    EXPECT_EQ(read_all(err), "err\n");
    ExitStatus status = p.wait();
    EXPECT_EQ(status.describe(), "exit status: 3");
    EXPECT_FALSE(status.success());
    // The status is cached: asking again after the reap still answers.
    ASSERT_TRUE(p.try_wait());
    EXPECT_EQ(p.try_wait()->code(), 3);
    EXPECT_FALSE(p.take_stdin());
}

TEST(Process, ProgramLookupAndStartFailures) {
    struct Case {
        const char* name;
        Command command;
        int code;  // the exit code, or the errno of the failed start when negative
    };
    const Case cases[] = {
        {"bare name found in PATH", Command{"sh", {"-c", "exit 4"}, std::nullopt, {}}, 4},
        {"missing path", Command{"/nonexistent/quellora-worker", {}, std::nullopt, {}}, -ENOENT},
        {"bare name nowhere in PATH", Command{"quellora-no-such-program", {}, std::nullopt, {}}, -ENOENT},
        {"a folder", Command{"/tmp", {}, std::nullopt, {}}, -EACCES},
        {"missing working folder", Command{"/bin/sh", {"-c", "exit 0"}, "/nonexistent/folder", {}}, -ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Process p = Process::spawn(c.command);
            // A start that wrongly succeeds fails here too: an expected -ENOENT becomes "exit
            // status: -2", which no child reports.
            EXPECT_EQ(p.wait().describe(), "exit status: " + std::to_string(c.code));
        } catch (const std::system_error& e) {
            EXPECT_EQ(-e.code().value(), c.code) << e.what();
        }
    }
}

TEST(Process, ChildEndsWithTheProcessThatStartedItNotWithItsThread) {
    using test_support::running;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        // Started from a thread that then ends, as the engine's restarts are.
        pid_t child = -1;
        std::thread([&] {
            try {
                // The Process is leaked on purpose, since its destructor would kill the child.
                // With exec the reported pid is that of sleep itself.
                child = (new Process(Process::spawn(shell("exec sleep 30"))))->pid();
            } catch (...) {
            }
        }).join();
        // Leaves time for the ended thread to take the child down, if the child were tied to it,
        // before the pid is reported.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ssize_t written = ::write(fds[1], &child, sizeof child);
        (void)written;
        // The starter must stay alive until it is killed, and must not return into the test runner
        // it was forked from.
        for (;;) ::pause();
    }
    ::close(fds[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(fds[0]);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(running(child)) << "the child ended with the thread that started it";

    ::kill(starter, SIGKILL);  // no exit path runs: only the kernel can end the child now
    ::waitpid(starter, nullptr, 0);
    EXPECT_TRUE(test_support::eventually([&] { return !running(child); }, std::chrono::seconds(5)))
        << "the child outlived the killed process that started it";
    ::kill(child, SIGKILL);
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
    // An ignored signal stays ignored across exec, so without a reset yes would get a write error
    // and exit normally. The sleep lets the parent close the read end first.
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
    // Signal 0 still succeeds on a zombie, so the failure shows that the child was reaped as well
    // as killed.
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
        // Closing the write end turns the unterminated "last" into a final line, followed by End.
        w.reset();
    });
    // The run of 20000 bytes exceeds this limit of 10000: it is reported once as TooLong, and
    // reading resumes after its newline.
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
    // The pipe is empty and its write end is still open, so only the flag can end this call.
    EXPECT_EQ(reader.next(line), worker::LineReader::Result::Stopped);
}

}  // namespace
}  // namespace quellora::util
