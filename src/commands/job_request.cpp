/*
 * Turns one media item, the batch settings and the chosen model into the message for the engine.
 * build_job_message picks one of three shapes, by the model selection first and the task second.
 * The two video shapes start from video_common and add their own keys, while a still image gets
 * its own object with a list of stages. The functions only read their arguments and share no
 * changing state.
 */
#include "commands/job_request.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "util/utf8.hpp"
#include "worker/envelope.hpp"

namespace quellora::commands {

namespace {

using json::Value;

constexpr double kPreviewMaxFps = 2.0;
constexpr std::uint32_t kPreviewMaxDimension = 320;

// A Linux path may hold any bytes, but JSON text has to be UTF-8.
std::string path_text(const std::filesystem::path& path) { return utf8::decode_lossy(path.native()); }

// The setting counts in hundredths: 75 is sent as 0.75.
double face_fidelity(const types::StartBatchInput& input) { return static_cast<double>(input.face_fidelity) / 100.0; }

// Denoising keeps the size. Otherwise the wanted scale is capped at the selection's scale and is
// at least 1: 4 with a selection scale of 2 gives 2, and 0 gives 1.
std::uint32_t image_output_scale(const types::StartBatchInput& input, const ImageSelection& selection) {
    if (input.task == "denoise") return 1;
    return std::max<std::uint32_t>(1, std::min(input.output_scale, selection.scale));
}

// A resolution set in the input wins. With 0 it is derived from the shorter side: 1920 by 1080 at
// scale 2 gives 2160. The product is formed in 64 bits and capped, so a huge value cannot wrap
// round to a small one.
std::uint32_t target_resolution(const types::StartBatchInput& input, const types::MediaItem& media) {
    if (input.video_target_resolution != 0) return input.video_target_resolution;
    const std::uint64_t shorter = std::min(media.width, media.height);
    const std::uint64_t target = shorter * input.output_scale;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(target, std::numeric_limits<std::uint32_t>::max()));
}

// Keys shared by every video request.
Value video_common(const std::string& job_id, const std::filesystem::path& output_path, const types::MediaItem& media,
                   const types::StartBatchInput& input) {
    Value data = Value::object();
    data["container"] = input.video_container;
    data["crf"] = input.video_crf;
    data["deflicker_window"] = input.deflicker_window;
    data["device"] = input.device;
    // Keys without a value are written as null rather than left out, so both video shapes carry
    // the same common keys.
    data["end_frame"] = nullptr;
    data["external_ffmpeg"] = input.external_ffmpeg_path;
    data["fps"] = nullptr;
    data["halo"] = input.halo;
    data["hdr_mode"] = input.video_hdr_mode;
    data["job_id"] = job_id;
    data["keyframe_interval"] = nullptr;
    data["neural_engine"] = input.neural_engine;
    data["output_scale"] = input.output_scale;
    data["output_video_path"] = path_text(output_path);
    data["precision"] = input.precision;
    data["preview_enabled"] = input.enable_live_preview;
    data["preview_max_dimension"] = kPreviewMaxDimension;
    data["preview_max_fps"] = kPreviewMaxFps;
    data["safe_memory"] = input.safe_memory;
    data["start_frame"] = nullptr;
    data["tile_size"] = input.tile_size;
    data["video_codec"] = input.video_codec;
    data["video_path"] = media.path;
    return data;
}

// A temporal model is named by its bundle folder, kind and id instead of a checkpoint file, so
// model_path is empty and there is no face model. The unverified-checkpoint permission and
// deflicker are off here whatever the batch settings say.
Value temporal_video_request(const std::string& job_id, const std::filesystem::path& output_path,
                             const types::MediaItem& media, const types::StartBatchInput& input, const TemporalVideoSelection& video) {
    Value data = video_common(job_id, output_path, media, input);
    data["allow_unverified_checkpoint"] = false;
    data["bundle_dir"] = video.bundle_dir;
    data["deflicker"] = false;
    data["face_model_path"] = nullptr;
    data["model_kind"] = video.engine_kind;
    data["model_path"] = "";
    data["target_resolution"] = target_resolution(input, media);
    data["temporal_overlap"] = video.temporal_overlap;
    data["temporal_window"] = video.temporal_window;
    data["video_low_memory"] = input.video_low_memory;
    data["video_model_id"] = video.model_id;
    return data;
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// Runs an image model on a video, so the checkpoint path and the optional face model come from the
// image selection. The bundle is null and the temporal values are zero, since those belong to the
// temporal shape.
Value frame_video_request(const std::string& job_id, const std::filesystem::path& output_path, const types::MediaItem& media,
                          const types::StartBatchInput& input, const ImageSelection& image) {
    Value data = video_common(job_id, output_path, media, input);
    data["allow_unverified_checkpoint"] = input.allow_unsafe_pickle_model;
    data["bundle_dir"] = nullptr;
    data["deflicker"] = input.deflicker;
    data["face_fidelity"] = face_fidelity(input);
    data["face_model_path"] = optional_text(image.face_path);
    data["model_kind"] = "spandrel_image";
    data["model_path"] = image.model_path;
    data["target_resolution"] = 0u;
    data["temporal_overlap"] = 0u;
    data["temporal_window"] = 0u;
    return data;
}

// The list runs from optional preprocessing through the main model to the optional face model. A
// denoise task with neither extra yields a single "restore" stage; an upscale with both yields
// three stages.
Value image_stages(const types::StartBatchInput& input, const ImageSelection& image) {
    Value stages = Value::array();
    if (image.preprocess) {
        stages.push_back({{"kind", image.preprocess->kind},
                          {"model_id", image.preprocess->model_id},
                          {"model_path", image.preprocess->model_path}});
    }
    stages.push_back({{"kind", input.task == "denoise" ? "restore" : "upscale"},
                      {"model_id", input.model_id},
                      {"model_path", image.model_path}});
    if (image.face_path) {
        stages.push_back({{"execution", "fused-with-upscale"},
                          {"fidelity", face_fidelity(input)},
                          {"kind", "face_restore"},
                          {"model_id", image.face_model_id},
                          {"model_path", *image.face_path}});
    }
    return stages;
}

// The model and face paths appear twice, as flat keys and inside the stages. Both come from the
// same selection, and a change to one place has to be matched in the other.
Value image_request(const std::string& job_id, const std::filesystem::path& output_path, const types::MediaItem& media,
                    const std::filesystem::path& work_dir, const types::StartBatchInput& input, const ImageSelection& image) {
    Value data = Value::object();
    data["allow_unverified_checkpoint"] = input.allow_unsafe_pickle_model;
    data["device"] = input.device;
    data["face_fidelity"] = face_fidelity(input);
    data["face_model_path"] = optional_text(image.face_path);
    data["halo"] = input.halo;
    data["image_path"] = media.path;
    data["job_id"] = job_id;
    data["jpeg_quality"] = input.jpeg_quality;
    data["model_path"] = image.model_path;
    data["neural_engine"] = input.neural_engine;
    data["output_format"] = input.output_format;
    data["output_path"] = path_text(output_path);
    data["output_scale"] = image_output_scale(input, image);
    data["precision"] = input.precision;
    data["preserve_metadata"] = input.preserve_metadata;
    data["preview_enabled"] = input.enable_live_preview;
    data["preview_max_dimension"] = kPreviewMaxDimension;
    data["preview_max_fps"] = kPreviewMaxFps;
    data["safe_memory"] = input.safe_memory;
    data["scratch_directory"] = path_text(work_dir);
    data["stages"] = image_stages(input, image);
    data["tile_size"] = input.tile_size;
    return data;
}

}  // namespace

json::Value build_job_message(const std::string& job_id, const std::filesystem::path& output_path,
                              const types::MediaItem& media, const std::filesystem::path& work_dir,
                              const types::StartBatchInput& input, const ModelSelection& selection) {
    // The selection is tested before the task, so a temporal model makes a video request whatever
    // the task is. After this test the selection has to be an ImageSelection: std::get throws for
    // anything else.
    if (const auto* video = std::get_if<TemporalVideoSelection>(&selection)) {
        return worker::request("video_job_request", temporal_video_request(job_id, output_path, media, input, *video));
    }
    const auto& image = std::get<ImageSelection>(selection);
    if (input.task == "video") {
        return worker::request("video_job_request", frame_video_request(job_id, output_path, media, input, image));
    }
    return worker::request("job_request", image_request(job_id, output_path, media, work_dir, input, image));
}

}  // namespace quellora::commands
