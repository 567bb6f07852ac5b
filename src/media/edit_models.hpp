#pragma once
// The built-in list of image-editing models (bundles of component files kept in one family folder
// per model family), the edit section of the snapshot and the options of one edit request.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "delivery/models/catalog.hpp"
#include "json/record.hpp"

namespace quellora::editing {

struct EditModel {
    std::string model_id;
    std::string name;
    std::string family;
    std::string quantization;
    std::vector<catalog::ModelFile> files;
    std::uint64_t min_unified_memory_gb = 0;
    std::uint64_t min_vram_gb = 0;
    std::uint32_t default_steps = 40;
    double cfg_scale = 2.5;
    std::string license_name;
    std::string license_url;
    std::string source_url;
    bool terms_acceptance_required = false;
    bool automated_download_allowed = false;
    // Run-time keys, computed on every read of the list.
    bool installed = false;
    std::uint64_t total_size_bytes = 0;
    // Why this build can never obtain the files; absent when it can (catalog::unavailable_reason).
    std::optional<std::string> unavailable_reason;

    bool operator==(const EditModel&) const = default;
};

// The member "edit" of the snapshot.
struct EditSetup {
    std::vector<EditModel> models;
    std::string runtime_path;
};

struct StartEditInput {
    std::string media_id;
    std::string model_id;
    std::string prompt;
    std::string runtime_path;
    std::string device;
    std::uint32_t max_dimension = 0;
    std::uint32_t steps = 0;
    std::uint32_t seed = 0;
    bool accepted_terms = false;
    std::string output_directory;
};

// Reads an edit-model list text. Throws AppError Json ("invalid JSON: …") when it does not read.
std::vector<EditModel> read_edit_models(std::string_view text);

// The compiled-in edit models with `total_size_bytes` and `installed` (every file present under
// models_dir/family as a regular file of its declared size) computed now. Throws AppError Json.
std::vector<EditModel> catalog(const AppPaths& paths);

}  // namespace quellora::editing

namespace quellora::json {

template <>
struct Schema<editing::EditModel> {
    using T = editing::EditModel;
    static constexpr std::string_view name = "EditModel";
    static constexpr std::array fields{
        field<&T::model_id>("model_id", Rule::Required),
        field<&T::name>("name", Rule::Required),
        field<&T::family>("family", Rule::Required),
        field<&T::quantization>("quantization", Rule::Required),
        field<&T::files>("files", Rule::Required),
        field<&T::min_unified_memory_gb>("min_unified_memory_gb", Rule::Required),
        field<&T::min_vram_gb>("min_vram_gb", Rule::Required),
        field<&T::default_steps>("default_steps"),
        field<&T::cfg_scale>("cfg_scale"),
        field<&T::license_name>("license_name", Rule::Required),
        field<&T::license_url>("license_url", Rule::Required),
        field<&T::source_url>("source_url", Rule::Required),
        field<&T::terms_acceptance_required>("terms_acceptance_required", Rule::Required),
        field<&T::automated_download_allowed>("automated_download_allowed", Rule::Required),
        field<&T::installed>("installed"),
        field<&T::total_size_bytes>("total_size_bytes"),
        field<&T::unavailable_reason>("unavailable_reason", Rule::OmitWhenAbsent),
    };
};

template <>
struct Schema<editing::EditSetup> {
    using T = editing::EditSetup;
    static constexpr std::string_view name = "EditSetup";
    static constexpr std::array fields{
        field<&T::models>("models"),
        field<&T::runtime_path>("runtime_path"),
    };
};

template <>
struct Schema<editing::StartEditInput> {
    using T = editing::StartEditInput;
    static constexpr std::string_view name = "StartEditInput";
    static constexpr std::array fields{
        field<&T::media_id>("media_id", Rule::Required),
        field<&T::model_id>("model_id", Rule::Required),
        field<&T::prompt>("prompt", Rule::Required),
        field<&T::runtime_path>("runtime_path", Rule::Required),
        field<&T::device>("device", Rule::Required),
        field<&T::max_dimension>("max_dimension", Rule::Required),
        field<&T::steps>("steps", Rule::Required),
        field<&T::seed>("seed", Rule::Required),
        field<&T::accepted_terms>("accepted_terms", Rule::Required),
        field<&T::output_directory>("output_directory", Rule::Required),
    };
};

}  // namespace quellora::json
