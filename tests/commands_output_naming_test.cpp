// Output folders and collision-free output names, including names promised to queued jobs.
#include <gtest/gtest.h>

#include <fstream>

#include "core/error.hpp"
#include "commands/output_naming.hpp"
#include "support/command_fixtures.hpp"
#include "support/store_fixture.hpp"

namespace quellora::commands {
namespace {

namespace fs = std::filesystem;
using testing::batch;

class OutputNaming : public testing::StoreTest {
protected:
    fs::path folder() { return fs::canonical(dir_.path()); }
    fs::path name_for(const std::string& media, const types::StartBatchInput& input) {
        return unique_output_path(folder(), media, input, reserved_).filename();
    }
    ReservedOutputs reserved_;
};

TEST_F(OutputNaming, NamesByTask) {
    auto upscale = batch("upscale", "m");
    EXPECT_EQ(name_for("/in/beach.jpg", upscale), "beach_upscaled_4x.png");
    EXPECT_EQ(name_for("/in/other/beach.jpg", upscale), "beach_upscaled_4x_1.png");  // same batch
    auto denoise = batch("denoise", "m");
    EXPECT_EQ(name_for("/in/beach.jpg", denoise), "beach_denoised.png");
    auto temporal = batch("video", "m");
    temporal.video_model_id = "seedvr";
    temporal.video_target_resolution = 2160;
    EXPECT_EQ(name_for("/in/clip.mov", temporal), "clip_video_2160px.mp4");
    auto frames = batch("video", "m");
    frames.video_container = "mkv";
    frames.video_target_resolution = 2160;  // ignored frame by frame
    EXPECT_EQ(name_for("/in/clip.mov", frames), "clip_video_4x.mkv");
    EXPECT_EQ(name_for("/in/\xff.jpg", upscale), "output_upscaled_4x.png");
}

TEST_F(OutputNaming, ExistingFilesAndDanglingLinksAreTaken) {
    std::ofstream(folder() / "beach_upscaled_4x.png") << "x";
    fs::create_symlink(folder() / "nowhere", folder() / "beach_upscaled_4x_1.png");
    EXPECT_EQ(name_for("/in/beach.jpg", batch("upscale", "m")), "beach_upscaled_4x_2.png");
}

TEST_F(OutputNaming, OutputsOfQueuedJobsAreTaken) {
    const std::string promised = (folder() / "beach_upscaled_4x.png").string();
    const std::string finished = (folder() / "beach_upscaled_4x_1.png").string();
    ASSERT_TRUE(db().insert_media("m1", "/in/beach.jpg", "beach.jpg", "image"));
    db().insert_job("queued", "m1", R"({"data":{"output_path":")" + promised + R"("},"type":"job_request"})");
    db().insert_job("done", "m1", R"({"data":{"output_path":")" + finished + R"("},"type":"job_request"})");
    db().finish_job("done", "completed", finished, "");
    db().insert_job("video", "m1", R"({"data":{"output_video_path":"/v.mp4"},"type":"video_job_request"})");
    db().insert_job("broken", "m1", "not json");

    const auto outputs = db().inflight_output_paths();
    EXPECT_EQ(outputs, (std::vector<std::string>{promised, "/v.mp4"}));
    for (const auto& o : outputs) reserved_.insert(o);
    // The completed job's file does not exist on disk, so its name is free again.
    EXPECT_EQ(name_for("/in/beach.jpg", batch("upscale", "m")), "beach_upscaled_4x_1.png");
}

TEST_F(OutputNaming, OutputFolder) {
    AppPaths paths;
    paths.default_output_dir = folder() / "Desktop";
    EXPECT_EQ(prepare_output_directory(paths, " \t"), folder() / "Desktop");
    EXPECT_TRUE(fs::is_directory(folder() / "Desktop"));
    EXPECT_EQ(prepare_output_directory(paths, (folder() / "a/b").string()), folder() / "a/b");
    std::ofstream(folder() / "file") << "x";
    try {
        prepare_output_directory(paths, (folder() / "file").string());
        FAIL() << "a regular file is no output folder";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Io);
    }
    fs::create_directories(folder() / "odd\xff");
    fs::create_symlink(folder() / "odd\xff", folder() / "link");
    try {
        prepare_output_directory(paths, (folder() / "link").string());
        FAIL() << "a folder that is not UTF-8 is refused";
    } catch (const AppError& e) {
        EXPECT_EQ(e.display().rfind("output folder path is not valid UTF-8: ", 0), 0u);
    }
}

}  // namespace
}  // namespace quellora::commands
