// Output folders and collision-free output names, including names promised to queued jobs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/error.hpp"
#include "commands/edit_commands.hpp"
#include "commands/output_naming.hpp"
#include "support/command_fixtures.hpp"
#include "support/store_fixture.hpp"
#include "util/utf8.hpp"

namespace quellora::commands {
namespace {

namespace fs = std::filesystem;
using testing::batch;

// Each test gets a fresh fixture: one temporary folder and one empty set of reserved names. Every
// name handed out during a test stays in that set, so repeated calls behave like the items of one
// batch and must not collide even though nothing has been written to disk.
class OutputNaming : public testing::StoreTest {
protected:
    // Expectations compare whole paths and message texts built from this folder, so it is resolved
    // first; a temporary directory reached through a link would otherwise have two spellings.
    fs::path folder() { return fs::canonical(dir_.path()); }
    // Asking for a name also reserves it in reserved_, so the order of calls within a test decides
    // which one gets the plain name and which one gets a number.
    fs::path name_for(const std::string& media, const types::StartBatchInput& input) {
        return unique_output_path(folder(), media, input, reserved_).filename();
    }
    ReservedOutputs reserved_;
};

TEST_F(OutputNaming, NamesByTask) {
    auto upscale = batch("upscale", "m");
    EXPECT_EQ(name_for("/in/beach.jpg", upscale), "beach_upscaled_4x.png");
    // The source folders differ but the results share one output folder, so the equal stem
    // collides. The counter goes after the task suffix and before the extension.
    EXPECT_EQ(name_for("/in/other/beach.jpg", upscale), "beach_upscaled_4x_1.png");  // same batch
    auto denoise = batch("denoise", "m");
    EXPECT_EQ(name_for("/in/beach.jpg", denoise), "beach_denoised.png");
    auto temporal = batch("video", "m");
    // With a video model set, the name carries the target resolution; the frame-by-frame batch
    // below has the same 2160 but no such model and is named by its scale.
    temporal.video_model_id = "seedvr";
    temporal.video_target_resolution = 2160;
    EXPECT_EQ(name_for("/in/clip.mov", temporal), "clip_video_2160px.mp4");
    auto frames = batch("video", "m");
    frames.video_container = "mkv";
    frames.video_target_resolution = 2160;  // ignored frame by frame
    EXPECT_EQ(name_for("/in/clip.mov", frames), "clip_video_4x.mkv");
    // The byte 0xff cannot occur in UTF-8, so the stem is unusable and "output" stands in for it.
    EXPECT_EQ(name_for("/in/\xff.jpg", upscale), "output_upscaled_4x.png");
}

TEST_F(OutputNaming, ExistingFilesAndDanglingLinksAreTaken) {
    std::ofstream(folder() / "beach_upscaled_4x.png") << "x";
    // The link's target does not exist, so a check that follows links would call this name free.
    // The entry itself has to count, which pushes the answer on to _2.
    fs::create_symlink(folder() / "nowhere", folder() / "beach_upscaled_4x_1.png");
    EXPECT_EQ(name_for("/in/beach.jpg", batch("upscale", "m")), "beach_upscaled_4x_2.png");
}

TEST_F(OutputNaming, OutputsOfQueuedJobsAreTaken) {
    const std::string promised = (folder() / "beach_upscaled_4x.png").string();
    const std::string finished = (folder() / "beach_upscaled_4x_1.png").string();
    ASSERT_TRUE(db().insert_media("m1", "/in/beach.jpg", "beach.jpg", "image"));
    db().insert_job("queued", "m1", R"({"data":{"output_path":")" + promised + R"("},"type":"job_request"})");
    db().insert_job("done", "m1", R"({"data":{"output_path":")" + finished + R"("},"type":"job_request"})");
    // Completion takes the job out of the in-flight list, although its stored request still holds
    // an output path.
    db().finish_job("done", "completed", finished, "");
    // Video requests keep their path under another key, output_video_path, and the query has to
    // read both.
    db().insert_job("video", "m1", R"({"data":{"output_video_path":"/v.mp4"},"type":"video_job_request"})");
    // A request that does not parse contributes no path, and it must not stop the others from
    // being listed.
    db().insert_job("broken", "m1", "not json");

    const auto outputs = db().inflight_output_paths();
    EXPECT_EQ(outputs, (std::vector<std::string>{promised, "/v.mp4"}));
    for (const auto& o : outputs) reserved_.insert(o);
    // The completed job's file does not exist on disk, so its name is free again.
    EXPECT_EQ(name_for("/in/beach.jpg", batch("upscale", "m")), "beach_upscaled_4x_1.png");
}

// A name that fits a 255-byte name limit, is UTF-8 and can be created there.
void expect_usable_name(const fs::path& path, const std::string& ending) {
    const std::string name = path.filename().native();
    // size() counts bytes, which is what the limit applies to; a name of 100 three-byte characters
    // would already be too long.
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(utf8::is_valid(name)) << name;
    EXPECT_TRUE(name.ends_with(ending)) << name;
    // Creating the file proves that the file system accepts the name, and it also occupies the
    // name on disk for later searches.
    std::ofstream(path) << "x";
    EXPECT_TRUE(fs::is_regular_file(path)) << name;
}

TEST_F(OutputNaming, LongStemsAreShortenedOnACharacterBoundary) {
    std::string cjk = "a";  // and 80 three-byte characters: a legal 245-byte source name with its ".jpg"
    // The stem is 1 + 80 * 3 = 241 bytes and "_upscaled_4x.png" adds 16, giving 257. At most 239
    // bytes of stem fit, and a cut at exactly 239 would split a character; "a" with 79 whole
    // characters takes 238.
    for (int i = 0; i < 80; ++i) cjk += "\u6f22";
    const auto upscale = batch("upscale", "m");
    // Every candidate of the plain search was "name too long"; now the stem gives way instead.
    const fs::path first = unique_output_path(folder(), "/in/" + cjk + ".jpg", upscale, reserved_);
    expect_usable_name(first, "_upscaled_4x.png");
    const fs::path second = unique_output_path(folder(), "/in/" + cjk + ".jpg", upscale, reserved_);
    expect_usable_name(second, "_upscaled_4x_1.png");
    // Four bytes are the "a" and one complete character: the stem loses its end, not its
    // beginning.
    EXPECT_EQ(first.filename().native().substr(0, 4), "a\u6f22");

    // Edit names carry 27 bytes after the stem: a 229-byte stem is over the limit.
    const std::string job = "3f2a9c1d-0000-4000-8000-000000000000";
    // 227 letters and a two-byte character make 229 bytes, so the full name would be 256. Dropping
    // just one byte would leave half a character, so the whole character has to go. Only the first
    // eight characters of the job id enter the name.
    const fs::path edit = edit_output_path(folder(), "/in/" + std::string(227, 'a') + "\u00e9.jpg", job);
    expect_usable_name(edit, "_quellora_edit_3f2a9c1d.png");
    // A stem that fits keeps its name whole, as before.
    EXPECT_EQ(edit_output_path(folder(), "/in/" + std::string(228, 'b') + ".jpg", job).filename(),
              std::string(228, 'b') + "_quellora_edit_3f2a9c1d.png");
}

TEST_F(OutputNaming, ProbeErrorsEndTheSearchAtOnce) {
    for (const auto error : {std::errc::permission_denied, std::errc::filename_too_long, std::errc::not_a_directory,
                             std::errc::too_many_symbolic_link_levels, std::errc::io_error}) {
        int probes = 0;
        // The injected probe counts its calls and fails each time, which reproduces errors that
        // are hard to provoke on a real disk.
        const NameProbe failing = [&](const fs::path&) {
            ++probes;
            return std::make_error_code(error);
        };
        try {
            free_output_path(folder(), "beach", "_upscaled_4x", "png", reserved_, failing);
            FAIL() << "an unreadable folder yields no name";
        } catch (const AppError& e) {
            EXPECT_EQ(e.display(), "cannot choose an output file name in " + folder().string() + ": " +
                                       std::make_error_code(error).message());
        }
        // A probe error is not the same as "name taken". If it were treated that way, the search
        // would go on trying numbers that fail for the same reason.
        EXPECT_EQ(probes, 1);
    }
    // Something in the way on disk: a file where the folder should be.
    std::ofstream(folder() / "file") << "x";
    EXPECT_THROW(unique_output_path(folder() / "file", "/in/beach.jpg", batch("upscale", "m"), reserved_), AppError);
}

TEST_F(OutputNaming, NamesDifferingOnlyInCaseAreOneName) {
    // On FAT and exFAT these are one file: the second result would replace the first.
    const auto upscale = batch("upscale", "m");
    EXPECT_EQ(name_for("/a/IMG_0001.jpg", upscale), "IMG_0001_upscaled_4x.png");
    // Names are compared without regard to case but written as given: the stem keeps its lower
    // case and still receives the counter.
    EXPECT_EQ(name_for("/b/img_0001.jpg", upscale), "img_0001_upscaled_4x_1.png");
    // Case folding has to reach beyond ASCII, since these two stems differ only in the case of
    // accented letters.
    EXPECT_EQ(name_for("/a/\u00c9t\u00e9.jpg", upscale), "\u00c9t\u00e9_upscaled_4x.png");
    EXPECT_EQ(name_for("/b/\u00e9T\u00c9.jpg", upscale), "\u00e9T\u00c9_upscaled_4x_1.png");
    // A queued job's output, reserved in another case, is taken too.
    reserved_.insert(folder() / "CLIP_video_4x.mp4");
    EXPECT_EQ(name_for("/c/clip.mov", batch("video", "m")), "clip_video_4x_1.mp4");
}

// Runs `body` as an unprivileged user when this process is root: root may write anywhere.
int exit_code_unprivileged(const std::function<void()>& body) {
    // The work runs in a child process because dropped privileges cannot be regained, and the test
    // runner must keep its own. Exit code 0 means the body returned, 1 that it threw AppError, and
    // 3 that the privileges could not be dropped.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first: once the user id is given up, the process may no longer
        // change its group. _exit leaves without running the exit handlers and destructors copied
        // from the parent.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        try {
            body();
        } catch (const AppError&) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit code; -1 keeps that apart from every code used above.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OutputNaming, FolderThatCannotBeWrittenIsRefused) {
    // The unprivileged child has to pass through this parent to reach either folder, so others
    // need read and execute here. Without them "open" would be refused as well.
    fs::permissions(folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const fs::path open = folder() / "open";
    const fs::path shut = folder() / "shut";
    fs::create_directories(open);
    fs::create_directories(shut);
    fs::permissions(open, fs::perms::all);
    // Even the owner has neither write nor execute permission, so the refusal is also expected
    // when the tests do not run as root.
    fs::permissions(shut, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(exit_code_unprivileged([&] { ensure_output_folder_writable(open); }), 0);
    EXPECT_EQ(exit_code_unprivileged([&] { ensure_output_folder_writable(shut); }), 1);
    fs::permissions(shut, fs::perms::owner_all);
}

TEST_F(OutputNaming, OutputFolder) {
    AppPaths paths;
    paths.default_output_dir = folder() / "Desktop";
    // A setting of nothing but blanks counts as unset and selects the default folder, which is
    // created on demand.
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
    // The link's own name is valid UTF-8 and only its target is not, so the check has to look at
    // the resolved path and not at the text passed in.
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
