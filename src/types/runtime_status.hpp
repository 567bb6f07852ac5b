#pragma once
// The one live status record: engine state, the running job or benchmark, progress, previews, the
// model download in progress and memory readings. Never stored; written only into the snapshot.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace quellora::types {

// The jobs the queue ran since it was last idle: a run opens when its first job is dispatched and
// ends when no job is left. The status line at its end is made from this tally, and the page
// counts the same way between two snapshots.
struct RunTally {
    std::uint32_t written = 0;
    // Failed, at dispatch or in the engine, or stopped by an engine exit; cancelled jobs are not.
    std::uint32_t failed = 0;
    std::string first_failed_name;
    std::string first_failure;
    // The job counted last, so that a copy which has counted it already does not count it twice.
    std::string last_job_id;
    bool ended = true;
    // Not written: only the host reads these.
    // The job taken by dispatch whose end is not counted yet, and its item's name when taken, the
    // name the run tells should the item be gone by the time the job's end is counted.
    std::string uncounted_job_id;
    std::string uncounted_job_name;
    // Ended while the engine was not ready (its last job ended at an engine stop): the outcome line
    // is shown once the engine is back.
    bool line_pending = false;
};

struct RuntimeStatus {
    // The last "video_memory" data object of the active job.
    std::optional<json::Value> video_memory;
    std::string worker = "starting";
    std::string active_job_id;
    std::string status_title = "Starting";
    std::string status_detail = "Opening the isolated inference engine.";
    double progress = 0.0;
    std::string last_output_path;
    std::string result_preview_data_url;
    std::string comparison_media_id;
    std::string comparison_output_path;
    std::string comparison_preview_data_url;
    std::string comparison_error;
    std::string download_model_id;
    double download_progress = 0.0;
    double elapsed_seconds = 0.0;
    double estimated_remaining_seconds = 0.0;
    double throughput = 0.0;
    std::string throughput_unit;
    std::uint32_t active_tile_size = 0;
    std::uint64_t device_free_memory = 0;
    std::uint64_t device_allocated_memory = 0;
    std::uint64_t live_system_ram_available = 0;
    double live_memory_pressure_percent = 0.0;
    std::string thermal_status = "Not exposed by this backend";
    RunTally run;
};

}  // namespace quellora::types

namespace quellora::json {

template <>
struct Schema<types::RunTally> {
    using T = types::RunTally;
    static constexpr std::string_view name = "RunTally";
    static constexpr std::array fields{
        field<&T::written>("written"),
        field<&T::failed>("failed"),
        field<&T::first_failed_name>("first_failed_name"),
        field<&T::first_failure>("first_failure"),
        field<&T::last_job_id>("last_job_id"),
        field<&T::ended>("ended"),
    };
};

template <>
struct Schema<types::RuntimeStatus> {
    using T = types::RuntimeStatus;
    static constexpr std::string_view name = "RuntimeStatus";
    static constexpr std::array fields{
        field<&T::video_memory>("video_memory"),
        field<&T::worker>("worker"),
        field<&T::active_job_id>("active_job_id"),
        field<&T::status_title>("status_title"),
        field<&T::status_detail>("status_detail"),
        field<&T::progress>("progress"),
        field<&T::last_output_path>("last_output_path"),
        field<&T::result_preview_data_url>("result_preview_data_url"),
        field<&T::comparison_media_id>("comparison_media_id"),
        field<&T::comparison_output_path>("comparison_output_path"),
        field<&T::comparison_preview_data_url>("comparison_preview_data_url"),
        field<&T::comparison_error>("comparison_error"),
        field<&T::download_model_id>("download_model_id"),
        field<&T::download_progress>("download_progress"),
        field<&T::elapsed_seconds>("elapsed_seconds"),
        field<&T::estimated_remaining_seconds>("estimated_remaining_seconds"),
        field<&T::throughput>("throughput"),
        field<&T::throughput_unit>("throughput_unit"),
        field<&T::active_tile_size>("active_tile_size"),
        field<&T::device_free_memory>("device_free_memory"),
        field<&T::device_allocated_memory>("device_allocated_memory"),
        field<&T::live_system_ram_available>("live_system_ram_available"),
        field<&T::live_memory_pressure_percent>("live_memory_pressure_percent"),
        field<&T::thermal_status>("thermal_status"),
        field<&T::run>("run"),
    };
};

}  // namespace quellora::json
