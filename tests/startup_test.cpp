// The windowed start-up's own work before the engine starts, on a temporary profile with a
// recording shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "app/startup.hpp"
#include "app/state.hpp"
#include "support/dead_pid.hpp"
#include "support/engine_host_fixture.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/png_fixture.hpp"
#include "support/resumed_run.hpp"
#include "support/scoped_env.hpp"
#include "support/second_process.hpp"
#include "core/paths.hpp"
#include "core/settings.hpp"
#include "worker/envelope.hpp"
#include "worker/supervisor.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

TEST(StartUp, AnEngineSwapACrashInterruptedIsFinishedBeforeTheEngineStarts) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    env.home(dir.path());
    const fs::path raza = test_support::temp_profile(dir).raza_dir;
    const fs::path started = dir / "engine-started";
    // The active engine's folder stopped between the swap's two renames: only its backup is left.
    const std::string gone = std::to_string(test_support::dead_pid());
    const fs::path backup = raza / "engines" / "kept" / ("engine.previous-" + gone);
    write_file(backup / "quellora-worker", "#!/bin/sh\necho kept > '" + started.string() + "'\nexec cat >/dev/null\n");
    fs::permissions(backup / "quellora-worker", fs::perms(0755));
    write_file(raza / "engines" / "kept" / ("engine.installing-" + gone) / "half", "x");
    write_file(raza / "active-engine.txt", "kept");

    auto handle = std::make_shared<testing::FakeAppHandle>();
    setup_application(handle, LaunchIntent{}, false);
    EXPECT_TRUE(test_support::eventually([&] { return read_file(started) == "kept\n"; }));
    on_run_event_exit(*handle);
    // The engine has ended before the profile goes.
    const auto state = handle->managed_state();
    EXPECT_TRUE(test_support::eventually([&] { return state->worker.pid.load() == 0; }));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(raza / "engines" / "kept")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"engine"});
}

// The exit waits, bounded, for a download and for the engine; asked one after the other, their
// waits would add up while the window is gone and the process lingers. The engine hears its
// request before the exit waits for anything else.
TEST(StartUp, TheExitAsksTheEngineToStopBeforeWaitingForADownload) {
    test_support::EngineHostFixture host;
    host.attach_fake_engine();
    host.handle->manage_state(host.state);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    state::lock(host.state->download_cancel_flags)->emplace("span_photo_x4", cancel);
    json::Value queued_when_cancelled;
    std::thread download([&] {
        // The download's own thread: it sees its cancel, ends and leaves the registry.
        test_support::eventually([&] { return cancel->load(); }, std::chrono::seconds(5));
        queued_when_cancelled = host.sent();
        state::lock(host.state->download_cancel_flags)->erase("span_photo_x4");
    });
    on_run_event_exit(*host.handle);
    download.join();
    EXPECT_TRUE(cancel->load());
    EXPECT_EQ(queued_when_cancelled, worker::shutdown_request());
}

// Everything below `dir` as it lies on disk: names, kinds, sizes, times and contents.
std::vector<std::string> disk_state(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string line = fmt::format("{} {:o} {} {}.{} {}.{}", it->path().lexically_relative(dir).string(), st.st_mode,
                                       st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                                       st.st_ctim.tv_nsec);
        if (S_ISREG(st.st_mode)) line += " " + read_file(it->path());
        out.push_back(std::move(line));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A second start on the same profile that could not hand its request over (another login
// session, a stale session bus) is a real second process: it must say so and stop before it
// touches anything of the first instance's profile.
TEST(StartUp, ASecondInstanceOnAProfileInUseStopsBeforeTouchingIt) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    env.home(dir.path());
    const AppPaths paths = AppPaths::discover();
    settings::save(paths, types::UiSettings{}, {});
    write_file(paths.raza_dir / "updates" / "application.update.partial", "live download");
    write_file(paths.raza_dir / "work" / "job-1" / "frame.png", "live job");
    const ProfileLock first = ProfileLock::claim(paths);
    const auto before = disk_state(dir.path());

    const auto second = test_support::run_in_child([] { claim_profile(); });
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.thrown, "its data folder " + paths.raza_dir.parent_path().string() + " is in use by Quellora process " +
                                 std::to_string(::getpid()) +
                                 " running in another session. Close that window first, then start Quellora again.");
    EXPECT_EQ(disk_state(dir.path()), before);
}

// The kernel lets go of the lock with its process, also one that crashed; whatever waits at the
// lock's name is never written through.
TEST(StartUp, TheProfileLockEndsWithItsProcessAndIsNeverTakenThroughALink) {
    const std::vector<std::pair<std::string, std::function<void(const fs::path&, const fs::path&)>>> cases = {
        {"fresh profile", [](const fs::path&, const fs::path&) {}},
        {"left by a crashed run", [](const fs::path& lock, const fs::path&) { write_file(lock, "1"); }},
        {"a link to a file elsewhere", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); }},
        {"a link to nowhere", [](const fs::path& lock, const fs::path& outside) {
             fs::create_symlink(outside.parent_path() / "missing", lock);
         }},
    };
    for (const auto& [what, arrange] : cases) {
        SCOPED_TRACE(what);
        test_support::TempDir dir;
        test_support::ScopedEnv env;
        env.home(dir.path());
        const AppPaths paths = AppPaths::discover();
        const fs::path lock = paths.raza_dir / ProfileLock::kFileName;
        write_file(dir / "outside", "not ours");
        arrange(lock, dir / "outside");
        // The first instance takes the profile and ends; the next one takes it again.
        EXPECT_EQ(test_support::run_in_child([] { claim_profile(); }).status, 0);
        EXPECT_NO_THROW(ProfileLock::claim(paths));
        EXPECT_EQ(read_file(dir / "outside"), "not ours");
        EXPECT_FALSE(fs::exists(dir / "missing"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    }
}

// Only a lock another process holds means the profile is in use; any other failure says what
// failed and why, and never names the process id an earlier run left in the file.
TEST(StartUp, AProfileLockThatFailsSaysWhyInsteadOfNamingAnEarlierProcess) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    env.home(dir.path());
    const AppPaths paths = AppPaths::discover();
    const fs::path lock = paths.raza_dir / ProfileLock::kFileName;
    write_file(lock, "4242");

    const auto outcome = test_support::run_in_child([] {
        if (!test_support::refuse_flock_with(ENOLCK)) throw std::runtime_error("the lock failure could not be arranged");
        claim_profile();
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.thrown, "I/O error: could not lock " + lock.string() + ": " + std::strerror(ENOLCK));
    EXPECT_EQ(read_file(lock), "4242");
}

// The last run of the program ended (its window closed) while the second of three photos ran: the
// next start resumes the queue, and the resumed run counts the interrupted photo as not written.
// The profile keeps no run (as one from before runs were kept): the resumed run counts from the
// interrupted photo. With nothing left to resume, the start says nothing of it.
TEST(StartUp, JobsTheLastRunLeftInFlightBelongToTheResumedRun) {
    struct Case {
        const char* name;
        bool third_queued;
        test_support::RunEnd end;
    } cases[] = {
        {"a photo left to resume", true,
         {"Finished with errors",
          "1 of 2 written; 1 could not be processed: q2.png: The desktop host stopped before the job finished.", 1, 1}},
        {"nothing left to resume", false, {"Ready", "The isolated inference engine is ready.", 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        test_support::ScopedEnv env;
        env.set("STANDIN_FAST", "1");
        const AppPaths paths = test_support::temp_profile(dir);
        {
            auto db = database::Database::open(paths.database_path);
            for (const char* id : {"q1", "q2", "q3"}) {
                const fs::path input = dir / (std::string(id) + ".png");
                test_support::write_png(input, 24, 24);
                db.insert_media(id, input.string(), input.filename().string(), "image");
                if (id == std::string("q3") && !c.third_queued) continue;
                db.insert_job(id, id,
                              json::to_compact(worker::request(
                                  "job_request", {{"job_id", id},
                                                  {"image_path", input.string()},
                                                  {"output_path", (dir / (std::string(id) + "-x2.png")).string()},
                                                  {"output_scale", 2},
                                                  {"tile_size", 32}})));
            }
            db.finish_job("q1", "completed", (dir / "q1-x2.png").string(), "");
            db.start_job("q2", "");
            db.update_job_progress("q2", 40);
        }
        test_support::expect_resumed_run_end(AppState::open(paths), c.end);
    }
}

}  // namespace
}  // namespace quellora
