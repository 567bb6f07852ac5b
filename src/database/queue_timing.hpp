#pragma once
// The figures the interface needs to estimate queue time: jobs that do the same kind of work at the
// same settings share a work key, and the work units measure how much of that work a job holds.
#include <cstdint>
#include <string>
#include <string_view>

namespace quellora::queue_timing {

struct WorkProfile {
    std::string work_key;   // "" when the job has no estimate
    double work_units = 0;  // 0 when the job has no estimate

    bool operator==(const WorkProfile&) const = default;
};

// Pure and infallible: a request that cannot be read gives the empty profile.
WorkProfile work_profile(std::string_view request_json, std::uint32_t width, std::uint32_t height,
                         std::uint64_t frame_count, std::string_view hdr_format);

}  // namespace quellora::queue_timing
