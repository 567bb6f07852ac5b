// Work keys and work units of stored job requests.
#include <gtest/gtest.h>

#include "database/queue_timing.hpp"
#include "json/json.hpp"

using quellora::queue_timing::work_profile;
using quellora::queue_timing::WorkProfile;

namespace {

// The members are pasted in as raw JSON text, so an empty string gives an empty data object and a
// case can choose the exact spelling of a number.
std::string image_request(const std::string& data_members) {
    return R"({"type":"image_job_request","data":{)" + data_members + "}}";
}
std::string video_request(const std::string& data_members) {
    return R"({"type":"video_job_request","data":{)" + data_members + "}}";
}

}  // namespace

// An image counts tiles, rounded up per side: 1920x1080 at 512 gives 4 x 3 = 12, and at the
// default of 256 it gives 8 x 5 = 40. A tile size that is negative or not written as a plain
// integer falls back to that default. A video with an image model, or with no model kind,
// multiplies tiles by frames: 5 x 3 x 240 = 3600. Other model kinds, the empty one included, count
// frames alone, so start 200 with an end capped at 240 gives 40.
TEST(WorkProfile, UnitsFollowTilesFramesAndModelKind) {
    struct Case {
        const char* name;
        std::string request;
        std::uint32_t width, height;
        std::uint64_t frames;
        double units;
    } cases[] = {
        {"image, tile 512", image_request(R"("tile_size":512)"), 1920, 1080, 0, 12},
        {"image, default tile", image_request(""), 1920, 1080, 0, 40},
        {"image, tile 0 counts as 1", image_request(R"("tile_size":0)"), 3, 2, 0, 6},
        {"image, negative tile", image_request(R"("tile_size":-512)"), 512, 512, 0, 4},
        {"image, fractional tile", image_request(R"("tile_size":512.0)"), 512, 512, 0, 4},
        {"image, exponent tile", image_request(R"("tile_size":1e3)"), 512, 512, 0, 4},
        {"image, string tile", image_request(R"("tile_size":"512")"), 512, 512, 0, 4},
        {"unknown type is an image job", R"({"type":"other","data":{"tile_size":100}})", 200, 100, 50, 2},
        {"video, image model", video_request(R"("model_kind":"spandrel_image")"), 1280, 720, 240, 3600},
        {"video, other model", video_request(R"("model_kind":"temporal")"), 1280, 720, 240, 240},
        {"video, empty model kind counts frames", video_request(R"("model_kind":"")"), 1280, 720, 240, 240},
        {"video, no model kind counts tiles", video_request(""), 256, 256, 10, 10},
        {"video, frame range", video_request(R"("model_kind":"x","start_frame":10,"end_frame":20)"), 8, 8, 240, 10},
        {"video, end capped", video_request(R"("model_kind":"x","start_frame":200,"end_frame":999)"), 8, 8, 240, 40},
        {"video, fractional start ignored", video_request(R"("model_kind":"x","start_frame":10.0)"), 8, 8, 240, 240},
    };
    for (const auto& c : cases) {
        auto profile = work_profile(c.request, c.width, c.height, c.frames, "");
        // Exact comparison of doubles is fine here, as the expected counts are small whole
        // numbers.
        EXPECT_EQ(profile.work_units, c.units) << c.name;
        EXPECT_FALSE(profile.work_key.empty()) << c.name;
    }
}

TEST(WorkProfile, JobsWithoutAnEstimateGiveTheEmptyProfile) {
    struct Case {
        const char* name;
        std::string request;
        std::uint32_t width, height;
        std::uint64_t frames;
    } cases[] = {
        {"not JSON", "{nope", 100, 100, 10},
        {"not an object", "[1,2]", 100, 100, 10},
        {"edit job", R"({"type":"edit_job_request","data":{}})", 100, 100, 0},
        {"no data", R"({"type":"image_job_request"})", 100, 100, 0},
        {"data not an object", R"({"type":"image_job_request","data":[]})", 100, 100, 0},
        {"width 0", image_request(""), 0, 100, 0},
        {"height 0", image_request(""), 100, 0, 0},
        {"video without frames", video_request(""), 100, 100, 0},
        {"video start at end", video_request(R"("start_frame":20,"end_frame":20)"), 100, 100, 240},
        {"video start after end", video_request(R"("start_frame":30,"end_frame":20)"), 100, 100, 240},
        {"video start beyond count", video_request(R"("start_frame":300)"), 100, 100, 240},
    };
    for (const auto& c : cases) {
        // A non-empty HDR value is passed so that a profile with zero units but a filled key would
        // still fail the comparison.
        EXPECT_EQ(work_profile(c.request, c.width, c.height, c.frames, "hdr10"), WorkProfile{}) << c.name;
    }
}

// Two requests for the same kind of work must share one key, or their timings could not be
// compared. The first two differ in job id, paths, directories and member order, and none of that
// may reach the key.
TEST(WorkProfile, KeyIsJobIndependentSortedAndCarriesHdr) {
    const std::string a = image_request(
        R"("tile_size":512,"job_id":"j1","image_path":"/a.png","output_path":"/out/a.png",)"
        R"("temporary_directory":"/t/1","output_temporary_directory":"/t/1o","scratch_directory":"/s/1","scale":4)");
    const std::string b = image_request(
        R"("scale":4,"job_id":"j2","image_path":"/b.png","output_path":"/out/b.png","tile_size":512,)"
        R"("temporary_directory":"/t/2","output_temporary_directory":"/t/2o","scratch_directory":"/s/2")");
    const auto pa = work_profile(a, 1000, 1000, 0, "");
    EXPECT_EQ(pa.work_key, work_profile(b, 1000, 1000, 0, "").work_key);
    // Spells out the key in full: compact JSON with sorted names, where the HDR argument is added
    // to the data as input_hdr even when it is empty.
    EXPECT_EQ(pa.work_key, R"({"data":{"input_hdr":"","scale":4,"tile_size":512},"type":"image_job_request"})");
    EXPECT_NE(pa.work_key, work_profile(a, 1000, 1000, 0, "hlg").work_key);

    // The request claims a shape of [1,1], but the key carries the width and height passed as
    // arguments. The frame range is left out of the key, while the label's accent and escapes must
    // survive being written again.
    const auto video = work_profile(
        video_request(R"("model_kind":"temporal","video_path":"/v.mp4","output_video_path":"/o.mkv",)"
                      R"("start_frame":1,"end_frame":5,"input_shape":[1,1],"fidelity":0.5,"label":"é\t\"")"),
        1280, 720, 240, "hdr10");
    EXPECT_EQ(video.work_key,
              R"({"data":{"fidelity":0.5,"input_hdr":"hdr10","input_shape":[1280,720],"label":"é\t\"",)"
              R"("model_kind":"temporal"},"type":"video_job_request"})");
    // The range still counts in the units: end 5 minus start 1 gives 4 frames.
    EXPECT_EQ(video.work_units, 4);
}
