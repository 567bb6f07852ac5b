// Media probes and picture previews: real dimensions and real JPEG thumbnails.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "faults.hpp"
#include "imaging.hpp"
#include "video_tools.hpp"
#include "work.hpp"

namespace standin {
namespace {

// The search for a slash after the last dot rejects dots in folder names: "/clips.mp4/readme" has
// no extension here. Matching ignores case, so "A.MOV" counts as video.
bool has_video_extension(const std::string& path) {
    auto dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* kVideo[] = {"mp4",  "mov", "m4v", "mkv", "webm", "avi", "mpg", "mpeg", "ts",
                                   "m2ts", "mts", "ogv", "wmv", "flv",  "3gp", "y4m", "ivf"};
    return std::any_of(std::begin(kVideo), std::end(kVideo), [&](const char* v) { return ext == v; });
}

// The process id separates engines running at the same time, and the atomic counter separates
// calls within one, giving names ending in "-812-0.png" and then "-812-1.png". Only the name is
// made here; ffmpeg creates the file.
std::filesystem::path temporary_picture_path() {
    static std::atomic<unsigned> counter{0};
    return std::filesystem::temp_directory_path() /
           ("quellora-standin-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".png");
}

void probe_failed(WorkEnv& env, const std::string& path, const std::string& message,
                  const std::string& reason) {
    env.send("media_probe_failed", {{"media_path", path}, {"error_message", message}, {"reason", reason}});
}

// A first frame of the video as a picture, through ffmpeg.
imaging::Pixbuf first_frame(const std::string& ffmpeg, const std::string& path, int max_dimension,
                            JobControl& control) {
    auto picture = temporary_picture_path();
    // Equal limits with "decrease" fit the frame inside a square and keep its shape: at 2048, a
    // 3840x2160 frame becomes 2048x1152.
    std::string scale = "scale=" + std::to_string(max_dimension) + ":" + std::to_string(max_dimension) +
                        ":force_original_aspect_ratio=decrease";
    // The engine's standard input carries the protocol, so -nostdin keeps ffmpeg from reading it.
    // The callback turns true as soon as the job is no longer running.
    auto result = video_tools::run({ffmpeg, "-nostdin", "-v", "error", "-y", "-i", path, "-frames:v", "1",
                                    "-vf", scale, picture.string()},
                                   nullptr, [&] { return control.check() != JobControl::State::running; });
    imaging::Pixbuf frame;
    // A failed run or an undecodable picture leaves the frame null, which callers must accept as
    // "no preview".
    if (result.exit_code == 0) frame = std::move(imaging::load(picture.string()).pixbuf);
    std::error_code ignored;
    // Runs after success and failure alike; the error_code form does not throw if ffmpeg left no
    // file.
    std::filesystem::remove(picture, ignored);
    return frame;
}

// Each failure sends one media_probe_failed and returns, so the host gets a single final answer.
// Both tools are looked up before any progress is sent, and a missing one is reported with the
// reason "external_ffmpeg_required", apart from "unreadable" for the video itself.
void probe_video(const std::string& path, int max_dimension, const std::string& external_ffmpeg,
                 WorkEnv& env) {
    auto ffmpeg = video_tools::find_ffmpeg(external_ffmpeg);
    if (!ffmpeg) {
        probe_failed(env, path,
                     "The stand-in engine reads videos only through an FFmpeg program, and none was "
                     "found. Install FFmpeg or choose it in the settings.",
                     "external_ffmpeg_required");
        return;
    }
    auto ffprobe = video_tools::find_ffprobe(*ffmpeg);
    if (!ffprobe) {
        probe_failed(env, path, "The stand-in engine needs ffprobe beside " + *ffmpeg + ".",
                     "external_ffmpeg_required");
        return;
    }
    env.send("media_probe_progress", {{"media_path", path}, {"stage", "reading_metadata"}});
    std::string error;
    auto facts = video_tools::probe(*ffprobe, path, error);
    if (!facts) {
        probe_failed(env, path, "The video could not be read: " + error, "unreadable");
        return;
    }
    env.send("media_probe_progress", {{"media_path", path}, {"stage", "rendering_preview"}});
    auto frame = first_frame(*ffmpeg, path, max_dimension, env.control);
    // Only stopping drops the answer. A cancelled probe still sends the facts already read, with
    // an empty jpeg_base64 if no frame was made.
    if (env.control.check() == JobControl::State::stopping) return;
    env.send("media_info", {{"media_path", path},
                            {"media_kind", "video"},
                            {"width", facts->width},
                            {"height", facts->height},
                            {"frame_count", facts->frame_count},
                            {"fps", facts->fps},
                            {"duration_seconds", facts->duration_seconds},
                            {"jpeg_base64", frame ? imaging::jpeg_base64(frame.get(), max_dimension) : ""},
                            {"hdr_format", facts->hdr_format},
                            {"audio_warning", ""}});
}

}  // namespace

// Every file is first tried as a picture, whatever its name; the extension matters only once
// decoding has failed, to choose between the video path and an "unreadable" answer. A picture with
// a video extension is therefore still reported as an image.
void run_media_probe(const nlohmann::json& data, WorkEnv& env) {
    std::string path = text(data, "media_path");
    int max_dimension =
        static_cast<int>(std::clamp<std::int64_t>(integer(data, "max_dimension", 2048), 16, 8192));
    env.send("media_probe_progress", {{"media_path", path}, {"stage", "opening"}});
    // A cancel merely cuts the delay short, and the probe goes on to its answer.
    if (env.control.pause(env.settings.probe_delay_ms) == JobControl::State::stopping) return;
    faults::exit_on_probe_of(env.settings.exit_on_probe, path);

    auto loaded = imaging::load(path);
    if (!loaded.pixbuf) {
        if (has_video_extension(path)) {
            probe_video(path, max_dimension, text(data, "external_ffmpeg"), env);
        } else {
            probe_failed(env, path, "The file could not be opened as a picture: " + loaded.error,
                         "unreadable");
        }
        return;
    }
    const GdkPixbuf* picture = loaded.pixbuf.get();
    // Width and height describe the full picture after it was turned upright, not the thumbnail: a
    // 6000x4000 file reports those numbers even when max_dimension is 2048.
    env.send("media_info", {{"media_path", path},
                            {"media_kind", "image"},
                            {"width", gdk_pixbuf_get_width(picture)},
                            {"height", gdk_pixbuf_get_height(picture)},
                            {"frame_count", 1},
                            {"fps", 0.0},
                            {"duration_seconds", 0.0},
                            {"jpeg_base64", imaging::jpeg_base64(picture, max_dimension)},
                            {"hdr_format", ""},
                            {"audio_warning", ""}});
}

// Follows the picture half of run_media_probe, without progress messages or a video fallback: a
// file that does not decode as a picture ends in preview_failed whatever its extension.
void run_preview(const nlohmann::json& data, WorkEnv& env) {
    std::string path = text(data, "image_path");
    int max_dimension =
        static_cast<int>(std::clamp<std::int64_t>(integer(data, "max_dimension", 2048), 16, 8192));
    if (env.control.pause(env.settings.probe_delay_ms) == JobControl::State::stopping) return;
    auto loaded = imaging::load(path);
    if (!loaded.pixbuf) {
        env.send("preview_failed", {{"image_path", path},
                                    {"error_message", "The picture could not be opened: " + loaded.error}});
        return;
    }
    const GdkPixbuf* picture = loaded.pixbuf.get();
    nlohmann::json ready = {{"image_path", path},
                            {"jpeg_base64", imaging::jpeg_base64(picture, max_dimension)},
                            {"width", gdk_pixbuf_get_width(picture)},
                            {"height", gdk_pixbuf_get_height(picture)}};
    // Echoed unchanged, whatever its JSON type, and left out when the request had none. The test
    // must come first, because indexing a const JSON object with a missing key is undefined.
    if (data.contains("comparison")) ready["comparison"] = data["comparison"];
    env.send("preview_ready", std::move(ready));
}

}  // namespace standin
