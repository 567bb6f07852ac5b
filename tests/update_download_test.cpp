// The update download against a local HTTPS server with a throwaway authority and files signed at
// test time: what is fetched for which release, reuse of verified files, the transfer failures
// that leave no partial file, cancellation, the name rules, the space rule and the discard.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "delivery/models/model_files.hpp"
#include "delivery/updates/native_package.hpp"
#include "delivery/updates/update_check.hpp"
#include "delivery/updates/update_download.hpp"
#include "delivery/updates/update_status.hpp"
#include "support/command_state.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/https_fixture.hpp"
#include "support/minisign_keys.hpp"

namespace quellora::updates {
namespace {

namespace fs = std::filesystem;
using test_support::EngineHostFixture;
using test_support::HttpsFixture;
using test_support::MinisignKeys;
using test_support::eventually;
using test_support::read_file;
using test_support::write_file;
using Body = HttpsFixture::Body;

// The unpacked size every release in these tests declares. It is never transferred, but it counts
// toward the free space a download requires.
constexpr std::uint64_t kUnpacked = 5000;

// Distinct bytes per file, long enough to arrive in several chunks.
std::string content(const std::string& name, std::size_t size) {
    // Each round appends the name and the length so far, so no stretch repeats: content("part-0",
    // 20) builds "part-00;", "part-08;", "part-016;" and is cut to "part-00;part-08;part". The
    // result depends only on the arguments, so a test can compute the expected bytes again instead
    // of keeping them.
    std::string out;
    while (out.size() < size) out += name + std::to_string(out.size()) + ";";
    out.resize(size);
    return out;
}

// Shared setup for the tests: file() signs and serves a file, check() stores a release in the
// state as if a check had found it, download() runs the transfer and turns its outcome into text,
// and published(), files_in_updates() and downloaded_path_set() show what it left behind. A test
// has to call check() or run a real check before download(), which otherwise answers "Check for
// updates first".
class UpdateDownload : public ::testing::Test {
protected:
    UpdateDownload() {
        fs::create_directories(f.dir.path() / "keys");
        fs::create_directories(f.dir.path() / "signed");
    }

    // A signed file served at /files/{name} and its record.
    DownloadFile file(const std::string& name, std::size_t size, Body mode = Body::Exact) {
        // The hash and signature are taken from the copy on disk, while the server gets the same
        // bytes computed anew. The mode only alters how the body is sent: the record still
        // declares the full size and the right hash, so a Long or Short body contradicts its own
        // record. Calling this again with the same name replaces what is served there.
        const fs::path path = f.dir.path() / "signed" / name;
        write_file(path, content(name, size));
        DownloadFile record{name, server.url("/files/" + name), size, catalog::sha256_file(path), keys.sign(path)};
        server.serve("/files/" + name, content(name, size), mode);
        return record;
    }

    // Keeps a checked release of the package and, when given, an engine package, as a check would.
    void check(const DownloadFile& package, std::optional<EngineUpdate> engine = std::nullopt,
               std::string engine_id = "engine-a", const std::string& kind = "native") {
        // These aggregates are filled by position, so a field added or moved in one of them shifts
        // the values here. The config always names engine-a as the installed engine; the default
        // engine_id is the same, so a release needs engine files only when a test passes another
        // id.
        ReleaseRecord release{"0.4.0", "notes", package.url, package.signature, json::Value::object()};
        ReleaseContract contract{"beta", "cuda", kind, 1, std::move(engine_id), package.size, kUnpacked,
                                 package.sha256, std::move(engine)};
        const UpdateConfig config{keys.public_key(), server.url("/feed"), "cuda", "engine-a", kind};
        UpdateStatus status{true, false, "beta", config.target(), "available", "0.4.0", "notes", 0, 0,
                            "A compatible signed update is available.", false};
        // Computed by the production function, so the total covers engine files only when the
        // release asks for another engine than the config.
        status.size = download_size(config, contract);
        {
            // The release and the status have separate mutexes. They are taken one after the other
            // and never held together, so no lock order arises here.
            std::lock_guard lock(f.state->updates.checked_mutex);
            f.state->updates.checked = std::make_shared<const CheckedUpdate>(CheckedUpdate{release, contract, config});
        }
        std::lock_guard lock(f.state->updates.status_mutex);
        f.state->updates.status = status;
    }

    // The default free space is 2^40 bytes, far above what these small files need, so only the
    // space test has to pass its own figure. The lambda copies the number and stays valid after
    // this call returns.
    DownloadEnvironment environment(std::uint64_t space = std::uint64_t(1) << 40) const {
        return {server.ca_bundle(), [space](const fs::path&) { return space; }, {}};
    }

    // "" or the error text of one download.
    std::string download(const DownloadEnvironment& env) {
        // Only AppError becomes text. Any other exception leaves this function and fails the test,
        // also from the async run, where the future rethrows it at get().
        try {
            download_update(*f.handle, *f.state, env);
            return "";
        } catch (const AppError& e) {
            return e.display();
        }
    }
    std::string download() { return download(environment()); }

    // Decodes the update-status events in the order they were sent, so front() is the first stage
    // and back() the latest. Tests that repeat a download clear the handle first when they count
    // events.
    std::vector<UpdateStatus> published() const {
        std::vector<UpdateStatus> out;
        for (const auto& e : f.handle->events()) {
            if (e.name == "update-status") out.push_back(json::from_text<UpdateStatus>(e.payload));
        }
        return out;
    }
    fs::path updates() const { return updates_dir(f.state->paths.raza_dir); }
    // With the error code, a missing folder yields an empty list instead of an exception. The
    // names are sorted because directory iteration has no defined order.
    std::vector<std::string> files_in_updates() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(updates(), ec)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    bool downloaded_path_set() {
        std::lock_guard lock(f.state->updates.downloaded_path_mutex);
        return f.state->updates.downloaded_path.has_value();
    }

    // Declared first because the initializer of keys reads its directory. Members are destroyed in
    // reverse, so that directory's owner also goes last.
    EngineHostFixture f;
    HttpsFixture server;
    MinisignKeys keys{f.dir.path() / "keys"};
};

// The first refusal goes through the command, with no release stored. For the second, the busy
// flag is set by hand to stand for a running operation, and both download and discard must refuse
// without clearing it, or a third operation could start beside the first.
TEST_F(UpdateDownload, RefusedWithoutACheckOrWhileAnotherOperationRuns) {
    const auto answer = test_support::invoke_task(f.state, f.handle, "download_update", "{}");
    EXPECT_EQ(test_support::failure_text(answer), "Check for updates first");
    check(file("application.update", 1000));
    f.state->updates.busy.store(true);
    EXPECT_EQ(download(), "An update operation is already running");
    EXPECT_EQ(test_support::failure_text(test_support::invoke(f.state, f.handle, "discard_update", "{}")),
              "An update operation is already running");
    EXPECT_TRUE(f.state->updates.busy.load());  // still the running operation's
    // check() writes the state directly and serving a file is not a request, so both the event
    // list and the request count stay empty unless a refused call did something.
    EXPECT_TRUE(f.handle->events().empty());
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(fs::exists(updates() / "application.update"));
}

// The release asks for engine-a, which is already configured, so the manifest must not be fetched
// even when the release carries it.
TEST_F(UpdateDownload, OnlyThePackageForTheConfiguredEngineAndNothingTwice) {
    const DownloadFile package = file("application.update", 150'000);
    const DownloadFile manifest = file("engine.manifest", 300);
    const struct {
        const char* name;
        std::optional<EngineUpdate> engine;
    } cases[] = {
        {"no engine package", std::nullopt},
        {"package of the configured engine", EngineUpdate{"engine-a", manifest, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A verified file from the previous pass would be reused and the request count would be 0
        // instead of 1.
        fs::remove_all(updates());
        server.clear_requests();
        f.handle->clear();
        check(package, c.engine);
        // The download has to reset this flag when it starts. If it did not, the old request would
        // end this run as cancelled.
        f.state->updates.cancel_requested.store(true);  // a cancel given while nothing ran
        EXPECT_EQ(download(), "");
        EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"application.update"}));
        EXPECT_EQ(read_file(updates() / "application.update"), content("application.update", 150'000));
        EXPECT_EQ(server.request_count(), 1u);
        const auto statuses = published();
        ASSERT_GE(statuses.size(), 3u);  // downloading, one per chunk, downloaded
        EXPECT_EQ(statuses.front().stage, "downloading");
        EXPECT_EQ(statuses.front().downloaded, 0u);
        EXPECT_EQ(statuses.back().stage, "downloaded");
        EXPECT_EQ(statuses.back().message, "Signature verified. Install when your queue has finished.");
        EXPECT_EQ(statuses.back().downloaded, 150'000u);
        EXPECT_TRUE(downloaded_path_set());
        EXPECT_FALSE(f.state->updates.busy.load());
    }

    // Everything present and verifying: no request, one event for the file, "downloaded" again.
    server.clear_requests();
    f.handle->clear();
    // No new check() is needed, since a finished download keeps the checked release. The three
    // events are "downloading", the reused file counted at its full 150'000 bytes, and
    // "downloaded".
    EXPECT_EQ(download(), "");
    EXPECT_EQ(server.request_count(), 0u);
    const auto statuses = published();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[1].downloaded, 150'000u);
    EXPECT_EQ(statuses[2].stage, "downloaded");
}

// The release needs engine-b while engine-a is configured, so the engine files follow the package.
// The progress total spans all files: 1000 + 300 + 70'000 + 500 = 71'800.
TEST_F(UpdateDownload, AnotherEngineBringsItsManifestAndPartsInOrder) {
    const DownloadFile package = file("application.update", 1000);
    const EngineUpdate engine{"engine-b", file("engine.manifest", 300), {file("part-0", 70'000), file("part-1", 500)}};
    check(package, engine, "engine-b");
    EXPECT_EQ(download(), "");
    std::vector<std::string> paths;
    for (const auto& r : server.requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/files/application.update", "/files/engine.manifest", "/files/part-0",
                                               "/files/part-1"}));
    EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"application.update", "engine.manifest", "part-0", "part-1"}));
    EXPECT_EQ(published().back().downloaded, 71'800u);
    // No header of the program's own, not even an agent.
    EXPECT_EQ(server.requests().front().user_agent, "");
}

TEST_F(UpdateDownload, AFailedTransferLeavesNoPartialFileAndStaysAvailable) {
    const DownloadFile package = file("application.update", 1000);
    const struct {
        const char* name;
        // A function rather than a record, because several cases use the same name and path. Built
        // up front, the Short body would replace the Long one before the first case ran.
        std::function<DownloadFile()> part;
        std::string message;  // exact, or the prefix when it ends with ": "
        std::size_t requests;
    } cases[] = {
        {"longer than declared", [&] { return file("part-0", 200'000, Body::Long); },
         "Update exceeded its declared download size", 1},
        {"shorter than declared", [&] { return file("part-0", 200'000, Body::Short); },
         "Update size or checksum verification failed", 1},
        {"not found", [&] { return DownloadFile{"part-0", server.url("/missing"), 10, package.sha256, package.signature}; },
         "network error: 404 Not Found", 1},
        {"redirect to http",
         [&] {
             server.route("/moved", [](const httplib::Request&, httplib::Response& res) {
                 HttpsFixture::redirect(res, 302, "http://127.0.0.1:9/part-0");
             });
             // The package's hash and signature merely fill the record here. The transfer fails
             // before there is a body to verify.
             return DownloadFile{"part-0", server.url("/moved"), 10, package.sha256, package.signature};
         },
         "network error: ", 1},
        {"plain http address",
         [&] { return DownloadFile{"part-0", "http://127.0.0.1:9/part-0", 10, package.sha256, package.signature}; },
         "Update downloads require HTTPS", 0},
        {"not an address", [&] { return DownloadFile{"part-0", "https://", 10, package.sha256, package.signature}; },
         "Invalid download URL: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        f.handle->clear();
        // The updates folder is not emptied between cases. The first pass fetches the package and
        // the manifest, and later passes find them present and verified.
        check(package, EngineUpdate{"engine-b", file("engine.manifest", 300), {c.part()}}, "engine-b");
        const std::string error = download();
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(error.starts_with(c.message)) << error;
        } else {
            EXPECT_EQ(error, c.message);
        }
        // After a failure the status returns to "available" with the error as its message, and the
        // checked release is kept, so the user can try again without a new check.
        const auto last = published().back();
        EXPECT_EQ(last.stage, "available");
        EXPECT_EQ(last.message, error);
        // Completed files stay; the failed one left nothing behind.
        EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"application.update", "engine.manifest"}));
        // Leaves only the requests made for the part. The first case makes three requests and
        // subtracts two; a later one makes one and subtracts none, so both compare as 1. The cases
        // with a bad address expect 0 because they are refused before connecting.
        EXPECT_EQ(server.request_count() - server.request_count("/files/application.update") -
                      server.request_count("/files/engine.manifest"),
                  c.requests);
        EXPECT_FALSE(downloaded_path_set());
        EXPECT_NE(f.state->updates.checked, nullptr);
        EXPECT_FALSE(f.state->updates.busy.load());
    }
}

TEST_F(UpdateDownload, ALinkPlantedAtThePartialNameIsNeverWrittenThroughNorInstalled) {
    const DownloadFile package = file("application.update", 150'000);
    const fs::path outside = f.dir.path() / "outside.bin";
    // Another file, and a copy of the package itself: verifying through the link would pass.
    const std::string package_bytes = content("application.update", 150'000);
    for (const std::string& bytes : {std::string("a file outside the updates folder"), package_bytes}) {
        SCOPED_TRACE(bytes.size());
        // Removes the package installed by the previous pass, which would otherwise be reused
        // without touching the partial name.
        fs::remove_all(updates());
        fs::create_directories(updates());
        write_file(outside, bytes);
        // Opening this name for writing in the ordinary way follows the link and would overwrite
        // the outside file. Renaming it afterwards would move the link itself into the package's
        // place.
        fs::create_symlink(outside, updates() / "application.update.partial");
        check(package);
        EXPECT_EQ(download(), "");
        EXPECT_EQ(read_file(outside), bytes);
        // symlink_status looks at the entry itself. Plain status would follow a link and report a
        // regular file, hiding the very case tested here.
        EXPECT_EQ(fs::symlink_status(updates() / "application.update").type(), fs::file_type::regular);
        EXPECT_EQ(read_file(updates() / "application.update"), package_bytes);
        EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"application.update"}));
        EXPECT_EQ(published().back().stage, "downloaded");
    }
}

TEST_F(UpdateDownload, UnsafeOrCollidingNamesAreRefusedBeforeAnyTransfer) {
    const DownloadFile package = file("application.update", 1000);
    const DownloadFile part = file("part-0", 100);
    // Copies the valid part and changes only its name, so the name alone can cause the refusal.
    const auto named = [&](std::string name) {
        DownloadFile renamed = part;
        renamed.name = std::move(name);
        return renamed;
    };
    // The first six are not plain file names, and the separators of other systems are refused too.
    // The rest collide: with the package, with its partial file, with the reserved name
    // "unpacked", with a part of the same name, or with the partial file of another part.
    const std::vector<std::vector<DownloadFile>> cases = {
        {named("")}, {named(".")}, {named("..")}, {named("a/b")}, {named("a\\b")}, {named("c:b")},
        {named("application.update")}, {named("application.update.partial")}, {named("unpacked")},
        {part, part}, {part, named("part-0.partial")},
    };
    for (const auto& parts : cases) {
        SCOPED_TRACE(parts.back().name);
        server.clear_requests();
        check(package, EngineUpdate{"engine-b", file("engine.manifest", 300), parts}, "engine-b");
        EXPECT_EQ(download(), "Unsafe update filename");
        EXPECT_EQ(published().back().stage, "available");
        EXPECT_EQ(server.request_count(), 0u);
    }
    // Names that only look alike are fine.
    EXPECT_NO_THROW(check_release_names({package, named("part-0.partial.1"), named("unpacked.1"), named("partial")}));
}

TEST_F(UpdateDownload, CancelEndsTheTransferWithinItsSliceAndKeepsCompletedFiles) {
    const DownloadFile package = file("application.update", 1000);
    const DownloadFile manifest = file("engine.manifest", 300);
    const DownloadFile part = file("part-0", 400'000, Body::Stall);
    check(package, EngineUpdate{"engine-b", manifest, {part}}, "engine-b");
    // The download blocks until it ends, so it runs on its own thread. If the next assertion
    // returns early, the future's destructor waits for that thread, so the fixture is not
    // destroyed under it.
    auto running = std::async(std::launch::async, [this] { return download(); });
    // Half of the part has arrived and the server now sends nothing.
    ASSERT_TRUE(eventually([&] { return !published().empty() && published().back().downloaded >= 1300 + 200'000; }));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(test_support::invoke(f.state, f.handle, "cancel_update", "{}").ok);
    EXPECT_EQ(running.get(), "Update download cancelled");
    // The server is silent at this point, so a download that looked for the cancel flag only when
    // data arrived would not end in time.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(700));
    EXPECT_EQ(published().back().stage, "available");
    EXPECT_EQ(published().back().message, "Update download cancelled");
    EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"application.update", "engine.manifest"}));

    // The next download fetches only what is missing.
    server.serve("/files/part-0", content("part-0", 400'000));
    server.clear_requests();
    EXPECT_EQ(download(), "");
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.request_count("/files/part-0"), 1u);
}

TEST_F(UpdateDownload, FreeSpaceFromTheReleaseExactlyEnoughOrOneByteShort) {
    const DownloadFile package = file("application.update", 1000);
    const EngineUpdate engine{"engine-b", file("engine.manifest", 300), {file("part-0", 500)}};
    check(package, engine, "engine-b");
    {
        // A stale published size must not lower the requirement.
        std::lock_guard lock(f.state->updates.status_mutex);
        f.state->updates.status.size = 0;
    }
    // The three files take 1000 + 300 + 500 = 1800 bytes; with the 5000 unpacked bytes and the
    // fixed reserve of 268'435'456 the sum is 268'442'256. One byte less is refused and exactly
    // this much is accepted.
    const std::uint64_t required = 1800 + kUnpacked + 268'435'456;
    EXPECT_EQ(download(environment(required - 1)), "Not enough free disk space to download and install this update");
    // A refusal for space comes before the download announces itself, so nothing is published and
    // the stage stays as the check left it.
    EXPECT_TRUE(f.handle->events().empty());
    EXPECT_EQ(f.state->updates.status.stage, "available");
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(download(environment(required)), "");
    EXPECT_EQ(published().back().stage, "downloaded");

    const auto space_error = [](std::uint64_t available, std::uint64_t needed) {
        try {
            require_space(available, needed);
            return std::string();
        } catch (const AppError& e) {
            return e.display();
        }
    };
    EXPECT_EQ(space_error(10, 10), "");
    EXPECT_EQ(space_error(9, 10), "Not enough free disk space to download and install this update");
    // The package size is 2^64 - 11, so adding the 100 unpacked bytes would wrap around to 89 and
    // make an enormous release look tiny. required_space has to throw instead.
    ReleaseContract huge{"beta", "cuda", "native", 1, "engine-a", ~std::uint64_t(0) - 10, 100, package.sha256, {}};
    EXPECT_THROW(required_space(UpdateConfig{}, huge), AppError);
}

// Only a native copy that is not running from an AppImage counts as managed by the package
// manager. The same kind with an AppImage path, and the portable kind without one, may download.
TEST_F(UpdateDownload, ACopyThePackageManagerInstalledIsRefusedBeforeAnythingIsFetched) {
    const DownloadFile package = file("application.update", 1000);
    struct Case {
        std::string kind;
        fs::path appimage;
        std::string error;
    } cases[] = {
        {"native", {}, kManagedInstallationMessage},
        {"native", "/apps/Quellora.AppImage", ""},
        {"portable", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.appimage.string());
        check(package, std::nullopt, "engine-a", c.kind);
        f.handle->clear();
        DownloadEnvironment env = environment();
        env.running_appimage = [&] { return c.appimage; };
        // The server's count is not cleared between cases, so each case is measured against the
        // count before its own download.
        const std::size_t requests = server.request_count();
        EXPECT_EQ(download(env), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(server.request_count(), requests + 1);
            EXPECT_TRUE(downloaded_path_set());
        } else {
            EXPECT_EQ(server.request_count(), requests);
            EXPECT_FALSE(fs::exists(updates()));
            EXPECT_TRUE(f.handle->events().empty());
            EXPECT_FALSE(f.state->updates.busy.load());
        }
        // Deletes the fetched file so that the next case has to request it again. It also forgets
        // the release, which check() stores anew at the top of the loop.
        discard_update(*f.state);
    }
}

// Uses the real check in place of the fixture's check(), so the feed's JSON has to survive parsing
// and storing well enough for the download to verify every file from it.
TEST_F(UpdateDownload, WhatACheckKeepsIsWhatTheDownloadFetches) {
    const DownloadFile package = file("application.update", 2000);
    const DownloadFile manifest = file("engine.manifest", 300);
    const DownloadFile part = file("part-0", 700);
    // Formats one file as the feed describes it. Doubled braces are literal ones for fmt, and the
    // parameter f hides the fixture member of the same name.
    const auto record = [](const DownloadFile& f) {
        return fmt::format(R"({{"name":"{}","url":"{}","size":{},"sha256":"{}","signature":"{}"}})", f.name, f.url,
                           f.size, f.sha256, f.signature);
    };
    // The adjacent literals form a single format string. The platform key has to agree with the
    // backend and kind in the config below, and the size written as 2000 with the package created
    // above.
    const std::string release = fmt::format(
        R"({{"version":"0.4.0","platforms":{{"linux-x86_64-cuda-native":{{"url":"{}","signature":"{}","quellora":)"
        R"({{"channel":"beta","backend":"cuda","kind":"native","protocol":1,"engine_id":"engine-b","size":2000,)"
        R"("unpacked_size":{},"sha256":"{}","engine":{{"id":"engine-b","manifest":{},"parts":[{}]}}}}}}}}}})",
        package.url, package.signature, kUnpacked, package.sha256, record(manifest), record(part));
    server.route("/feed/beta.json", [release](const httplib::Request&, httplib::Response& res) {
        HttpsFixture::answer(res, 200, release);
    });
    state::lock(f.state->settings)->anonymous_update_count = false;
    const UpdateConfig config{keys.public_key(), server.url("/feed"), "cuda", "engine-a", "native"};
    const UpdateStatus checked = check_update(*f.state, *f.handle, "beta", config, {server.ca_bundle(), ""});
    // The transfer size is 2000 + 300 + 700; the unpacked size is left out. The download must end
    // at the same figure, or progress would stop short of its total or pass it.
    EXPECT_EQ(checked.size, 3000u);

    EXPECT_EQ(download(), "");
    EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"application.update", "engine.manifest", "part-0"}));
    const UpdateStatus done = published().back();
    EXPECT_EQ(done.stage, "downloaded");
    EXPECT_EQ(done.downloaded, checked.size);
    EXPECT_EQ(done.version, "0.4.0");
}

TEST_F(UpdateDownload, DiscardRemovesTheFilesAndForgetsTheRelease) {
    EXPECT_TRUE(test_support::invoke(f.state, f.handle, "discard_update", "{}").ok);  // nothing to remove
    check(file("application.update", 1000));
    EXPECT_EQ(download(), "");
    // A file the release does not list, planted to show that discard removes the whole folder and
    // not just the files it knows.
    write_file(updates() / "part-0.partial", "left by an interrupted transfer");
    // Drops the download's events, so the empty list below speaks for the discard alone.
    f.handle->clear();

    EXPECT_TRUE(test_support::invoke(f.state, f.handle, "discard_update", "{}").ok);
    EXPECT_FALSE(fs::exists(updates()));
    EXPECT_FALSE(downloaded_path_set());
    EXPECT_EQ(f.state->updates.checked, nullptr);
    EXPECT_TRUE(f.handle->events().empty());
    const UpdateStatus idle = update_status(*f.state);
    EXPECT_EQ(idle.stage, "idle");
    EXPECT_EQ(idle.version, "");
    // Discarding cleared the checked release, so a new check is required. This refusal must also
    // release the busy flag, or every later operation would be turned away.
    EXPECT_EQ(download(), "Check for updates first");
    EXPECT_FALSE(f.state->updates.busy.load());
}

}  // namespace
}  // namespace quellora::updates
