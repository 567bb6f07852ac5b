/*
 * Makes a WebM copy with VP9 video and Opus audio by running ffmpeg as a child process and
 * relaying its progress as JSON lines. The steps run in order: find ffmpeg, ask ffprobe for the
 * frame count, convert, report the end. The count is optional: when ffprobe is absent or cannot
 * read the source, the total stays 0 and the conversion still runs. Errors go to standard error,
 * so standard output carries progress alone.
 */
#include "playback_copy.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "video_tools.hpp"

namespace standin {
namespace {

void report(const std::string& stage, std::uint64_t frame, std::uint64_t total) {
    nlohmann::json line = {{"stage", stage}, {"frame", frame}, {"total", total}};
    std::printf("%s\n", line.dump().c_str());
    // Standard output is fully buffered when it is a pipe, so without this flush the reader would
    // get progress in late bursts.
    std::fflush(stdout);
}

}  // namespace

int make_playback_copy(const std::string& source, const std::string& output) {
    auto ffmpeg = video_tools::find_ffmpeg("");
    if (!ffmpeg) {
        std::fprintf(stderr,
                     "the stand-in engine makes playback copies with the ffmpeg program, and none was "
                     "found (install FFmpeg or set QUELLORA_EXTERNAL_FFMPEG)\n");
        return 1;
    }
    report("probing", 0, 0);
    std::uint64_t total = 0;
    if (auto ffprobe = video_tools::find_ffprobe(*ffmpeg)) {
        std::string ignored;
        if (auto facts = video_tools::probe(*ffprobe, source, ignored)) total = facts->frame_count;
    }
    report("converting", 0, total);
    // Fit within 1280 px, even sizes, 8-bit 4:2:0: what every web view plays.
    const std::string filter =
        "scale='min(1280,iw)':'min(1280,ih)':force_original_aspect_ratio=decrease,"
        "scale=trunc(iw/2)*2:trunc(ih/2)*2,format=yuv420p";
    // The filter turns 1920x1080 into 1280x720, and 853x480 into 852x480. The question mark in
    // 0:a:0? lets a video without sound through.
    auto result = video_tools::run(
        {*ffmpeg,      "-nostdin",  "-v",       "error",     "-y",   "-i",   source,
         "-map",       "0:v:0",     "-map",     "0:a:0?",    "-vf",  filter, "-c:v",
         "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",    "-b:v", "0",
         "-crf",       "36",        "-c:a",     "libopus",   "-b:a", "96k",  "-progress",
         "pipe:1",     "-nostats",  "-f",       "webm",      output},
        [&](const std::string& line) {
            if (line.rfind("frame=", 0) == 0) {
                report("converting", std::strtoull(line.c_str() + 6, nullptr, 10), total);
            }
        },
        nullptr);
    if (!result.started || result.exit_code != 0) {
        std::fprintf(
            stderr, "%s\n",
            result.error_tail.empty() ? "ffmpeg could not convert the video" : result.error_tail.c_str());
        return 1;
    }
    report("done", total, total);
    return 0;
}

}  // namespace standin
