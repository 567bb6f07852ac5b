#pragma once
// Work profiles of listed jobs kept from one job list to the next. A profile is a pure function
// of the job's stored request and its media item's size, frame count and HDR format, so an entry
// is used again only when every one of these is unchanged; otherwise it is computed afresh. Every
// snapshot lists the jobs, and parsing each stored request again was most of the list's cost.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "database/queue_timing.hpp"

namespace quellora::database {

class WorkProfileMemo {
public:
    // The profile of job `job_id` for these inputs.
    const queue_timing::WorkProfile& profile(std::string_view job_id, std::string_view request_json, std::uint32_t width,
                                             std::uint32_t height, std::uint64_t frame_count, std::string_view hdr_format);
    // Ends one listing. Entries of jobs it did not ask for are dropped once they outnumber those it
    // did, so that a listing rarely walks the whole memo.
    void end_listing();

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string request_json;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint64_t frame_count = 0;
        std::string hdr_format;
        queue_timing::WorkProfile profile;
        std::uint64_t listing = 0;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
    std::uint64_t listing_ = 1;
    std::size_t asked_ = 0;  // entries asked for by the current listing
};

}  // namespace quellora::database
