// The comparison commands: the image comparison request to the engine, and the video comparison
// from the media rows through playback copies (a scripted codec helper) to URLs the media server
// really answers.
#include <httplib.h>
#include <gtest/gtest.h>

#include <future>

#include "core/error.hpp"
#include "commands/comparison.hpp"
#include "media/media_server.hpp"
#include "support/command_state.hpp"
#include "support/file_text.hpp"

namespace quellora {
namespace {

using test_support::add_ready_media;
using test_support::failure_text;
using test_support::invoke;
using test_support::read_file;
using test_support::write_file;

// The codec helper: reports one progress line and writes the copy.
constexpr const char* kHelper = R"SH(#!/bin/bash
printf '{"stage":"converting","frame":3,"total":9,"media_id":"helper"}\n'
printf 'copy of %s' "$(basename "$2")" > "$3"
)SH";

// Runs the comparison commands with a shell script in place of the codec helper. Source files,
// outputs and copies each hold text naming their origin, so the body fetched from the media server
// shows which file was really served.
class Comparison : public ::testing::Test {
protected:
    Comparison() {
        f.handle->resource_dir_ = f.dir / "resources";
        // The resource folder is set first because the helper's path is built from it. The script
        // also needs the execute permission given next, or it could not be started.
        write_file(f.handle->resource_dir_ / "engine" / "quellora-worker", kHelper);
        std::filesystem::permissions(f.handle->resource_dir_ / "engine" / "quellora-worker",
                                     std::filesystem::perms::owner_all);
    }

    // Registers a ready video and, when an output name is given, a completed job for it. For
    // example, video("b.mkv", "b-out.mp4") leaves two files and one finished job, while
    // video("c.webm") leaves a source with no output.
    std::string video(const std::string& name, const std::string& output = "") {
        write_file(f.dir / name, "bytes of " + name);
        const std::string id = add_ready_media(*f.state, f.dir / name, "video");
        if (!output.empty()) complete(id, output);
        return id;
    }
    // The job id is built from the media id, so call this once for each medium; a second call
    // would insert the same job id again.
    void complete(const std::string& media_id, const std::string& output) {
        write_file(f.dir / output, "bytes of " + output);
        auto db = state::lock(f.state->database);
        const std::string job = "job-" + media_id;
        db->insert_job(job, media_id, "{}");
        db->finish_job(job, "completed", (f.dir / output).native(), "");
    }

    // prepare_video_comparison answers from its own thread.
    commands::Answer prepare(const std::string& media_id, const std::string& request_id = "req", bool force = false) {
        // Turns the callback into a return value. The lambda holds the promise by reference, which
        // works because get() keeps this function from returning until the answer is set.
        std::promise<commands::Answer> answer;
        json::Value args{{"mediaId", media_id}, {"requestId", request_id}, {"forceCompatible", force}};
        commands::dispatch_command(f.state, f.handle, "prepare_video_comparison", std::string_view(json::to_compact(args)),
                                   [&](commands::Answer a) { answer.set_value(std::move(a)); });
        return answer.get_future().get();
    }

    // Fetches a URL over real HTTP and returns the body on status 200. Otherwise it returns a text
    // such as "(status 404)", with 0 when there was no response at all, so a failed comparison
    // shows the cause.
    std::string served(const std::string& url) {
        auto server = state::lock(f.state->media_server)->get();
        httplib::Client client(server->base_url());
        // Cuts the base URL off to leave the path the client wants. The URL must therefore belong
        // to the server that is current now; one from a replaced server would be cut by the length
        // of another address.
        auto res = client.Get(url.substr(server->base_url().size()).c_str());
        return res && res->status == 200 ? res->body : "(status " + std::to_string(res ? res->status : 0) + ")";
    }

    test_support::EngineHostFixture f;
};

TEST_F(Comparison, PlayableFilesAreServedAsTheyAre) {
    // The output's extension is in capitals, so this also shows that a playable container is
    // recognised whatever the letter case.
    const auto id = video("a.mp4", "a-out.MOV");
    auto answer = prepare(id);
    ASSERT_TRUE(answer.ok) << answer.json;
    auto sources = json::parse(answer.json);
    EXPECT_EQ(answer.json.find("{\"playback_note\":\"\",\"original_path\":"), 0u);  // key order
    EXPECT_EQ(sources["original_path"], std::filesystem::canonical(f.dir / "a.mp4").native());
    EXPECT_EQ(served(sources["original_url"]), "bytes of a.mp4");
    EXPECT_EQ(served(sources["enhanced_url"]), "bytes of a-out.MOV");
    // The helper script prints one progress line on each run, so zero events means that no copy
    // was made.
    EXPECT_EQ(f.handle->count("video-comparison-progress"), 0u);
    const auto calls = f.handle->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "admit:" + sources["original_path"].get<std::string>()), calls.end());
}

TEST_F(Comparison, OtherContainersGetCopiesAndReportProgress) {
    const auto id = video("b.mkv", "b-out.mp4");
    auto sources = json::parse(prepare(id, "r-1").json);
    EXPECT_EQ(sources["playback_note"], commands::kPlaybackCopyNote);
    // The script names its second argument in the text and writes to its third, so this body
    // proves that the copy was made from b.mkv.
    EXPECT_EQ(served(sources["original_url"]), "copy of b.mkv");
    EXPECT_EQ(served(sources["enhanced_url"]), "bytes of b-out.mp4");
    ASSERT_EQ(f.handle->count("video-comparison-progress"), 1u);
    auto event = json::parse(f.handle->events().back().payload);
    EXPECT_EQ(event["request_id"], "r-1");
    EXPECT_EQ(event["media_id"], id);  // the helper's own key replaced
    EXPECT_EQ(event["frame"], 3);

    // Forced: both are copied; the source's copy comes from the cache.
    sources = json::parse(prepare(id, "r-2", true).json);
    EXPECT_EQ(served(sources["enhanced_url"]), "copy of b-out.mp4");
    // One event came from the first request, for the source, and one from this request, for
    // b-out.mp4. A second conversion of b.mkv would have made it three.
    EXPECT_EQ(f.handle->count("video-comparison-progress"), 2u);

    // Without an output only the source is prepared.
    const auto alone = video("c.webm");
    sources = json::parse(prepare(alone).json);
    EXPECT_EQ(sources["enhanced_path"], "");
    // The two fields show a missing output differently: the path is an empty string and the URL is
    // null.
    EXPECT_TRUE(sources["enhanced_url"].is_null());
    EXPECT_EQ(served(sources["original_url"]), "copy of c.webm");
}

TEST_F(Comparison, VideoRequestsThatCannotBePrepared) {
    const auto image = add_ready_media(*f.state, f.dir / "p.png", "image");
    const auto gone = video("gone.mp4");
    // Removed only after registration, so the row is found and the failure comes from resolving
    // the file on disk.
    std::filesystem::remove(f.dir / "gone.mp4");
    // A folder with a video's name exists on disk, so it gets past the lookup that stops gone.mp4
    // and is refused for not being a usable video.
    std::filesystem::create_directories(f.dir / "folder.mp4");
    const auto folder = add_ready_media(*f.state, f.dir / "folder.mp4", "video");
    // This video is valid in itself, so the empty request id is the only reason for its refusal in
    // the table, and the shutdown is the only reason further down.
    const auto running = video("run.mkv");
    struct Case {
        std::string media_id, request_id, message;
    };
    const Case cases[] = {
        {"missing", "r", "the selected video is no longer queued"},
        {image, "r", "video playback is available only for videos"},
        {running, "", "invalid playback request"},
        {gone, "r", "I/O error: No such file or directory"},
        {folder, "r", "the original or enhanced video is no longer available"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_text(prepare(c.media_id, c.request_id)), c.message) << c.media_id;
    // Once the copies are shut down (exit), every request is refused.
    f.state->video_preview.shutdown();
    // The request id is now the default "req", yet the message is the one given for an empty id.
    // The shutdown comes last because the table needs requests that are still accepted.
    EXPECT_EQ(failure_text(prepare(running)), "invalid playback request");
}

TEST_F(Comparison, AServerWhoseThreadEndedIsReplaced) {
    const auto id = video("d.mp4");
    auto first = json::parse(prepare(id).json);
    state::lock(f.state->media_server)->get()->stop();
    // stop() may return before the server thread has ended, so the test polls for up to 200 times
    // 5 ms, about one second. Preparing earlier could still find the old server running.
    for (int i = 0; i < 200 && state::lock(f.state->media_server)->get()->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second = json::parse(prepare(id).json);
    // The same file gets a new URL because it is now offered by another server; the next line
    // proves that the new one answers.
    EXPECT_NE(first["original_url"], second["original_url"]);
    EXPECT_EQ(served(second["original_url"]), "bytes of d.mp4");
}

TEST_F(Comparison, RefusedAdmissionNamesTheFile) {
    // Admits every path except one named out.mp4, so the original passes and the refusal can only
    // concern the enhanced file.
    struct Refusing : testing::FakeAppHandle {
        void admit_file(const std::filesystem::path& path) override {
            if (path.filename() == "out.mp4") throw std::runtime_error("outside the scope");
        }
    } handle;
    // Without an enhanced path only the original has to be admitted, which must not throw.
    EXPECT_NO_THROW(commands::allow_video_preview_pair(handle, "/v/in.mp4", std::nullopt));
    try {
        commands::allow_video_preview_pair(handle, "/v/in.mp4", std::filesystem::path("/v/out.mp4"));
        // Reached only when no exception was thrown, which would otherwise let the test pass
        // without checking the message.
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(e.display(), "could not authorize the enhanced video preview: outside the scope");
    }
}

TEST_F(Comparison, ImageComparisonAsksTheEngineOnceForEachPicture) {
    f.attach_fake_engine();
    write_file(f.dir / "i.png", "png");
    const auto id = add_ready_media(*f.state, f.dir / "i.png", "image");
    const auto vid = video("v.mp4");
    // Ready, but without a job, so it has no output to compare.
    const auto none = add_ready_media(*f.state, f.dir / "n.png", "image");
    write_file(f.dir / "g.png", "png");
    const auto gone = add_ready_media(*f.state, f.dir / "g.png", "image");
    complete(gone, "g-out.png");
    // The job stays completed in the database while its file is gone, which is a different refusal
    // from having no completed output.
    std::filesystem::remove(f.dir / "g-out.png");
    // Returns the refusal text, or an empty string when the command succeeds.
    auto ask = [&](const std::string& media_id) {
        return failure_text(invoke(f.state, f.handle, "request_image_comparison", json::to_compact({{"mediaId", media_id}})));
    };
    EXPECT_EQ(ask("missing"), "the selected image is no longer queued");
    EXPECT_EQ(ask(vid), "select an image for this comparison");
    EXPECT_EQ(ask(none), "this image has no completed output");
    EXPECT_EQ(ask(gone), "the completed image is no longer available");

    complete(id, "i-out.png");
    // An error left over from an earlier comparison, set here to show that a new request clears
    // it.
    state::lock(f.state->runtime)->comparison_error = "old error";
    EXPECT_EQ(ask(id), "");
    const auto output = (f.dir / "i-out.png").native();
    // The whole message is compared: the picture asked for is the finished output, not the source
    // image.
    EXPECT_EQ(f.sent(), (json::Value{{"type", "preview_request"},
                                     {"data", {{"comparison", true}, {"image_path", output}, {"max_dimension", 2048}}}}));
    EXPECT_EQ(state::lock(f.state->runtime)->comparison_error, "");
    // Still no picture: asked again. With the picture there: nothing is sent.
    EXPECT_EQ(ask(id), "");
    EXPECT_FALSE(f.sent().is_null());
    // A stored picture is what stops further requests. While it was empty, the same call sent one
    // each time.
    state::lock(f.state->runtime)->comparison_preview_data_url = "data:image/jpeg;base64,AA==";
    EXPECT_EQ(ask(id), "");
    // sent() gives null when nothing new has gone to the engine.
    EXPECT_TRUE(f.sent().is_null());
}

}  // namespace
}  // namespace quellora
