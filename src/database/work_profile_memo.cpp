/*
 * Keeps computed work profiles by job id and recomputes one only when an input differs from those
 * stored with it. A caller asks for the profiles of one listing and then ends it; the listing
 * number stamped on each entry tells which ones were asked for since the last end.
 */
#include "database/work_profile_memo.hpp"

namespace quellora::database {

// The reference points into the memo: adding other jobs leaves it valid, but end_listing may drop
// the entry.
const queue_timing::WorkProfile& WorkProfileMemo::profile(std::string_view job_id, std::string_view request_json,
                                                          std::uint32_t width, std::uint32_t height,
                                                          std::uint64_t frame_count, std::string_view hdr_format) {
    auto it = entries_.find(job_id);
    const bool known = it != entries_.end();
    if (!known) it = entries_.try_emplace(std::string(job_id)).first;
    Entry& entry = it->second;
    // A job asked for twice in one listing is counted once.
    if (entry.listing != listing_) ++asked_;
    entry.listing = listing_;
    const bool same_inputs = known && entry.request_json == request_json && entry.width == width &&
                             entry.height == height && entry.frame_count == frame_count &&
                             entry.hdr_format == hdr_format;
    if (!same_inputs) {
        entry.profile = queue_timing::work_profile(request_json, width, height, frame_count, hdr_format);
        entry.request_json = request_json;
        entry.width = width;
        entry.height = height;
        entry.frame_count = frame_count;
        entry.hdr_format = hdr_format;
    }
    return entry.profile;
}

void WorkProfileMemo::end_listing() {
    // With 4 jobs asked for, 8 entries are kept but 9 cause the unasked 5 to be dropped.
    if (entries_.size() > 2 * asked_) {
        std::erase_if(entries_, [this](const auto& item) { return item.second.listing != listing_; });
    }
    asked_ = 0;
    ++listing_;
}

}  // namespace quellora::database
