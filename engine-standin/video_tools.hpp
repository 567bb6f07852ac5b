// The ffmpeg and ffprobe programs, when the machine has them: the stand-in reads and writes
// video only through them.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace standin::video_tools {

// The ffmpeg program to use: `preferred` when it names an executable file, else the one named by
// QUELLORA_EXTERNAL_FFMPEG, else "ffmpeg" on the search path.
std::optional<std::string> find_ffmpeg(const std::string& preferred);

// The ffprobe program beside that ffmpeg, else on the search path.
std::optional<std::string> find_ffprobe(const std::string& ffmpeg);

struct RunResult {
    bool started = false;
    bool aborted = false;    // ended by `should_abort`
    int exit_code = -1;      // -1 when ended by a signal
    std::string error_tail;  // the end of its standard error
};

// Runs a program without a shell, standard input from /dev/null. Each standard-output line goes
// to `on_line`; `should_abort` is asked every 50 ms and, when true, the program is killed.
RunResult run(const std::vector<std::string>& argv, const std::function<void(const std::string&)>& on_line,
              const std::function<bool()>& should_abort);

// What ffprobe says about a video's first video stream.
struct VideoFacts {
    int width = 0;
    int height = 0;
    std::uint64_t frame_count = 0;
    double fps = 0.0;
    double duration_seconds = 0.0;
    std::string hdr_format;  // "PQ", "HLG" or empty
    bool has_audio = false;
};
std::optional<VideoFacts> probe(const std::string& ffprobe, const std::string& path, std::string& error);

}  // namespace standin::video_tools
