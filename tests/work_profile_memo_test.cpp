// Work profiles kept between job lists: an entry is reused only while every input is unchanged.
#include <gtest/gtest.h>

#include "database/work_profile_memo.hpp"

using namespace quellora;

namespace {

// The defaults are the reference job; each case changes one field of it.
struct Inputs {
    std::string request = R"({"type":"video_job_request","data":{"tile_size":256,"end_frame":100}})";
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    std::uint64_t frame_count = 240;
    std::string hdr_format;
};

// Asks the memo, which may answer from an entry kept under `id`.
queue_timing::WorkProfile through(database::WorkProfileMemo& memo, const std::string& id, const Inputs& in) {
    return memo.profile(id, in.request, in.width, in.height, in.frame_count, in.hdr_format);
}

// Computes the profile anew, as the value the memo must match.
queue_timing::WorkProfile direct(const Inputs& in) {
    return queue_timing::work_profile(in.request, in.width, in.height, in.frame_count, in.hdr_format);
}

}  // namespace

TEST(WorkProfileMemo, AnyChangedInputGivesTheFreshProfile) {
    struct Case {
        const char* change;
        void (*apply)(Inputs&);
    } cases[] = {
        {"request", [](Inputs& in) { in.request = R"({"type":"job_request","data":{"tile_size":512}})"; }},
        {"width", [](Inputs& in) { in.width = 3840; }},
        {"height", [](Inputs& in) { in.height = 2160; }},
        {"frame count", [](Inputs& in) { in.frame_count = 50; }},
        {"hdr format", [](Inputs& in) { in.hdr_format = "PQ"; }},
        {"unprobed media", [](Inputs& in) { in.width = 0; }},
    };
    for (const auto& c : cases) {
        database::WorkProfileMemo memo;
        Inputs in;
        ASSERT_EQ(through(memo, "job", in), direct(in)) << c.change;
        c.apply(in);
        // Guards the test itself: if the change left the profile equal, a stale entry would pass
        // unnoticed.
        ASSERT_NE(direct(in), direct(Inputs{})) << c.change << " must matter to the profile";
        EXPECT_EQ(through(memo, "job", in), direct(in)) << c.change;
        // And back again.
        EXPECT_EQ(through(memo, "job", Inputs{}), direct(Inputs{})) << c.change;
    }
}

TEST(WorkProfileMemo, JobsAreKeptApartAndThoseNoLongerListedAreDropped) {
    database::WorkProfileMemo memo;
    Inputs image;
    image.request = R"({"type":"job_request","data":{"tile_size":512}})";
    EXPECT_EQ(through(memo, "a", Inputs{}), direct(Inputs{}));
    EXPECT_EQ(through(memo, "b", image), direct(image));
    EXPECT_EQ(through(memo, "a", Inputs{}), direct(Inputs{}));
    // Closes a listing; entries not asked for since the previous close are the candidates for
    // dropping. Both jobs were asked for, so both stay.
    memo.end_listing();
    EXPECT_EQ(memo.size(), 2u);
    // Listings that ask for one job: the other goes once it is more than half of the memo.
    EXPECT_EQ(through(memo, "b", image), direct(image));
    memo.end_listing();
    // One unused entry of two is exactly half, not more, so "a" stays.
    EXPECT_EQ(memo.size(), 2u);
    // With c0 two of three entries are unused and go, leaving one; c1 makes two, one unused, and
    // both stay; c2 again leaves one.
    for (int i = 0; i < 3; ++i) {
        through(memo, "c" + std::to_string(i), image);
        memo.end_listing();
        EXPECT_LE(memo.size(), 2u) << "listing " << i;
    }
    // Nothing was asked for since the last close, so what remains is all unused and the memo
    // empties.
    memo.end_listing();
    EXPECT_EQ(memo.size(), 0u);
}
