/*
 * Defines the settings record with its defaults, and the table that maps it to JSON. The member
 * initializers serve three uses: a fresh record, the values for missing keys, and the values that
 * settings_rules.cpp puts back in place of refused ones. Changing an initializer therefore changes
 * all three, and the new value must itself pass the rules there. The type accepts any value; the
 * ranges are checked only by those rules.
 */
#pragma once
// The user's settings: one record, stored as the "ui" object of the settings document, sent whole
// to the page in the snapshot and back by save_settings.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace quellora::types {

// Defaults of a missing `video_codec` / `video_hdr_mode`, shared by the settings, recipe and batch
// records.
std::string default_video_codec();
std::string default_hdr_mode();

struct UiSettings {
    // Percent; the rules accept 100, 110 and 125 and nothing between.
    std::uint32_t interface_scale = 100;
    bool batch_mode = false;
    // Empty is an accepted value and means no task is chosen.
    std::string task;
    std::string selected_model_id;
    std::string selected_video_model_id = "frame_by_frame";
    std::string preprocess_model_id;
    std::string custom_model_path;
    std::uint32_t output_scale = 4;
    // Empty stands for the default folder; otherwise the path has to begin with "/".
    std::string output_directory;
    std::string output_format = "png";
    bool preserve_metadata = true;
    std::uint32_t jpeg_quality = 98;
    std::string device_id = "cpu";
    std::uint32_t tile_size = 256;
    std::uint32_t halo = 32;
    std::string precision = "fp32";
    bool safe_memory = false;
    bool deflicker = false;
    std::uint32_t deflicker_window = 3;
    std::string video_container = "mp4";
    // Must not be "ffv1" unless `video_container` is "mkv", so changing one of the two can make
    // the other unacceptable.
    std::string video_codec = default_video_codec();
    bool automatic_video_format = true;
    std::string external_ffmpeg_path;
    std::string video_hdr_mode = default_hdr_mode();
    // 0 is one of the accepted values, beside fixed sizes from 256 to 2160.
    std::uint32_t video_target_resolution = 0;
    bool video_low_memory = true;
    std::uint32_t video_crf = 18;
    bool neural_engine = true;
    bool anonymous_update_count = true;
    bool enable_face_model = false;
    std::uint32_t face_fidelity = 70;
    bool enable_live_preview = true;
    bool allow_unsafe_pickle_model = false;
    std::string quality;
    // Starts as "photo", though the rules accept an empty string too, so code that reads it has to
    // handle both.
    std::string content = "photo";
    // A list, not a set: order and repeats are kept and count in the comparison.
    std::vector<std::string> fixes;
    std::map<std::string, std::string> preset_pins;  // sorted by key bytes, written in that order
    std::string edit_model_id;
    std::uint32_t edit_max_dimension = 512;
    std::uint32_t edit_steps = 40;
    std::uint32_t edit_seed = 42;

    // Compares the whole record, so a change to any one setting makes two records unequal.
    bool operator==(const UiSettings&) const = default;
};

}  // namespace quellora::types

namespace quellora::json {

template <>
struct Schema<types::UiSettings> {
    using S = types::UiSettings;
    static constexpr std::string_view name = "UiSettings";
    // A missing `automatic_video_format` reads as false although the default record holds true:
    // the settings document uses it to tell documents written before the codec step.
    static S missing_defaults() {
        // Begins with the ordinary defaults, so every other missing key reads as it stands in a
        // fresh record: no `tile_size` gives 256, no `jpeg_quality` gives 98.
        S s;
        s.automatic_video_format = false;
        return s;
    }
    // No entry has a rule, so a document with only a few keys still reads and the rest come from
    // missing_defaults. A member left out of this table would fall back to its default on each
    // round trip.
    static constexpr std::array fields{
        field<&S::interface_scale>("interface_scale"),
        field<&S::batch_mode>("batch_mode"),
        field<&S::task>("task"),
        field<&S::selected_model_id>("selected_model_id"),
        field<&S::selected_video_model_id>("selected_video_model_id"),
        field<&S::preprocess_model_id>("preprocess_model_id"),
        field<&S::custom_model_path>("custom_model_path"),
        field<&S::output_scale>("output_scale"),
        field<&S::output_directory>("output_directory"),
        field<&S::output_format>("output_format"),
        field<&S::preserve_metadata>("preserve_metadata"),
        field<&S::jpeg_quality>("jpeg_quality"),
        field<&S::device_id>("device_id"),
        field<&S::tile_size>("tile_size"),
        field<&S::halo>("halo"),
        field<&S::precision>("precision"),
        field<&S::safe_memory>("safe_memory"),
        field<&S::deflicker>("deflicker"),
        field<&S::deflicker_window>("deflicker_window"),
        field<&S::video_container>("video_container"),
        field<&S::video_codec>("video_codec"),
        field<&S::automatic_video_format>("automatic_video_format"),
        field<&S::external_ffmpeg_path>("external_ffmpeg_path"),
        field<&S::video_hdr_mode>("video_hdr_mode"),
        field<&S::video_target_resolution>("video_target_resolution"),
        field<&S::video_low_memory>("video_low_memory"),
        field<&S::video_crf>("video_crf"),
        field<&S::neural_engine>("neural_engine"),
        field<&S::anonymous_update_count>("anonymous_update_count"),
        field<&S::enable_face_model>("enable_face_model"),
        field<&S::face_fidelity>("face_fidelity"),
        field<&S::enable_live_preview>("enable_live_preview"),
        field<&S::allow_unsafe_pickle_model>("allow_unsafe_pickle_model"),
        field<&S::quality>("quality"),
        field<&S::content>("content"),
        field<&S::fixes>("fixes"),
        field<&S::preset_pins>("preset_pins"),
        field<&S::edit_model_id>("edit_model_id"),
        field<&S::edit_max_dimension>("edit_max_dimension"),
        field<&S::edit_steps>("edit_steps"),
        field<&S::edit_seed>("edit_seed"),
    };
};

}  // namespace quellora::json
