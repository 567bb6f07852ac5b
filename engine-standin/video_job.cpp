// Video jobs, through the ffmpeg program: the video is resampled by the requested scale and
// written to the requested path; without ffmpeg the job fails with a clear message.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "system_info.hpp"
#include "video_tools.hpp"
#include "work.hpp"

namespace standin {
namespace fs = std::filesystem;
namespace {

// The encoder for a codec word; empty leaves the choice to ffmpeg.
std::string encoder_for(const std::string& codec) {
    if (codec == "av1") return "libsvtav1";
    if (codec == "vp9") return "libvpx-vp9";
    if (codec == "h264") return "libx264";
    if (codec == "hevc") return "libx265";
    if (codec == "ffv1") return "ffv1";
    // The word "auto" and unknown words end here. The caller then leaves out -c:v, and ffmpeg
    // picks an encoder from the extension of the output.
    return {};
}

// Reports a phase of the job as a whole. The remaining time is fixed at 0 here; the estimates are
// sent from the line callback in run_video_job.
void stage(WorkEnv& env, const std::string& name, std::uint64_t done, std::uint64_t frames, double elapsed) {
    env.send("video_stage_progress", {{"stage", name},
                                      {"completed", 0},
                                      {"total", 0},
                                      {"frame_index", done},
                                      {"total_frames", frames},
                                      {"frames_processed", done},
                                      {"elapsed_seconds", elapsed},
                                      {"estimated_remaining_seconds", 0.0}});
}

}  // namespace

// Runs one job from start to its closing message: check the request, probe the input, let ffmpeg
// write a partial file, then move that file to the requested path. The output path is not touched
// until ffmpeg has succeeded, so a failed or cancelled conversion leaves an earlier file there as
// it was.
void run_video_job(const nlohmann::json& data, WorkEnv& env) {
    Stopwatch clock;
    env.job_started();
    std::string input = text(data, "video_path");
    std::string output = text(data, "output_video_path");
    if (output.empty()) {
        env.send("job_failed", {{"error_message", "The video job request names no output path."}});
        return;
    }
    auto ffmpeg = video_tools::find_ffmpeg(text(data, "external_ffmpeg"));
    if (!ffmpeg) {
        env.send("job_failed",
                 {{"error_message",
                   "The stand-in engine processes video only through the ffmpeg program, and none was "
                   "found on this computer."}});
        return;
    }
    stage(env, "reading_frames", 0, 0, clock.seconds());
    std::uint64_t frames = 0;
    // A missing ffprobe only costs the frame total, which stays 0. A probe that fails ends the
    // job, with the reason taken from ffprobe.
    if (auto ffprobe = video_tools::find_ffprobe(*ffmpeg)) {
        std::string error;
        auto facts = video_tools::probe(*ffprobe, input, error);
        if (!facts) {
            env.send("job_failed", {{"error_message", "The video could not be read: " + error}});
            return;
        }
        frames = facts->frame_count;
    }
    auto memory = sample_memory();
    env.send("video_memory", {{"gpu_sample_available", false},
                              {"device_free_memory", 0},
                              {"device_allocated_memory", 0},
                              {"system_ram_available", memory.available}});

    // Clamped while still 64 bits wide, so a huge request becomes 8 instead of wrapping in the
    // cast; 0 and negative values become 1.
    int scale = static_cast<int>(std::clamp<std::int64_t>(integer(data, "output_scale", 1), 1, 8));
    std::string temporary = text(data, "temporary_directory");
    std::error_code ec;
    // A temporary folder that is not named or does not exist is passed over in favour of the
    // output's own folder, where the final rename stays within one directory.
    fs::path folder = !temporary.empty() && fs::is_directory(temporary, ec) ? fs::path(temporary)
                                                                            : fs::path(output).parent_path();
    // The partial file keeps the output's extension because ffmpeg chooses the container from it.
    fs::path partial = folder / ("standin-video-partial" + fs::path(output).extension().string());

    // Halving, truncating and doubling keeps both sides even, as 4:2:0 encoders require: a width
    // of 641 at scale 3 gives 961.5, then 961, then 1922. Each argument is its own element and no
    // shell is involved, so paths with spaces need no quoting.
    std::vector<std::string> argv = {*ffmpeg,
                                     "-nostdin",
                                     "-v",
                                     "error",
                                     "-y",
                                     "-i",
                                     input,
                                     "-vf",
                                     "scale=trunc(iw*" + std::to_string(scale) + "/2)*2:trunc(ih*" +
                                         std::to_string(scale) + "/2)*2:flags=bicubic"};
    std::string encoder = encoder_for(text(data, "video_codec", "auto"));
    if (!encoder.empty()) argv.insert(argv.end(), {"-c:v", encoder});
    // FFV1 is lossless and takes no quality factor.
    if (encoder != "ffv1") argv.insert(argv.end(), {"-crf", std::to_string(integer(data, "crf", 28))});
    // ffmpeg applies output options to the path that follows them, so the path has to be the last
    // argument.
    argv.insert(argv.end(), {"-progress", "pipe:1", "-nostats", partial.string()});

    stage(env, "enhancing", 0, frames, clock.seconds());
    std::uint64_t last_reported = 0;
    bool reported_any = false;
    auto result = video_tools::run(
        argv,
        [&](const std::string& line) {
            if (line.rfind("frame=", 0) != 0) return;
            std::uint64_t done = std::strtoull(line.c_str() + 6, nullptr, 10);
            // ffmpeg can repeat a frame number in successive progress blocks. The flag is needed
            // beside last_reported so that a first report of frame 0 is not taken for a repeat.
            if (reported_any && done == last_reported) return;
            double elapsed = clock.seconds();
            // 40 of 100 frames in 4 seconds gives 4 / 40 * 60 = 6 seconds left. The conditions
            // avoid a division by zero and an unsigned wrap when the total is unknown or was
            // estimated too low.
            double remaining = done > 0 && frames > done ? elapsed / done * (frames - done) : 0.0;
            env.send("video_frame_started", {{"frame_index", done}, {"total_frames", frames}});
            env.send("video_tile_progress", {{"frame_index", done},
                                             {"completed_tiles", 1},
                                             {"total_tiles", 1},
                                             {"total_frames", frames},
                                             {"frames_processed", done},
                                             {"elapsed_seconds", elapsed},
                                             {"estimated_remaining_seconds", remaining},
                                             {"active_tile_size", 0}});
            env.send("video_frame_completed", {{"frames_processed", done},
                                               {"total_frames", frames},
                                               {"elapsed_seconds", elapsed},
                                               {"estimated_remaining_seconds", remaining},
                                               {"jpeg_base64", ""}});
            last_reported = done;
            reported_any = true;
            env.progressed();
        },
        [&] { return env.control.check() != JobControl::State::running; });

    // Asked again because the state can change after the last poll inside run(). In that case even
    // a finished partial file is discarded. Only a cancelled job gets an answer here; another
    // state that is not running ends without a message.
    auto state = env.control.check();
    if (result.aborted || state != JobControl::State::running) {
        fs::remove(partial, ec);
        if (state == JobControl::State::cancelled) env.send("job_cancelled");
        return;
    }
    // The check above has already handled an aborted run, so this exit code is not the result of
    // our own kill.
    if (!result.started || result.exit_code != 0) {
        fs::remove(partial, ec);
        env.send("job_failed",
                 {{"error_message",
                   "ffmpeg could not process the video: " +
                       (result.error_tail.empty() ? std::string("no reason given") : result.error_tail)}});
        return;
    }
    stage(env, "saving", frames, frames, clock.seconds());
    // A rename fails across file systems, which can happen when the partial file lies in the
    // temporary folder. The copy below covers that case.
    fs::rename(partial, output, ec);
    if (ec) {
        fs::copy_file(partial, output, fs::copy_options::overwrite_existing, ec);
        // Removing the partial file uses a second error code, so that it cannot overwrite the
        // result of the copy, which decides between failure and completion.
        std::error_code ignored;
        fs::remove(partial, ignored);
        if (ec) {
            env.send("job_failed", {{"error_message", "The video could not be written: " + ec.message()}});
            return;
        }
    }
    env.send("video_job_completed", {{"output_path", output},
                                     {"elapsed_seconds", clock.seconds()},
                                     {"inference_seconds", clock.seconds()}});
}

}  // namespace standin
