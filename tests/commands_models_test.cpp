// The model library's commands through the real dispatcher: import, removal and the links.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "commands/models.hpp"
#include "delivery/models/model_files.hpp"
#include "support/command_state.hpp"
#include "support/edit_model_fixtures.hpp"
#include "support/file_text.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using test_support::failure_text;
using test_support::invoke;
using test_support::invoke_task;
using test_support::read_file;
using test_support::write_file;

// The catalog's size and digest are both derived from this text, so it can be changed without
// touching any other constant.
const std::string kContent = "checkpoint bytes of the published model";

// Used as a plain local object and not through TEST_F, so a table test can build a fresh library
// for each row.
struct ModelsFixture : test_support::EngineHostFixture {
    // The base class is constructed first, so state can already be used in this initialiser.
    fs::path models = state->paths.models_dir;
    std::string digest;

    ModelsFixture() {
        write_file(dir / "published.pth", kContent);
        // Hashed from the file just written, so the catalog entry matches published.pth by
        // construction.
        digest = catalog::sha256_file(dir / "published.pth");
        catalog::CatalogModel model;
        model.model_id = "m";
        model.filename = "m.pth";
        model.size_bytes = kContent.size();
        model.sha256 = digest;
        model.license_url = "https://example.test/license";
        model.source_url = "https://example.test/source";
        // Each variant is a copy of the first model with one trait changed. They keep the filename
        // m.pth, except upper, which gets its own.
        auto terms = model;
        terms.model_id = "terms";
        terms.terms_acceptance_required = true;
        auto upper = model;
        upper.model_id = "upper";
        upper.filename = "upper.pth";
        // Only the letters a to f change, so this is the same digest in another spelling, and the
        // import has to accept it.
        for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(c));
        auto no_license = model;
        no_license.model_id = "no_license";
        // With no license address the link command falls back to the source address, as the links
        // test expects.
        no_license.license_url = "";
        auto plain = model;
        plain.model_id = "plain";
        plain.license_url = "http://example.test/license";
        auto unpublished = model;
        unpublished.model_id = "unpublished";
        unpublished.sha256 = std::string(64, '0');
        // Listed only among the video models, so importing or removing "vid" must answer as for an
        // unknown id.
        catalog::CatalogVideoModel video;
        video.model_id = "vid";
        video.family = "fam";
        // The guard is held until the constructor ends, so both lists are replaced under one lock.
        auto guard = state::lock(state->catalog);
        guard->models = {model, terms, upper, no_license, plain, unpublished};
        guard->video_models = {video};
    }

    // Returns "" on success and the command's message otherwise. Terms count as not accepted
    // unless a test says so, which only matters for a model that requires it.
    std::string import(const std::string& id, const fs::path& source, bool accepted = false) {
        return failure_text(invoke_task(
            state, handle, "import_catalog_model",
            json::compact(json::Value{{"modelId", id}, {"sourcePath", source.string()}, {"acceptedTerms", accepted}})));
    }
    std::string remove(const std::string& id) {
        return failure_text(invoke(state, handle, "remove_model", json::compact(json::Value{{"modelId", id}})));
    }
    // The id must be one of the image models set up above, because the lookup's result is
    // dereferenced without a check.
    bool installed(const std::string& id) { return state->snapshot().catalog.find_model(id)->installed; }
};

TEST(ImportCatalogModel, Table) {
    const std::string conflict =
        "a conflicting checkpoint already exists in Quellora's model library; remove it manually before importing";
    const std::string mismatch = "the selected file does not match the catalog size and SHA-256 digest";
    struct Case {
        std::string name;
        std::string id;
        std::string source_bytes;  // written to the source file; "" keeps the published file
        std::string installed_bytes;  // already at the destination; "" for nothing
        bool source_is_destination;
        std::string error;
        std::string destination_after;  // "" when absent
    };
    // This one differs in size, while the next string keeps the size and changes only the first
    // byte, so only the digest can tell it apart.
    const std::string longer = kContent + "x";
    std::string wrong = kContent;
    wrong[0] = 'C';
    // A destination that already holds the right bytes counts as success, but one with other bytes
    // is a conflict and must keep them. The refused rows that start without a destination must end
    // without one.
    const std::vector<Case> cases = {
        {"the published file", "m", "", "", false, "", kContent},
        {"one byte longer", "m", longer, "", false, mismatch, ""},
        {"another file of the same size", "m", wrong, "", false, mismatch, ""},
        {"an upper-case catalog digest", "upper", "", "", false, "", kContent},
        {"the installed file itself", "m", "", kContent, true, "", kContent},
        {"a verified copy already installed", "m", "", kContent, false, "", kContent},
        {"a different file under the catalog's name", "m", "", wrong, false, conflict, wrong},
        {"terms not accepted", "terms", "", "", false,
         "review and accept this checkpoint's stated terms before importing it", ""},
        {"not an image model", "vid", "", "", false, "unknown catalog model", ""},
        {"no published digest to check it against", "unpublished", "", "", false,
         "this build has no published checksum for m.pth", ""},
        {"a source that does not exist", "m", "", "", false, "the selected checkpoint is unavailable", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new library per row keeps files and counted events from one row out of the next.
        ModelsFixture f;
        const std::string filename = c.id == "upper" ? "upper.pth" : "m.pth";
        const fs::path destination = f.models / filename;
        fs::path source = f.dir / "published.pth";
        // The assignment inside the call points source at picked.pth before the bytes are written
        // there.
        if (!c.source_bytes.empty()) write_file(source = f.dir / "picked.pth", c.source_bytes);
        // The case has no field for a missing source, so the row is recognised by its expected
        // message; rewording that message means changing it here too.
        if (c.error == "the selected checkpoint is unavailable") source = f.dir / "gone.pth";
        if (!c.installed_bytes.empty()) write_file(destination, c.installed_bytes);
        // The import must neither see the installed file as a conflict with itself nor lose it.
        if (c.source_is_destination) source = destination;

        EXPECT_EQ(f.import(c.id, source), c.error);
        // An absent file reads as "", which is how the rows express that nothing was installed.
        EXPECT_EQ(read_file(destination), c.destination_after);
        // No temporary copy outlives the command.
        for (const auto& entry : fs::directory_iterator(f.models)) {
            // rfind with position 0 gives npos unless the name begins with the prefix.
            EXPECT_EQ(entry.path().filename().string().rfind(".model-import-", 0), std::string::npos);
        }
        // A success is announced exactly once, even when the right file was already in place, and
        // a refusal not at all.
        EXPECT_EQ(f.handle->count("state-changed"), c.error.empty() ? 1u : 0u);
    }
}

TEST(ImportCatalogModel, RefusedDuringAnUpdateOrADownload) {
    ModelsFixture f;
    f.state->updates.installing.store(true);
    EXPECT_EQ(f.import("m", f.dir / "published.pth"), "An update is being installed");
    // Cleared again so that the next refusal can only come from the download.
    f.state->updates.installing.store(false);
    // The entry belongs to another id, so a download of any model is enough to block the import.
    state::lock(f.state->download_cancel_flags)->emplace("other", std::make_shared<std::atomic<bool>>(false));
    EXPECT_EQ(f.import("m", f.dir / "published.pth"), "wait for the current download to finish before importing a model");
    EXPECT_FALSE(fs::exists(f.models / "m.pth"));
}

TEST(ImportCatalogModel, TheCopyIsMadeWithoutTheOperationLockWhichGuardsOnlyTheInstall) {
    struct Case {
        std::string name;
        // Whatever this changes happens after the command's first checks have passed, so the
        // refusals expected below prove that the checks are repeated before the install.
        std::function<void(AppState&)> meanwhile;  // runs while the verified copy waits
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nothing happens", [](AppState&) {}, ""},
        {"a download is admitted",
         [](AppState& s) {
             state::lock(s.download_cancel_flags)->emplace("other", std::make_shared<std::atomic<bool>>(false));
         },
         "wait for the current download to finish before importing a model"},
        {"an update installation begins", [](AppState& s) { s.updates.installing.store(true); },
         "An update is being installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelsFixture f;
        // Starts as false, so the check after the call also fails if the callback was not run.
        bool lock_free = false;
        std::vector<std::string> staged;
        std::string error;
        try {
            // Called directly and not through the dispatcher, because the callback can only be
            // passed this way.
            commands::import_catalog_model(*f.state, *f.handle, "m", (f.dir / "published.pth").string(), false, [&] {
                // Tries the lock without waiting, so a command that still held it would show up as
                // a failed check and not as a hang. If it is obtained, it stays held while the
                // row's change is made and is released when the callback returns, before the
                // install goes on.
                std::unique_lock operation(f.state->operation_lock, std::try_to_lock);
                lock_free = operation.owns_lock();
                for (const auto& entry : fs::directory_iterator(f.models)) {
                    // At this moment the library holds just the complete copy under its temporary
                    // name; m.pth does not exist yet.
                    staged.push_back(read_file(entry.path()));
                    EXPECT_TRUE(catalog::is_import_temp_name(entry.path().filename().string()));
                }
                c.meanwhile(*f.state);
            });
        } catch (const AppError& e) {
            error = e.display();
        }
        EXPECT_TRUE(lock_free);
        EXPECT_EQ(staged, std::vector<std::string>{kContent});
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(read_file(f.models / "m.pth"), c.error.empty() ? kContent : "");
        // Counts the directory's entries: only m.pth after a success, and none after a refusal,
        // which shows that the waiting copy was removed as well.
        EXPECT_EQ(std::distance(fs::directory_iterator(f.models), fs::directory_iterator()), c.error.empty() ? 1 : 0);
        EXPECT_EQ(f.installed("m"), c.error.empty());
    }
}

TEST(ImportCatalogModel, AFileThatAppearsMeanwhileIsNeverReplaced) {
    ModelsFixture f;
    fs::create_directories(f.models);
    // The destination is taken between the caller's look and the link: a conflict, not a rename.
    write_file(f.models / "m.pth", "someone else's file with other bytes!!!!");
    // Calls the installing step on its own, with the correct size and digest for the source, so
    // the occupied destination is the only reason left to fail.
    EXPECT_THROW(commands::import_verified_catalog_file(f.dir / "published.pth", f.models / "m.pth", kContent.size(),
                                                        f.digest),
                 AppError);
    EXPECT_EQ(read_file(f.models / "m.pth"), "someone else's file with other bytes!!!!");
}

TEST(RemoveModel, Table) {
    ModelsFixture f;
    write_file(f.models / "m.pth", kContent);
    // The installed flag is recorded by a refresh, so writing the file is not enough for the
    // removal to accept the model.
    f.state->refresh_catalog();
    ASSERT_TRUE(f.installed("m"));
    EXPECT_EQ(f.remove("m"), "");
    EXPECT_FALSE(fs::exists(f.models / "m.pth"));
    EXPECT_FALSE(f.installed("m"));
    EXPECT_EQ(f.handle->count("state-changed"), 1u);

    // The first removal cleared the flag, so the second is refused.
    EXPECT_EQ(f.remove("m"), "the model is not installed");
    EXPECT_EQ(f.remove("vid"), "unknown image model");
    EXPECT_EQ(f.remove("nothing"), "unknown image model");

    // Deleted by hand after the last refresh: the removal succeeds and the model shows as gone.
    write_file(f.models / "m.pth", kContent);
    f.state->refresh_catalog();
    // The flag still says installed while the file is already gone. The command goes by the flag
    // and accepts the missing file, unlike the refusal above, where the flag was cleared.
    fs::remove(f.models / "m.pth");
    EXPECT_EQ(f.remove("m"), "");
    EXPECT_FALSE(f.installed("m"));
}

TEST(RemoveModel, AnEditBundleKeepsTheFilesItsFamilyShares) {
    ModelsFixture f;
    // Two variants of the same family are installed side by side, so some files belong to one of
    // them and others to both.
    const auto list = editing::catalog(f.state->paths);
    test_support::install_edit_model(f.models, list, "qwen_edit_2511_q2_k");
    test_support::install_edit_model(f.models, list, "qwen_edit_2511_q4_k_m");
    const fs::path family = f.models / "qwen-image-edit-2511";
    // Reads a new snapshot on each call, so it shows the state after the latest command.
    auto edit_installed = [&](const std::string& id) {
        return test_support::edit_model(f.state->snapshot().edit.models, id).installed;
    };
    ASSERT_TRUE(edit_installed("qwen_edit_2511_q2_k"));

    EXPECT_EQ(f.remove("qwen_edit_2511_q2_k"), "");
    EXPECT_EQ(f.handle->count("state-changed"), 1u);
    EXPECT_FALSE(fs::exists(family / "qwen-image-edit-2511-Q2_K.gguf"));
    EXPECT_FALSE(fs::exists(family / "Qwen2.5-VL-7B-Instruct.Q2_K.gguf"));
    // The other variant still needs this file. Deleting the whole family folder would break it,
    // which the installed check below would also reveal.
    EXPECT_TRUE(fs::exists(family / "qwen_image_vae.safetensors"));
    EXPECT_FALSE(edit_installed("qwen_edit_2511_q2_k"));
    EXPECT_TRUE(edit_installed("qwen_edit_2511_q4_k_m"));

    // Queued edit jobs may still need the bundle.
    const std::string media = test_support::add_ready_media(*f.state, f.dir / "a.png");
    // The request names no model, so a queued edit job blocks the removal of an edit bundle
    // whichever one it will use.
    state::lock(f.state->database)->insert_job("job-1", media, R"({"type":"edit_request"})");
    EXPECT_EQ(f.remove("qwen_edit_2511_q4_k_m"), "finish or cancel processing before removing a model");
    EXPECT_TRUE(edit_installed("qwen_edit_2511_q4_k_m"));
}

TEST(RemoveModel, RefusedWhileProcessingOrDownloadingOrQueuedJobsUseIt) {
    ModelsFixture f;
    write_file(f.models / "m.pth", kContent);
    f.state->refresh_catalog();
    // The guard is a temporary that ends with the statement, so the command below can take the
    // same lock.
    state::lock(f.state->runtime)->active_job_id = "job";
    EXPECT_EQ(f.remove("m"), "finish or cancel processing before removing a model");
    // Each obstacle is taken away before the next is set up, so every refusal has a single
    // possible cause.
    state::lock(f.state->runtime)->active_job_id = "";
    // A download admitted under the operation lock, before it shows in the runtime status.
    state::lock(f.state->download_cancel_flags)->emplace("other", std::make_shared<std::atomic<bool>>(false));
    EXPECT_EQ(f.remove("m"), "wait for the current download to finish before removing a model");
    EXPECT_TRUE(fs::exists(f.models / "m.pth"));
    state::lock(f.state->download_cancel_flags)->clear();

    const std::string media = test_support::add_ready_media(*f.state, f.dir / "a.png");
    // The queued job is tied to the model by the path of its file, which must be the same text as
    // the installed path.
    const std::string request = json::compact(
        json::Value{{"type", "job_request"}, {"data", {{"model_path", (f.models / "m.pth").string()}}}});
    state::lock(f.state->database)->insert_job("job-1", media, request);
    EXPECT_EQ(f.remove("m"), "finish or cancel processing before removing a model");
    EXPECT_TRUE(fs::exists(f.models / "m.pth"));
    // With the queued job cancelled nothing refers to the file any more, and the same removal goes
    // through.
    state::lock(f.state->database)->cancel_queued_jobs();
    EXPECT_EQ(f.remove("m"), "");
}

TEST(ModelLinks, OnlyHttpsAddressesAreOpened) {
    ModelsFixture f;
    auto open = [&](const std::string& args) { return failure_text(invoke(f.state, f.handle, "open_model_license", args)); };
    EXPECT_EQ(open(R"({"modelId":"m"})"), "");
    EXPECT_EQ(open(R"({"modelId":"m","source":true})"), "");
    // A null source counts as not asking for it; the source page opens only because the license
    // address is empty.
    EXPECT_EQ(open(R"({"modelId":"no_license","source":null})"), "");
    EXPECT_EQ(open(R"({"modelId":"plain"})"), "No HTTPS license link is available");
    EXPECT_EQ(open(R"({"modelId":"nothing"})"), "Unknown model");
    EXPECT_EQ(invoke(f.state, f.handle, "open_user_guide", "{}").json, "null");
    // The whole record is compared in order, so it also proves that the plain HTTP address and the
    // unknown model opened nothing.
    EXPECT_EQ(f.handle->calls(),
              (std::vector<std::string>{"open:https://example.test/license", "open:https://example.test/source",
                                        "open:https://example.test/source", "open:https://quellora.app/guide"}));
}

// Every command that hands an address or a folder to the desktop answers a handler that could not
// be started with its own words around the system's text, instead of reporting success.
TEST(Openers, AHandlerThatCannotStartIsEachCommandsError) {
    ModelsFixture f;
    // From here on each attempt to open something fails with this text, which every expected
    // message has to end with.
    f.handle->fail_opens("no application handles https");
    const struct {
        const char* command;
        const char* args;
        // The wording in front differs by command: the license link reports an I/O error, the
        // guide, the download page and the output folder name what could not be opened, and the
        // edit link passes the system's text on alone.
        std::string expected;
    } cases[] = {
        {"open_model_license", R"({"modelId":"m"})", "I/O error: no application handles https"},
        {"open_model_license", R"({"modelId":"m","source":true})", "I/O error: no application handles https"},
        {"open_user_guide", "{}", "could not open the user guide: no application handles https"},
        {"open_ffmpeg_download_page", "{}", "could not open the FFmpeg download page: no application handles https"},
        {"open_edit_link", R"({"modelId":"flux2_klein_4b_q4_0","link":"license"})", "no application handles https"},
        {"open_output_directory", "{}", "could not open the output folder: no application handles https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const commands::Answer answer = invoke(f.state, f.handle, c.command, c.args);
        // Checked apart from the text, so an answer marked as successful fails even if it carries
        // the right words.
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(failure_text(answer), c.expected);
    }
}

}  // namespace
}  // namespace quellora
