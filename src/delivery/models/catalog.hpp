/*
 * Holds the catalog as plain records and maps each record to JSON through a Schema specialization
 * further down. read_manifest fills the records from text, and built_in does the same with the
 * embedded text. The run-time members are filled later from the models directory by
 * refresh_install_state, so a freshly read manifest says nothing reliable about what is on disk.
 * Downloads take their URL, size and digest from the same data.
 */
#pragma once
// The model catalog: which enhancement models exist, their files, digests, rights and the hints
// the interface and the job builder use. The built-in catalog is compiled into the program.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace quellora::catalog {

// One downloadable file of a multi-file model (video models, edit models).
struct ModelFile {
    std::string role;
    // For a video model this is joined to the models directory and the model's family folder.
    std::string filename;
    // The exact length in bytes. Presence checks compare it for equality, and a download with size
    // 0 is refused.
    std::uint64_t size_bytes = 0;
    // 64 hexadecimal digits in either case; a download is refused when the text has another form.
    std::string sha256;
    // Must begin with a lower-case "https:" and carry no password or non-empty user name, or the
    // download is refused before any connection.
    std::string download_url;

    bool operator==(const ModelFile&) const = default;
};

// One image model, stored as a single file.
struct CatalogModel {
    std::string model_id;
    std::string name;
    // Joined directly to the models directory, without a family folder, so two image models with
    // the same filename would share one file.
    std::string filename;
    std::string description;
    // The length the stored file must have exactly; refresh_install_state marks the model
    // installed on this match alone.
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::string download_url;
    std::string architecture;
    std::uint32_t native_scale = 0;
    std::vector<std::string> purposes;
    std::uint32_t quality_tier = 0;
    std::uint32_t speed_tier = 0;
    std::uint32_t recommended_halo = 0;
    std::string source_url;
    std::string license_name;
    std::string license_url;
    std::string author;
    double memory_factor = 0.0;
    double time_factor = 0.0;
    double speed_factor = 0.0;
    std::uint64_t vram_estimate_mb = 0;
    std::string pair_with;
    std::string commercial_use_status;
    // Three states: allowed, not allowed, or no value. Test has_value() before reading it, as no
    // value is not the same as false.
    std::optional<bool> commercial_use_allowed;
    bool automated_download_allowed = false;
    bool redistribution_allowed = false;
    bool attribution_required = false;
    bool terms_acceptance_required = false;
    std::string engine_id;
    std::string support_tier;
    std::string rights_status;
    std::string display_name;
    std::string role;
    std::string stage;
    std::vector<std::string> fixes;
    std::vector<std::string> content;
    // Run-time: filled from the models directory, never part of the built-in text.
    bool installed = false;
    // Set exactly when installed is true after a refresh. The text is decoded lossily to UTF-8, so
    // for a path with invalid bytes it may not name the file any more.
    std::optional<std::string> installed_path;
    // Why this build can never obtain the file; absent when it can (catalog::unavailable_reason).
    std::optional<std::string> unavailable_reason;

    // Compares the run-time members too, so the same catalog entry differs before and after a
    // refresh that finds its file. The factors are compared as exact doubles.
    bool operator==(const CatalogModel&) const = default;
};

// One video model, made of several files kept in one family folder.
struct CatalogVideoModel {
    std::string model_id;
    std::string name;
    std::string description;
    // Used as the folder name below the models directory. Models with the same family share that
    // folder, and files of equal name in it are the same file.
    std::string family;
    std::string engine_kind;
    // The model counts as installed when every file here is present with its exact size; one
    // missing file is enough to make it not installed.
    std::vector<ModelFile> files;
    std::string license_name;
    std::string license_url;
    std::string author;
    std::string source_url;
    std::uint64_t min_unified_memory_gb = 0;
    std::uint64_t min_vram_gb = 0;
    std::uint32_t temporal_window = 0;
    std::uint32_t temporal_overlap = 0;
    // Optional for the same reason as in CatalogModel: no value stays distinct from false.
    std::optional<bool> commercial_use_allowed;
    bool automated_download_allowed = false;
    bool terms_acceptance_required = false;
    std::string engine_id;
    std::string support_tier;
    // Run-time keys.
    std::uint64_t total_size_bytes = 0;
    // Written by refresh_install_state together with the total size, which it recomputes from the
    // files whatever the text said.
    bool installed = false;
    // Names the family folder, not a single file, and is empty while any of the files is missing.
    std::optional<std::string> installed_path;
    std::optional<std::string> unavailable_reason;

    // Includes the run-time members, so a refresh can make two otherwise equal entries differ.
    bool operator==(const CatalogVideoModel&) const = default;
};

// Image and video models are kept in separate lists, each with its own lookup, so an id from one
// list is not found through the other's method.
struct CatalogManifest {
    std::uint32_t schema_version = 0;
    std::string catalog_revision;
    std::vector<CatalogModel> models;
    std::vector<CatalogVideoModel> video_models;

    bool operator==(const CatalogManifest&) const = default;

    // The first entry with exactly this id, or null.
    const CatalogModel* find_model(std::string_view model_id) const;
    // Like find_model, returns a pointer into this manifest; it must not outlive the manifest or a
    // change to the list's size.
    const CatalogVideoModel* find_video_model(std::string_view model_id) const;
};

// Reads a catalog text. Throws AppError Json ("invalid JSON: …") when it does not read.
CatalogManifest read_manifest(std::string_view text);

// The catalog compiled into the program, without any installed state.
CatalogManifest built_in();

}  // namespace quellora::catalog

namespace quellora::json {

// The quoted keys are the JSON format, independent of the C++ member names, so renaming a key
// breaks existing catalog texts. A new member needs an entry here, or JSON does not carry it.
template <>
struct Schema<catalog::ModelFile> {
    using T = catalog::ModelFile;
    static constexpr std::string_view name = "ModelFile";
    static constexpr std::array fields{
        field<&T::role>("role", Rule::Required),
        field<&T::filename>("filename", Rule::Required),
        field<&T::size_bytes>("size_bytes", Rule::Required),
        field<&T::sha256>("sha256", Rule::Required),
        field<&T::download_url>("download_url", Rule::Required),
    };
};

// Descriptive and download data is mostly Required, so a text without one of those keys does not
// read. The run-time keys are not, because the built-in text lacks them.
template <>
struct Schema<catalog::CatalogModel> {
    using T = catalog::CatalogModel;
    static constexpr std::string_view name = "CatalogModel";
    static constexpr std::array fields{
        field<&T::model_id>("model_id", Rule::Required),
        field<&T::name>("name", Rule::Required),
        field<&T::filename>("filename", Rule::Required),
        field<&T::description>("description", Rule::Required),
        field<&T::size_bytes>("size_bytes", Rule::Required),
        field<&T::sha256>("sha256", Rule::Required),
        field<&T::download_url>("download_url", Rule::Required),
        field<&T::architecture>("architecture", Rule::Required),
        field<&T::native_scale>("native_scale", Rule::Required),
        field<&T::purposes>("purposes", Rule::Required),
        field<&T::quality_tier>("quality_tier", Rule::Required),
        field<&T::speed_tier>("speed_tier", Rule::Required),
        field<&T::recommended_halo>("recommended_halo", Rule::Required),
        field<&T::source_url>("source_url", Rule::Required),
        field<&T::license_name>("license_name", Rule::Required),
        field<&T::license_url>("license_url", Rule::Required),
        field<&T::author>("author", Rule::Required),
        field<&T::memory_factor>("memory_factor", Rule::Required),
        field<&T::time_factor>("time_factor", Rule::Required),
        field<&T::speed_factor>("speed_factor", Rule::Required),
        field<&T::vram_estimate_mb>("vram_estimate_mb", Rule::Required),
        field<&T::pair_with>("pair_with", Rule::Required),
        field<&T::commercial_use_status>("commercial_use_status", Rule::Required),
        field<&T::commercial_use_allowed>("commercial_use_allowed"),
        field<&T::automated_download_allowed>("automated_download_allowed", Rule::Required),
        field<&T::redistribution_allowed>("redistribution_allowed", Rule::Required),
        field<&T::attribution_required>("attribution_required", Rule::Required),
        field<&T::terms_acceptance_required>("terms_acceptance_required", Rule::Required),
        field<&T::engine_id>("engine_id", Rule::Required),
        field<&T::support_tier>("support_tier", Rule::Required),
        field<&T::rights_status>("rights_status"),
        field<&T::display_name>("display_name"),
        field<&T::role>("role"),
        field<&T::stage>("stage"),
        field<&T::fixes>("fixes"),
        field<&T::content>("content"),
        field<&T::installed>("installed"),
        field<&T::installed_path>("installed_path", Rule::OmitWhenAbsent),
        field<&T::unavailable_reason>("unavailable_reason", Rule::OmitWhenAbsent),
    };
};

// total_size_bytes and installed carry no Required rule since they are computed after reading. The
// two OmitWhenAbsent keys are left out of the output while they hold no value.
template <>
struct Schema<catalog::CatalogVideoModel> {
    using T = catalog::CatalogVideoModel;
    static constexpr std::string_view name = "CatalogVideoModel";
    static constexpr std::array fields{
        field<&T::model_id>("model_id", Rule::Required),
        field<&T::name>("name", Rule::Required),
        field<&T::description>("description", Rule::Required),
        field<&T::family>("family", Rule::Required),
        field<&T::engine_kind>("engine_kind", Rule::Required),
        field<&T::files>("files", Rule::Required),
        field<&T::license_name>("license_name", Rule::Required),
        field<&T::license_url>("license_url", Rule::Required),
        field<&T::author>("author", Rule::Required),
        field<&T::source_url>("source_url", Rule::Required),
        field<&T::min_unified_memory_gb>("min_unified_memory_gb", Rule::Required),
        field<&T::min_vram_gb>("min_vram_gb", Rule::Required),
        field<&T::temporal_window>("temporal_window", Rule::Required),
        field<&T::temporal_overlap>("temporal_overlap", Rule::Required),
        field<&T::commercial_use_allowed>("commercial_use_allowed"),
        field<&T::automated_download_allowed>("automated_download_allowed", Rule::Required),
        field<&T::terms_acceptance_required>("terms_acceptance_required", Rule::Required),
        field<&T::engine_id>("engine_id", Rule::Required),
        field<&T::support_tier>("support_tier", Rule::Required),
        field<&T::total_size_bytes>("total_size_bytes"),
        field<&T::installed>("installed"),
        field<&T::installed_path>("installed_path", Rule::OmitWhenAbsent),
        field<&T::unavailable_reason>("unavailable_reason", Rule::OmitWhenAbsent),
    };
};

// Both lists are Required, so a catalog without video models still has to give the key with an
// empty list.
template <>
struct Schema<catalog::CatalogManifest> {
    using T = catalog::CatalogManifest;
    static constexpr std::string_view name = "CatalogManifest";
    static constexpr std::array fields{
        field<&T::schema_version>("schema_version", Rule::Required),
        field<&T::catalog_revision>("catalog_revision", Rule::Required),
        field<&T::models>("models", Rule::Required),
        field<&T::video_models>("video_models", Rule::Required),
    };
};

}  // namespace quellora::json
