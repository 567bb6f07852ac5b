/*
 * Fills a database with five media items and thirteen jobs whose texts and numbers are hard to
 * store, order or write as JSON. The media rows come first, then the probes, which find their row
 * by path, then the jobs, which name their media by id. The caller supplies the step between rows:
 * the listing tests move their clock on, the state test passes an empty function. The golden
 * listing text depends on these calls, so a changed value, row or tick means a changed golden
 * file.
 */
#pragma once
// A media library with awkward content for tests that compare whole listings: quotes,
// backslashes, control characters, non-BMP and invalid UTF-8 text, extreme numbers, every job
// status and every request shape the work profile tells apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "database/database.hpp"

namespace quellora::test_support {

// The paths, the job id and the temporary directory do not reach the work key; tile_size, scale
// and model_id do, as the listing tests expect. With tile_size 512 an item of 1024 by 1024 counts
// as 2 x 2 = 4 work units.
inline constexpr const char* kImageRequest =
    R"({"type":"job_request","data":{"job_id":"j-queued","image_path":"/home/ana/Fotos/a.jpg","output_path":"/out/a.png",)"
    R"("tile_size":512,"scale":4,"model_id":"real-esrgan-x4","temporary_directory":"/tmp/q"}})";
inline constexpr const char* kTiledVideoRequest =
    R"({"type":"video_job_request","data":{"job_id":"j-starting","video_path":"/v.mov","output_video_path":"/o.mp4",)"
    R"("model_kind":"spandrel_image","tile_size":256,"start_frame":10,"end_frame":250,"crf":18.5}})";
// No tile_size and no start_frame, and an end_frame too large for 32 bits.
inline constexpr const char* kFrameVideoRequest =
    R"({"type":"video_job_request","data":{"model_kind":"rife","input_shape":"replaced","end_frame":99999999999}})";
// The backslashes belong to the JSON, since a raw string leaves them alone. zeta stands before
// alpha to show whether keys get sorted, and a tile_size of 0 must not end up as a divisor.
inline constexpr const char* kAwkwardRequest =
    R"({"type":"job_request","data":{"zeta":1,"alpha":"\u00e4\"\\\n","tile_size":0,)"
    R"("nested":{"b":1.5,"a":[1e-7,null,true,-3,18446744073709551615]}}})";

// The library, one millisecond per step unless two rows are meant to share a creation time.
inline void fill_awkward_library(database::Database& db, const std::function<void()>& tick) {
    // ASSERT_TRUE returns from this function only, so after a refused row the caller goes on with
    // a partly filled library.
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
    // Twice the range of the signed 64-bit integers SQLite stores.
    clip.frame_count = std::numeric_limits<std::uint64_t>::max();
    clip.fps = 30000.0 / 1001.0;
    clip.duration_seconds = 0.1;
    clip.hdr_format = "HLG";
    // JSON requires escapes up to \x1F but not for \x7F. The last three bytes are U+2028, and the
    // space after them is needed: a hex escape would swallow the e of "end".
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
    // A third of 100 has no finite decimal form, so the digits written for it are tested too.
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
    // Valid JSON, but not an object, so looking up type or data must cope with that.
    job("j-array", "m-big", R"([1,2,3])");
    job("j-no-data", "m-big", R"({"type":"job_request","data":[]})");
}

}  // namespace quellora::test_support
