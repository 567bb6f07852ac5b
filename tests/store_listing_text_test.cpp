// The media and job lists as the page receives them, byte for byte, on the awkward library. The
// expected text was written by the straightforward row-by-row reader and record writer; a faster
// reader or writer must not change a single byte of it.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "json/record.hpp"
#include "support/awkward_library.hpp"
#include "support/file_text.hpp"
#include "support/store_fixture.hpp"

using namespace quellora;

namespace {

std::string golden_text() {
    return test_support::read_file(QUELLORA_SOURCE_DIR "/tests/fixtures/store_listing.golden");
}

class StoreListingText : public quellora::testing::StoreTest {
protected:
    void SetUp() override { test_support::fill_awkward_library(db(), [this] { advance(); }); }

    std::string listing() { return json::compact(db().list_media()) + "\n" + json::compact(db().list_jobs()) + "\n"; }
};

}  // namespace

TEST_F(StoreListingText, ListsAreWrittenByteForByteAsBefore) {
    const std::string expected = golden_text();
    ASSERT_FALSE(expected.empty()) << "golden text missing";
    EXPECT_EQ(listing(), expected);
}

TEST_F(StoreListingText, RowsLeftFromAnEarlierListingAreOverwrittenInEveryField) {
    // Every field differs from anything the library holds, so a field left as it was shows.
    types::MediaItem stale_item{"stale", std::string(300, 'p'), "stale name", "video", 7, 7, 7, 7.5, 7.5,
                                std::string(500, 'q'), "stale", "stale hdr", "stale warning", "stale error", true};
    types::JobRecord stale_job{"stale", "stale", "stale", "stale", "stale", 7.5, std::string(300, 'o'),
                               "stale error", 7, std::string(400, 'k'), 7.5, 7.5};
    for (std::size_t rows : {0u, 1u, 2u, 40u}) {
        std::vector<types::MediaItem> media(rows, stale_item);
        std::vector<types::JobRecord> jobs(rows, stale_job);
        db().list_media(media);
        db().list_jobs(jobs);
        EXPECT_EQ(json::compact(media) + "\n" + json::compact(jobs) + "\n", golden_text()) << rows << " rows before";
    }
}

TEST_F(StoreListingText, RepeatedListingsAndWritesBetweenThemStayCurrent) {
    // Listing twice gives the same text; a write between two listings shows in the second.
    EXPECT_EQ(listing(), listing());
    db().finish_job("j-queued", "completed", "/out/late.png", "");
    db().remove_media("m-pending");
    const std::string after = listing();
    EXPECT_NE(after.find(R"("id":"j-queued","media_id":"m-quote","media_name":"\"quoted\" \\ back\\slash.jpg","media_kind":"image","status":"completed","progress":100.0,"output_path":"/out/late.png")"),
              std::string::npos);
    EXPECT_EQ(after.find("m-pending"), std::string::npos);
    EXPECT_EQ(after.find("j-unprobed"), std::string::npos);

    // The queue figures follow a new probe of the media item and a job id used again.
    database::MediaProbe reprobed;
    reprobed.kind = "image";
    reprobed.width = 1024;
    reprobed.height = 1024;
    reprobed.hdr_format = "HLG";
    db().update_media_probe("/tmp/big.tif", reprobed);
    db().remove_media("m-quote");
    ASSERT_TRUE(db().insert_media("m-quote", "/tmp/again.png", "again.png", "image"));
    db().update_media_probe("/tmp/again.png", reprobed);
    db().insert_job("j-queued", "m-quote", R"({"type":"job_request","data":{"tile_size":128}})");
    for (const auto& job : db().list_jobs()) {
        if (job.id == "j-cancelled") {
            EXPECT_EQ(job.work_key, R"({"data":{"input_hdr":"HLG","model_id":"real-esrgan-x4","scale":4,"tile_size":512},"type":"job_request"})");
            EXPECT_EQ(job.work_units, 4.0);
        }
        if (job.id == "j-queued") {
            EXPECT_EQ(job.work_key, R"({"data":{"input_hdr":"HLG","tile_size":128},"type":"job_request"})");
            EXPECT_EQ(job.work_units, 64.0);
        }
    }
}

TEST_F(StoreListingText, AValueThatDoesNotFitFailsTheWholeListing) {
    // Stored by another writer: the reader must refuse it rather than clamp or skip the row.
    SQLite::Database raw(db_path().string(), SQLite::OPEN_READWRITE);
    raw.exec("UPDATE media SET width=-1 WHERE id='m-quote'");
    EXPECT_THROW(db().list_media(), AppError);
    EXPECT_THROW(db().list_jobs(), AppError);
    raw.exec("UPDATE media SET width=4032, name=x'00ff' WHERE id='m-quote'");
    EXPECT_THROW(db().list_media(), AppError);
    EXPECT_THROW(db().list_jobs(), AppError);
    // A failed listing leaves nothing behind that spoils the next one.
    raw.exec("UPDATE media SET name='\"quoted\" \\ back\\slash.jpg' WHERE id='m-quote'");
    EXPECT_EQ(listing(), golden_text());
}
