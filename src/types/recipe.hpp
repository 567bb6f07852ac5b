/*
 * Keeps a processing setup under a name so that it can be written to JSON and read back. A Recipe
 * owns its stages by value and borrows the HDR default from the settings, while its other defaults
 * are its own. The basic options are required keys; the remaining ones may be missing, and several
 * are optionals so that "not stated" survives the round trip.
 */
#pragma once
// Saved recipes: a named set of processing options with up to three model stages.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "types/settings.hpp"

namespace quellora::types {

struct RecipeStage {
    std::string kind;
    std::string model_id;
    // A fraction, unlike the whole-number `face_fidelity` of the recipe. Empty is left out of the
    // JSON, so a stage of another kind has no such key.
    std::optional<double> fidelity;  // only on a "face_restore" stage, 0 to 1

    bool operator==(const RecipeStage&) const = default;
};

struct Recipe {
    std::string id;
    std::string name;
    std::string task;
    std::string model_id;
    // The 0 is only a starting value, since the key is required; the settings' own check accepts
    // scales from 1 to 8.
    std::uint32_t output_scale = 0;
    std::uint32_t tile_size = 0;
    std::uint32_t halo = 0;
    std::string precision;
    bool safe_memory = false;
    std::string video_model_id;
    std::string custom_model_path;
    std::string output_format;
    // Three states: true, false and not stated. A plain bool would turn a recipe that says nothing
    // into one that says false, though the settings default is true.
    std::optional<bool> preserve_metadata;
    std::optional<std::uint32_t> jpeg_quality;
    std::optional<bool> deflicker;
    std::optional<std::uint32_t> deflicker_window;
    std::string video_container;
    std::string video_codec;  // the recipe's own default is empty, not the settings' "auto"
    // Calls the same function as UiSettings, so a recipe without this key gets "tone_map" and the
    // two records cannot drift apart.
    std::string video_hdr_mode = default_hdr_mode();
    std::uint32_t video_target_resolution = 0;
    bool video_low_memory = true;
    std::optional<std::uint32_t> video_crf;
    std::optional<bool> enable_face_model;
    std::optional<std::uint32_t> face_fidelity;
    // Order counts in the comparison: the same stages in another order make a different recipe.
    std::vector<RecipeStage> stages;
    std::string quality;
    std::string content;
    std::vector<std::string> fixes;

    // An optional that is empty differs from one holding false or 0, so a recipe that leaves
    // `deflicker` unstated is not equal to one that turns it off.
    bool operator==(const Recipe&) const = default;
};

}  // namespace quellora::types

namespace quellora::json {

template <>
struct Schema<types::RecipeStage> {
    using S = types::RecipeStage;
    static constexpr std::string_view name = "RecipeStage";
    static constexpr std::array fields{
        field<&S::kind>("kind", Rule::Required),
        field<&S::model_id>("model_id", Rule::Required),
        field<&S::fidelity>("fidelity", Rule::OmitWhenAbsent),
    };
};

template <>
struct Schema<types::Recipe> {
    using S = types::Recipe;
    static constexpr std::string_view name = "Recipe";
    // Entries up to `safe_memory` are required, and those after it may be missing and then take
    // the member defaults, so recipes holding only the basic keys can still be read.
    static constexpr std::array fields{
        field<&S::id>("id", Rule::Required),
        field<&S::name>("name", Rule::Required),
        field<&S::task>("task", Rule::Required),
        field<&S::model_id>("model_id", Rule::Required),
        field<&S::output_scale>("output_scale", Rule::Required),
        field<&S::tile_size>("tile_size", Rule::Required),
        field<&S::halo>("halo", Rule::Required),
        field<&S::precision>("precision", Rule::Required),
        field<&S::safe_memory>("safe_memory", Rule::Required),
        field<&S::video_model_id>("video_model_id"),
        field<&S::custom_model_path>("custom_model_path"),
        field<&S::output_format>("output_format"),
        field<&S::preserve_metadata>("preserve_metadata"),
        field<&S::jpeg_quality>("jpeg_quality"),
        field<&S::deflicker>("deflicker"),
        field<&S::deflicker_window>("deflicker_window"),
        field<&S::video_container>("video_container"),
        field<&S::video_codec>("video_codec"),
        field<&S::video_hdr_mode>("video_hdr_mode"),
        field<&S::video_target_resolution>("video_target_resolution"),
        field<&S::video_low_memory>("video_low_memory"),
        field<&S::video_crf>("video_crf"),
        field<&S::enable_face_model>("enable_face_model"),
        field<&S::face_fidelity>("face_fidelity"),
        field<&S::stages>("stages"),
        field<&S::quality>("quality"),
        field<&S::content>("content"),
        field<&S::fixes>("fixes"),
    };
};

}  // namespace quellora::json
