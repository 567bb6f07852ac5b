#include "commands/settings_validation.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "app/error.hpp"

namespace quellora::commands {

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool one_of(std::uint32_t value, std::initializer_list<std::uint32_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool within(std::uint32_t value, std::uint32_t low, std::uint32_t high) { return value >= low && value <= high; }

void require(bool ok, const char* message) {
    if (!ok) throw AppError::validation(message);
}

bool edit_ok(const types::UiSettings& s) {
    return one_of(s.edit_max_dimension, {512, 768, 1024}) && s.edit_steps <= 60 &&
           static_cast<std::int32_t>(s.edit_seed) >= 0 && s.edit_model_id.size() <= 64;
}

bool preset_ok(const types::UiSettings& s) {
    if (!one_of(s.quality, {"", "best", "quick", "custom"})) return false;
    if (!one_of(s.content, {"", "photo", "illustration"})) return false;
    if (s.fixes.size() > 4) return false;
    for (const auto& fix : s.fixes) {
        if (!one_of(fix, {"noise", "faces", "jpeg", "blur"})) return false;
    }
    if (s.preset_pins.size() > 64) return false;
    for (const auto& [key, value] : s.preset_pins) {
        if (key.size() > 64 || value.size() > 64) return false;
    }
    return true;
}

bool output_ok(const types::UiSettings& s) {
    return one_of(s.output_format, {"png", "jpg", "tif", "webp"}) && one_of(s.video_container, {"mp4", "mkv"}) &&
           one_of(s.video_codec, {"av1", "vp9", "auto", "ffv1", "h264", "hevc"}) &&
           one_of(s.video_hdr_mode, {"tone_map", "preserve"}) && one_of(s.precision, {"fp32", "fp16", "bf16"});
}

// The engine runs this program, so a relative path (resolved against whatever directory the
// engine happens to run in) is refused along with overlong paths and NUL bytes.
bool ffmpeg_path_ok(const std::string& path) {
    if (path.empty()) return true;
    return path.size() <= 4096 && path.find('\0') == std::string::npos && path.front() == '/';
}

// Outputs are written under this folder; a relative one would land wherever the application was
// started from. Empty keeps meaning "the default folder".
bool output_directory_ok(const std::string& directory) { return directory.empty() || directory.front() == '/'; }

bool numbers_ok(const types::UiSettings& s) {
    return within(s.output_scale, 1, 8) && within(s.tile_size, 32, 2048) && s.halo <= 256 &&
           within(s.deflicker_window, 1, 9) && s.video_crf <= 51 && within(s.jpeg_quality, 1, 100) &&
           s.face_fidelity <= 100 && one_of(s.video_target_resolution, {0, 256, 512, 720, 1080, 1440, 2160});
}

}  // namespace

void validate_settings(const types::UiSettings& s) {
    require(one_of(s.interface_scale, {100, 110, 125}), "interface scale must be 100, 110, or 125 percent");
    require(s.task.empty() || one_of(s.task, {"edit", "video", "upscale", "denoise"}), "unknown task");
    require(edit_ok(s), "unsupported edit size, step count, seed or model");
    require(preset_ok(s), "unsupported quality, content, fix, or preset pin setting");
    require(output_ok(s), "unsupported output or precision setting");
    require(!(s.video_codec == "ffv1" && s.video_container != "mkv"), "Lossless FFV1 video requires the MKV container.");
    require(ffmpeg_path_ok(s.external_ffmpeg_path), "the external FFmpeg path is invalid");
    require(output_directory_ok(s.output_directory), "the output folder must be an absolute path");
    require(numbers_ok(s), "one or more numeric settings are out of range");
}

}  // namespace quellora::commands
