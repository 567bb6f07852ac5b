/*
 * Checks a settings record against one table of rules and uses that table in two ways.
 * settings_refusal stops at the first broken rule and returns its message, for a caller that
 * rejects the whole record. without_refused_values goes through the whole table and puts the
 * default in place of each refused value, so the good settings survive. Since both walk the same
 * table, a new rule takes effect in both, and its default must satisfy it or the repaired record
 * would still be refused.
 */
#include "types/settings_rules.hpp"

#include <algorithm>
#include <initializer_list>

namespace quellora::types {

namespace {

// Shared by pointer among the rules of a group, so a message names the group and not the single
// value that failed.
constexpr const char* kScale = "interface scale must be 100, 110, or 125 percent";
constexpr const char* kTask = "unknown task";
constexpr const char* kEdit = "unsupported edit size, step count, seed or model";
constexpr const char* kPreset = "unsupported quality, content, fix, or preset pin setting";
constexpr const char* kOutput = "unsupported output or precision setting";
constexpr const char* kFfv1 = "Lossless FFV1 video requires the MKV container.";
constexpr const char* kFfmpeg = "the external FFmpeg path is invalid";
constexpr const char* kOutputFolder = "the output folder must be an absolute path";
constexpr const char* kNumbers = "one or more numeric settings are out of range";

// Matches whole strings and case: "png" is found in the output formats, "PNG" is not.
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool one_of(std::uint32_t value, std::initializer_list<std::uint32_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Both ends are allowed: for a tile size, 32 and 2048 pass while 31 and 2049 fail.
bool within(std::uint32_t value, std::uint32_t low, std::uint32_t high) { return value >= low && value <= high; }

// An empty list passes. Repeats are not removed and count toward the four, so a fifth entry is
// refused even when each word is known.
bool fixes_ok(const std::vector<std::string>& fixes) {
    return fixes.size() <= 4 && std::all_of(fixes.begin(), fixes.end(), [](const std::string& fix) {
               return one_of(fix, {"noise", "faces", "jpeg", "blur"});
           });
}

// Limits are in bytes, not characters, so accented letters use up the 64 sooner. Keys and values
// are not compared with any list of known names.
bool pins_ok(const std::map<std::string, std::string>& pins) {
    return pins.size() <= 64 && std::all_of(pins.begin(), pins.end(), [](const auto& pin) {
               return pin.first.size() <= 64 && pin.second.size() <= 64;
           });
}

// The engine runs this program, so a relative path (resolved against whatever directory the
// engine happens to run in) is refused along with overlong paths and NUL bytes.
bool ffmpeg_path_ok(const std::string& path) {
    // Empty means no external program is set, and returning here also keeps front() below from
    // being called on an empty string, which is undefined.
    if (path.empty()) return true;
    return path.size() <= 4096 && path.find('\0') == std::string::npos && path.front() == '/';
}

// Outputs are written under this folder; a relative one would land wherever the application was
// started from. Empty keeps meaning "the default folder".
bool output_directory_ok(const std::string& directory) { return directory.empty() || directory.front() == '/'; }

// One value (or, for the FFV1 rule, one value in the light of another) and the group message it
// answers with. Rules of a group are contiguous, in the order the save check reports the groups.
struct Rule {
    const char* message;
    // Plain function pointers, so the lambdas in the table must not capture anything; they see
    // only the record passed to them.
    bool (*ok)(const UiSettings&);
    void (*reset)(UiSettings&);
};

// Makes one function per member, all with the same signature, so that each fits the `reset`
// pointer of a rule.
template <auto Member>
void reset(UiSettings& s) {
    // Reads the default from a fresh record rather than repeating it here, so the initializers in
    // settings.hpp remain the one place that sets it.
    s.*Member = UiSettings{}.*Member;
}

// Order decides which message a record with several bad values gets: a scale of 90 together with a
// halo of 300 reports the scale. It also lets the FFV1 rule see a container and codec that have
// already been checked one by one. With container "avi" and codec "ffv1", the repair first sets
// "mp4", then finds that FFV1 does not fit and sets the codec to "auto".
const Rule kRules[] = {
    {kScale, [](const UiSettings& s) { return one_of(s.interface_scale, {100, 110, 125}); },
     reset<&UiSettings::interface_scale>},
    {kTask, [](const UiSettings& s) { return s.task.empty() || one_of(s.task, {"edit", "video", "upscale", "denoise"}); },
     reset<&UiSettings::task>},
    {kEdit, [](const UiSettings& s) { return one_of(s.edit_max_dimension, {512, 768, 1024}); },
     reset<&UiSettings::edit_max_dimension>},
    {kEdit, [](const UiSettings& s) { return s.edit_steps <= 60; }, reset<&UiSettings::edit_steps>},
    {kEdit, [](const UiSettings& s) { return s.edit_seed <= 2147483647u; }, reset<&UiSettings::edit_seed>},
    {kEdit, [](const UiSettings& s) { return s.edit_model_id.size() <= 64; }, reset<&UiSettings::edit_model_id>},
    {kPreset, [](const UiSettings& s) { return one_of(s.quality, {"", "best", "quick", "custom"}); },
     reset<&UiSettings::quality>},
    {kPreset, [](const UiSettings& s) { return one_of(s.content, {"", "photo", "illustration"}); },
     reset<&UiSettings::content>},
    {kPreset, [](const UiSettings& s) { return fixes_ok(s.fixes); }, reset<&UiSettings::fixes>},
    {kPreset, [](const UiSettings& s) { return pins_ok(s.preset_pins); }, reset<&UiSettings::preset_pins>},
    {kOutput, [](const UiSettings& s) { return one_of(s.output_format, {"png", "jpg", "tif", "webp"}); },
     reset<&UiSettings::output_format>},
    {kOutput, [](const UiSettings& s) { return one_of(s.video_container, {"mp4", "mkv"}); },
     reset<&UiSettings::video_container>},
    {kOutput, [](const UiSettings& s) { return one_of(s.video_codec, {"av1", "vp9", "auto", "ffv1", "h264", "hevc"}); },
     reset<&UiSettings::video_codec>},
    {kOutput, [](const UiSettings& s) { return one_of(s.video_hdr_mode, {"tone_map", "preserve"}); },
     reset<&UiSettings::video_hdr_mode>},
    {kOutput, [](const UiSettings& s) { return one_of(s.precision, {"fp32", "fp16", "bf16"}); },
     reset<&UiSettings::precision>},
    // The container is the user's choice of file; the codec that does not fit it gives way.
    {kFfv1, [](const UiSettings& s) { return !(s.video_codec == "ffv1" && s.video_container != "mkv"); },
     reset<&UiSettings::video_codec>},
    {kFfmpeg, [](const UiSettings& s) { return ffmpeg_path_ok(s.external_ffmpeg_path); },
     reset<&UiSettings::external_ffmpeg_path>},
    {kOutputFolder, [](const UiSettings& s) { return output_directory_ok(s.output_directory); },
     reset<&UiSettings::output_directory>},
    {kNumbers, [](const UiSettings& s) { return within(s.output_scale, 1, 8); }, reset<&UiSettings::output_scale>},
    {kNumbers, [](const UiSettings& s) { return within(s.tile_size, 32, 2048); }, reset<&UiSettings::tile_size>},
    {kNumbers, [](const UiSettings& s) { return s.halo <= 256; }, reset<&UiSettings::halo>},
    {kNumbers, [](const UiSettings& s) { return within(s.deflicker_window, 1, 9); },
     reset<&UiSettings::deflicker_window>},
    {kNumbers, [](const UiSettings& s) { return s.video_crf <= 51; }, reset<&UiSettings::video_crf>},
    {kNumbers, [](const UiSettings& s) { return within(s.jpeg_quality, 1, 100); }, reset<&UiSettings::jpeg_quality>},
    {kNumbers, [](const UiSettings& s) { return s.face_fidelity <= 100; }, reset<&UiSettings::face_fidelity>},
    {kNumbers, [](const UiSettings& s) { return one_of(s.video_target_resolution, {0, 256, 512, 720, 1080, 1440, 2160}); },
     reset<&UiSettings::video_target_resolution>},
};

}  // namespace

// The view points at a string literal, so it stays valid after the settings are gone. An empty
// optional means that every rule passed.
std::optional<std::string_view> settings_refusal(const UiSettings& settings) {
    for (const Rule& rule : kRules) {
        if (!rule.ok(settings)) return rule.message;
    }
    return std::nullopt;
}

// Takes a copy, so the caller's record is left as it was.
UiSettings without_refused_values(UiSettings settings) {
    for (const Rule& rule : kRules) {
        // Tests the record as repaired so far, not as passed in. One pass is enough: the only rule
        // that joins two values resets the codec to "auto", which is accepted with either
        // container.
        if (!rule.ok(settings)) rule.reset(settings);
    }
    return settings;
}

}  // namespace quellora::types
