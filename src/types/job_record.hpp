/*
 * Describes a queued job as a flat record of plain values, with a Schema that requires each key in
 * the JSON. Unknown text is an empty string, not a missing key.
 */
#pragma once
// One job of the queue as the interface sees it, with the figures of the queue time estimate.
#include <array>
#include <cstdint>
#include <string>

#include "json/record.hpp"

namespace quellora::types {

struct JobRecord {
    std::string id;
    std::string media_id;
    std::string media_name;
    std::string media_kind;
    std::string status;
    double progress = 0;  // percent
    std::string output_path;
    std::string error;
    // Signed and in milliseconds, unlike `elapsed_seconds`, so divide by 1000 before combining
    // them: 90000 here is 90 seconds.
    std::int64_t created_at = 0;  // Unix milliseconds
    std::string work_key;
    double work_units = 0;
    double elapsed_seconds = 0;

    // Includes `progress` and `elapsed_seconds`, so a running job differs from its earlier copy as
    // soon as either moves.
    bool operator==(const JobRecord&) const = default;
};

}  // namespace quellora::types

template <>
struct quellora::json::Schema<quellora::types::JobRecord> {
    using T = quellora::types::JobRecord;
    static constexpr std::string_view name = "JobRecord";
    // A new member needs an entry here, and marking it required makes JSON without that key
    // unacceptable.
    static constexpr std::array fields{
        field<&T::id>("id", Rule::Required),
        field<&T::media_id>("media_id", Rule::Required),
        field<&T::media_name>("media_name", Rule::Required),
        field<&T::media_kind>("media_kind", Rule::Required),
        field<&T::status>("status", Rule::Required),
        field<&T::progress>("progress", Rule::Required),
        field<&T::output_path>("output_path", Rule::Required),
        field<&T::error>("error", Rule::Required),
        field<&T::created_at>("created_at", Rule::Required),
        field<&T::work_key>("work_key", Rule::Required),
        field<&T::work_units>("work_units", Rule::Required),
        field<&T::elapsed_seconds>("elapsed_seconds", Rule::Required),
    };
};
