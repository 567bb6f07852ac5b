// The media and job lists as the page receives them, byte for byte, on a library with awkward
// content: quotes, backslashes, control characters, non-BMP and invalid UTF-8 text, extreme
// numbers, every job status and every request shape the work profile tells apart. The expected
// text was written by the straightforward row-by-row reader and record writer; a faster reader or
// writer must not change a single byte of it.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "app/error.hpp"
#include "json/record.hpp"
#include "support/store_fixture.hpp"

using namespace quellora;

namespace {

constexpr const char* kImageRequest =
    R"({"type":"job_request","data":{"job_id":"j-queued","image_path":"/home/ana/Fotos/a.jpg","output_path":"/out/a.png",)"
    R"("tile_size":512,"scale":4,"model_id":"real-esrgan-x4","temporary_directory":"/tmp/q"}})";
constexpr const char* kTiledVideoRequest =
    R"({"type":"video_job_request","data":{"job_id":"j-starting","video_path":"/v.mov","output_video_path":"/o.mp4",)"
    R"("model_kind":"spandrel_image","tile_size":256,"start_frame":10,"end_frame":250,"crf":18.5}})";
constexpr const char* kFrameVideoRequest =
    R"({"type":"video_job_request","data":{"model_kind":"rife","input_shape":"replaced","end_frame":99999999999}})";
constexpr const char* kAwkwardRequest =
    R"({"type":"job_request","data":{"zeta":1,"alpha":"\u00e4\"\\\n","tile_size":0,)"
    R"("nested":{"b":1.5,"a":[1e-7,null,true,-3,18446744073709551615]}}})";

// The library, one millisecond per step unless two rows are meant to share a creation time.
void fill_awkward_library(database::Database& db, const std::function<void()>& tick) {
    ASSERT_TRUE(db.insert_media("m-quote", R"(/home/ana/Fotos/"quoted" \ back\slash.jpg)", R"("quoted" \ back\slash.jpg)",
                                "image"));
    tick();
    ASSERT_TRUE(db.insert_media("m-unicode", "/home/ana/\xE5\x86\x99\xE7\x9C\x9F/\xC3\x9Cn\xC3\xAF \xF0\x9F\x8E\x9E.mov",
                                "\xC3\x9Cn\xC3\xAF \xF0\x9F\x8E\x9E.mov", "video"));
    tick();
    ASSERT_TRUE(db.insert_media("m-invalid", "/tmp/bad-\xFF\xFE-name.png", "bad-\xFF-name.png", "image"));
    tick();
    ASSERT_TRUE(db.insert_media("m-pending", "/tmp/pending.webp", "pending.webp", "image"));
    // Same millisecond as the row before: the rowid decides.
    ASSERT_TRUE(db.insert_media("m-big", "/tmp/big.tif", "big.tif", "image"));
    tick();

    database::MediaProbe photo;
    photo.kind = "image";
    photo.width = 4032;
    photo.height = 3024;
    photo.preview_data_url = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";
    db.update_media_probe(R"(/home/ana/Fotos/"quoted" \ back\slash.jpg)", photo);

    database::MediaProbe clip;
    clip.kind = "video";
    clip.width = 3840;
    clip.height = 2160;
    clip.frame_count = std::numeric_limits<std::uint64_t>::max();
    clip.fps = 30000.0 / 1001.0;
    clip.duration_seconds = 0.1;
    clip.hdr_format = "HLG";
    clip.audio_warning = "line one\nline two\ttab \x01 \x1F \x7F \xE2\x80\xA8 end";
    db.update_media_probe("/home/ana/\xE5\x86\x99\xE7\x9C\x9F/\xC3\x9Cn\xC3\xAF \xF0\x9F\x8E\x9E.mov", clip);

    db.fail_media_probe("/tmp/bad-\xFF\xFE-name.png", "decoder said: \"unsupported\"\r\n\b\f/");

    database::MediaProbe extreme;
    extreme.kind = "image";
    extreme.width = 4294967295ULL;
    extreme.height = 1;
    extreme.fps = 1e300;
    extreme.duration_seconds = 5e-324;
    extreme.hdr_format = "PQ";
    db.update_media_probe("/tmp/big.tif", extreme);
    db.select_media("m-big");

    const auto job = [&](const char* id, const char* media, const char* request) {
        db.insert_job(id, media, request);
        tick();
    };
    job("j-queued", "m-quote", kImageRequest);
    job("j-starting", "m-unicode", kTiledVideoRequest);
    db.set_job_status("j-starting", "starting");
    job("j-running", "m-unicode", kFrameVideoRequest);
    db.set_job_status("j-running", "starting");
    db.update_job_progress("j-running", 100.0 / 3.0);
    job("j-cancelling", "m-quote", kAwkwardRequest);
    db.set_job_status("j-cancelling", "starting");
    db.set_job_status("j-cancelling", "cancelling");
    job("j-completed", "m-unicode", kTiledVideoRequest);
    db.finish_job("j-completed", "completed", "/out/\xC3\x9Cn\xC3\xAF \xF0\x9F\x8E\x9E_x4.mp4", "");
    db.record_job_duration("j-completed", 12.5);
    // Same millisecond as the next one.
    db.insert_job("j-completed-2", "m-quote", kImageRequest);
    db.finish_job("j-completed-2", "completed", R"(/out/"quoted" \ back\slash_x4.png)", "");
    db.record_job_duration("j-completed-2", 1e-9);
    job("j-failed", "m-quote", "not json at all");
    db.finish_job("j-failed", "failed", "", "engine said \"no\"\nand stopped\t\x02");
    job("j-cancelled", "m-big", kImageRequest);
    db.finish_job("j-cancelled", "cancelled", "", "Cancelled by the user.");
    job("j-interrupted", "m-big", kAwkwardRequest);
    db.set_job_status("j-interrupted", "starting");
    db.interrupt_active_job("j-interrupted", "engine exited (signal 9)");
    job("j-edit", "m-invalid", R"({"type":"edit_job_request","data":{"tile_size":64}})");
    db.finish_job("j-edit", "completed", "/out/bad-\xFF-edit.png", "");
    job("j-unprobed", "m-pending", kImageRequest);
    job("j-array", "m-big", R"([1,2,3])");
    job("j-no-data", "m-big", R"({"type":"job_request","data":[]})");
}

std::string golden_text() {
    std::ifstream source(QUELLORA_SOURCE_DIR "/tests/fixtures/store_listing.golden", std::ios::binary);
    return {std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()};
}

class StoreListingText : public quellora::testing::StoreTest {
protected:
    void SetUp() override { fill_awkward_library(db(), [this] { advance(); }); }

    std::string listing() { return json::compact(db().list_media()) + "\n" + json::compact(db().list_jobs()) + "\n"; }
};

}  // namespace

TEST_F(StoreListingText, ListsAreWrittenByteForByteAsBefore) {
    const std::string expected = golden_text();
    ASSERT_FALSE(expected.empty()) << "golden text missing";
    EXPECT_EQ(listing(), expected);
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
