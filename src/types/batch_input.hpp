/*
 * Carries the options of a batch from the page's JSON argument into a typed record. The struct
 * gives each option a C++ type and a starting value, and the Schema specialization below ties each
 * member to a JSON key of the same name for the code in json/record.hpp. The two lists have to
 * change together: a member without a schema entry is not tied to any key and keeps its starting
 * value.
 */
#pragma once
// The options of one start_jobs call: the media to process and every processing option of the
// batch. Read from the page's argument; never written or stored.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "types/settings.hpp"

namespace quellora::types {

// The numbers start at 0 and nothing here checks their range, so code that uses them has to do so.
struct StartBatchInput {
    std::vector<std::string> media_ids;
    bool batch_mode = false;
    std::string task;
    std::string model_id;
    std::string video_model_id;
    std::string preprocess_model_id;
    std::string custom_model_path;
    std::string output_directory;
    std::string output_format;
    std::uint32_t output_scale = 0;
    bool preserve_metadata = false;
    std::uint32_t jpeg_quality = 0;
    std::string device;
    std::uint32_t tile_size = 0;
    std::uint32_t halo = 0;
    std::string precision;
    bool safe_memory = false;
    bool deflicker = false;
    std::uint32_t deflicker_window = 0;
    std::string video_container;
    // This and video_hdr_mode start from the shared defaults rather than empty, and neither is
    // marked Required below.
    std::string video_codec = default_video_codec();
    std::string external_ffmpeg_path;
    std::string video_hdr_mode = default_hdr_mode();
    std::uint32_t video_target_resolution = 0;
    // This and neural_engine are the only switches that start as true, and neither is marked
    // Required.
    bool video_low_memory = true;
    std::uint32_t video_crf = 0;
    bool neural_engine = true;
    bool enable_face_model = false;
    std::uint32_t face_fidelity = 0;
    bool enable_live_preview = false;
    bool allow_unsafe_pickle_model = false;

    // Compares all members, so a new option is included without a change here.
    bool operator==(const StartBatchInput&) const = default;
};

}  // namespace quellora::types

namespace quellora::json {

// Binds the struct to its JSON form at compile time. The keys are the names the page sends, so
// renaming a member must leave its string alone.
template <>
struct Schema<types::StartBatchInput> {
    using S = types::StartBatchInput;
    static constexpr std::string_view name = "StartBatchInput";
    // The array's length is deduced, so an added entry needs no count. Entries without
    // Rule::Required are options that the rule does not demand from the page.
    static constexpr std::array fields{
        field<&S::media_ids>("media_ids", Rule::Required),
        field<&S::batch_mode>("batch_mode", Rule::Required),
        field<&S::task>("task", Rule::Required),
        field<&S::model_id>("model_id", Rule::Required),
        field<&S::video_model_id>("video_model_id", Rule::Required),
        field<&S::preprocess_model_id>("preprocess_model_id", Rule::Required),
        field<&S::custom_model_path>("custom_model_path", Rule::Required),
        field<&S::output_directory>("output_directory", Rule::Required),
        field<&S::output_format>("output_format", Rule::Required),
        field<&S::output_scale>("output_scale", Rule::Required),
        field<&S::preserve_metadata>("preserve_metadata", Rule::Required),
        field<&S::jpeg_quality>("jpeg_quality", Rule::Required),
        field<&S::device>("device", Rule::Required),
        field<&S::tile_size>("tile_size", Rule::Required),
        field<&S::halo>("halo", Rule::Required),
        field<&S::precision>("precision", Rule::Required),
        field<&S::safe_memory>("safe_memory", Rule::Required),
        field<&S::deflicker>("deflicker", Rule::Required),
        field<&S::deflicker_window>("deflicker_window", Rule::Required),
        field<&S::video_container>("video_container", Rule::Required),
        field<&S::video_codec>("video_codec"),
        field<&S::external_ffmpeg_path>("external_ffmpeg_path"),
        field<&S::video_hdr_mode>("video_hdr_mode"),
        field<&S::video_target_resolution>("video_target_resolution"),
        field<&S::video_low_memory>("video_low_memory"),
        field<&S::video_crf>("video_crf", Rule::Required),
        field<&S::neural_engine>("neural_engine"),
        field<&S::enable_face_model>("enable_face_model", Rule::Required),
        field<&S::face_fidelity>("face_fidelity", Rule::Required),
        field<&S::enable_live_preview>("enable_live_preview", Rule::Required),
        field<&S::allow_unsafe_pickle_model>("allow_unsafe_pickle_model", Rule::Required),
    };
};

}  // namespace quellora::json
