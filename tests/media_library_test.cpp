// The media library: selection, probes, removal and the row reader.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "json/record.hpp"
#include "support/store_fixture.hpp"

using namespace quellora;

namespace {

// Drives the library's store calls through db(), which comes from the fixture base, and checks the
// rows that come back. add() derives path and name from the id, so tests select and remove by id
// but probe by path, as in "a" and "/media/a.png". Time is the fixture's settable clock, which
// decides list order and preview addresses. Tests that need values the store would not write close
// it, edit the database file through raw_exec(), and let the next db() call open it again.
class MediaLibrary : public quellora::testing::StoreTest {
protected:
    // Adds the items in order, one millisecond apart unless `same_ms`.
    void add(std::initializer_list<const char*> ids, bool same_ms = false) {
        for (const char* id : ids) {
            // A failed ASSERT in a helper returns from the helper alone; the calling test runs on
            // with fewer rows.
            ASSERT_TRUE(db().insert_media(id, std::string("/media/") + id + ".png", std::string(id) + ".png", "image"));
            // The clock also moves after the last item, so a later add() starts on a fresh
            // millisecond.
            if (!same_ms) advance();
        }
    }

    std::string selected() {
        // Empty stands for no selection. A second selected row fails the test, but the scan goes
        // on and the later id is returned.
        std::string found;
        for (const auto& item : db().list_media()) {
            if (item.selected) {
                EXPECT_TRUE(found.empty()) << "two rows selected";
                found = item.id;
            }
        }
        return found;
    }

    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& item : db().list_media()) out.push_back(item.id);
        return out;
    }

    void raw_exec(const std::string& sql) {
        // Without OPEN_CREATE a wrong path throws instead of creating an empty database. The
        // connection closes on return, before the store is opened again.
        SQLite::Database raw(db_path().string(), SQLite::OPEN_READWRITE);
        raw.exec(sql);
    }
};

// Returns the display text so callers can compare whole messages. A wrong kind is reported but its
// text still comes back; exceptions other than AppError pass through to the test.
std::string database_error(const std::function<void()>& body) {
    try {
        body();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Database);
        return e.display();
    }
    ADD_FAILURE() << "no error";
    return {};
}

}  // namespace

TEST_F(MediaLibrary, NewItemIsPendingAndWrittenWithEveryKeyInOrder) {
    add({"a"});
    auto item = db().get_media("a");
    ASSERT_TRUE(item);
    // Comparing the whole text pins key order and number form too, such as 0.0 for an unset fps.
    EXPECT_EQ(json::compact(*item),
              R"({"id":"a","path":"/media/a.png","name":"a.png","kind":"image","width":0,"height":0,)"
              R"("frame_count":0,"fps":0.0,"duration_seconds":0.0,"preview_data_url":"","probe_status":"pending",)"
              R"("hdr_format":"","audio_warning":"","error":"","selected":true})");
    EXPECT_EQ(db().get_media_by_path("/media/a.png"), item);
    EXPECT_FALSE(db().get_media("b"));
    EXPECT_FALSE(db().get_media_by_path("/media/A.png"));
}

TEST_F(MediaLibrary, FirstAdditionIsSelectedAndKnownPathsAreKept) {
    add({"a", "b"});
    EXPECT_EQ(selected(), "a");
    // Puts b in a state no fresh insert has, selected and failed, so an insert that overwrote the
    // row would show below.
    db().select_media("b");
    db().fail_media_probe("/media/b.png", "broken");

    // The two refusals cover both kinds of duplicate: a known path under a new id, then a known id
    // with a new path.
    EXPECT_FALSE(db().insert_media("other-id", "/media/b.png", "again.png", "video"));
    EXPECT_FALSE(db().insert_media("a", "/media/new.png", "new.png", "image"));
    auto b = db().get_media_by_path("/media/b.png");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, "b");
    EXPECT_EQ(b->name, "b.png");
    EXPECT_EQ(b->probe_status, "failed");
    EXPECT_TRUE(b->selected);
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(MediaLibrary, ListKeepsInsertionOrderWithinOneMillisecond) {
    // The ids are out of alphabetical order on purpose: sorting ties by id would give a, b, c, and
    // "0" would come first.
    add({"c", "a", "b"}, /*same_ms=*/true);
    advance();
    add({"0"});
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a", "b", "0"}));
    // New rows are already pending, so starting a probe on the middle one must neither drop it
    // from the queue nor move it.
    db().start_media_probe("/media/a.png");
    EXPECT_EQ(db().pending_probe_paths(),
              (std::vector<std::string>{"/media/c.png", "/media/a.png", "/media/b.png", "/media/0.png"}));
}

TEST_F(MediaLibrary, RemovalKeepsExactlyOneSelection) {
    struct Case {
        const char* name;
        const char* select_first;
        const char* remove;
        std::vector<std::string> remaining;
        const char* selected_after;
    } cases[] = {
        {"selected goes to the oldest, not the neighbour", "c", "c", {"a", "b", "d"}, "a"},
        {"unselected keeps the selection", "c", "b", {"a", "c", "d"}, "c"},
        {"unknown id changes nothing", "b", "zzz", {"a", "b", "c", "d"}, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the same four rows, so no case depends on what the previous one removed.
        db().clear_media();
        add({"a", "b", "c", "d"});
        db().select_media(c.select_first);
        db().remove_media(c.remove);
        EXPECT_EQ(ids(), c.remaining);
        EXPECT_EQ(selected(), c.selected_after);
    }
    // Removing the sole row leaves nothing to select; the next addition must then count as a first
    // one.
    db().clear_media();
    add({"x"});
    db().remove_media("x");
    EXPECT_TRUE(db().list_media().empty());
    add({"y"});
    EXPECT_EQ(selected(), "y");
}

TEST_F(MediaLibrary, SelectingAnUnknownIdFailsAndKeepsTheSelection) {
    add({"a", "b"});
    db().select_media("b");
    EXPECT_EQ(database_error([&] { db().select_media("nope"); }), "database error: Query returned no rows");
    // Fails if the old selection were cleared before the unknown id was noticed and not restored.
    EXPECT_EQ(selected(), "b");
}

TEST_F(MediaLibrary, RemovingOrClearingTakesTheJobsAlong) {
    add({"a", "b"});
    db().insert_job("ja", "a", "{}");
    db().insert_job("jb", "b", "{}");
    db().remove_media("a");
    ASSERT_EQ(db().list_jobs().size(), 1u);
    EXPECT_EQ(db().list_jobs()[0].id, "jb");
    db().clear_media();
    EXPECT_TRUE(db().list_jobs().empty());
    EXPECT_FALSE(db().has_inflight_jobs());
}

TEST_F(MediaLibrary, ProbeStatesFollowTheLastAnswer) {
    add({"v"});
    database::MediaProbe probe{"video", 1920, 1080, 240, 23.976, 10.01, "data:image/jpeg;base64,AAAA", "hdr10",
                               "Audio will be dropped."};
    db().update_media_probe("/media/v.png", probe);
    // A copy of the row, so it has to be fetched again after each store call below.
    auto item = *db().get_media("v");
    EXPECT_EQ(item.kind, "video");
    EXPECT_EQ(item.width, 1920u);
    EXPECT_EQ(item.height, 1080u);
    EXPECT_EQ(item.frame_count, 240u);
    // Exact comparison works because SQLite keeps a REAL as the same 8-byte double.
    EXPECT_EQ(item.fps, 23.976);
    EXPECT_EQ(item.duration_seconds, 10.01);
    const std::string first_address = "/media-preview/v?v=" + std::to_string(*clock_);
    EXPECT_EQ(item.preview_data_url, first_address);
    EXPECT_EQ(item.hdr_format, "hdr10");
    EXPECT_EQ(item.audio_warning, "Audio will be dropped.");
    EXPECT_EQ(item.probe_status, "ready");

    db().fail_media_probe("/media/v.png", "decoder gone");
    item = *db().get_media("v");
    EXPECT_EQ(item.probe_status, "failed");
    EXPECT_EQ(item.error, "decoder gone");
    // A failed probe changes status and error but keeps the measurements of the last good one.
    EXPECT_EQ(item.width, 1920u);

    db().start_media_probe("/media/v.png");
    item = *db().get_media("v");
    EXPECT_EQ(item.probe_status, "pending");
    EXPECT_EQ(item.error, "");
    EXPECT_EQ(item.width, 1920u);
    EXPECT_EQ(item.preview_data_url, first_address);

    db().update_media_probe("/elsewhere/output.png", probe);  // a job output: no row, no error
    EXPECT_EQ(db().list_media().size(), 1u);
}

// A preview address names one stored picture: every new picture gets a new address, even within
// the same millisecond or with the clock set back; the same picture keeps its address (the page
// remembers pictures it failed to show by it), and a probe without a picture has none.
TEST_F(MediaLibrary, EveryStoredPreviewGetsItsOwnAddress) {
    add({"v"});
    database::MediaProbe probe{"image", 10, 10, 1, 0, 0, "data:image/jpeg;base64,AAAA", "", ""};
    std::vector<std::string> addresses;
    // Varies nothing but the picture, so a changed address can come from the picture alone.
    auto probe_with = [&](const char* preview) {
        probe.preview_data_url = preview;
        db().update_media_probe("/media/v.png", probe);
        addresses.push_back(db().list_media().at(0).preview_data_url);
    };
    probe_with("data:image/jpeg;base64,AAAA");
    probe_with("data:image/jpeg;base64,BBBB");  // same millisecond
    set_now(5);                                 // clock set back
    probe_with("data:image/jpeg;base64,CCCC");
    // add() left the clock at 1700000000001, which the first picture takes. The second, in the
    // same millisecond, gets one more; with the clock at 5 the third still counts on from the
    // second, giving ...003.
    EXPECT_EQ(addresses[0], "/media-preview/v?v=1700000000001");
    EXPECT_EQ(addresses[1], "/media-preview/v?v=1700000000002");
    EXPECT_EQ(addresses[2], "/media-preview/v?v=1700000000003");
    EXPECT_EQ(db().stored_preview("v")->data_url, "data:image/jpeg;base64,CCCC");
    probe_with("data:image/jpeg;base64,CCCC");  // the same picture again keeps its address
    EXPECT_EQ(addresses[3], addresses[2]);
    probe_with("");
    EXPECT_EQ(addresses.back(), "");
    EXPECT_EQ(db().get_media("v")->preview_data_url, "");
}

TEST_F(MediaLibrary, OversizedProbeValuesAreClampedSoTheLibraryStaysReadable) {
    add({"v"});
    database::MediaProbe probe;
    probe.kind = "video";
    // One past the 32-bit maximum: plain truncation would store 0, whereas clamping gives
    // 4294967295.
    probe.width = 1ull << 32;
    probe.height = std::numeric_limits<std::uint64_t>::max();
    probe.frame_count = std::numeric_limits<std::uint64_t>::max();
    db().update_media_probe("/media/v.png", probe);
    auto item = db().list_media().at(0);
    EXPECT_EQ(item.width, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(item.height, std::numeric_limits<std::uint32_t>::max());
    // SQLite integers are signed 64-bit, so the limit is 9223372036854775807; an unclamped cast of
    // the largest unsigned value would be stored as -1.
    EXPECT_EQ(item.frame_count, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

TEST_F(MediaLibrary, StoredValuesOutsideTheirFieldsAreReadStrictly) {
    add({"a"});
    db_.reset();
    raw_exec("UPDATE media SET frame_count=-1");
    // A negative frame count reads as 0, unlike a negative width or height, which makes the whole
    // listing fail.
    EXPECT_EQ(db().list_media().at(0).frame_count, 0u);

    // The index in a message is the zero-based result column: width is 4 and height 5. 4294967296
    // is the first value too large for 32 bits.
    struct Case {
        const char* update;
        const char* message;
    } cases[] = {
        {"UPDATE media SET width=-1", "database error: Integer -1 out of range at index 4"},
        {"UPDATE media SET height=4294967296", "database error: Integer 4294967296 out of range at index 5"},
        {"UPDATE media SET width='wide'", "database error: Invalid column type Text at index: 4, name: width"},
    };
    for (const auto& c : cases) {
        db_.reset();
        // Undoes the previous case first: a leftover width of -1 would be reported at index 4
        // before the bad height at index 5 was reached.
        raw_exec("UPDATE media SET width=0, height=0");
        raw_exec(c.update);
        EXPECT_EQ(database_error([&] { db().list_media(); }), c.message);
    }
}
