#include "database/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

#include "core/error.hpp"
#include "database/sql.hpp"

namespace quellora::database {

namespace {

// Read-write, create, URI names allowed; no SQLite-internal mutex: the owner's mutex serialises.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS media (
    id TEXT PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    width INTEGER NOT NULL DEFAULT 0,
    height INTEGER NOT NULL DEFAULT 0,
    frame_count INTEGER NOT NULL DEFAULT 0,
    fps REAL NOT NULL DEFAULT 0,
    duration_seconds REAL NOT NULL DEFAULT 0,
    preview_data_url TEXT NOT NULL DEFAULT '',
    probe_status TEXT NOT NULL DEFAULT 'pending',
    error TEXT NOT NULL DEFAULT '',
    selected INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS media_created_idx ON media(created_at);
CREATE TABLE IF NOT EXISTS jobs (
    id TEXT PRIMARY KEY,
    media_id TEXT NOT NULL REFERENCES media(id) ON DELETE CASCADE,
    status TEXT NOT NULL,
    request_json TEXT NOT NULL,
    progress REAL NOT NULL DEFAULT 0,
    output_path TEXT NOT NULL DEFAULT '',
    error TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS jobs_queue_idx ON jobs(status, created_at);
-- The job list reads the newest jobs, each media item's latest completed job and each media item's
-- newest job; removing a media item finds its jobs through the foreign key. Without these every
-- snapshot and every removal scans the whole job table.
CREATE INDEX IF NOT EXISTS jobs_created_idx ON jobs(created_at);
CREATE INDEX IF NOT EXISTS jobs_media_idx ON jobs(media_id, status);
CREATE INDEX IF NOT EXISTS jobs_media_created_idx ON jobs(media_id, created_at);
-- Library files the inference engine was reading when it last stopped unexpectedly, in the order
-- they became suspects (rowid): the next start reads them alone before any job. Removing the item
-- removes its suspect.
CREATE TABLE IF NOT EXISTS probe_suspects (
    path TEXT NOT NULL UNIQUE REFERENCES media(path) ON DELETE CASCADE
);
-- The tally of the queue's last run, one row: the start that resumes the queue continues the run
-- when it had not ended.
CREATE TABLE IF NOT EXISTS run_tally (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    written INTEGER NOT NULL,
    failed INTEGER NOT NULL,
    first_failed_name TEXT NOT NULL,
    first_failure TEXT NOT NULL,
    last_job_id TEXT NOT NULL,
    ended INTEGER NOT NULL
);
)sql";

constexpr const char* kStaleJobError = "The desktop host stopped before the job finished.";

SQLite::Database connect(const std::string& name, std::chrono::milliseconds busy_timeout) {
    SQLite::Database connection(name, kOpenFlags, static_cast<int>(busy_timeout.count()));
    sqlite3_extended_result_codes(connection.getHandle(), 1);
    return connection;
}

bool column_exists(SQLite::Database& db, const char* table, const char* column) {
    SQLite::Statement query = prepare(db, "SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name=?2)", table, column);
    query.executeStep();
    return query.getColumn(0).getInt() != 0;
}

// Columns added after the first release, created in files written before them.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {"media", "hdr_format", "TEXT NOT NULL DEFAULT ''"},
    {"media", "audio_warning", "TEXT NOT NULL DEFAULT ''"},
    {"jobs", "elapsed_seconds", "REAL NOT NULL DEFAULT 0"},
    {"jobs", "temporary_directory", "TEXT NOT NULL DEFAULT ''"},
    {"media", "preview_revision", "INTEGER NOT NULL DEFAULT 0"},
};

// Every media column that listings read, keyed by id: the media listing walks this index alone and
// the job listing finds each job's media row in it. In the table each row's later columns lie behind
// its preview (hundreds of kilobytes for a real photo), and reading them there reads the preview too.
constexpr const char* kMediaListingIndex =
    "CREATE INDEX IF NOT EXISTS media_listing_idx ON media(id, path, name, kind, width, height, frame_count, fps, "
    "duration_seconds, preview_revision, probe_status, error, selected, hdr_format, audio_warning, created_at)";

}  // namespace

Database::Database(SQLite::Database connection, OpenOptions options)
    : connection_(std::move(connection)), now_(std::move(options.now)), busy_timeout_(options.busy_timeout) {}

Database Database::open(const std::filesystem::path& requested, OpenOptions options) {
    // An absolute path can never be taken for a "file:" URI.
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(requested, ec);
    if (ec) throw AppError::io(ec);
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) throw AppError::io(ec);
    }
    return guarded([&] {
        Database db(connect(path.string(), options.busy_timeout), std::move(options));
        db.connection_.exec("PRAGMA journal_mode=WAL");
        db.connection_.exec("PRAGMA foreign_keys=ON");
        db.connection_.exec("PRAGMA cache_size=-8192");
        db.create_and_upgrade_schema();
        db.interrupt_stale_jobs();
        db.remove_finished_job_directories();
        return db;
    });
}

void Database::create_schema() { connection_.exec(kSchema); }

void Database::create_and_upgrade_schema() {
    // One unit with the tables and indexes: a first start cut short (killed, or out of room for the
    // fill) leaves the file as it was, and the next start does the whole upgrade again. Nothing this
    // start wrote is committed into the write-ahead log then, so truncating the log needs no room;
    // the indexes an older file lacks, committed on their own, would have to be moved into the file
    // first, which a full disk refuses, and the log would keep the disk full at every start.
    int revised = 0;
    try {
        in_transaction([&] {
            create_schema();
            for (const AddedColumn& added : kAddedColumns) {
                if (!column_exists(connection_, added.table, added.column)) {
                    connection_.exec(std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column + " " +
                                     added.definition);
                }
            }
            connection_.exec(kMediaListingIndex);
            revised = give_previews_revisions();
        });
    } catch (...) {
        // A unit rolled back (out of room for the fill, most likely) leaves its pages in the log:
        // give the room back before the refusal, or the disk stays full after the program ends.
        give_log_room_back();
        throw;
    }
    // The fill rewrote every such row into the write-ahead log: give that room back now rather than
    // when the program ends.
    if (revised > 0) give_log_room_back();
}

void Database::give_log_room_back() noexcept {
    try {
        // What a failure left open is rolled back first: a checkpoint cannot reset a log in use.
        if (sqlite3_get_autocommit(connection_.getHandle()) == 0) connection_.exec("ROLLBACK");
        // A checkpoint that cannot finish is only a row, and harmless.
        connection_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (...) {
        // The room comes back at the next open that gets this far.
    }
}

int Database::give_previews_revisions() {
    // A stored preview without a revision has no address: previews stored before revisions were
    // kept, and those an older version of the program stored (it leaves the column at 0). The
    // listing index names the rows without one, so a library where every preview has its revision
    // reads no picture. The revision is the time, as a new picture gets: an address the row had
    // before it lost its revision is not given to this picture.
    return run(connection_,
               "UPDATE media SET preview_revision=?1 WHERE rowid IN "
               "(SELECT rowid FROM media INDEXED BY media_listing_idx WHERE preview_revision<=0) "
               "AND preview_data_url<>''",
               std::max<std::int64_t>(now_(), 1));
}

void Database::interrupt_stale_jobs() {
    // Remembered so that the run the queue resumes with counts them: they are its unwritten items.
    interrupted_at_open_ = text_rows(connection_,
                                     "SELECT id FROM jobs WHERE status IN ('starting','running','cancelling') "
                                     "ORDER BY created_at ASC, rowid ASC");
    run(connection_,
        "UPDATE jobs SET status='interrupted', error=?1, updated_at=?2 "
        "WHERE status IN ('starting','running','cancelling')",
        kStaleJobError, now_());
}

void Database::remove_finished_job_directories() {
    std::vector<std::pair<std::int64_t, std::string>> recorded;
    {
        // Every ended job: one that was interrupted, and one whose directory could not be removed
        // when it ended (the engine host retries those while it runs, this start after it).
        std::string sql = "SELECT rowid, temporary_directory FROM jobs WHERE temporary_directory<>'' AND status NOT IN ";
        sql += kInFlight;
        SQLite::Statement query(connection_, sql);
        while (query.executeStep()) recorded.emplace_back(int64_column(query, 0), text_column(query, 1));
    }
    // One transaction for the whole list: after a long session it names every job of that session.
    in_transaction([&] {
        for (const auto& [rowid, text] : recorded) {
            // Only a directory this program made: absolute, and named with the job prefix.
            const std::filesystem::path directory(text);
            std::error_code ec;
            if (directory.is_absolute() && directory.filename().native().starts_with(kJobDirectoryPrefix))
                std::filesystem::remove_all(directory, ec);
            // A directory that cannot be removed now stays recorded for the next start.
            if (ec && ec != std::errc::no_such_file_or_directory) continue;
            run(connection_, "UPDATE jobs SET temporary_directory='' WHERE rowid=?1", rowid);
        }
    });
}

void Database::close_for_update() {
    guarded([&] {
        // A blocked checkpoint is reported as a result row, not as an error.
        SQLite::Statement checkpoint(connection_, "PRAGMA wal_checkpoint(TRUNCATE)");
        if (checkpoint.executeStep() && checkpoint.getColumn(0).getInt() != 0) {
            throw AppError::database(
                "the write-ahead log could not be checkpointed: another connection is using the database");
        }
    });
    guarded([&] {
        SQLite::Database file = std::exchange(connection_, connect(":memory:", busy_timeout_));
        // Every statement of this store lives only for the duration of one call, so none is left
        // to finalise; dropping the file connection here closes it.
    });
}

void Database::in_transaction(const std::function<void()>& body) {
    // Savepoints nest, so an operation that is a unit of its own can also run inside a caller's.
    guarded([&] { connection_.exec("SAVEPOINT store_unit"); });
    try {
        body();
        connection_.exec("RELEASE store_unit");
    } catch (...) {
        try {
            connection_.exec("ROLLBACK TO store_unit");
            connection_.exec("RELEASE store_unit");
        } catch (...) {
            // The original failure is the one worth reporting.
        }
        rethrow_as_app_error();
    }
}

}  // namespace quellora::database
