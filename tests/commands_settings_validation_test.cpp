// Settings validation as one mutation table over the defaults: every boundary, and the first
// failing group decides the message.
#include <gtest/gtest.h>

#include <functional>

#include "core/error.hpp"
#include "commands/settings_validation.hpp"

namespace quellora::commands {
namespace {

using types::UiSettings;

// Turns the outcome of validate_settings into one string, "ok" when it returns or the error's
// display text when it throws, so each table row can state accepted and rejected settings in the
// same column. Only AppError is caught; another exception type leaves this helper and fails the
// test.
std::string verdict(const UiSettings& settings) {
    try {
        validate_settings(settings);
        return "ok";
    } catch (const AppError& e) {
        // A wrong kind is recorded as a failure without stopping, so the message is still returned
        // and compared too. The ASSERT form would not compile here, because it returns void from a
        // function that returns a string.
        EXPECT_EQ(e.kind(), AppError::Kind::Validation);
        return e.display();
    }
}

// These texts are compared whole with what the error displays, so rewording a message in the
// validator, even its punctuation, means changing it here too.
constexpr const char* kScale = "interface scale must be 100, 110, or 125 percent";
constexpr const char* kTask = "unknown task";
// One message serves four edit fields, so the row name has to tell which was broken. The seed
// stops at the largest signed 32-bit value: 2147483647 passes and 2147483648 does not.
constexpr const char* kEdit = "unsupported edit size, step count, seed or model";
// Also covers the limits on fixes and pins: four fixes pass and five fail, and a pin key or value
// of 65 bytes fails.
constexpr const char* kPreset = "unsupported quality, content, fix, or preset pin setting";
constexpr const char* kOutput = "unsupported output or precision setting";
// Depends on two fields together. The failing row sets only the codec and relies on the default
// container not being mkv; the passing row sets both.
constexpr const char* kFfv1 = "Lossless FFV1 video requires the MKV container.";
// Length counts the leading slash: "/" plus 4095 bytes makes 4096 and passes, one more fails. The
// NUL row passes an explicit length of 16 (11 bytes, the NUL, then 4), since without it the string
// would end at "/usr/bin/ff" and be a plain absolute path.
constexpr const char* kFfmpeg = "the external FFmpeg path is invalid";
// An empty folder is accepted, so this applies only once something is set; "./out" counts as
// relative.
constexpr const char* kOutputFolder = "the output folder must be an absolute path";
// Shared by all the plain numeric ranges, and reported after the path checks: a bad FFmpeg path or
// output folder together with halo 999 yields the path's message.
constexpr const char* kNumbers = "one or more numeric settings are out of range";

TEST(SettingsValidation, MutationsOfTheDefaults) {
    struct Case {
        const char* what;
        // Edits the defaults in place and touches only the fields under test. As the "defaults"
        // row passes, a rejection in another row comes from what that row changed.
        std::function<void(UiSettings&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"defaults", [](UiSettings&) {}, "ok"},
        {"scale 110", [](UiSettings& s) { s.interface_scale = 110; }, "ok"},
        {"scale 125", [](UiSettings& s) { s.interface_scale = 125; }, "ok"},
        {"scale 115 wins over everything", [](UiSettings& s) {
             // Breaks four groups at once, and only the scale may be reported. 115 lies between
             // the accepted 110 and 125, which shows that the scale is a set of values and not a
             // range.
             s.interface_scale = 115;
             s.task = "x";
             s.halo = 999;
             s.output_format = "jpeg";
         }, kScale},
        {"task edit", [](UiSettings& s) { s.task = "edit"; }, "ok"},
        {"task Upscale", [](UiSettings& s) { s.task = "Upscale"; }, kTask},
        {"task before edit group", [](UiSettings& s) { s.task = "x"; s.edit_steps = 99; }, kTask},
        {"edit steps 0", [](UiSettings& s) { s.edit_steps = 0; }, "ok"},
        {"edit steps 60", [](UiSettings& s) { s.edit_steps = 60; }, "ok"},
        {"edit steps 61", [](UiSettings& s) { s.edit_steps = 61; }, kEdit},
        {"edit size 768", [](UiSettings& s) { s.edit_max_dimension = 768; }, "ok"},
        {"edit size 600", [](UiSettings& s) { s.edit_max_dimension = 600; }, kEdit},
        {"edit seed max", [](UiSettings& s) { s.edit_seed = 2147483647u; }, "ok"},
        {"edit seed 2^31", [](UiSettings& s) { s.edit_seed = 2147483648u; }, kEdit},
        {"edit model 64 bytes", [](UiSettings& s) { s.edit_model_id = std::string(64, 'm'); }, "ok"},
        {"edit model 65 bytes", [](UiSettings& s) { s.edit_model_id = std::string(65, 'm'); }, kEdit},
        {"quality best", [](UiSettings& s) { s.quality = "best"; }, "ok"},
        {"quality fast", [](UiSettings& s) { s.quality = "fast"; }, kPreset},
        {"content empty", [](UiSettings& s) { s.content = ""; }, "ok"},
        {"content anime", [](UiSettings& s) { s.content = "anime"; }, kPreset},
        {"four fixes", [](UiSettings& s) { s.fixes = {"noise", "faces", "jpeg", "blur"}; }, "ok"},
        {"five fixes", [](UiSettings& s) { s.fixes = {"noise", "faces", "jpeg", "blur", "noise"}; }, kPreset},
        {"unknown fix", [](UiSettings& s) { s.fixes = {"scratches"}; }, kPreset},
        {"64 pins", [](UiSettings& s) {
             // Distinct keys k0 to k63 give exactly 64 entries; a repeated key would overwrite one
             // and miss the boundary.
             for (int i = 0; i < 64; ++i) s.preset_pins["k" + std::to_string(i)] = "v";
         }, "ok"},
        {"65 pins", [](UiSettings& s) {
             // Keys k0 to k64 make 65 entries. Each key and value is short, so only the count can
             // cause the rejection.
             for (int i = 0; i < 65; ++i) s.preset_pins["k" + std::to_string(i)] = "v";
         }, kPreset},
        {"pin key 65 bytes", [](UiSettings& s) { s.preset_pins[std::string(65, 'k')] = "v"; }, kPreset},
        {"pin value 65 bytes", [](UiSettings& s) { s.preset_pins["k"] = std::string(65, 'v'); }, kPreset},
        {"format jpeg", [](UiSettings& s) { s.output_format = "jpeg"; }, kOutput},
        {"format webp", [](UiSettings& s) { s.output_format = "webp"; }, "ok"},
        {"container mov", [](UiSettings& s) { s.video_container = "mov"; }, kOutput},
        {"codec h265", [](UiSettings& s) { s.video_codec = "h265"; }, kOutput},
        {"hdr keep", [](UiSettings& s) { s.video_hdr_mode = "keep"; }, kOutput},
        {"precision fp8", [](UiSettings& s) { s.precision = "fp8"; }, kOutput},
        {"ffv1 in mp4", [](UiSettings& s) { s.video_codec = "ffv1"; }, kFfv1},
        {"ffv1 in mkv", [](UiSettings& s) { s.video_codec = "ffv1"; s.video_container = "mkv"; }, "ok"},
        {"ffmpeg 4096 bytes", [](UiSettings& s) { s.external_ffmpeg_path = "/" + std::string(4095, 'f'); }, "ok"},
        {"ffmpeg 4097 bytes", [](UiSettings& s) { s.external_ffmpeg_path = "/" + std::string(4096, 'f'); }, kFfmpeg},
        {"ffmpeg NUL", [](UiSettings& s) { s.external_ffmpeg_path = std::string("/usr/bin/ff\0mpeg", 16); }, kFfmpeg},
        {"ffmpeg relative", [](UiSettings& s) { s.external_ffmpeg_path = "bin/ffmpeg"; }, kFfmpeg},
        {"ffmpeg absolute", [](UiSettings& s) { s.external_ffmpeg_path = "/usr/bin/ffmpeg"; }, "ok"},
        {"output folder empty", [](UiSettings& s) { s.output_directory = ""; }, "ok"},
        {"output folder absolute", [](UiSettings& s) { s.output_directory = "/srv/out"; }, "ok"},
        {"output folder relative", [](UiSettings& s) { s.output_directory = "rel/out"; }, kOutputFolder},
        {"output folder dot", [](UiSettings& s) { s.output_directory = "./out"; }, kOutputFolder},
        {"output folder before numbers", [](UiSettings& s) { s.output_directory = "out"; s.halo = 999; }, kOutputFolder},
        {"scale 0", [](UiSettings& s) { s.output_scale = 0; }, kNumbers},
        {"scale 8", [](UiSettings& s) { s.output_scale = 8; }, "ok"},
        {"scale 9", [](UiSettings& s) { s.output_scale = 9; }, kNumbers},
        {"tile 31", [](UiSettings& s) { s.tile_size = 31; }, kNumbers},
        {"tile 2048", [](UiSettings& s) { s.tile_size = 2048; }, "ok"},
        {"tile 2049", [](UiSettings& s) { s.tile_size = 2049; }, kNumbers},
        {"halo 0", [](UiSettings& s) { s.halo = 0; }, "ok"},
        {"halo 256", [](UiSettings& s) { s.halo = 256; }, "ok"},
        {"halo 257", [](UiSettings& s) { s.halo = 257; }, kNumbers},
        {"deflicker 0", [](UiSettings& s) { s.deflicker_window = 0; }, kNumbers},
        {"deflicker 9", [](UiSettings& s) { s.deflicker_window = 9; }, "ok"},
        {"deflicker 10", [](UiSettings& s) { s.deflicker_window = 10; }, kNumbers},
        {"crf 51", [](UiSettings& s) { s.video_crf = 51; }, "ok"},
        {"crf 52", [](UiSettings& s) { s.video_crf = 52; }, kNumbers},
        {"jpeg 0", [](UiSettings& s) { s.jpeg_quality = 0; }, kNumbers},
        {"jpeg 100", [](UiSettings& s) { s.jpeg_quality = 100; }, "ok"},
        {"jpeg 101", [](UiSettings& s) { s.jpeg_quality = 101; }, kNumbers},
        {"face 100", [](UiSettings& s) { s.face_fidelity = 100; }, "ok"},
        {"face 101", [](UiSettings& s) { s.face_fidelity = 101; }, kNumbers},
        {"target 1000", [](UiSettings& s) { s.video_target_resolution = 1000; }, kNumbers},
        {"target 2160", [](UiSettings& s) { s.video_target_resolution = 2160; }, "ok"},
        {"ffmpeg before numbers", [](UiSettings& s) { s.external_ffmpeg_path = "x"; s.halo = 999; }, kFfmpeg},
    };
    for (const auto& c : cases) {
        // Names the row in failures raised below, including the kind check inside verdict, which
        // would otherwise point to the same line for every row.
        SCOPED_TRACE(c.what);
        // Built anew for each row, so one row's change cannot leak into the next and the order of
        // rows does not matter.
        UiSettings settings;
        c.change(settings);
        EXPECT_EQ(verdict(settings), c.expected);
    }
}

}  // namespace
}  // namespace quellora::commands
