// Opening, schema, migrations, stale jobs and letting go of the job store file.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "core/error.hpp"
#include "support/second_process.hpp"
#include "support/store_fixture.hpp"

using namespace quellora;
using quellora::database::Database;

namespace {

std::vector<std::string> schema_of(const std::filesystem::path& file) {
    SQLite::Database raw(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(raw, "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY name");
    std::vector<std::string> rows;
    while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
    return rows;
}

std::vector<std::string> columns_of(SQLite::Database& raw, const std::string& table) {
    SQLite::Statement q(raw, "SELECT name FROM pragma_table_info('" + table + "')");
    std::vector<std::string> names;
    while (q.executeStep()) names.push_back(q.getColumn(0).getString());
    return names;
}

// A file as the first release wrote it: the tables without any column added since.
SQLite::Database first_release_file(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec(R"sql(
        CREATE TABLE media (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
          kind TEXT NOT NULL, width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0,
          frame_count INTEGER NOT NULL DEFAULT 0, fps REAL NOT NULL DEFAULT 0,
          duration_seconds REAL NOT NULL DEFAULT 0, preview_data_url TEXT NOT NULL DEFAULT '',
          probe_status TEXT NOT NULL DEFAULT 'pending', error TEXT NOT NULL DEFAULT '',
          selected INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
        CREATE TABLE jobs (id TEXT PRIMARY KEY,
          media_id TEXT NOT NULL REFERENCES media(id) ON DELETE CASCADE, status TEXT NOT NULL,
          request_json TEXT NOT NULL, progress REAL NOT NULL DEFAULT 0,
          output_path TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '',
          created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    )sql");
    return raw;
}

// What the store takes on disk: the file and SQLite's files beside it.
std::uintmax_t store_bytes(const std::filesystem::path& file) {
    std::uintmax_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file.string() + suffix, ec);
        if (!ec) total += size;
    }
    return total;
}

AppError::Kind kind_of_failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const AppError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error";
    return AppError::Kind::Config;
}

}  // namespace

class DatabaseOpen : public quellora::testing::StoreTest {};

TEST_F(DatabaseOpen, FirstStartCreatesEverythingAndSecondChangesNothing) {
    db();
    ASSERT_TRUE(std::filesystem::exists(db_path()));
    {
        SQLite::Database raw(db_path().string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(columns_of(raw, "media"),
                  (std::vector<std::string>{"id", "path", "name", "kind", "width", "height", "frame_count", "fps",
                                            "duration_seconds", "preview_data_url", "probe_status", "error",
                                            "selected", "created_at", "hdr_format", "audio_warning", "preview_revision"}));
        EXPECT_EQ(columns_of(raw, "jobs"),
                  (std::vector<std::string>{"id", "media_id", "status", "request_json", "progress", "output_path",
                                            "error", "created_at", "updated_at", "elapsed_seconds",
                                            "temporary_directory"}));
        SQLite::Statement mode(raw, "PRAGMA journal_mode");
        ASSERT_TRUE(mode.executeStep());
        EXPECT_EQ(mode.getColumn(0).getString(), "wal");
    }
    const auto before = schema_of(db_path());
    for (const char* index : {"media_created_idx", "jobs_queue_idx"}) {
        EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                                [&](const std::string& row) { return row.starts_with(std::string("index ") + index); }))
            << index;
    }
    db_.reset();
    db();
    EXPECT_EQ(schema_of(db_path()), before);
}

TEST_F(DatabaseOpen, ConstraintsAreEnforced) {
    db().insert_media("m1", "/a.png", "a.png", "image");
    db().insert_job("j1", "m1", "{}");
    struct Case {
        std::function<void()> insert;
        const char* message;
    } cases[] = {
        {[&] { db().insert_job("j2", "no-such-media", "{}"); }, "FOREIGN KEY constraint failed"},
        {[&] { db().insert_job("j1", "m1", "{}"); }, "UNIQUE constraint failed: jobs.id"},
    };
    for (const auto& c : cases) {
        try {
            c.insert();
            ADD_FAILURE() << "insert succeeded";
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::Database);
            EXPECT_NE(e.display().find(c.message), std::string::npos) << e.display();
        }
    }
    EXPECT_EQ(db().list_jobs().size(), 1u);
}

// The files suspected of stopping the engine are kept in the file, in the order given, for library
// items only, and go with their items.
TEST_F(DatabaseOpen, ProbeSuspectsAreKeptInOrderAndGoWithTheirItems) {
    using Paths = std::vector<std::string>;
    for (const char* path : {"/a.png", "/b.png", "/c.png"}) db().insert_media(path, path, path, "image");
    db().store_probe_suspects({"/c.png", "/outside.png", "/a.png", "/b.png"});
    db_.reset();
    EXPECT_EQ(db().probe_suspects(), (Paths{"/c.png", "/a.png", "/b.png"}));
    db().remove_media("/a.png");
    EXPECT_EQ(db().probe_suspects(), (Paths{"/c.png", "/b.png"}));
    db().store_probe_suspects({"/b.png", "/c.png"});
    EXPECT_EQ(db().probe_suspects(), (Paths{"/b.png", "/c.png"}));
    db().clear_media();
    EXPECT_EQ(db().probe_suspects(), Paths{});
}

TEST_F(DatabaseOpen, OldSchemaGainsColumnsAndStaleJobsAreInterrupted) {
    {
        SQLite::Database raw = first_release_file(db_path());
        raw.exec(R"sql(
            INSERT INTO media (id, path, name, kind, width, height, probe_status, selected, created_at,
              preview_data_url)
              VALUES ('m1', '/a.png', 'a.png', 'image', 640, 480, 'ready', 1, 5, 'data:image/jpeg;base64,AAAA'),
                     ('m2', '/b.png', 'b.png', 'image', 0, 0, 'pending', 0, 6, '');
        )sql");
        for (const char* status :
             {"queued", "starting", "running", "cancelling", "completed", "failed", "cancelled", "interrupted"}) {
            SQLite::Statement insert(raw,
                                     "INSERT INTO jobs (id, media_id, status, request_json, progress, error, "
                                     "created_at, updated_at) VALUES (?1, 'm1', ?1, '{}', 40, 'old', 7, 7)");
            insert.bind(1, status);
            insert.exec();
        }
    }
    set_now(123456);
    db();

    SQLite::Database raw(db_path().string(), SQLite::OPEN_READONLY);
    struct Expected {
        const char* id;
        const char* status;
        const char* error;
        std::int64_t updated_at;
    } table[] = {
        {"queued", "queued", "old", 7},
        {"starting", "interrupted", "The desktop host stopped before the job finished.", 123456},
        {"running", "interrupted", "The desktop host stopped before the job finished.", 123456},
        {"cancelling", "interrupted", "The desktop host stopped before the job finished.", 123456},
        {"completed", "completed", "old", 7},
        {"failed", "failed", "old", 7},
        {"cancelled", "cancelled", "old", 7},
        {"interrupted", "interrupted", "old", 7},
    };
    for (const auto& row : table) {
        SQLite::Statement q(raw, "SELECT status, error, updated_at, progress, elapsed_seconds FROM jobs WHERE id=?1");
        q.bind(1, row.id);
        ASSERT_TRUE(q.executeStep()) << row.id;
        EXPECT_EQ(q.getColumn(0).getString(), row.status) << row.id;
        EXPECT_EQ(q.getColumn(1).getString(), row.error) << row.id;
        EXPECT_EQ(q.getColumn(2).getInt64(), row.updated_at) << row.id;
        EXPECT_EQ(q.getColumn(3).getDouble(), 40.0) << row.id;
        EXPECT_EQ(q.getColumn(4).getDouble(), 0.0) << row.id;
    }
    auto items = db().list_media();
    ASSERT_EQ(items.size(), 2u);
    // A preview stored before revisions were kept is served under its first one.
    EXPECT_EQ(items[0].preview_data_url, "/media-preview/m1?v=123456");
    EXPECT_EQ(items[1].preview_data_url, "");
    EXPECT_EQ(db().stored_preview("m1")->data_url, "data:image/jpeg;base64,AAAA");
    EXPECT_EQ(items[0].hdr_format, "");
    EXPECT_EQ(items[0].audio_warning, "");
    EXPECT_EQ(items[0].width, 640u);
    EXPECT_EQ(items[0].probe_status, "ready");
    EXPECT_TRUE(items[0].selected);
}

// Whatever an earlier run left, every stored preview has an address after an open: an upgrade cut
// short after the column was added (as the earlier migration, two commits, could leave it), one
// that failed in the middle of its fill (a disk without room for it), and previews that an older
// version stored after a downgrade, which knows nothing of revisions.
TEST_F(DatabaseOpen, EveryStoredPreviewIsAddressableAfterAnInterruptedUpgrade) {
    const auto picture = [](const std::string& id) { return "data:image/jpeg;base64," + id + "AAA"; };
    struct Case {
        const char* name;
        // What the earlier runs left in a first-release file holding m1, m2, m3 (with previews)
        // and m4 (without).
        std::function<void(const std::filesystem::path&, SQLite::Database&)> leave;
        bool first_open_fails;
    } cases[] = {
        {"column added, never filled",
         [](auto&, SQLite::Database& raw) {
             raw.exec("ALTER TABLE media ADD COLUMN preview_revision INTEGER NOT NULL DEFAULT 0");
         },
         false},
        {"fill failed in the middle",
         [](auto&, SQLite::Database& raw) {
             raw.exec("CREATE TRIGGER full_disk BEFORE UPDATE OF preview_revision ON media WHEN NEW.id='m2' "
                      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
         },
         true},
        {"older version stored previews",
         [&](const std::filesystem::path& file, SQLite::Database& raw) {
             Database::open(file, options());
             raw.exec("UPDATE media SET preview_data_url='" + picture("m4") + "' WHERE id='m4'");
             raw.exec("INSERT INTO media (id, path, name, kind, created_at, preview_data_url) "
                      "VALUES ('m5', '/m5.jpg', 'm5.jpg', 'image', 9, '" + picture("m5") + "')");
         },
         false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir_.path() / std::to_string(round++) / "queue.sqlite3";
        {
            SQLite::Database raw = first_release_file(file);
            for (const char* id : {"m1", "m2", "m3", "m4"}) {
                SQLite::Statement insert(raw, "INSERT INTO media (id, path, name, kind, created_at, preview_data_url) "
                                              "VALUES (?1, ?1, ?1, 'image', 5, ?2)");
                insert.bind(1, id);
                insert.bind(2, std::string(id) == "m4" ? std::string() : picture(id));
                insert.exec();
            }
            c.leave(file, raw);
        }
        if (c.first_open_fails) {
            EXPECT_EQ(kind_of_failure([&] { Database::open(file, options()); }), AppError::Kind::Database);
            // Nothing of the upgrade was kept: the next start does all of it again.
            SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
            EXPECT_EQ(columns_of(raw, "media").back(), "created_at");
            raw.exec("DROP TRIGGER full_disk");
        }
        auto store = Database::open(file, options());
        SQLite::Database raw(file.string(), SQLite::OPEN_READONLY);
        SQLite::Statement rows(raw, "SELECT id, preview_data_url FROM media");
        int with_picture = 0;
        while (rows.executeStep()) {
            const std::string id = rows.getColumn(0).getString(), stored = rows.getColumn(1).getString();
            SCOPED_TRACE(id);
            const auto item = store.get_media(id);
            ASSERT_TRUE(item);
            if (stored.empty()) {
                EXPECT_EQ(item->preview_data_url, "");
                continue;
            }
            ++with_picture;
            const auto preview = store.stored_preview(id);
            EXPECT_GT(preview->revision, 0);
            EXPECT_EQ(item->preview_data_url, types::media_preview_address(id, preview->revision));
            EXPECT_EQ(preview->data_url, stored);
        }
        EXPECT_GE(with_picture, 3);
    }
}

// An older library on a disk without room for its upgrade: the start fails, and the disk and the
// library are as they were before it, however often it is tried (the issue's case: the indexes the
// failing start committed sat in the write-ahead log, which could then never be moved into the file,
// and the log kept the disk full at every start). Then a start with room upgrades. SQLite removes
// the log when its last connection closes, but not while another one has the file open (a backup's
// reader, another process), so one case keeps one open.
TEST_F(DatabaseOpen, AnUpgradeWithoutRoomGivesTheDiskBackAndALaterStartUpgrades) {
    constexpr int kPhotos = 40;
    constexpr rlim_t kRoom = 4 << 20;  // less than the fill rewrites (the library's 10 MB of previews)
    struct Case {
        const char* name;
        bool another_connection;
    } cases[] = {{"alone", false}, {"another connection has the file open", true}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir_.path() / std::to_string(round++) / "queue.sqlite3";
        {
            SQLite::Database raw = first_release_file(file);
            raw.exec("PRAGMA journal_mode=WAL");
            SQLite::Statement insert(raw,
                                     "INSERT INTO media (id, path, name, kind, created_at, preview_data_url) "
                                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
                                     "SELECT 'm'||i, '/photos/'||i||'.jpg', i||'.jpg', 'image', i, "
                                     "'data:image/jpeg;base64,'||hex(randomblob(128*1024)) FROM n");
            insert.bind(1, kPhotos);
            insert.exec();
        }
        const auto before = store_bytes(file);
        const auto pictures = [&] {
            SQLite::Database raw(file.string(), SQLite::OPEN_READONLY);
            return raw.execAndGet("SELECT count(*) || ' ' || sum(length(preview_data_url)) FROM media").getString();
        };
        const std::string stored = pictures();
        std::optional<SQLite::Database> other;
        if (c.another_connection) {
            other.emplace(file.string(), SQLite::OPEN_READONLY);
            other->execAndGet("SELECT count(*) FROM media");
        }
        for (int start = 0; start < 2; ++start) {
            const auto outcome = test_support::run_in_child([&] {
                if (!test_support::fill_disk_at(kRoom)) throw std::runtime_error("no file size limit");
                Database::open(file, options());
            });
            EXPECT_EQ(outcome.status, 1) << outcome.thrown;
            EXPECT_TRUE(outcome.thrown == "database error: disk I/O error" ||
                        outcome.thrown == "database error: database or disk is full")
                << outcome.thrown;
            EXPECT_LE(store_bytes(file), before + (1 << 20)) << "start " << start;
            // Nothing the refused start committed stays in the log: whatever did could only be moved
            // into the file by growing it, which the full disk refuses, so the log would stay.
            std::error_code ec;
            const auto log = std::filesystem::file_size(file.string() + "-wal", ec);
            EXPECT_TRUE(ec || log == 0) << log << " bytes left in the log after start " << start;
            EXPECT_EQ(pictures(), stored);
        }
        other.reset();
        auto store = Database::open(file, options());
        const auto items = store.list_media();
        ASSERT_EQ(items.size(), static_cast<std::size_t>(kPhotos));
        for (const auto& item : items) EXPECT_TRUE(item.preview_data_url.starts_with("/media-preview/")) << item.id;
    }
}

// The next start removes the temporary directory each finished job was given (after a run that
// ended mid-job, or one whose removal failed at the job's end), and nothing else: not one a job
// never recorded, not a look-alike.
TEST_F(DatabaseOpen, StartRemovesTheTemporaryDirectoriesOfFinishedJobsOnly) {
    const std::filesystem::path out = dir_.path() / "out";
    auto folder = [&](const std::string& name) {
        std::filesystem::create_directories(out / name / "part");
        std::ofstream(out / name / "part" / "tile.png") << "x";
        return (out / name).string();
    };
    db().insert_media("m1", "/a.png", "a.png", "image");
    struct Job {
        const char* id;
        std::string directory;
        bool finished;
        bool removed;
    } jobs[] = {
        {"interrupted", folder(".quellora-job-1"), false, true},
        {"completed", folder(".quellora-job-2"), true, true},
        {"not-ours", folder("holiday"), false, false},
    };
    for (const auto& job : jobs) {
        db().insert_job(job.id, "m1", "{}");
        db().start_job(job.id, job.directory);
        if (job.finished) db().finish_job(job.id, "completed", "/out/a.png", "");
    }
    const std::string unrecorded = folder(".quellora-job-3"), unrelated = folder(".hidden");

    db_.reset();  // the run ends without finishing its job
    db();
    for (const auto& job : jobs) EXPECT_EQ(std::filesystem::exists(job.directory), !job.removed) << job.id;
    EXPECT_TRUE(std::filesystem::exists(unrecorded));
    EXPECT_TRUE(std::filesystem::exists(unrelated));
    EXPECT_EQ(db().list_jobs().size(), 3u);
}

TEST_F(DatabaseOpen, ParentThatIsAFileGivesAnIoError) {
    std::ofstream(dir_.path() / "raza") << "in the way";
    EXPECT_EQ(kind_of_failure([&] { db(); }), AppError::Kind::Io);
}

TEST_F(DatabaseOpen, RelativeNameIsAFileNotAUri) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    {
        auto store = Database::open("file:lost.sqlite3?mode=memory", options());
        store.insert_media("m1", "/a.png", "a.png", "image");
    }
    std::filesystem::current_path(previous);
    const auto file = dir_.path() / "file:lost.sqlite3?mode=memory";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(Database::open(file, options()).list_media().size(), 1u);
}

TEST_F(DatabaseOpen, CloseForUpdateCheckpointsAndLetsGo) {
    db().insert_media("m1", "/a.png", "a.png", "image");
    db().insert_job("j1", "m1", "{}");
    const auto wal = std::filesystem::path(db_path().string() + "-wal");
    ASSERT_TRUE(std::filesystem::exists(wal));
    ASSERT_GT(std::filesystem::file_size(wal), 0u);

    db().close_for_update();
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);

    for (const auto& query : std::vector<std::function<void()>>{[&] { db().list_media(); }, [&] { db().list_jobs(); },
                                                                [&] { db().insert_media("m2", "/b", "b", "image"); }}) {
        try {
            query();
            ADD_FAILURE() << "query reached a table";
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::Database);
            EXPECT_NE(e.display().find("no such table"), std::string::npos) << e.display();
        }
    }
    // The file alone holds everything.
    SQLite::Database raw(db_path().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM jobs").getInt(), 1);
}

TEST_F(DatabaseOpen, BlockedCheckpointFailsAndKeepsTheConnection) {
    auto o = options();
    o.busy_timeout = std::chrono::milliseconds(20);
    auto store = Database::open(db_path(), o);
    store.insert_media("m1", "/a.png", "a.png", "image");

    SQLite::Database reader(db_path().string(), SQLite::OPEN_READONLY);
    reader.exec("BEGIN");
    EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM media").getInt(), 1);
    store.insert_media("m2", "/b.png", "b.png", "image");  // the reader's snapshot pins the log

    try {
        store.close_for_update();
        ADD_FAILURE() << "checkpoint reported success";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Database);
        EXPECT_NE(e.display().find("checkpointed"), std::string::npos) << e.display();
    }
    EXPECT_EQ(store.list_media().size(), 2u);

    reader.exec("COMMIT");
    store.close_for_update();
    EXPECT_EQ(kind_of_failure([&] { store.list_media(); }), AppError::Kind::Database);
}

TEST_F(DatabaseOpen, TransactionKeepsAllOrNothing) {
    db().insert_media("m1", "/a.png", "a.png", "image");
    EXPECT_EQ(kind_of_failure([&] {
                  db().in_transaction([&] {
                      db().insert_job("j1", "m1", "{}");
                      db().insert_job("j2", "m1", "{}");
                      db().insert_job("j3", "gone", "{}");
                  });
              }),
              AppError::Kind::Database);
    EXPECT_TRUE(db().list_jobs().empty());
    EXPECT_FALSE(db().has_inflight_jobs());

    // Nested units (insert_media runs as one) commit with the outer one.
    db().in_transaction([&] {
        db().insert_media("m2", "/b.png", "b.png", "image");
        db().insert_job("j1", "m1", "{}");
        db().insert_job("j2", "m2", "{}");
    });
    EXPECT_EQ(db().list_jobs().size(), 2u);
    EXPECT_EQ(db().list_media().size(), 2u);

    // A failure that is not the store's own also rolls back, and leaves the connection usable.
    EXPECT_EQ(kind_of_failure([&] {
                  db().in_transaction([&] {
                      db().clear_media();
                      throw AppError::validation("stop");
                  });
              }),
              AppError::Kind::Validation);
    EXPECT_EQ(db().list_media().size(), 2u);
    db().insert_job("j3", "m2", "{}");
    EXPECT_EQ(db().list_jobs().size(), 3u);
}
