// Golden texts of the engine request shapes: keys in byte order, exact values.
#include <gtest/gtest.h>

#include "commands/job_request.hpp"
#include "commands/model_selection.hpp"
#include "json/json.hpp"
#include "support/command_fixtures.hpp"

namespace quellora::commands {
namespace {

using testing::batch;
using testing::test_catalog;
using types::StartBatchInput;

// Turns a batch input and a media item into an engine request and compares its compact JSON with
// literal text. A test completes the input first, since resolve_model_selection reads it, and then
// passes both the input and the selection to build_job_message. Tests set only the fields their
// case is about; the remaining values come from the shared fixtures or the builder. Comparing the
// whole text makes an added, renamed or moved key fail, while the denoise test checks selected
// parts.
types::MediaItem media(std::string path, std::uint32_t w, std::uint32_t h) {
    types::MediaItem m;
    m.id = "m1";
    m.path = std::move(path);
    m.width = w;
    m.height = h;
    return m;
}

// Covers the longest stage list, with a model before the upscaler and a face model after it. The
// scale of 2 is asked for explicitly and must reach output_scale.
TEST(JobRequest, GoldenImageRequestWithPreprocessAndFace) {
    StartBatchInput in = batch("upscale", "up4");
    in.output_scale = 2;
    in.enable_face_model = true;
    in.preprocess_model_id = "fbcnn_color";
    const auto selection = resolve_model_selection(test_catalog(), in);
    const auto message = build_job_message("job-1", "/out/beach_upscaled_2x.png", media("/in/beach.jpg", 640, 480),
                                           "/data/work", in, selection);
    // Stages are listed in working order: deblock, upscale, face_restore. The face model appears
    // twice, as face_model_path at the top level and as a stage marked as fused with the upscale,
    // and both places carry the same 0.7 fidelity.
    EXPECT_EQ(json::to_compact(message),
              R"({"data":{"allow_unverified_checkpoint":false,"device":"cpu","face_fidelity":0.7,)"
              R"("face_model_path":"/models/face4.safetensors","halo":32,"image_path":"/in/beach.jpg",)"
              R"("job_id":"job-1","jpeg_quality":98,"model_path":"/models/up4.safetensors","neural_engine":true,)"
              R"("output_format":"png","output_path":"/out/beach_upscaled_2x.png","output_scale":2,"precision":"fp32",)"
              R"("preserve_metadata":true,"preview_enabled":true,"preview_max_dimension":320,"preview_max_fps":2.0,)"
              R"("safe_memory":false,"scratch_directory":"/data/work","stages":[)"
              R"({"kind":"deblock","model_id":"fbcnn_color","model_path":"/models/fbcnn_color.safetensors"},)"
              R"({"kind":"upscale","model_id":"up4","model_path":"/models/up4.safetensors"},)"
              R"({"execution":"fused-with-upscale","fidelity":0.7,"kind":"face_restore","model_id":"face4",)"
              R"("model_path":"/models/face4.safetensors"}],"tile_size":256},"type":"job_request"})");
}

// A job that keeps the picture size: output_scale is 1, and the single stage has the kind
// "restore", not the name of the mode.
TEST(JobRequest, GoldenDenoiseRequest) {
    StartBatchInput in = batch("denoise", "denoise1");
    const auto selection = resolve_model_selection(test_catalog(), in);
    const auto text = json::to_compact(
        build_job_message("j", "/o/a_denoised.png", media("/i/a.png", 10, 10), "/w", in, selection));
    // Without a face model the key stays in the request with null; it is not left out.
    EXPECT_NE(text.find(R"("face_model_path":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("output_scale":1,)"), std::string::npos);
    // The closing bracket is part of the match, so a second stage would fail the check.
    EXPECT_NE(text.find(R"("stages":[{"kind":"restore","model_id":"denoise1","model_path":"/models/denoise1.safetensors"}])"),
              std::string::npos);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // starts-with test.
    EXPECT_EQ(text.rfind(R"({"data":{"allow_unverified_checkpoint":)", 0), 0u);
    EXPECT_TRUE(text.ends_with(R"("type":"job_request"})"));
}

// The input names both an image model and a video model; the video model decides the request,
// giving model_kind seedvr2, a bundle folder and an empty model_path.
TEST(JobRequest, GoldenTemporalVideoRequest) {
    StartBatchInput in = batch("video", "up4");
    in.video_model_id = "seedvr";
    in.output_scale = 2;
    in.video_low_memory = true;
    in.external_ffmpeg_path = "/usr/bin/ffmpeg";
    const auto selection = resolve_model_selection(test_catalog(), in);
    const auto message =
        build_job_message("v1", "/out/clip_video_2x.mp4", media("/in/clip.mov", 1920, 1080), "/w", in, selection);
    // No target resolution was set, so it is worked out from the clip: 1080 lines times the scale
    // of 2 gives 2160. This shape has video_low_memory and video_model_id but no face_fidelity;
    // the frame-by-frame request below is the other way round.
    EXPECT_EQ(json::to_compact(message),
              R"({"data":{"allow_unverified_checkpoint":false,"bundle_dir":"/models/seedvr","container":"mp4","crf":18,)"
              R"("deflicker":false,"deflicker_window":3,"device":"cpu","end_frame":null,"external_ffmpeg":"/usr/bin/ffmpeg",)"
              R"("face_model_path":null,"fps":null,"halo":32,"hdr_mode":"tone_map","job_id":"v1","keyframe_interval":null,)"
              R"("model_kind":"seedvr2","model_path":"","neural_engine":true,"output_scale":2,)"
              R"("output_video_path":"/out/clip_video_2x.mp4","precision":"fp32","preview_enabled":true,)"
              R"("preview_max_dimension":320,"preview_max_fps":2.0,"safe_memory":false,"start_frame":null,)"
              R"("target_resolution":2160,"temporal_overlap":4,"temporal_window":21,"tile_size":256,)"
              R"("video_codec":"auto","video_low_memory":true,"video_model_id":"seedvr","video_path":"/in/clip.mov"},)"
              R"("type":"video_job_request"})");
    // An explicit target replaces the computed 2160. The selection made earlier is used again, so
    // the builder must read this field from the input, not from the selection.
    in.video_target_resolution = 1440;
    const auto text = json::to_compact(
        build_job_message("v1", "/o.mp4", media("/in/clip.mov", 1920, 1080), "/w", in, selection));
    EXPECT_NE(text.find(R"("target_resolution":1440,)"), std::string::npos);
}

// Without a video model the image model runs on single frames, so the request names a model file
// and sends null for bundle_dir.
TEST(JobRequest, GoldenFrameByFrameVideoRequest) {
    StartBatchInput in = batch("video", "up4");
    in.deflicker = true;
    const auto selection = resolve_model_selection(test_catalog(), in);
    const auto message =
        build_job_message("f1", "/out/clip_video_4x.mkv", media("/in/clip.mp4", 640, 360), "/w", in, selection);
    // The temporal window, its overlap and the target resolution are all 0 here. The container
    // stays mp4 although the output path ends in .mkv, so it is not taken from the file name. An
    // unset external FFmpeg is sent as an empty string, not as null.
    EXPECT_EQ(json::to_compact(message),
              R"({"data":{"allow_unverified_checkpoint":false,"bundle_dir":null,"container":"mp4","crf":18,)"
              R"("deflicker":true,"deflicker_window":3,"device":"cpu","end_frame":null,"external_ffmpeg":"",)"
              R"("face_fidelity":0.7,"face_model_path":null,"fps":null,"halo":32,"hdr_mode":"tone_map","job_id":"f1",)"
              R"("keyframe_interval":null,"model_kind":"spandrel_image","model_path":"/models/up4.safetensors",)"
              R"("neural_engine":true,"output_scale":4,"output_video_path":"/out/clip_video_4x.mkv","precision":"fp32",)"
              R"("preview_enabled":true,"preview_max_dimension":320,"preview_max_fps":2.0,"safe_memory":false,)"
              R"("start_frame":null,"target_resolution":0,"temporal_overlap":0,"temporal_window":0,"tile_size":256,)"
              R"("video_codec":"auto","video_path":"/in/clip.mp4"},"type":"video_job_request"})");
}

}  // namespace
}  // namespace quellora::commands
