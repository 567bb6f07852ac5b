/*
 * Runs whole model downloads against a local HTTPS server and checks what a caller can observe:
 * the returned error text, the event order, the runtime status, the files on disk and the number
 * of requests. Most download tests build one DownloadFixture, whose catalog entries each steer a
 * download down a different path, and read the events back through a recording handle. Tests that
 * need a download in mid-flight make the server stall after a few bytes, run the download on a
 * second thread and wait for the partial file before acting. The remaining tests cover the
 * start-up removal of leftover staging files, including those still held by a writer in this or
 * another process.
 */
#include "delivery/models/model_download.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/error.hpp"
#include "delivery/models/model_files.hpp"
#include "delivery/updates/update_download.hpp"
#include "json/json.hpp"
#include "support/engine_host_fixture.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/https_fixture.hpp"
#include "support/second_process.hpp"
#include "commands/models.hpp"
#include "delivery/models/downloads.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using test_support::HttpsFixture;
using test_support::read_file;
using test_support::write_file;

// Hashes through a file because the catalog function takes a path. Every call writes the same
// scratch name, so calls sharing a `dir` must not overlap.
std::string digest_of(const test_support::TempDir& dir, const std::string& bytes) {
    write_file(dir / "digest-input", bytes);
    return catalog::sha256_file(dir / "digest-input");
}

// A recording handle that can also act on an event as it is emitted.
class HookedHandle : public testing::FakeAppHandle {
public:
    void emit(std::string_view event, std::string payload) override {
        // The payload is moved into the base class on the next line, so the hook needs its own
        // copy.
        const std::string copy = payload;
        FakeAppHandle::emit(event, std::move(payload));
        // The hook runs on the emitting thread after the event is recorded, and emit returns only
        // once the hook has. A hook can therefore act at an exact point of a download.
        if (on_emit) on_emit(event, copy);
    }
    std::function<void(std::string_view, const std::string&)> on_emit;

    // "state-changed" and the type of each "worker-message", in order.
    std::vector<std::string> sequence() const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            out.push_back(e.name == "worker-message" ? json::parse(e.payload)["type"].get<std::string>() : e.name);
        }
        return out;
    }
    // The data of the first "worker-message" of `type`, as sent.
    std::string data_text(std::string_view type) const {
        // Returns compact JSON text, so expected strings must match it exactly, key order
        // included. An event that was never sent gives "", which fails such a comparison.
        for (const auto& e : events()) {
            if (e.name != "worker-message") continue;
            auto envelope = json::parse(e.payload);
            if (envelope["type"] == type) return json::to_compact(envelope["data"]);
        }
        return "";
    }
};

// `dir` comes before `state` because the profile is opened inside it during member initialization.
// Tests that start a download with std::async declare the future after the fixture, so the
// future's destructor waits for the thread before the fixture goes away.
struct DownloadFixture {
    test_support::TempDir dir;
    std::shared_ptr<AppState> state = AppState::open(test_support::temp_profile(dir));
    std::shared_ptr<HookedHandle> handle = std::make_shared<HookedHandle>();
    HttpsFixture server;
    downloads::DownloadSettings settings;
    // The three bodies differ in length, so a byte count in an event tells which file it belongs
    // to.
    std::string body = std::string(3000, 'm');
    std::string vae = std::string(500, 'v');
    std::string unet = std::string(700, 'u');

    DownloadFixture() {
        // Makes the download client accept the certificate of the local test server.
        settings.client.ca_bundle = server.ca_bundle();
        settings.timing.pause_step = std::chrono::milliseconds(1);
        for (auto [path, bytes] : {std::pair{"/image.bin", &body}, {"/vae.bin", &vae}, {"/unet.bin", &unet}}) {
            // The handler captures a pointer to the fixture's string, not the bytes, so the
            // fixture must stay where it was built while the server answers.
            server.route(path, [bytes](const auto&, auto& res) { HttpsFixture::answer(res, 200, *bytes); });
        }
        // This entry can be downloaded as it stands. Each image entry below copies it and changes
        // the id and one other property, so a refusal or failure has a single cause.
        catalog::CatalogModel image;
        image.model_id = "img";
        image.filename = "img.pth";
        image.size_bytes = body.size();
        image.sha256 = digest_of(dir, body);
        image.download_url = server.url("/image.bin");
        image.automated_download_allowed = true;
        auto terms = image;
        terms.model_id = "terms";
        terms.terms_acceptance_required = true;
        auto manual = image;
        manual.model_id = "manual";
        manual.automated_download_allowed = false;
        auto missing = image;
        missing.model_id = "missing";
        // A well-formed address with no route behind it: the download starts and then fails on the
        // server's 404 answer.
        missing.download_url = server.url("/nothing");
        auto unpublished = image;
        unpublished.model_id = "unpublished";
        unpublished.sha256 = std::string(64, '0');
        auto placeholder = image;
        placeholder.model_id = "placeholder";
        placeholder.download_url = "https://models.invalid/img.pth";

        catalog::CatalogVideoModel video;
        video.model_id = "vid";
        video.family = "fam";
        video.automated_download_allowed = true;
        // The order matters: the bundle test expects the 500-byte vae first and the 700-byte unet
        // second, 1200 bytes together.
        video.files = {{"vae", "vae.bin", vae.size(), digest_of(dir, vae), server.url("/vae.bin")},
                       {"unet", "unet.bin", unet.size(), digest_of(dir, unet), server.url("/unet.bin")}};
        auto lookalike = video;  // the same id as an image model: the image model wins
        lookalike.model_id = "img";
        auto half_published = video;  // its second file has no address
        half_published.model_id = "half";
        half_published.files[1].download_url = "https://models.invalid/unet.bin";
        auto guard = state::lock(state->catalog);
        guard->models = {image, terms, manual, missing, unpublished, placeholder};
        guard->video_models = {video, lookalike, half_published};
    }

    // The error text of a download, "" on success.
    std::string download(const std::string& id, bool accepted = false) {
        // Only AppError becomes text. Any other exception escapes and fails the test, or is
        // rethrown by the future when the download runs on another thread.
        try {
            downloads::download_model(*handle, *state, id, accepted, settings);
            return "";
        } catch (const AppError& e) {
            return e.display();
        }
    }
    // The temporary guard lives until the end of the full expression, so the status is copied
    // while the lock is still held.
    types::RuntimeStatus runtime() { return state::lock(state->runtime).operator*(); }
    bool registry_empty() { return state::lock(state->download_cancel_flags)->empty(); }
};

TEST(ModelDownload, SuccessReportsAndInstallsTheImageModel) {
    DownloadFixture f;
    EXPECT_EQ(f.download("img"), "");
    EXPECT_EQ(read_file(f.state->paths.models_dir / "img.pth"), f.body);
    EXPECT_EQ(f.server.request_count("/vae.bin"), 0u);  // the image model, not the video lookalike
    EXPECT_EQ(f.handle->sequence(),
              (std::vector<std::string>{"download-started", "state-changed", "download-progress", "state-changed",
                                        "download-completed", "state-changed"}));
    // The whole body is covered by one report: 3000 of 3000 bytes is 100.0 percent.
    EXPECT_EQ(f.handle->data_text("download-progress"),
              R"({"downloaded_bytes":3000,"model_id":"img","progress":100.0,"total_bytes":3000})");
    const auto runtime = f.runtime();
    EXPECT_EQ(runtime.status_title, "Model ready");
    EXPECT_EQ(runtime.status_detail, "Checksum verification succeeded.");
    EXPECT_EQ(runtime.download_progress, 100.0);
    // The model id is cleared at the end although the progress stays at 100, so an empty id is
    // what marks the download as over.
    EXPECT_EQ(runtime.download_model_id, "");
    EXPECT_TRUE(f.registry_empty());
    EXPECT_TRUE(f.state->snapshot().catalog.find_model("img")->installed);
}

TEST(ModelDownload, AFailureCarriesTheAnsweredTextInItsEvent) {
    DownloadFixture f;
    const std::string error = f.download("missing");
    EXPECT_EQ(error, "download did not complete after four attempts: model server returned HTTP 404 Not Found");
    EXPECT_EQ(f.handle->sequence(),
              (std::vector<std::string>{"download-started", "state-changed", "download-failed", "state-changed"}));
    // The error is spliced in unescaped, which works because this message holds no quotes or
    // backslashes.
    EXPECT_EQ(f.handle->data_text("download-failed"),
              R"({"error_message":")" + error + R"(","model_id":"missing"})");
    const auto runtime = f.runtime();
    EXPECT_EQ(runtime.status_title, "Download failed");
    EXPECT_EQ(runtime.status_detail, error);
    EXPECT_EQ(runtime.download_model_id, "");
    EXPECT_TRUE(f.registry_empty());
}

TEST(ModelDownload, RefusalsEmitNothingAndLeaveTheStatus) {
    DownloadFixture f;
    struct Case {
        std::string id;
        bool accepted;
        bool installing;
        std::string error;
    };
    // Acceptance is true wherever it is not the point, so the terms cannot cause those refusals.
    // "IMG" shows that ids are case-sensitive, and the `installing` case uses "img", which would
    // otherwise download.
    const Case cases[] = {
        {"IMG", true, false, "unknown model identifier"},
        {"manual", true, false, "this model requires a manual upstream download because its terms are unclear"},
        {"terms", false, false, "review and accept the model-specific license before downloading"},
        {"img", true, true, "An update is being installed"},
        // Files this build can never fetch or verify are refused before any request.
        {"unpublished", true, false, "this build has no published checksum for img.pth"},
        {"placeholder", true, false, "this build has no download address for img.pth"},
        {"half", true, false, "this build has no download address for unet.bin"},
    };
    const auto before = f.runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Set for every case, so the flag from one row does not carry over to the next.
        f.state->updates.installing.store(c.installing);
        EXPECT_EQ(f.download(c.id, c.accepted), c.error);
    }
    f.state->updates.installing.store(false);
    EXPECT_TRUE(f.handle->events().empty());
    EXPECT_EQ(f.runtime().status_title, before.status_title);
    EXPECT_TRUE(f.registry_empty());
    // Zero requests also covers "half": its first file could be fetched, yet the bundle is refused
    // for its second file before anything is asked of the server.
    EXPECT_EQ(f.server.request_count(), 0u);

    // The entry refused above succeeds once its terms are accepted, so the refusals left nothing
    // behind that blocks a later download.
    EXPECT_EQ(f.download("terms", true), "");
}

TEST(ModelDownload, ASecondDownloadIsRefusedAndCancelIsAQuietPause) {
    DownloadFixture f;
    // The image arrives in part, then the server holds the connection open.
    f.server.route("/image.bin", [&](const auto&, auto& res) {
        res.status = 200;
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            // Sends 1000 of the 3000 bytes, then keeps the response open for up to 30 seconds so
            // the download is caught waiting for more.
            sink.write(f.body.data(), 1000);
            f.server.wait_while_running(std::chrono::seconds(30));
            return false;
        });
    });
    // The download blocks until it ends, so it needs a real thread while this one tries the second
    // download and the cancel.
    auto first = std::async(std::launch::async, [&] { return f.download("img"); });
    const fs::path partial = f.state->paths.models_dir / "img.pth.part";
    ASSERT_TRUE(test_support::eventually([&] {
        std::error_code ec;
        // The error_code overload does not throw while the file is still missing; it returns a
        // value that cannot equal 1000, so polling simply goes on.
        return fs::file_size(partial, ec) == 1000;
    }));

    // Neither a different model nor the same one may start: the limit is one download in total,
    // not one per model.
    EXPECT_EQ(f.download("vid"), "another model download is already active");
    EXPECT_EQ(f.download("img"), "another model download is already active");
    EXPECT_EQ(f.runtime().download_model_id, "img");
    // Cancelling an id that is not the active one throws and leaves the running download alone.
    EXPECT_THROW(downloads::cancel_download(*f.state, "vid"), AppError);

    downloads::cancel_download(*f.state, "img");
    // Three seconds is far below the server's 30-second hold, so passing shows that the cancel
    // interrupts the wait for data and does not depend on the server finishing.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(first.get(), "download cancelled");
    // A cancel has its own final event in place of "download-failed", though the caller still
    // receives an error.
    EXPECT_EQ(f.handle->sequence(),
              (std::vector<std::string>{"download-started", "state-changed", "download-cancelled", "state-changed"}));
    EXPECT_EQ(f.runtime().status_title, "Download paused");
    EXPECT_EQ(f.runtime().status_detail, "The verified download can resume later.");
    EXPECT_TRUE(f.registry_empty());
    EXPECT_EQ(fs::file_size(f.state->paths.models_dir / "img.pth.part"), 1000u);  // resumable
    try {
        downloads::cancel_download(*f.state, "img");
        ADD_FAILURE() << "cancelled a download that had ended";
    } catch (const AppError& e) {
        EXPECT_EQ(e.display(), "that model is not being downloaded");
    }
}

TEST(ModelDownload, BundleFilesAreFetchedInOrderAndCancelStopsBeforeTheNextFile) {
    DownloadFixture f;
    // Cancels from inside the download's own emit call, at the report that the 500-byte vae is
    // complete. The comma in the search text keeps longer numbers such as 5000 from matching.
    f.handle->on_emit = [&](std::string_view event, const std::string& payload) {
        if (event == "worker-message" && payload.find("\"downloaded_bytes\":500,") != std::string::npos) {
            downloads::cancel_download(*f.state, "vid");
        }
    };
    EXPECT_EQ(f.download("vid"), "download cancelled");
    EXPECT_EQ(f.server.request_count("/vae.bin"), 1u);
    EXPECT_EQ(f.server.request_count("/unet.bin"), 0u);

    // The next download finds the first file (or its complete partial) and fetches the second;
    // its reports count the bytes of the first file.
    f.handle->on_emit = nullptr;
    f.handle->clear();
    EXPECT_EQ(f.download("vid"), "");
    EXPECT_EQ(read_file(f.state->paths.models_dir / "fam" / "unet.bin"), f.unet);
    EXPECT_EQ(read_file(f.state->paths.models_dir / "fam" / "vae.bin"), f.vae);
    EXPECT_NE(f.handle->sequence().size(), 0u);
    // The first report of this run already says 1200, that is 500 bytes from the earlier file plus
    // 700 just fetched. Finding the text at position 0 makes this a prefix check.
    EXPECT_EQ(f.handle->data_text("download-progress").find(R"({"downloaded_bytes":1200,)"), 0u)
        << f.handle->data_text("download-progress");

    // Everything present and verified: no request and no progress report.
    f.handle->clear();
    // Resets the count so that the zero below speaks for this third run alone.
    f.server.clear_requests();
    EXPECT_EQ(f.download("vid"), "");
    EXPECT_EQ(f.server.request_count(), 0u);
    EXPECT_EQ(f.handle->sequence(),
              (std::vector<std::string>{"download-started", "state-changed", "download-completed", "state-changed"}));
    EXPECT_TRUE(f.state->snapshot().catalog.find_video_model("vid")->installed);
}

TEST(ModelDownload, StopAtExitCancelsAndWaitsForTheDownload) {
    DownloadFixture f;
    f.server.route("/image.bin", [&](const auto&, auto& res) {
        res.status = 200;
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            sink.write(f.body.data(), 10);
            f.server.wait_while_running(std::chrono::seconds(30));
            return false;
        });
    });
    auto running = std::async(std::launch::async, [&] { return f.download("img"); });
    // The partial file exists only once the answer has begun: wait for its first bytes.
    const fs::path partial = f.state->paths.models_dir / "img.pth.part";
    ASSERT_TRUE(test_support::eventually([&] {
        std::error_code ec;
        return fs::file_size(partial, ec) == 10;
    }));
    // The registry is checked before the future is read, so it must already be empty when
    // stop_downloads returns. The five-second limit is well short of the server's 30-second hold.
    downloads::stop_downloads(*f.state, std::chrono::seconds(5));
    EXPECT_TRUE(f.registry_empty());
    EXPECT_EQ(running.get(), "download cancelled");
    // Stopping at exit keeps the partial file, as an explicit cancel does.
    EXPECT_TRUE(fs::exists(partial));
}

// The two folders that hold staging files, inside `dir`.
AppPaths staging_folders(const fs::path& dir) {
    AppPaths paths;
    paths.models_dir = dir / "models";
    paths.raza_dir = dir / "raza";
    return paths;
}

TEST(StagingLeftovers, StartUpRemovesImportCopiesAndUnfinishedUpdateFilesOnly) {
    test_support::TempDir dir;
    const AppPaths paths = staging_folders(dir.path());
    const fs::path updates = updates::updates_dir(paths.raza_dir);
    // One import name comes from the generator and one is written out by hand, so removal must go
    // by the name's pattern and not by a name this process created.
    const std::vector<fs::path> leftovers = {
        paths.models_dir / catalog::import_temp_name(),
        paths.models_dir / ".model-import-0.tmp",
        updates / "application.update.partial",
        updates / "part-0.partial",
    };
    // Near misses: an import name with an extra suffix, one inside a model's subfolder, and update
    // files without the ".partial" ending.
    const std::vector<fs::path> kept = {
        paths.models_dir / "m.pth",
        paths.models_dir / "m.pth.part",  // resumed by the next download
        paths.models_dir / ".model-import-0.tmp.keep",
        paths.models_dir / "fam" / catalog::import_temp_name(),
        updates / "application.update",
        updates / "part-0",
    };
    for (const auto& path : leftovers) write_file(path, "x");
    for (const auto& path : kept) write_file(path, "x");
    // A link is removed itself; what it points to stays.
    write_file(dir / "outside", "x");
    fs::create_symlink(dir / "outside", paths.models_dir / ".model-import-link.tmp");

    downloads::remove_staging_leftovers(paths);
    for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    // symlink_status looks at the link itself, whereas a plain exists on the path would follow it
    // to its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(paths.models_dir / ".model-import-link.tmp")));
    EXPECT_EQ(read_file(dir / "outside"), "x");

    test_support::TempDir empty;
    // Neither staging folder exists here, as on a first start.
    downloads::remove_staging_leftovers(staging_folders(empty / "none"));  // nothing there: no error
}

// A second instance's start-up must not delete what the first one is writing: a live update
// download, a live import, or any staging file another process holds.
TEST(StagingLeftovers, FilesBeingWrittenAreSpared) {
    test_support::TempDir dir;
    const AppPaths paths = staging_folders(dir.path());
    const fs::path updates = updates::updates_dir(paths.raza_dir);
    fs::create_directories(updates);
    fs::create_directories(paths.models_dir);
    const fs::path download = updates / "application.update.partial";
    // The writer stays open with 3 of its 10 expected bytes written, so the clean-up below meets
    // an unfinished file that is in use.
    downloads::BodyFile body(download, 10);
    ASSERT_TRUE(body.write("abc"));
    write_file(dir / "source.pth", "weights");
    // 7 is the length of "weights". The staged copy sits in the models folder under a temporary
    // name until install() puts it at m.pth.
    commands::ImportStaging import(dir / "source.pth", paths.models_dir / "m.pth", 7,
                                   catalog::sha256_file(dir / "source.pth"));
    write_file(updates / "part-1.partial", "x");
    test_support::HoldingProcess other(updates / "part-1.partial");
    // Without a confirmed hold by the other process, the check on part-1 would prove nothing.
    ASSERT_TRUE(other.held());
    // Same kind of name as part-1 but with no holder, so this one must go: the hold decides, not
    // the name.
    write_file(updates / "part-2.partial", "crashed");

    downloads::remove_staging_leftovers(paths);
    EXPECT_EQ(read_file(download), "abc");
    EXPECT_TRUE(fs::exists(updates / "part-1.partial"));
    EXPECT_FALSE(fs::exists(updates / "part-2.partial"));
    std::vector<std::string> imports;
    for (const auto& e : fs::directory_iterator(paths.models_dir)) imports.push_back(e.path().filename());
    // An assertion, not an expectation, because the next line indexes the list. The single entry
    // is the staged copy, as m.pth is not installed yet.
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_TRUE(catalog::is_import_temp_name(imports[0]));
    // Finishing still works on the spared file; a second writer of the same file is refused.
    body.finish();
    EXPECT_THROW({ downloads::BodyFile second(download, 10); }, AppError);
    import.install();
    EXPECT_EQ(read_file(paths.models_dir / "m.pth"), "weights");
}

// A file system that refuses locks is not "another process": the message gives its reason.
TEST(StagingLeftovers, ADownloadWhoseLockFailsSaysWhy) {
    test_support::TempDir dir;
    const fs::path download = dir / "model.partial";
    // A child process keeps the forced lock failure away from the other tests; its exit status and
    // the text of the exception come back in the outcome.
    const auto outcome = test_support::run_in_child([&] {
        // If the failure cannot be set up, this distinct text reaches the comparison below and
        // fails it, so a broken arrangement cannot pass as the expected error.
        if (!test_support::refuse_flock_with(ENOLCK)) throw std::runtime_error("the lock failure could not be arranged");
        downloads::BodyFile body(download, 10);
    });
    EXPECT_EQ(outcome.status, 1);
    // The reason is built with strerror, so the expected text follows the platform's own wording
    // for ENOLCK.
    EXPECT_EQ(outcome.thrown, "I/O error: could not lock " + download.string() + ": " + std::strerror(ENOLCK));
}

}  // namespace
}  // namespace quellora
