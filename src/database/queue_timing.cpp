/*
 * Turns a stored job request into a key for comparing like jobs and a number that measures the
 * job's size. The request is parsed, its frame range and tile size give the units, and what is
 * left after removing job-specific members is written out again as the key. The order matters:
 * start and end frame have to be read before they are erased. Requests that cannot be measured
 * leave early with an empty profile, so key and units are either both set or both empty.
 */
#include "database/queue_timing.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "json/json.hpp"

namespace quellora::queue_timing {

namespace {

// A number written without fraction, exponent or minus sign.
std::optional<std::uint64_t> unsigned_member(const json::Value& data, const char* key) {
    auto it = data.find(key);
    // A value such as -1, 2.0 or "5" counts as absent, so the caller's default applies.
    if (it == data.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

bool is_string_member(const json::Value& value, const char* key, std::string_view text) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// Members that name one particular job, file or frame range; dropping them lets jobs with the
// same settings share a key.
constexpr const char* kJobSpecificMembers[] = {
    "job_id",      "image_path",         "video_path",          "output_path",
    "output_video_path", "scratch_directory", "temporary_directory", "output_temporary_directory",
    "start_frame", "end_frame"};

}  // namespace

WorkProfile work_profile(std::string_view request_json, std::uint32_t width, std::uint32_t height,
                         std::uint64_t frame_count, std::string_view hdr_format) {
    json::Value request;
    try {
        request = json::parse(request_json);
    } catch (const std::exception&) {
        return {};
    }
    if (!request.is_object()) return {};
    if (is_string_member(request, "type", "edit_job_request")) return {};
    const bool video = is_string_member(request, "type", "video_job_request");

    auto data_it = request.find("data");
    if (data_it == request.end() || !data_it->is_object() || width == 0 || height == 0) return {};
    json::Value& data = *data_it;

    // The lower bound of 1 keeps a stored tile size of 0 from dividing by zero. At the default
    // 256, a 1920x1080 picture takes ceil(7.5) * ceil(4.2) = 8 * 5 = 40 tiles.
    const double tile = static_cast<double>(std::max<std::uint64_t>(unsigned_member(data, "tile_size").value_or(256), 1));
    const double tiles_per_picture =
        std::ceil(static_cast<double>(width) / tile) * std::ceil(static_cast<double>(height) / tile);

    double units = tiles_per_picture;
    if (video) {
        auto model_kind = data.find("model_kind");
        // A missing or non-string model_kind counts as tiled work, not per-frame work.
        const bool counts_frames = model_kind != data.end() && model_kind->is_string() &&
                                   model_kind->get_ref<const std::string&>() != "spandrel_image";
        // Both ends are held to the media's length, and the end is exclusive: with 100 frames,
        // start 10 and end 150 give 90 frames.
        const std::uint64_t start = std::min(unsigned_member(data, "start_frame").value_or(0), frame_count);
        const std::uint64_t end = std::min(unsigned_member(data, "end_frame").value_or(frame_count), frame_count);
        if (end <= start) return {};
        const auto frames = static_cast<double>(end - start);
        if (counts_frames) {
            units = frames;
            // A per-frame rate of such a model only holds for one picture size.
            data["input_shape"] = json::Value::array({width, height});
        } else {
            units = frames * tiles_per_picture;
        }
    }

    for (const char* key : kJobSpecificMembers) data.erase(key);
    // Part of the key but not of the units: jobs with differing HDR input do not share a key.
    data["input_hdr"] = std::string(hdr_format);
    return {json::to_compact(request), units};
}

}  // namespace quellora::queue_timing
