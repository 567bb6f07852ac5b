/*
 * Maps benchmark figures between JSON and plain records. The nesting runs from a result to its
 * devices to their scenes: BenchmarkResult holds two lists of device records, one for the run
 * itself and one kept across runs, and a device record holds its own scenes. The Schema
 * specializations below pair each member with its JSON key and say what a missing value means.
 * retain_device_scores needs the result of the run before, so that one must still be at hand when
 * a new result arrives.
 */
#pragma once
// Benchmark results as the engine reports them, with the per-device history the application keeps
// across runs of one workload, and the interface's request to start a run.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace quellora::types {

// Holds summary times only, not the single iterations, so a percentile that is not here cannot be
// worked out later.
struct BenchmarkSceneResult {
    std::string scene_id;
    std::string purpose;
    std::uint32_t input_width = 0;
    std::uint32_t input_height = 0;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    std::uint32_t iterations = 0;
    double median_ms = 0.0;
    double p05_ms = 0.0;
    double p95_ms = 0.0;
    // Empty means no figure was given, which is not the same as 0.0: the two compare unequal, and
    // a reader has to test for a value before using it.
    std::optional<double> cv_percent;
    double megapixels_per_second = 0.0;
    std::optional<double> encode_ms;
    // Whatever the engine attaches; null reads as absent.
    std::optional<json::Value> preview;

    // Compares member by member and exactly, also for doubles: 12.5 and 12.500001 differ, and a
    // NaN makes a record unequal even to itself. `preview` takes part, so json::Value has to stay
    // comparable or this operator is deleted.
    bool operator==(const BenchmarkSceneResult&) const = default;
};

struct BenchmarkDeviceResult {
    // Starts at 0, and a record read without this key holds 0 too, so 0 stands for "no time
    // known".
    std::uint64_t completed_at_unix = 0;
    std::string device;
    std::string device_type;
    std::string device_name;
    std::string thermal_state;
    std::uint32_t warmup_iterations = 0;
    std::optional<std::uint64_t> peak_memory_bytes;
    std::optional<std::uint64_t> peak_device_memory_bytes;
    bool stable = false;
    std::optional<double> cv_percent;
    double score = 0.0;
    std::vector<BenchmarkSceneResult> scenes;

    // Covers `completed_at_unix` and the order of `scenes`, so two entries with equal scores but
    // different stamps are not equal.
    bool operator==(const BenchmarkDeviceResult&) const = default;
};

struct BenchmarkResult {
    std::string workload_version;
    std::string backend;
    std::string device;
    std::string model_id;
    std::string model_name;
    std::uint32_t scale = 0;
    std::uint32_t input_width = 0;
    std::uint32_t input_height = 0;
    std::uint32_t warmup_count = 0;
    std::uint32_t measured_frame_count = 0;
    double median_inference_ms = 0.0;
    double p95_inference_ms = 0.0;
    double end_to_end_fps = 0.0;
    double processed_megapixels_per_second = 0.0;
    double total_elapsed_seconds = 0.0;
    std::optional<std::uint64_t> peak_memory_bytes;
    double score = 0.0;
    std::vector<BenchmarkDeviceResult> device_results;
    // Can name more devices than `device_results`: if an earlier run of the same workload version
    // measured "cpu" and this one measures another device, `device_results` has only the new
    // device while the history has both.
    std::vector<BenchmarkDeviceResult> device_history;
    // Left out of the written JSON when empty, as is `cpu_score`, so a reader sees no key rather
    // than a zero score.
    std::optional<double> system_score;
    std::optional<double> cpu_score;
    bool stable = false;
    std::optional<double> cv_percent;
    double result_elapsed_seconds = 0.0;
    std::string thermal_state;
    // Separate from `reference_ratio`: the type allows one without the other, so test both before
    // showing them together.
    std::optional<std::string> reference_label;
    std::optional<double> reference_ratio;

    // Stamps this run's devices with `accepted_at_unix` and rebuilds `device_history`: the newest
    // entry of every device measured under this workload version, sorted by device id bytes.
    void retain_device_scores(const std::optional<BenchmarkResult>& previous, std::uint64_t accepted_at_unix);

    // Includes `device_history`, so a result stops being equal to an earlier copy of itself once
    // retain_device_scores has changed it.
    bool operator==(const BenchmarkResult&) const = default;
};

struct StartBenchmarkInput {
    std::string device;
};

}  // namespace quellora::types

namespace quellora::json {

// Has to be declared before any code makes the compiler instantiate Schema for this type, which is
// why it stands in the same header as the record.
template <>
struct Schema<types::BenchmarkSceneResult> {
    using T = types::BenchmarkSceneResult;
    static constexpr std::string_view name = "BenchmarkSceneResult";
    // std::array takes its length and element type from the entries, so they must all have one
    // type. That is why the member pointer is a template argument: strings, numbers and optionals
    // can then share one table.
    static constexpr std::array fields{
        field<&T::scene_id>("scene_id", Rule::Required),
        field<&T::purpose>("purpose", Rule::Required),
        field<&T::input_width>("input_width", Rule::Required),
        field<&T::input_height>("input_height", Rule::Required),
        field<&T::output_width>("output_width", Rule::Required),
        field<&T::output_height>("output_height", Rule::Required),
        field<&T::iterations>("iterations", Rule::Required),
        field<&T::median_ms>("median_ms", Rule::Required),
        field<&T::p05_ms>("p05_ms", Rule::Required),
        field<&T::p95_ms>("p95_ms", Rule::Required),
        field<&T::cv_percent>("cv_percent", Rule::DefaultInObjectOnly),
        field<&T::megapixels_per_second>("megapixels_per_second", Rule::Required),
        field<&T::encode_ms>("encode_ms", Rule::OmitWhenAbsent),
        field<&T::preview>("preview", Rule::OmitWhenAbsent),
    };
};

template <>
struct Schema<types::BenchmarkDeviceResult> {
    using T = types::BenchmarkDeviceResult;
    static constexpr std::string_view name = "BenchmarkDeviceResult";
    // Rules differ from those of the whole result: `stable` is required here but may be missing
    // there, while `score` is required there and may be missing here.
    static constexpr std::array fields{
        field<&T::completed_at_unix>("completed_at_unix"),
        field<&T::device>("device", Rule::Required),
        field<&T::device_type>("device_type", Rule::Required),
        field<&T::device_name>("device_name", Rule::Required),
        field<&T::thermal_state>("thermal_state", Rule::Required),
        field<&T::warmup_iterations>("warmup_iterations", Rule::Required),
        field<&T::peak_memory_bytes>("peak_memory_bytes"),
        field<&T::peak_device_memory_bytes>("peak_device_memory_bytes"),
        field<&T::stable>("stable", Rule::Required),
        field<&T::cv_percent>("cv_percent", Rule::DefaultInObjectOnly),
        field<&T::score>("score"),
        field<&T::scenes>("scenes", Rule::Required),
    };
};

template <>
struct Schema<types::BenchmarkResult> {
    using T = types::BenchmarkResult;
    static constexpr std::string_view name = "BenchmarkResult";
    // `device_results` and `device_history` carry no rule, so a result without them still reads,
    // with empty lists. A new member of the record needs an entry here as well, or it is neither
    // read nor written.
    static constexpr std::array fields{
        field<&T::workload_version>("workload_version", Rule::Required),
        field<&T::backend>("backend", Rule::Required),
        field<&T::device>("device", Rule::Required),
        field<&T::model_id>("model_id", Rule::Required),
        field<&T::model_name>("model_name", Rule::Required),
        field<&T::scale>("scale", Rule::Required),
        field<&T::input_width>("input_width", Rule::Required),
        field<&T::input_height>("input_height", Rule::Required),
        field<&T::warmup_count>("warmup_count", Rule::Required),
        field<&T::measured_frame_count>("measured_frame_count", Rule::Required),
        field<&T::median_inference_ms>("median_inference_ms", Rule::Required),
        field<&T::p95_inference_ms>("p95_inference_ms", Rule::Required),
        field<&T::end_to_end_fps>("end_to_end_fps", Rule::Required),
        field<&T::processed_megapixels_per_second>("processed_megapixels_per_second", Rule::Required),
        field<&T::total_elapsed_seconds>("total_elapsed_seconds", Rule::Required),
        field<&T::peak_memory_bytes>("peak_memory_bytes", Rule::DefaultInObjectOnly),
        field<&T::score>("score", Rule::Required),
        field<&T::device_results>("device_results"),
        field<&T::device_history>("device_history"),
        field<&T::system_score>("system_score", Rule::OmitWhenAbsent),
        field<&T::cpu_score>("cpu_score", Rule::OmitWhenAbsent),
        field<&T::stable>("stable"),
        field<&T::cv_percent>("cv_percent"),
        field<&T::result_elapsed_seconds>("result_elapsed_seconds"),
        field<&T::thermal_state>("thermal_state"),
        field<&T::reference_label>("reference_label", Rule::OmitWhenAbsent),
        field<&T::reference_ratio>("reference_ratio", Rule::OmitWhenAbsent),
    };
};

template <>
struct Schema<types::StartBenchmarkInput> {
    using T = types::StartBenchmarkInput;
    static constexpr std::string_view name = "StartBenchmarkInput";
    static constexpr std::array fields{
        field<&T::device>("device", Rule::Required),
    };
};

}  // namespace quellora::json
