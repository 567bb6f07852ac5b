// Installing a checked and downloaded update, with the engine host, the handshake, the package
// installers and the restart replaced: the refusal order, the three roads of the engine step, the
// hand-over failing at each of its steps and what the recovery puts back, and the restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/error.hpp"
#include "delivery/models/model_files.hpp"
#include "delivery/updates/update_check.hpp"
#include "delivery/updates/update_install.hpp"
#include "support/engine_host_fixture.hpp"
#include "support/engine_payload_fixture.hpp"
#include "support/file_text.hpp"
#include "support/minisign_keys.hpp"
#include "support/second_process.hpp"
#include "support/dead_pid.hpp"
#include "types/media_item.hpp"
#include "util/files.hpp"
#include "util/uuid.hpp"

namespace quellora::updates {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

// The tests put this text into the restart seam's error and expect it back word for word, because
// a validation error displays its message without a prefix. Database and I/O errors are shown with
// one, such as "I/O error: ".
constexpr const char* kRestartFailure = "Update installed. The desktop service could not restart; open Quellora again.";

// Runs install_update on real state and real files, while the actions that reach outside the
// process are replaced by seams. Most of the replacements append a line to calls, so a test can
// check both which steps ran and in what order. The seams read the members below through this, so
// a test may change a member after SetUp and the next install sees it.
class UpdateInstall : public ::testing::Test {
protected:
    // Must stay repeatable, because the hand-over test calls it again for each case. It rebuilds
    // the seams and the running engine's files but leaves calls, kind, engine_stops and the
    // failure members as they are; a test that reuses the fixture resets those itself.
    void SetUp() override {
        fs::create_directories(work / "keys");
        write_file(running_engine, "#!/bin/sh\n# running engine\n");
        fs::permissions(running_engine, fs::perms(0755));
        write_file(running_engine.parent_path() / "lib" / "model.bin", "weights");
        // A pid other than zero stands for a running engine. The stop seam sets it to 0, unless
        // engine_stops is false; then it stays 4242 and the installation has to give up waiting.
        f.state->worker.pid.store(4242);
        // Starts from the live seams, so whatever is not replaced below, closing the database for
        // instance, runs for real. The assignment overwrites the whole struct and therefore has to
        // come before the replacements.
        seams = live_seams(f.state, f.handle);
        seams.running_engine = [this] { return running_engine; };
        seams.stop_engine = [this] {
            calls.push_back("stop");
            if (engine_stops) f.state->worker.pid.store(0);
        };
        seams.start_engine = [this] { calls.push_back("start"); };
        seams.handshake = [this](const fs::path& engine, std::chrono::nanoseconds limit) {
            // Recorded relative to the data folder, so the expected text does not depend on the
            // temporary path: "handshake engines/eng-2/engine/quellora-worker".
            calls.push_back("handshake " + engine.lexically_relative(f.state->paths.raza_dir).string());
            EXPECT_EQ(limit, std::chrono::seconds(60));
            // An empty string means the engine answered; other text is the failure that the
            // installation reports.
            return handshake_failure;
        };
        seams.install_native = [this](const fs::path& package, const CheckedUpdate& update) {
            // The call is recorded before a failure is thrown, so a failed package step still
            // appears in calls.
            calls.push_back("native " + package.filename().string() + " " + update.release.version);
            if (package_failure) throw *package_failure;
        };
        seams.install_portable = [this](const fs::path&, std::uint64_t unpacked) {
            calls.push_back("portable " + std::to_string(unpacked));
            if (package_failure) throw *package_failure;
        };
        seams.restart = [this] {
            calls.push_back("restart");
            if (restart_failure) throw *restart_failure;
        };
        seams.available_space = [this](const fs::path&) { return available; };
        // The short interval and limit let the case of an engine that will not stop finish in
        // about 50 ms.
        seams.stop_poll = std::chrono::milliseconds(1);
        seams.stop_limit = std::chrono::milliseconds(50);
    }

    // A release of engine `engine_id` (the configured one is "eng-1"), downloaded and checked.
    void arrange_release(const std::string& engine_id = "eng-1", bool with_payload = false) {
        // Leaves the state as a check and a download would: signed files in the updates folder,
        // the release on record and just enough free space. It reads kind and adopted_bytes when
        // called, so set them first. A test that breaks something must do so afterwards, or this
        // call repairs it.
        const fs::path dir = f.state->paths.raza_dir / "updates";
        write_file(dir / "application.update", "application package");
        // As after a restart: an installation that went through left the database closed.
        *state::lock(f.state->database) = database::Database::open(f.state->paths.database_path);
        auto update = std::make_shared<CheckedUpdate>();
        update->config = UpdateConfig{keys.public_key(), "https://127.0.0.1/feed", "cuda", "eng-1", kind};
        update->release.version = "0.4.0";
        update->release.download_url = "https://127.0.0.1/app";
        update->release.signature = keys.sign(dir / "application.update");
        ReleaseContract& contract = update->contract;
        // Size and checksum are taken from the file just written, so the release verifies until a
        // test alters the file. The unpacked size is simply declared as 4096.
        contract = {"beta", "cuda", kind, 1, engine_id, fs::file_size(dir / "application.update"), 4096,
                    catalog::sha256_file(dir / "application.update"), {}};
        if (with_payload) {
            // The payload files are written into the same folder as the application package, and
            // each gets its own size, checksum and signature from the real file, so the engine
            // step can verify them without a server.
            const auto manifest = test_support::make_payload(
                dir, {test_support::engine_executable("#!/bin/sh\n# new engine\n"), {"lib/a.bin", "abc"}});
            auto file = [&](const std::string& name) {
                return DownloadFile{name, "https://127.0.0.1/" + name, fs::file_size(dir / name),
                                    catalog::sha256_file(dir / name), keys.sign(dir / name)};
            };
            EngineUpdate engine{engine_id, file("manifest.json"), {}};
            for (const auto& part : manifest.parts) engine.parts.push_back(file(part.filename));
            contract.engine = engine;
        }
        // The exact space the installation asks for. For "eng-2" that is 4096 + 268435456 =
        // 268439552 bytes; for "eng-1" the 34 bytes of the adopted engine come on top, giving
        // 268439586. Free space is set equal to it, so exactly enough must be accepted and one
        // byte less refused.
        required = contract.unpacked_size + 268'435'456 + (engine_id == "eng-1" ? adopted_bytes : 0);
        available = required;
        f.state->updates.downloaded_path = dir;
        f.state->updates.checked = update;
    }

    void install() { install_update(*f.state, *f.handle, seams); }
    // Runs the installation and returns the displayed error, or an empty string on success.
    // Exceptions other than AppError pass through and fail the test.
    std::string failure() {
        try {
            install();
        } catch (const AppError& e) {
            return e.display();
        }
        return {};
    }
    std::vector<fs::path> backups() {
        std::vector<fs::path> out;
        std::error_code ec;
        // With the error code, a backups folder that does not exist yet yields an empty list
        // instead of an exception. The order of the entries is unspecified.
        for (auto& e : fs::directory_iterator(f.state->paths.raza_dir / "backups", ec)) out.push_back(e.path());
        return out;
    }
    // Collects the stages since the handle was last cleared, so a test with several installations
    // sees them joined in one list.
    std::vector<std::string> published_stages() {
        std::vector<std::string> stages;
        for (const auto& e : f.handle->events()) {
            if (e.name == "update-status") stages.push_back(json::parse(e.payload)["stage"].get<std::string>());
        }
        return stages;
    }
    std::string last_message() {
        std::string message;
        for (const auto& e : f.handle->events()) {
            if (e.name == "update-status") message = json::parse(e.payload)["message"].get<std::string>();
        }
        return message;
    }
    fs::path active_file() { return f.state->paths.raza_dir / "active-engine.txt"; }
    // The database answers again (it is no longer the empty stand-in of a closed one).
    void expect_database_open() {
        // A fresh id for each call, so the check can be repeated on the same database without a
        // clash of keys.
        auto db = state::lock(f.state->database);
        EXPECT_NO_THROW(db->insert_media(uuid::v4(), "/tmp/x.png", "x.png", "image"));
    }

    test_support::EngineHostFixture f;
    // Declared before keys and running_engine, whose initialisers use its path; members are
    // initialised in the order of declaration.
    TempDir work;
    test_support::MinisignKeys keys{work / "keys"};
    fs::path running_engine = work / "bundle" / "engine" / "quellora-worker";
    // Must match what SetUp writes: 27 bytes of script and the 7 bytes of "weights", 34 together.
    // Changing either file's content without this sum breaks the free-space tests.
    std::uint64_t adopted_bytes = std::string("#!/bin/sh\n# running engine\n").size() + 7;
    std::string kind = "native";
    InstallSeams seams;
    std::vector<std::string> calls;
    bool engine_stops = true;
    std::string handshake_failure;
    // While empty, the package step or the restart succeeds; a value is thrown by the matching
    // seam.
    std::optional<AppError> package_failure, restart_failure;
    std::uint64_t required = 0, available = 0;
};

TEST_F(UpdateInstall, RefusalsComeInOrderBeforeAnythingIsWritten) {
    arrange_release();
    // Everything wrong at once; each refusal is put right in turn and the next one shows.
    f.state->updates.busy.store(true);
    f.state->updates.installing.store(true);
    state::lock(f.state->runtime)->active_job_id = "job-1";
    {
        auto db = state::lock(f.state->database);
        // The job needs its media row first. Once inserted it waits in the queue, and that alone
        // is enough to refuse the installation until cancel_queued_jobs clears it.
        db->insert_media("m1", "/tmp/a.png", "a.png", "image");
        db->insert_job("j1", "m1", "{}");
    }
    state::lock(f.state->download_cancel_flags)->emplace("model", std::make_shared<std::atomic<bool>>(false));
    // The record and the path are kept aside here so that the later steps can put them back.
    auto checked = f.state->updates.checked;
    f.state->updates.checked.reset();
    const fs::path downloaded = *f.state->updates.downloaded_path;
    f.state->updates.downloaded_path.reset();
    // Differs from the signed package in the case of its last letter. The length is the same, so
    // the size check passes and the checksum has to catch it.
    write_file(downloaded / "application.update", "application packagE");
    available = required - 1;

    const std::string busy = "An update operation is already running";
    const std::string working = "Finish processing, cancellation and model downloads before installing";
    // Each entry pairs the refusal expected while its fault is the first one left with the action
    // that removes the fault. The list order is therefore the order of the checks: on the third
    // run both flags are down and the active job answers, although the queue, the downloads and
    // the package are still wrong.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {busy, [&] { f.state->updates.busy.store(false); }},
        {busy, [&] { f.state->updates.installing.store(false); }},
        {working, [&] { state::lock(f.state->runtime)->active_job_id.clear(); }},
        {working, [&] { state::lock(f.state->database)->cancel_queued_jobs(); }},
        {working, [&] { state::lock(f.state->download_cancel_flags)->clear(); }},
        {"Download and verify the update first", [&] { f.state->updates.downloaded_path = downloaded; }},
        {"Check for updates first", [&] { f.state->updates.checked = checked; }},
        {"Update size or checksum verification failed",
         [&] { write_file(downloaded / "application.update", "application package"); }},
        {"Not enough free disk space to download and install this update", [&] { available = required; }},
    };
    for (const auto& [message, put_right] : steps) {
        EXPECT_EQ(failure(), message);
        // No backup folder and no seam call after a refusal shows that the checks come before the
        // first step that changes anything.
        EXPECT_EQ(backups(), std::vector<fs::path>{});
        EXPECT_EQ(calls, std::vector<std::string>{});
        put_right();
    }
    // The flags of another operation stay as it set them; this one lowers its own.
    EXPECT_FALSE(f.state->updates.busy.load());
    EXPECT_FALSE(f.state->updates.installing.load());
    // With the ninth fault gone the same state installs, which shows that the list was complete
    // and that the refusals left nothing behind to block a later attempt.
    EXPECT_EQ(failure(), "");
    EXPECT_EQ(backups().size(), 1u);
}

TEST_F(UpdateInstall, RefusalBeforeAnyPublicationKeepsTheAnsweredStatus) {
    // Nothing has been published and no release is arranged, so the refusal has no earlier status
    // to build on. The channel and target in the event must be filled in on the spot, and the
    // unreadable settings file must show as settings_recovery.
    f.state->updates.status = UpdateStatus{};
    write_file(f.state->paths.settings_path, "{not json");
    EXPECT_EQ(failure(), "Download and verify the update first");
    const auto& events = f.handle->events();
    ASSERT_FALSE(events.empty());
    const json::Value published = json::parse(events.back().payload);
    EXPECT_EQ(published["stage"].get<std::string>(), "error");
    EXPECT_EQ(published["channel"].get<std::string>(), "beta");
    EXPECT_FALSE(published["target"].get<std::string>().empty());
    EXPECT_TRUE(published["settings_recovery"].get<bool>());
}

// The installation uses both flags, so a refusal caused by one must leave that one raised and the
// other lowered. The test tries it both ways round; clearing both would release an operation that
// is still at work.
TEST_F(UpdateInstall, AnotherOperationKeepsItsFlags) {
    arrange_release();
    f.state->updates.busy.store(true);
    EXPECT_EQ(failure(), "An update operation is already running");
    EXPECT_TRUE(f.state->updates.busy.load());
    EXPECT_FALSE(f.state->updates.installing.load());
    f.state->updates.busy.store(false);
    f.state->updates.installing.store(true);
    EXPECT_EQ(failure(), "An update operation is already running");
    EXPECT_FALSE(f.state->updates.busy.load());
    EXPECT_TRUE(f.state->updates.installing.load());
    // The command body published the refusal, with the download still on record.
    EXPECT_EQ(published_stages(), (std::vector<std::string>{"downloaded", "downloaded"}));
}

// The three cases share one data folder but use different engine ids, so an engine installed by
// one case cannot satisfy the next.
TEST_F(UpdateInstall, EngineStepRoads) {
    const fs::path engines = f.state->paths.raza_dir / "engines";
    struct Case {
        std::string what;
        std::string engine_id;
        bool payload;
        // Runs after arrange_release, just before the installation.
        std::function<void()> arrange;
        std::string engine_content;  // of engines/{id}/engine/quellora-worker afterwards
    } cases[] = {
        {"same engine: the running one is adopted, a leftover staging copy goes", "eng-1", false,
         [&] { write_file(engines / "eng-1" / "engine.adopting" / "stale", "x"); }, "#!/bin/sh\n# running engine\n"},
        {"another engine: its payload is verified and installed", "eng-2", true, [] {}, "#!/bin/sh\n# new engine\n"},
        {"an engine folder that exists is used as it is", "eng-3", false,
         [&] { write_file(engines / "eng-3" / "engine" / "quellora-worker", "kept"); }, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        arrange_release(c.engine_id, c.payload);
        if (c.engine_id == "eng-3") {
            // A release of another engine whose folder an earlier attempt completed: no payload needed.
            auto update = std::make_shared<CheckedUpdate>(*f.state->updates.checked);
            // The manifest named here does not exist, so trying to verify or unpack a payload
            // would fail. Success shows that the existing folder was enough.
            update->contract.engine = EngineUpdate{"eng-3", {"missing.json", "https://127.0.0.1/m", 1, std::string(64, 'a'), ""}, {}};
            f.state->updates.checked = update;
        }
        c.arrange();
        EXPECT_EQ(failure(), "");
        const fs::path engine = engines / c.engine_id / "engine";
        EXPECT_EQ(read_file(engine / "quellora-worker"), c.engine_content);
        EXPECT_FALSE(fs::exists(engines / c.engine_id / "engine.adopting"));
        EXPECT_EQ(read_file(active_file()), c.engine_id);
        // The prepared engine has to answer before the running one is stopped; a bad engine is
        // then found while the old one still works. The package follows the stop, and the restart
        // comes last.
        EXPECT_EQ(calls, (std::vector<std::string>{"handshake engines/" + c.engine_id + "/engine/quellora-worker", "stop",
                                                   "native application.update 0.4.0", "restart"}));
    }
    // The adopted copy took the whole engine folder, sub-folders too.
    EXPECT_EQ(read_file(engines / "eng-1" / "engine" / "lib" / "model.bin"), "weights");
}

// What was flushed during an installation, and whether the adopted engine was in place then.
struct Flush {
    dev_t dev;
    ino_t ino;
    bool engine_in_place;
};
// The observer receives nothing but a descriptor, so the path it tests and the list it fills live
// outside the fixture. The test clears the list before it starts recording.
std::vector<Flush> flushes;
fs::path flushed_engine;

// Notes the identity of the flushed file rather than its name. Device and inode stay the same
// through a rename, so a file flushed in the staging folder can still be recognised under its
// final path.
void record_flush(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    flushes.push_back({st.st_dev, st.st_ino, fs::exists(flushed_engine)});
}

// Looks the path up as it is now and searches for a flush of that same inode. With engine_in_place
// false it asks for a flush before the engine folder had its final name, with true for one after.
// A path that does not exist counts as not flushed.
bool flushed(const fs::path& path, bool engine_in_place) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return std::any_of(flushes.begin(), flushes.end(), [&](const Flush& f) {
        return f.dev == st.st_dev && f.ino == st.st_ino && f.engine_in_place == engine_in_place;
    });
}

TEST_F(UpdateInstall, AdoptionTakesOnlyAnEngineFolderAndCountsItsSize) {
    arrange_release();
    // That leaves 268439585 bytes, above the 268439552 needed without the copy, so the refusal can
    // come only from the 34 adopted bytes.
    available = required - 1;  // enough without the adopted copy, one byte short with it
    EXPECT_EQ(failure(), "Not enough free disk space to download and install this update");
    available = required;
    const fs::path adopted = f.state->paths.raza_dir / "engines" / "eng-1" / "engine";
    // The accepted case has to stay last: it leaves the adopted folder in place, while the refused
    // cases check that there is none.
    struct Case {
        std::string what;
        fs::path engine;
        bool kept;
    } cases[] = {
        // An engine that lies loose in a shared folder is never copied with its neighbours.
        {"loose in a bin folder", work / "bin" / "quellora-worker", false},
        {"loose beside the program", work / "app" / "quellora-worker", false},
        {"the packaged engine folder named after the engine", work / "resources" / "quellora-worker" / "quellora-worker",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        running_engine = c.engine;
        write_file(running_engine, c.what);
        write_file(running_engine.parent_path() / "neighbour", "x");
        calls.clear();
        arrange_release();
        // Replaces the figure from arrange_release, which counts the fixture's usual engine. This
        // one holds the case text plus the single byte of "neighbour"; for the accepted case that
        // is 49 + 1 bytes, 268439602 in all.
        available = required = c.what.size() + 1 + 4096 + 268'435'456;
        if (c.kept) {
            flushes.clear();
            flushed_engine = adopted;
            // Observes just this installation. The observer is global, so it is taken off again
            // right after, or flushes of later tests would be recorded too.
            files::observe_syncs(record_flush);
            EXPECT_EQ(failure(), "");
            files::observe_syncs(nullptr);
            EXPECT_EQ(read_file(adopted / "quellora-worker"), c.what);
            // The copy is on disk before it becomes the engine, and its new name after.
            EXPECT_TRUE(flushed(adopted / "quellora-worker", false));
            EXPECT_TRUE(flushed(adopted, false));
            EXPECT_TRUE(flushed(adopted.parent_path(), true));
            EXPECT_EQ(calls, (std::vector<std::string>{"handshake engines/eng-1/engine/quellora-worker", "stop",
                                                       "native application.update 0.4.0", "restart"}));
        } else {
            EXPECT_EQ(failure(),
                      "The running engine is not in an engine folder of its own, so it cannot be kept for this update");
            EXPECT_FALSE(fs::exists(adopted));
            // The refusal comes before the handshake, so the running engine has not been touched.
            EXPECT_EQ(calls, std::vector<std::string>{});
        }
    }
}

// The handshake is the last point at which giving up costs nothing: the only recorded call is the
// handshake itself, the active engine file still names "eng-0" and the database is open.
TEST_F(UpdateInstall, HandshakeFailureChangesNothingThatRuns) {
    write_file(active_file(), "eng-0");
    arrange_release("eng-2", true);
    handshake_failure = "the engine did not answer";
    EXPECT_EQ(failure(), "the engine did not answer");
    EXPECT_EQ(read_file(active_file()), "eng-0");
    EXPECT_EQ(calls, std::vector<std::string>{"handshake engines/eng-2/engine/quellora-worker"});
    expect_database_open();
    // The prepared engine stays for the next attempt.
    EXPECT_TRUE(fs::exists(f.state->paths.raza_dir / "engines" / "eng-2" / "engine" / "quellora-worker"));
}

// From the stop onwards a failure has to be undone. Each case fails one step later or in another
// way, and all must end alike: old engine choice, open database, engine started again, download
// kept. The "\r\n" in the first case shows that the file is restored byte for byte rather than
// rewritten from a trimmed id.
TEST_F(UpdateInstall, HandOverFailureAtEachStepPutsEverythingBack) {
    struct Case {
        std::string what;
        std::optional<std::string> active_before;  // nothing: no file
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"engine does not stop", "eng-0\r\n", [&] { engine_stops = false; },
         "The inference worker did not stop; update was not installed"},
        {"database cannot close", std::nullopt,
         [&] { seams.close_database = [] { throw AppError::database("disk I/O error"); }; }, "database error: disk I/O error"},
        {"package installer fails", "eng-0",
         [&] { package_failure = AppError::io("No space left on device"); }, "I/O error: No space left on device"},
        {"portable self-test fails", std::nullopt,
         [&] {
             kind = "portable";
             package_failure = AppError::worker("The new version failed its startup check");
         },
         "The new version failed its startup check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds the seams, since the database case replaces close_database. It must run before
        // c.arrange(), whose changes it would otherwise wipe out.
        SetUp();
        calls.clear();
        f.handle->clear();
        fs::remove(active_file());
        if (c.active_before) write_file(active_file(), *c.active_before);
        // Comes before arrange_release because that copies kind into the configuration and the
        // contract; set later, the portable case would still install a native package.
        c.arrange();
        arrange_release("eng-2", true);
        EXPECT_EQ(failure(), c.error);
        if (c.active_before) {
            EXPECT_EQ(read_file(active_file()), *c.active_before);
        } else {
            EXPECT_FALSE(fs::exists(active_file()));
        }
        expect_database_open();
        EXPECT_EQ(calls.back(), "start");
        // Both flags are raised for the hand-over and must be down again, or the engine and the
        // previews would go on refusing work in a program that keeps running.
        EXPECT_FALSE(f.state->worker.shutting_down.load());
        EXPECT_FALSE(f.state->video_preview.shutting_down.load());
        EXPECT_EQ(published_stages(), (std::vector<std::string>{"installing", "downloaded", "downloaded"}));
        EXPECT_EQ(last_message(), c.error);
        EXPECT_FALSE(f.state->updates.installing.load());
        // The downloaded files stay for another attempt.
        EXPECT_TRUE(fs::exists(f.state->paths.raza_dir / "updates" / "application.update"));
        // SetUp does not touch these three, so they are reset here for the next case.
        kind = "native";
        package_failure.reset();
        engine_stops = true;
    }
}

// The page may hold a comparison open on playback copies while the installation fails: its media
// addresses must still find their files afterwards, and new comparisons must be taken again.
TEST_F(UpdateInstall, FailedHandOverKeepsThePlaybackCopiesOfAnOpenComparison) {
    const fs::path cache = f.state->paths.work_dir / "playback-Open01";
    write_file(cache / "copy.webm", "playable");
    f.state->video_preview.cache_root = cache;
    // The fixture's stop seam merely records the call. The live one is used here because what it
    // does to the previews is the subject of the test; the pid is then cleared by hand, as no real
    // engine process exists to end.
    const auto live_stop = live_seams(f.state, f.handle).stop_engine;
    seams.stop_engine = [&] {
        live_stop();
        f.state->worker.pid.store(0);
    };
    package_failure = AppError::io("No space left on device");
    arrange_release("eng-2", true);
    EXPECT_EQ(failure(), "I/O error: No space left on device");
    EXPECT_EQ(read_file(cache / "copy.webm"), "playable");
    EXPECT_NO_THROW(f.state->video_preview.begin("after"));
    // Leaving the program still takes the copies with it.
    f.state->video_preview.shutdown();
    EXPECT_FALSE(fs::exists(cache));
}

// After success the stage "installing" remains the last one published: the restart takes over, so
// no finished state is announced. The version is recorded inside the backup made before the
// installation.
TEST_F(UpdateInstall, SuccessRecordsTheVersionRemovesTheDownloadAndRestarts) {
    arrange_release("eng-2", true);
    EXPECT_EQ(failure(), "");
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_TRUE(backups()[0].filename().string().starts_with("before_install-"));
    EXPECT_EQ(read_file(backups()[0] / "installed-version.txt"), "0.4.0");
    EXPECT_FALSE(fs::exists(f.state->paths.raza_dir / "updates"));
    EXPECT_EQ(read_file(active_file()), "eng-2");
    EXPECT_EQ(calls.back(), "restart");
    EXPECT_EQ(published_stages(), std::vector<std::string>{"installing"});
    EXPECT_EQ(last_message(), "Backing up data and preparing the verified update\u2026");
}

// A failed restart is not rolled back like a failed hand-over. The package is already replaced, so
// "eng-2" stays the active engine; the database and the engine are brought back only so that the
// running program can go on.
TEST_F(UpdateInstall, FailedRestartLeavesTheProgramRunningWithDatabaseAndEngine) {
    arrange_release("eng-2", true);
    restart_failure = AppError::validation(kRestartFailure);
    EXPECT_EQ(failure(), kRestartFailure);
    EXPECT_EQ(calls.back(), "start");
    expect_database_open();
    EXPECT_FALSE(f.state->worker.shutting_down.load());
    // The new version is installed and stays active for the next start.
    EXPECT_EQ(read_file(active_file()), "eng-2");
    EXPECT_EQ(published_stages().back(), "downloaded");
    EXPECT_EQ(last_message(), kRestartFailure);
}

// A crash during an installation leaves copies as large as the program or the engine; the next
// start removes them, but not what an installation still running in another process holds.
TEST(InstallLeftovers, StartUpRemovesCrashedStagingAndSparesLiveOnesAndOtherFiles) {
    TempDir dir;
    const fs::path raza = dir / "raza";
    const fs::path program = dir / "app" / "quellora-raza";
    const fs::path appimage = dir / "apps" / "Quellora.AppImage";
    // The temporary name of an AppImage carries the pid of the process that wrote it. A pid
    // without a living process marks the file as left over.
    const std::string pid = std::to_string(test_support::dead_pid());
    const std::vector<fs::path> leftovers = {
        raza / "engines" / "eng-1" / "engine.adopting" / "quellora-worker",
        program.parent_path() / (".quellora-update-" + uuid::v4()),
        appimage.parent_path() / (".Quellora.AppImage." + pid + ".tmp"),
    };
    // Near misses that a looser pattern would delete: a staging prefix without a uuid, a temporary
    // name without a numeric pid, and one that belongs to another AppImage. The last two entries
    // have proper leftover names and survive only because they are held.
    const std::vector<fs::path> kept = {
        program,
        appimage,
        raza / "engines" / "eng-1" / "engine" / "quellora-worker",
        program.parent_path() / ".quellora-update-notes",
        appimage.parent_path() / ".Quellora.AppImage.x1.tmp",
        appimage.parent_path() / (".Other.AppImage." + pid + ".tmp"),
        raza / "engines" / "eng-2" / "engine.adopting" / "quellora-worker",  // held below
        program.parent_path() / (".quellora-update-" + uuid::v4()),      // held below
    };
    for (const auto& path : leftovers) write_file(path, "x");
    for (const auto& path : kept) write_file(path, "x");
    // A link is removed itself; what it points to stays.
    write_file(dir / "outside" / "file", "x");
    const fs::path link = program.parent_path() / (".quellora-update-" + uuid::v4());
    fs::create_symlink(dir / "outside", link);
    // The holders are separate processes, as another running instance would be. The assertion
    // below makes sure they really hold the paths; otherwise the sparing would not be tested.
    test_support::HoldingProcess adopting(raza / "engines" / "eng-2" / "engine.adopting");
    test_support::HoldingProcess staging(kept.back());
    ASSERT_TRUE(adopting.held() && staging.held());

    remove_install_leftovers(raza, program, appimage);
    for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(raza / "engines" / "eng-1" / "engine.adopting"));
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    // Asks about the link itself. A plain exists would follow it and report on the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(read_file(dir / "outside" / "file"), "x");
    remove_install_leftovers(dir / "none", fs::path(), fs::path());  // nothing there: no error
}

// The installation's own staging copy is held while it is made: a start-up clean-up in another
// instance meanwhile (here at every flush of the copy) leaves it alone.
fs::path swept_profile;
int sweeps = 0;
// The empty program and AppImage paths limit the sweep to the engine staging folders of the
// profile.
void sweep_at_flush(int) {
    ++sweeps;
    remove_install_leftovers(swept_profile, fs::path(), fs::path());
}

TEST_F(UpdateInstall, TheAdoptedCopyIsHeldWhileItIsMade) {
    arrange_release();
    swept_profile = f.state->paths.raza_dir;
    sweeps = 0;
    files::observe_syncs(sweep_at_flush);
    const std::string error = failure();
    files::observe_syncs(nullptr);
    EXPECT_EQ(error, "");
    // Without at least one sweep during the copy, the checks below would pass and prove nothing.
    EXPECT_GT(sweeps, 0);
    const fs::path engine = f.state->paths.raza_dir / "engines" / "eng-1" / "engine";
    EXPECT_EQ(read_file(engine / "quellora-worker"), "#!/bin/sh\n# running engine\n");
    EXPECT_EQ(read_file(engine / "lib" / "model.bin"), "weights");
}

TEST(CopyTree, LinksWhereItCanAndCopiesAcrossFileSystems) {
    TempDir dir;
    const fs::path source = dir / "engine";
    write_file(source / "quellora-worker", "program");
    fs::permissions(source / "quellora-worker", fs::perms(0750));
    write_file(source / "lib" / "deep" / "a.bin", "abc");
    fs::create_symlink("lib/deep/a.bin", source / "alias");

    copy_tree(source, dir / "linked");
    // Two names for one file: the source and the linked copy. The 0750 mode set above must also
    // survive where the file is really copied.
    EXPECT_EQ(fs::hard_link_count(source / "quellora-worker"), 2u);
    EXPECT_EQ(fs::read_symlink(dir / "linked" / "alias"), "lib/deep/a.bin");

    // Where links cannot be made, as onto another file system, every file is copied; a link is
    // copied as the file it names.
    const auto cross_device = [](const fs::path&, const fs::path&) {
        // Reports the error that a hard link across devices gives, so the fallback is tested even
        // on a machine with one file system.
        return std::make_error_code(std::errc::cross_device_link);
    };
    std::vector<fs::path> destinations = {dir / "copied"};
    copy_tree(source, destinations[0], cross_device);
    struct stat tmp {}, shm {};
    TempDir* shm_dir = nullptr;
    std::optional<TempDir> on_shm;
    // Skipped quietly unless /dev/shm exists, is writable and lies on another device than the
    // temporary folder; on the same device the links would succeed and the copy would not be
    // tested.
    if (::stat(dir.path().c_str(), &tmp) == 0 && ::stat("/dev/shm", &shm) == 0 && tmp.st_dev != shm.st_dev &&
        ::access("/dev/shm", W_OK) == 0) {
        // A real second file system when one is at hand without privileges.
        ::setenv("TMPDIR", "/dev/shm", 1);
        // The folder picks its place when it is constructed, so TMPDIR is set just around this
        // line. The optional lives outside the block to keep the folder until the checks below are
        // done.
        on_shm.emplace();
        ::unsetenv("TMPDIR");
        shm_dir = &*on_shm;
        destinations.push_back(shm_dir->path() / "engine");
        // No link function is passed here, so the default one meets the real device boundary.
        copy_tree(source, destinations[1]);
    }
    for (const fs::path& copy : destinations) {
        SCOPED_TRACE(copy);
        EXPECT_EQ(read_file(copy / "quellora-worker"), "program");
        EXPECT_EQ(fs::status(copy / "quellora-worker").permissions() & fs::perms::all, fs::perms(0750));
        EXPECT_EQ(read_file(copy / "lib" / "deep" / "a.bin"), "abc");
        EXPECT_FALSE(fs::is_symlink(copy / "alias"));
        EXPECT_EQ(read_file(copy / "alias"), "abc");
        EXPECT_EQ(fs::hard_link_count(copy / "lib" / "deep" / "a.bin"), 1u);
    }
    // Still the source and the first copy: the copied trees added no further link to the original
    // file.
    EXPECT_EQ(fs::hard_link_count(source / "quellora-worker"), 2u);
    // A source that cannot be listed fails.
    EXPECT_THROW(copy_tree(dir / "missing", dir / "out"), AppError);
}

}  // namespace
}  // namespace quellora::updates
