// The stand-in engine as a child process: its handshake, a real picture job, cancellation and a
// few of the faults that the host's tests rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "types/benchmark.hpp"
#include "types/engine.hpp"

// POSIX leaves this declaration to the program. Worker copies the list from here to build the
// environment of its child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kWorker = std::string(QUELLORA_BINARY_DIR) + "/engine/quellora-worker";
// Messages are one JSON object per line, so the text must hold no line feed of its own; send()
// adds the one that ends it.
const std::string kHandshake =
    R"({"data":{"client_name":"Quellora","client_version":"0.3.0-beta","protocol_version":1},"type":"handshake_request"})";
const std::string kShutdown = R"({"data":{},"type":"shutdown_request"})";

// The stand-in started with pipes on all three streams, in its own process group.
class Worker {
public:
    // Builds the child's environment and arguments first, then forks, puts the pipe ends on the
    // child's streams 0 to 2 and starts the engine there. The parent keeps the opposite ends.
    // Entries in extra_env have the form NAME=value and are the only STANDIN_ settings the engine
    // sees.
    explicit Worker(const std::vector<std::string>& extra_env) {
        int in[2], out[2], err[2];
        // Close-on-exec drops the original pipe ends in the engine, while the copies made by dup2
        // stay open because they do not inherit the flag. Without it the engine would hold a write
        // end of its own input and never see that input end.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            // Fault settings exported in the outer shell would change the outcome of a test, so
            // names that begin with these 8 characters are left out.
            if (std::strncmp(*e, "STANDIN_", 8) != 0) env_text.emplace_back(*e);
        }
        env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        // The pointers lead into the strings of env_text, which must not grow or change from here
        // until execve. All of this is done before the fork, so the child needs no memory
        // allocation.
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        // execve takes non-const pointers for historical reasons but does not modify the strings.
        char* argv[] = {const_cast<char*>(kWorker.c_str()), nullptr};
        pid_ = ::fork();
        // The child makes itself the leader of a new process group, which lets the destructor
        // reach it and any program it has started with one signal.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(argv[0], argv, envp.data());
            // Reached only if execve fails. _Exit skips the exit handlers and the buffered output
            // copied from the test process, and 127 is the shell's code for a command that was not
            // found.
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The child's ends were closed just above. If the parent kept its copy of out[1], reading
        // would never report the end of output after the engine has gone.
        input_ = in[1];
        output_ = out[0];
        errors_ = err[0];
    }

    ~Worker() {
        // A process that wait_exit has already collected must not be signalled, because its number
        // may by then belong to another one. Otherwise the negative pid kills the whole group, and
        // waitpid keeps no zombie behind.
        if (pid_ > 0 && !exit_code_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {input_, output_, errors_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    void send(const std::string& line) {
        std::string text = line + "\n";
        // A failed ASSERT leaves only this function; the calling test goes on and usually fails at
        // its next read.
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    void close_input() {
        ::close(input_);
        // Marks the descriptor as gone, so the destructor does not close a number that may have
        // been given out again.
        input_ = -1;
    }

    // The next output line, or nothing at the end of output or after the wait.
    std::optional<std::string> next_line(std::chrono::milliseconds wait = 10s) {
        // The deadline is fixed once, so output that trickles in without completing a line cannot
        // stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            // One read may bring several lines. The buffer is searched before the clock is
            // checked, so a line that is already here is returned even when no time is left.
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd fd{output_, POLLIN, 0};
            // A timeout and an interrupted call both go round again, and the check of the
            // remaining time decides whether to stop. At the end of output poll reports the pipe
            // as ready, which leads to the read below.
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::read(output_, chunk, sizeof chunk);
            // Zero bytes mean that the engine closed its output. Text without a final line feed
            // stays in the buffer and is not returned.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Messages up to and including the first of the given type; the last one is that message,
    // unless output ended or the wait ran out first.
    std::vector<Json> read_until(const std::string& type, std::chrono::milliseconds wait = 10s) {
        // The wait applies to each line anew, so a steady stream of other messages can keep this
        // going for longer than one wait. Callers have to check the type of the last message,
        // since the list may also end early or be empty.
        std::vector<Json> seen;
        while (auto line = next_line(wait)) {
            seen.push_back(Json::parse(*line));
            if (seen.back()["type"] == type) break;
        }
        return seen;
    }

    // Messages that come before the wanted one are read and dropped, so a test that needs them has
    // to use read_until instead.
    Json expect(const std::string& type) {
        auto seen = read_until(type);
        if (seen.empty() || seen.back()["type"] != type) {
            // The ASSERT macros work only in functions that return void. This marks the test as
            // failed and lets it continue with a null value.
            ADD_FAILURE() << "no " << type << " message";
            return Json();
        }
        return seen.back()["data"];
    }

    void handshake() {
        // The engine announces itself first; the request goes out only after that message has been
        // read.
        expect("worker_ready");
        send(kHandshake);
        expect("engine_info");
    }

    // The exit code, once the process has ended within the wait.
    std::optional<int> wait_exit(std::chrono::milliseconds wait = 10s) {
        // waitpid has no time limit of its own, so the process is asked every 10 ms without
        // blocking. Success collects the process, so a second call would find no child, use up its
        // whole wait and return nothing.
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // An end by signal is mapped the way shells do it, for example 128 + 9 = 137 for
                // SIGKILL, which keeps it apart from the small exit codes the tests expect.
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_code_;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1, errors_ = -1;
    // Bytes that were read beyond the last returned line; they belong to the next call.
    std::string buffer_;
    // A value here means that the process has been collected and its pid must not be used again.
    std::optional<int> exit_code_;
};

// A folder of its own for each test, with a small gradient picture in it.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        input_ = folder_ / "input.ppm";
        std::ofstream ppm(input_, std::ios::binary);
        // The header of a binary PPM file: size and highest sample value as text, followed by
        // three raw bytes per pixel, here 96 × 64 × 3 = 18432 bytes.
        ppm << "P6\n" << kWidth << " " << kHeight << "\n255\n";
        for (int y = 0; y < kHeight; ++y) {
            // The cast makes the stream write one raw byte instead of digits. The largest values
            // are 95 × 2 = 190 and 63 × 3 = 189, so none wraps around.
            for (int x = 0; x < kWidth; ++x) ppm << char(x * 2) << char(y * 3) << char(90);
        }
    }
    std::string job_request(const std::string& job_id, int scale, int tile_size,
                            const fs::path& image = {}) const {
        // An empty image path selects the picture from SetUp. The output path is the same for
        // every job of a test, so a second job would find the first one's file unless the test
        // removes it.
        Json data = {{"job_id", job_id},
                     {"image_path", (image.empty() ? input_ : image).string()},
                     {"output_path", output().string()},
                     {"output_scale", scale},
                     {"output_format", "png"},
                     {"tile_size", tile_size},
                     {"preview_enabled", true},
                     {"preview_max_dimension", 320},
                     {"preview_max_fps", 2.0},
                     {"stages", {{{"kind", "upscale"}, {"model_id", "test-model"}, {"model_path", ""}}}}};
        // dump() without an indent gives a single line, as the line-based protocol needs.
        return Json{{"type", "job_request"}, {"data", data}}.dump();
    }

    fs::path output() const { return folder_ / "output.png"; }

    // Probes `picture`, a copy of the input picture in some format, and checks that it reads as
    // the input; the media_info data.
    static Json probe_input(Worker& worker, const fs::path& picture) {
        worker.send(
            Json{{"type", "media_probe_request"},
                 {"data", {{"media_path", picture.string()}, {"max_dimension", 2048}, {"external_ffmpeg", ""}}}}
                .dump());
        Json media = worker.expect("media_info");
        // The picture is smaller than the limit of 2048, so the probe must report its own size,
        // whatever format it was converted to.
        EXPECT_EQ(media["media_kind"], "image");
        EXPECT_EQ(media["width"], kWidth);
        EXPECT_EQ(media["height"], kHeight);
        return media;
    }

    // Expected numbers further down follow from this size, such as the 6 tiles of a job and the 64
    // × 32 edit result. Changing it means working them out again.
    static constexpr int kWidth = 96;
    static constexpr int kHeight = 64;
    // Has to stay above folder_, whose initialiser calls dir_.path().
    quellora::test_support::TempDir dir_;
    fs::path folder_ = dir_.path();
    fs::path input_;
};

// Width and height from a PNG file's header.
std::pair<int, int> png_size(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A PNG starts with an 8-byte signature, then the length and the type of its first chunk with
    // 4 bytes each, so the width lies at byte 16 and the height at byte 20. The zeros make a
    // missing file read as 0 × 0 and fail the comparison.
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    auto be32 = [&](int at) {
        // The most significant byte comes first: 00 00 01 20 gives 1 × 256 + 32 = 288, the width
        // of a 96 pixel picture enlarged three times.
        return (header[at] << 24) | (header[at + 1] << 16) | (header[at + 2] << 8) | header[at + 3];
    };
    return {be32(16), be32(20)};
}

TEST_F(StandinTest, HandshakeAnnouncesTheEngineAndItsCapabilitiesThenShutsDown) {
    Worker worker({"STANDIN_FAST=1"});
    worker.expect("worker_ready");
    worker.send(kHandshake);
    Json info = worker.expect("engine_info");
    EXPECT_EQ(info["engine_id"], "quellora.pytorch-spandrel");
    EXPECT_EQ(info["minimum_protocol_version"], 1);
    EXPECT_EQ(info["protocol_version"], 1);
    EXPECT_NE(info["engine_version"].get<std::string>().find("stand-in"), std::string::npos);
    for (const char* key : {"features", "model_formats", "video_engines"})
        EXPECT_TRUE(info[key].is_array()) << key;

    worker.send(R"({"data":{},"type":"capabilities_request"})");
    Json caps = worker.expect("capabilities_info");
    for (const char* key : {"system_ram_total", "system_ram_available", "system_compressed_memory",
                            "system_swap_total", "system_swap_used"}) {
        // The parser stores a whole number as unsigned only if it has no minus sign, so negative
        // and fractional amounts fail here.
        EXPECT_TRUE(caps[key].is_number_unsigned()) << key;
    }
    EXPECT_TRUE(caps["system_memory_pressure_percent"].is_number());
    // Stops the test before the first element is accessed, which would be invalid on an empty
    // list.
    ASSERT_EQ(caps["devices"].size(), 1u);
    const Json& cpu = caps["devices"][0];
    EXPECT_EQ(cpu["id"], "cpu");
    EXPECT_EQ(cpu["type"], "cpu");
    EXPECT_FALSE(cpu["recommended_tile_sizes"].empty());

    worker.send(kShutdown);
    // wait_exit returns an optional, and an empty one is not equal to 0, so an engine that does
    // not end in time fails this as well.
    EXPECT_EQ(worker.wait_exit(), 0);
}

TEST_F(StandinTest, AnnouncementsAndBenchmarkResultReadAsTheApplicationsRecords) {
    using namespace quellora;
    Worker worker({"STANDIN_FAST=1"});
    worker.expect("worker_ready");
    worker.send(kHandshake);
    // The data goes back to text so that the application's own reader judges it, rather than the
    // lenient Json type used in these tests.
    EXPECT_NO_THROW(json::from_text<types::EngineInfo>(worker.expect("engine_info").dump()));
    worker.send(R"({"data":{},"type":"capabilities_request"})");
    EXPECT_NO_THROW(json::from_text<types::CapabilityInfo>(worker.expect("capabilities_info").dump()));

    worker.send(
        R"({"data":{"device":"cpu","job_id":"benchmark-1","model_id":"span_photo_x4","model_name":"SPAN","model_path":"","workload":"v2"},"type":"benchmark_request"})");
    auto run = worker.read_until("benchmark_completed");
    ASSERT_FALSE(run.empty());
    // read_until also returns when output ends or time runs out, so the type has to be confirmed
    // before the result is taken from the last message.
    ASSERT_EQ(run.back()["type"], "benchmark_completed");
    for (const auto& m : run) EXPECT_EQ(m["data"]["job_id"], "benchmark-1") << m["type"];
    auto result = json::from_text<types::BenchmarkResult>(run.back()["data"]["result"].dump());
    EXPECT_TRUE(result.workload_version.starts_with("quellora-benchmark-v2"));
    ASSERT_EQ(result.device_results.size(), 1u);
    EXPECT_EQ(result.device_results[0].scenes.size(), 3u);
    EXPECT_GT(result.score, 0.0);
}

TEST_F(StandinTest, ProbeAndImageJobProduceRealPicturesAndAScaledOutputFile) {
    Worker worker({"STANDIN_FAST=1"});
    worker.handshake();
    Json media = probe_input(worker, input_);
    // JPEG data starts with the bytes FF D8 FF, which Base64 turns into these four characters.
    // rfind with position 0 looks only at the start of the text.
    EXPECT_EQ(media["jpeg_base64"].get<std::string>().rfind("/9j/", 0), 0u) << "Base64 of a JPEG";

    worker.send(job_request("job-1", 3, 32));
    auto messages = worker.read_until("job_completed");
    ASSERT_FALSE(messages.empty());
    std::map<std::string, int> counts;
    for (const auto& m : messages) {
        // The map creates a missing entry with 0, so a type that did not occur simply counts as
        // zero in the checks below.
        ++counts[m["type"]];
        EXPECT_EQ(m["data"]["job_id"], "job-1") << m["type"];
    }
    EXPECT_EQ(messages.front()["type"], "job_started");
    // 96 / 32 = 3 columns and 64 / 32 = 2 rows give 6 tiles, with one progress message for each.
    EXPECT_EQ(counts["progress"], 6) << "3 × 2 tiles of 32 px";
    EXPECT_EQ(counts["tile_update"], 12) << "started and completed per tile";
    EXPECT_GE(counts["live_preview_frame"], 1);
    EXPECT_EQ(counts["stage_started"], 1);
    const Json& done = messages.back()["data"];
    ASSERT_EQ(messages.back()["type"], "job_completed");
    EXPECT_EQ(done["output_path"], output().string());
    EXPECT_EQ(png_size(output()), std::make_pair(kWidth * 3, kHeight * 3));

    // No shutdown request is sent here. The engine notices the end only because no other process
    // still holds the write end of its input.
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0) << "the end of input ends the engine";
}

// WebP and AVIF pictures, which the library accepts, are announced, probed and enhanced like any
// other (their gdk-pixbuf loaders are installed with the other packages).
TEST_F(StandinTest, WebpAndAvifPicturesProbeAndEnhance) {
    Worker worker({"STANDIN_FAST=1"});
    worker.handshake();
    worker.send(R"({"data":{},"type":"capabilities_request"})");
    // Copied, not referenced: expect() returns a temporary, and a reference into it would dangle
    // after this line.
    const Json formats = worker.expect("capabilities_info")["media"]["image_formats"];
    for (const char* format : {"webp", "avif"}) {
        SCOPED_TRACE(format);
        EXPECT_NE(std::find(formats.begin(), formats.end(), format), formats.end()) << formats.dump();
        const fs::path picture = folder_ / (std::string("photo.") + format);
        // ImageMagick's convert picks the target format from the file extension. The quotes keep a
        // path with spaces in one piece for the shell.
        const std::string make = "convert '" + input_.string() + "' '" + picture.string() + "'";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;

        probe_input(worker, picture);

        // Without this, the picture from the first format would still be there and could satisfy
        // the size check for the second.
        fs::remove(output());
        worker.send(job_request(std::string("job-") + format, 2, 64, picture));
        auto messages = worker.read_until("job_completed");
        ASSERT_FALSE(messages.empty());
        ASSERT_EQ(messages.back()["type"], "job_completed") << messages.back().dump();
        EXPECT_EQ(png_size(output()), std::make_pair(kWidth * 2, kHeight * 2));
    }
}

TEST_F(StandinTest, EditJobWritesAWarmedPictureAtTheEditSizeWithStepProgress) {
    Worker worker({"STANDIN_FAST=1", "STANDIN_CUDA_GPU_GB=8"});
    worker.handshake();
    worker.send(R"({"data":{},"type":"capabilities_request"})");
    const Json caps = worker.expect("capabilities_info");
    ASSERT_EQ(caps["devices"].size(), 2u);
    EXPECT_EQ(caps["devices"][1]["id"], "cuda:0");
    // 8 × 2^30 = 8589934592 bytes. The ull suffix is needed because the shifted value does not fit
    // in an int.
    EXPECT_EQ(caps["devices"][1]["total_memory"], 8ull << 30);

    const fs::path runtime = folder_ / "sd-cli";
    // The runtime only needs to exist for the first job; the script has no commands of its own.
    // The second job names a path that was not created.
    std::ofstream(runtime) << "#!/bin/sh\n";
    auto edit = [&](const std::string& job_id, const fs::path& runtime_path, int max_dimension) {
        Json data = {{"job_id", job_id},          {"image_path", input_.string()}, {"output_path", output().string()},
                     {"model_id", "m"},           {"bundle_dir", folder_.string()}, {"runtime_path", runtime_path.string()},
                     {"prompt", "warmer"},        {"device", "cuda:0"},            {"max_dimension", max_dimension},
                     {"steps", 4},                {"seed", 42},                    {"accepted_terms", false}};
        worker.send(Json{{"type", "edit_job_request"}, {"data", data}}.dump());
    };

    // 96 × 64 at 64 px: the longer side becomes 64, the shorter 42 rounded down to 32.
    edit("edit-1", runtime, 64);
    auto messages = worker.read_until("job_completed");
    ASSERT_FALSE(messages.empty());
    ASSERT_EQ(messages.back()["type"], "job_completed");
    int steps = 0;
    for (const auto& m : messages) {
        // Other messages of the job arrive in between and have no step fields to check.
        if (m["type"] != "progress") continue;
        ++steps;
        EXPECT_EQ(m["data"]["unit"], "steps");
        EXPECT_EQ(m["data"]["total_tiles"], 4);
    }
    EXPECT_EQ(steps, 4);
    EXPECT_EQ(png_size(output()), std::make_pair(64, 32));
    // Clears the first result, so that the last check shows that the failed job wrote nothing.
    fs::remove(output());

    edit("edit-2", folder_ / "no-runtime", 512);
    auto failed = worker.read_until("job_failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back()["data"]["error_message"], "The editing runtime was not found: " + (folder_ / "no-runtime").string());
    EXPECT_FALSE(fs::exists(output()));
}

TEST_F(StandinTest, CancelEndsTheRunningJobWithoutAnOutput) {
    Worker worker({"STANDIN_TILE_DELAY_MS=150"});
    worker.handshake();
    worker.send(job_request("job-2", 2, 32));
    // Waiting for the first progress message makes sure that the job is running. Five of its 6
    // tiles are then left, about 750 ms at 150 ms each, for the cancel request to arrive in.
    worker.read_until("progress");
    worker.send(R"({"data":{"job_id":"job-2"},"type":"cancel_request"})");
    auto rest = worker.read_until("job_cancelled");
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back()["type"], "job_cancelled");
    EXPECT_EQ(rest.back()["data"]["job_id"], "job-2");
    EXPECT_FALSE(fs::exists(output()));
    // The engine must still listen after a cancelled job and end normally.
    worker.send(kShutdown);
    EXPECT_EQ(worker.wait_exit(), 0);
}

TEST_F(StandinTest, IgnoredCancelLeavesTheJobSilentUntilShutdown) {
    Worker worker({"STANDIN_IGNORE_CANCEL=1", "STANDIN_TILE_DELAY_MS=100"});
    worker.handshake();
    worker.send(job_request("job-3", 2, 32));
    worker.read_until("progress");
    worker.send(R"({"data":{"job_id":"job-3"},"type":"cancel_request"})");
    // Only what was already on its way may still arrive; the job never ends by itself.
    int after_cancel = 0;
    // 600 ms is six times the tile delay, so a job that was still reporting would show up before
    // the loop takes the silence for the end.
    while (auto line = worker.next_line(600ms)) {
        ++after_cancel;
        std::string type = Json::parse(*line)["type"];
        EXPECT_NE(type, "job_cancelled");
        EXPECT_NE(type, "job_completed");
    }
    EXPECT_LE(after_cancel, 3);
    EXPECT_FALSE(fs::exists(output()));
    worker.send(kShutdown);
    EXPECT_EQ(worker.wait_exit(), 0);
}

// Video goes through the ffmpeg program; a scripted one stands in for it here.
TEST_F(StandinTest, VideoJobsRunThroughFfmpegAndFailClearlyWithoutIt) {
    auto script = [&](const char* name, const std::string& body) {
        fs::path path = folder_ / name;
        // The temporary stream closes at the end of the statement, so the script is complete and
        // no longer open for writing when it is started.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    // Only the path of ffmpeg goes into the request; this script lies beside it in the same
    // folder. It reports a video of 32 × 24 pixels with 4 frames whatever it is asked.
    script(
        "ffprobe",
        R"(echo '{"streams":[{"codec_type":"video","width":32,"height":24,"avg_frame_rate":"25/1","nb_frames":"4"}]}')"
        "\n");
    // The empty loop walks through the arguments and leaves the last one in $last, which is taken
    // as the output path. Two frame lines are printed before a dummy file is written there.
    std::string ffmpeg =
        script("ffmpeg", "for last; do :; done\necho frame=2\necho frame=4\necho video > \"$last\"\n");
    fs::path video_out = folder_ / "out.mkv";
    auto request = [&](const std::string& job_id, const std::string& external) {
        // The input video is never created, since neither script reads it.
        Json data = {{"job_id", job_id},
                     {"video_path", (folder_ / "in.mkv").string()},
                     {"output_video_path", video_out.string()},
                     {"external_ffmpeg", external},
                     {"output_scale", 2},
                     {"video_codec", "vp9"},
                     {"crf", 30},
                     {"temporary_directory", folder_.string()}};
        return Json{{"type", "video_job_request"}, {"data", data}}.dump();
    };
    {
        Worker worker({"STANDIN_FAST=1"});
        worker.handshake();
        worker.send(request("video-1", ffmpeg));
        auto run = worker.read_until("video_job_completed");
        ASSERT_FALSE(run.empty());
        ASSERT_EQ(run.back()["type"], "video_job_completed");
        EXPECT_EQ(run.back()["data"]["output_path"], video_out.string());
        int frames_completed = 0;
        // A comparison counts as 0 or 1, so this adds up the matching messages.
        for (const auto& m : run) frames_completed += m["type"] == "video_frame_completed";
        // One message for each frame line that ffmpeg prints, not one for each of the 4 frames.
        EXPECT_EQ(frames_completed, 2);
        EXPECT_TRUE(fs::exists(video_out));
    }
    {
        Worker worker({"STANDIN_FAST=1", "STANDIN_NO_FFMPEG=1"});
        worker.handshake();
        // The request still names the working script, so the failure comes from the engine's
        // setting alone.
        worker.send(request("video-2", ffmpeg));
        Json failed = worker.expect("job_failed");
        EXPECT_EQ(failed["job_id"], "video-2");
        EXPECT_NE(failed["error_message"].get<std::string>().find("ffmpeg"), std::string::npos);
    }
}

TEST_F(StandinTest, ExitFaultsEndTheProcessWithTheirCode) {
    {
        Worker worker({"STANDIN_EXIT_AT_START=7"});
        // Both the end of output and a timeout give an empty result, so the exit code checked next
        // is what proves that the process ended.
        EXPECT_EQ(worker.next_line(), std::nullopt) << "nothing is announced";
        EXPECT_EQ(worker.wait_exit(), 7);
    }
    {
        Worker worker({"STANDIN_EXIT_MID_JOB=5", "STANDIN_FAST=1"});
        worker.handshake();
        worker.send(job_request("job-4", 2, 32));
        // The awaited message does not come; reading stops when the process ends and its output
        // closes, which leaves the last message sent as the final element.
        auto seen = worker.read_until("job_completed");
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back()["type"], "progress") << "output ends after the first progress";
        EXPECT_EQ(worker.wait_exit(), 5);
    }
    {
        Worker worker({"STANDIN_SHUTDOWN_EXIT_CODE=3", "STANDIN_FAST=1"});
        worker.handshake();
        worker.send(kShutdown);
        EXPECT_EQ(worker.wait_exit(), 3);
    }
}

TEST_F(StandinTest, HandshakeFaultsChangeWhatTheEngineAnnounces) {
    struct Case {
        std::vector<std::string> env;
        std::string type;
        std::string key;
        Json value;
    } cases[] = {
        {{"STANDIN_ENGINE_ID=other.engine"}, "engine_info", "engine_id", "other.engine"},
        {{"STANDIN_PROTOCOL_MIN=2", "STANDIN_PROTOCOL_MAX=3"}, "engine_info", "minimum_protocol_version", 2},
        {{"STANDIN_PROTOCOL_ERROR=no common protocol"}, "protocol_error", "message", "no common protocol"},
    };
    for (const auto& c : cases) {
        Worker worker(c.env);
        // The engine becomes ready as usual in all three cases; only its answer to the handshake
        // differs.
        worker.expect("worker_ready");
        worker.send(kHandshake);
        Json data = worker.expect(c.type);
        EXPECT_EQ(data[c.key], c.value) << c.env.front();
        worker.send(kShutdown);
        // Even an engine that rejected the handshake must still accept the shutdown request and
        // end with 0.
        EXPECT_EQ(worker.wait_exit(), 0);
    }
}

TEST_F(StandinTest, InvalidLinesComeBeforeTheReadyMessage) {
    // The lines are expected in the order of this list. They are read with next_line because
    // expect() parses each line and would throw on the first.
    Worker worker({"STANDIN_BAD_LINES=non_json,non_utf8,deep,empty"});
    auto not_json = worker.next_line();
    ASSERT_TRUE(not_json);
    // With the last argument false, the parser returns a discarded value instead of throwing.
    EXPECT_TRUE(Json::parse(*not_json, nullptr, false).is_discarded());
    auto not_utf8 = worker.next_line();
    ASSERT_TRUE(not_utf8);
    // The byte FF cannot occur anywhere in valid UTF-8, so finding it proves that the line is not.
    EXPECT_NE(not_utf8->find('\xff'), std::string::npos);
    auto deep = worker.next_line();
    ASSERT_TRUE(deep);
    // 100000 brackets are more than one 65536 byte read can hold, so this line also shows that
    // next_line joins several reads.
    EXPECT_NE(deep->find(std::string(100000, '[')), std::string::npos);
    // A blank line is still a line: the result holds an empty string, which differs from the empty
    // optional that means no output.
    EXPECT_EQ(worker.next_line(), "");
    auto ready = worker.next_line();
    ASSERT_TRUE(ready);
    EXPECT_EQ(Json::parse(*ready)["type"], "worker_ready");
}

}  // namespace
