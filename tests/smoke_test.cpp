// The two smoke tests: the start-up monitor that watches the engine status of the running
// application, and the headless run that finds the installed engine and shakes hands with it.
#include <gtest/gtest.h>

#include <fstream>

#include "support/engine_host_fixture.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "worker/headless_smoke.hpp"
#include "worker/smoke_monitor.hpp"

namespace quellora::worker {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::read_file;
using test_support::TempDir;
namespace fs = std::filesystem;

// ordered_json keeps keys in the order of the text, whereas plain json would sort them and hide a
// wrong order. Only the top-level keys are collected, and text that is not JSON throws and so
// fails the calling test.
std::vector<std::string> keys_of(const std::string& text) {
    auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    return keys;
}

// ---- start-up smoke monitor ----------------------------------------------------------------

class SmokeMonitor : public ::testing::Test, public test_support::EngineHostFixture {
protected:
    // The status the engine host would show, as `set` writes it at the start of poll n (1-based).
    void set_status(const std::string& worker, const std::string& title, const std::string& detail) {
        // One lock object serves all three writes and lives until the function returns, so a
        // reader that takes the same lock cannot pair a new worker state with an old title. The
        // watcher thread test calls this from another thread.
        auto runtime = state::lock(state->runtime);
        runtime->worker = worker;
        runtime->status_title = title;
        runtime->status_detail = detail;
    }
    // Sleeps are counted instead of slept; `at_poll` runs before the status of that poll is read.
    SmokeMonitorTiming counted(std::function<void(int)> at_poll = {}) {
        // The stored function holds its own copy of at_poll but a bare pointer to the fixture, so
        // a watch that uses this timing must not outlive the test object.
        SmokeMonitorTiming timing;
        timing.sleep = [this, at_poll](std::chrono::milliseconds interval) {
            EXPECT_EQ(interval, 250ms);
            ++sleeps;
            // The default argument is an empty std::function, and calling one throws
            // std::bad_function_call.
            if (at_poll) at_poll(sleeps);
        };
        return timing;
    }
    // It also serves as the poll number: it is raised before at_poll runs, so the first poll is 1.
    // Googletest builds a new fixture for each test, so every count starts at zero.
    int sleeps = 0;
};

TEST_F(SmokeMonitor, ReadyEndsTheWatchAtThatPoll) {
    set_status("starting", "Starting engine", "The inference process is loading.");
    // The status turns ready inside the third sleep and the expected count is 3, so the watch has
    // to read the status right after each sleep and stop without a fourth.
    SmokeWatch watch = watch_engine_status(*state, counted([&](int poll) {
        if (poll == 3) set_status("ready", "Ready", "The isolated inference engine is ready.");
    }));
    EXPECT_EQ(sleeps, 3);
    EXPECT_TRUE(watch.passed);
    EXPECT_EQ(watch.worker, "ready");
    EXPECT_EQ(watch.status_title, "Ready");
    EXPECT_EQ(watch.status_detail, "The isolated inference engine is ready.");
    EXPECT_EQ(finish_smoke_monitor(watch, std::nullopt), 0);
}

TEST_F(SmokeMonitor, FailedEndsTheWatchWithItsTexts) {
    // No status is set beforehand, so whatever the fixture starts with must not end the watch at
    // poll 1.
    SmokeWatch watch = watch_engine_status(*state, counted([&](int poll) {
        if (poll == 2) set_status("failed", "Engine unavailable", "could not start");
    }));
    EXPECT_EQ(sleeps, 2);
    EXPECT_FALSE(watch.passed);
    EXPECT_EQ(watch.status_title, "Engine unavailable");
    EXPECT_EQ(watch.status_detail, "could not start");
    // The missing path means that no report is asked for; the exit code alone carries the result.
    EXPECT_EQ(finish_smoke_monitor(watch, std::nullopt), 1);
}

TEST_F(SmokeMonitor, AnEngineThatStaysStartingTimesOutWithTheLastStatus) {
    set_status("starting", "Starting engine", "The inference process is loading.");
    SmokeWatch watch = watch_engine_status(*state, counted());
    // 720 polls of 250 ms make 180 seconds of waiting, which the counted sleeps go through without
    // any real delay. A change to either number in the monitor has to be matched here and in
    // counted().
    EXPECT_EQ(sleeps, 720);
    EXPECT_FALSE(watch.passed);
    // A timeout keeps the last status that was read instead of replacing it with a failure text,
    // so the report can show where the engine got stuck.
    EXPECT_EQ(watch.worker, "starting");
    EXPECT_EQ(watch.status_title, "Starting engine");
}

TEST_F(SmokeMonitor, ReportFileHoldsItsKeysInOrderWithoutAFinalLineFeed) {
    SmokeWatch watch;
    watch.passed = true;
    watch.worker = "ready";
    // Nothing here creates the two folders above the file, so finish_smoke_monitor has to make
    // them for the read below to work.
    fs::path target = dir.path() / "new" / "folder" / "smoke.json";
    EXPECT_EQ(finish_smoke_monitor(watch, target), 0);
    std::string text = read_file(target);
    EXPECT_EQ(keys_of(text), (std::vector<std::string>{"app", "architecture", "passed", "platform", "status_detail",
                                                       "status_title", "version", "worker"}));
    EXPECT_TRUE(text.starts_with("{\n  \"app\": \"Quellora\",\n")) << text;
    // back() needs a non-empty string. An empty report has already thrown in keys_of, because
    // empty text is not valid JSON.
    EXPECT_NE(text.back(), '\n');
    auto report = json::parse(text);
    EXPECT_EQ(report["passed"], true);
    EXPECT_EQ(report["worker"], "ready");
    EXPECT_EQ(report["version"], "0.3.0-beta");
    EXPECT_EQ(report["platform"], "linux");
}

TEST_F(SmokeMonitor, AReportThatCannotBeWrittenFailsThePassedRun) {
    SmokeWatch watch;
    watch.passed = true;
    // A regular file stands where the report's folder would have to be, which makes the write fail
    // even for a user whom permission bits would not stop. The temporary stream closes at the end
    // of this statement, so the file is there before the call.
    std::ofstream(dir.path() / "plain-file") << "x";
    ::testing::internal::CaptureStderr();
    int code = finish_smoke_monitor(watch, dir.path() / "plain-file" / "smoke.json");
    std::string err = ::testing::internal::GetCapturedStderr();
    // The watch itself passed, so the 1 can come only from the failed write.
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(err.starts_with("could not write the smoke report: ")) << err;
}

TEST_F(SmokeMonitor, TheWatcherThreadAsksTheApplicationToExitWithItsCode) {
    ScopedEnv env;
    fs::path target = dir.path() / "smoke.json";
    env.set("QUELLORA_SMOKE_REPORT", target.string());
    SmokeMonitorTiming timing;
    // This runs on the watcher's thread and returns at once, so the first poll already finds the
    // engine ready.
    timing.sleep = [this](std::chrono::milliseconds) {
        set_status("ready", "Ready", "The isolated inference engine is ready.");
    };
    start_smoke_monitor(handle, state, timing);
    // The exit request is the signal that the watcher is done. The report is read straight
    // afterwards without another wait, so it must be written before the application is asked to
    // exit.
    ASSERT_TRUE(test_support::eventually([&] { return !handle->calls().empty(); }));
    EXPECT_EQ(handle->calls(), std::vector<std::string>{"exit:0"});
    EXPECT_EQ(json::parse(read_file(target))["status_title"], "Ready");
}

// ---- headless smoke run --------------------------------------------------------------------

// `run` in-process with a temporary profile; the engine beside the test program is the stand-in.
class HeadlessRun : public ::testing::Test {
protected:
    // The timeout variable is removed so that a value from the developer's shell cannot change the
    // runs. Tests that need another report path, or none, override the one set here.
    void SetUp() override {
        env.home(dir.path());
        env.unset("QUELLORA_SMOKE_TIMEOUT_SECONDS");
        env.set("QUELLORA_SMOKE_REPORT", report_path.string());
    }
    struct Outcome {
        int code;
        std::string out, err;
    };
    // Googletest allows one capture per stream at a time, so both are collected before returning;
    // otherwise the next call, as in the loop over the engine faults, could not start its own.
    Outcome run() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int code = headless_smoke::run();
        std::string err = ::testing::internal::GetCapturedStderr();
        return {code, ::testing::internal::GetCapturedStdout(), err};
    }

    // Members are built in the order they are declared, and report_path calls dir.path(), so dir
    // has to stay above it. In reverse order, env is gone before the folder is.
    TempDir dir;
    ScopedEnv env;
    fs::path report_path = dir.path() / "reports" / "nested" / "smoke.json";
    fs::path standin = fs::path(QUELLORA_BINARY_DIR) / "engine" / "quellora-worker";
};

TEST_F(HeadlessRun, APassedHandshakeIsPrintedAndWritten) {
    Outcome o = run();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    std::string file = read_file(report_path);
    // The printed report is the file's exact text plus one line feed, since the file itself ends
    // without one.
    EXPECT_EQ(o.out, file + "\n");
    EXPECT_EQ(keys_of(file), (std::vector<std::string>{"app", "architecture", "engine_id", "engine_version",
                                                       "managed_by_store", "mode", "package_identity", "passed",
                                                       "platform", "protocol_version", "status_detail", "status_title",
                                                       "version", "worker", "worker_path"}));
    auto report = json::parse(file);
    EXPECT_EQ(report["passed"], true);
    EXPECT_EQ(report["worker"], "ready");
    EXPECT_EQ(report["status_title"], "Ready");
    EXPECT_EQ(report["engine_id"], "quellora.pytorch-spandrel");
    EXPECT_EQ(report["protocol_version"], 1);
    EXPECT_EQ(report["mode"], "headless-installed-host");
    EXPECT_EQ(report["managed_by_store"], false);
    EXPECT_TRUE(report["package_identity"].is_null());
    // Comparing as paths goes element by element, so a doubled slash in either text makes no
    // difference.
    EXPECT_EQ(fs::path(report["worker_path"].get<std::string>()), standin);
}

TEST_F(HeadlessRun, EngineFaultsGiveAFailedReportAndExitCodeOne) {
    struct Case {
        const char* var;
        const char* value;
        std::string detail;
    };
    const Case cases[] = {
        {"STANDIN_EXIT_AT_START", "2", "the bundled inference engine exited with exit status: 2 before completing the handshake"},
        {"STANDIN_ENGINE_ID", "other.engine", "unexpected bundled inference engine identity: other.engine"},
        {"STANDIN_PROTOCOL_ERROR", "", "the bundled inference engine rejected the protocol handshake"},
        {"STANDIN_SHUTDOWN_EXIT_CODE", "3", "the bundled inference engine exited with exit status: 3 after the handshake"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that it ends with each case and one fault does not carry
        // over into the next run.
        ScopedEnv fault;
        fault.set(c.var, c.value);
        Outcome o = run();
        EXPECT_EQ(o.code, 1) << c.var;
        auto report = json::parse(o.out);
        EXPECT_EQ(o.out, read_file(report_path) + "\n") << c.var;
        EXPECT_EQ(report["passed"], false) << c.var;
        EXPECT_EQ(report["worker"], "failed") << c.var;
        EXPECT_EQ(report["status_title"], "Engine unavailable") << c.var;
        EXPECT_TRUE(report["status_detail"].get<std::string>().starts_with(c.detail)) << report["status_detail"];
        // The engine fields stay null even where the engine did answer: in the second case the
        // foreign id shows up only in status_detail, and in the last one the handshake had already
        // succeeded before the bad exit.
        EXPECT_TRUE(report["engine_id"].is_null()) << c.var;
        EXPECT_TRUE(report["engine_version"].is_null()) << c.var;
        EXPECT_TRUE(report["protocol_version"].is_null()) << c.var;
        EXPECT_EQ(fs::path(report["worker_path"].get<std::string>()), standin) << c.var;
    }
}

TEST_F(HeadlessRun, AnUnwritableReportPrintsTheErrorAndNoReport) {
    std::ofstream(dir.path() / "plain-file") << "x";
    env.set("QUELLORA_SMOKE_REPORT", (dir.path() / "plain-file" / "smoke.json").string());
    Outcome o = run();
    EXPECT_EQ(o.code, 1);
    // Nothing may reach standard output when the file cannot be written, so the write has to be
    // tried before the report is printed.
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("could not write the installed-host smoke report: ")) << o.err;
    EXPECT_EQ(o.err.back(), '\n');
}

TEST_F(HeadlessRun, WithoutAReportPathOnlyTheExitCodeAndOutputTell) {
    env.unset("QUELLORA_SMOKE_REPORT");
    Outcome o = run();
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(json::parse(o.out)["passed"], true);
    EXPECT_FALSE(fs::exists(report_path));
}

TEST_F(HeadlessRun, TheActiveInstalledEngineComesBeforeTheOneBesideTheProgram) {
    AppPaths paths = test_support::temp_profile(dir);
    fs::path installed = paths.raza_dir / "engines" / "e1" / "engine" / "quellora-worker";
    fs::create_directories(installed.parent_path());
    fs::create_symlink(standin, installed);
    std::ofstream(paths.raza_dir / "active-engine.txt") << "e1";
    Outcome o = run();
    EXPECT_EQ(o.code, 0) << o.out;
    // The report has to name the link itself; resolving it would give the path beside the program
    // and hide the choice.
    EXPECT_EQ(json::parse(o.out)["worker_path"], installed.string());
}

}  // namespace
}  // namespace quellora::worker
