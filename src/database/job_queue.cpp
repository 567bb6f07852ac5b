// Job queue operations of the job store: the `jobs` table.
#include <cmath>

#include "database/database.hpp"
#include "database/queue_timing.hpp"
#include "database/sql.hpp"

namespace quellora::database {

namespace {

bool is_in_flight(std::string_view status) {
    return status == "queued" || status == "starting" || status == "running" || status == "cancelling";
}

// The newest 200 jobs, every job in flight, each media item's completed job queued last, and each
// media item's newest job (the page marks an item whose newest job failed, however old). Each part
// is an index search, so the cost follows the size of the answer rather than the size of the
// table. The rows come unordered: sorting them here on (created_at, rowid) is much cheaper than
// letting SQLite sort whole rows, request texts included. Media rows are read from their listing
// index: in the table their columns lie behind the preview.
const std::string kListJobs = std::string(R"sql(
SELECT j.request_json, m.width, m.height, m.frame_count, m.hdr_format,
       j.id, j.media_id, m.name, m.kind, j.status, j.progress, j.output_path, j.error, j.created_at,
       j.elapsed_seconds, j.rowid
FROM jobs j JOIN media m INDEXED BY media_listing_idx ON m.id = j.media_id
WHERE j.rowid IN (
    SELECT rowid FROM jobs WHERE status IN )sql") + kInFlight + R"sql(
    UNION
    SELECT r FROM (SELECT rowid AS r FROM jobs ORDER BY created_at DESC, rowid DESC LIMIT 200)
    UNION
    SELECT (SELECT c.rowid FROM jobs c WHERE c.media_id = owner.id AND c.status = 'completed'
            ORDER BY c.rowid DESC LIMIT 1)
    FROM media owner
    UNION
    SELECT (SELECT n.rowid FROM jobs n INDEXED BY jobs_media_created_idx WHERE n.media_id = owner.id
            ORDER BY n.created_at DESC, n.rowid DESC LIMIT 1)
    FROM media owner
)
)sql";

void job_from_row(Cursor& row, WorkProfileMemo& work_profiles, types::JobRecord& job) {
    // In the order of the columns, so that a row with several bad values names the first.
    const std::string_view request_json = row.text(0);
    const std::uint32_t width = row.uint32(1);
    const std::uint32_t height = row.uint32(2);
    const std::uint64_t frame_count = row.count(3);
    const std::string_view hdr_format = row.text(4);
    job.id = row.text(5);
    const auto& profile = work_profiles.profile(job.id, request_json, width, height, frame_count, hdr_format);
    job.media_id = row.text(6);
    job.media_name = row.text(7);
    job.media_kind = row.text(8);
    job.status = row.text(9);
    job.progress = row.real(10);
    job.output_path = row.text(11);
    job.error = row.text(12);
    job.created_at = row.int64(13);
    job.work_key = profile.work_key;
    job.work_units = profile.work_units;
    job.elapsed_seconds = row.real(14);
}

}  // namespace

void Database::insert_job(std::string_view id, std::string_view media_id, std::string_view request_json) {
    guarded([&] {
        const std::int64_t now = now_();
        run(connection_,
            "INSERT INTO jobs (id, media_id, status, request_json, created_at, updated_at) "
            "VALUES (?1, ?2, 'queued', ?3, ?4, ?4)",
            id, media_id, request_json, now);
    });
}

std::optional<QueuedJob> Database::raza_queued_job() {
    return guarded([&]() -> std::optional<QueuedJob> {
        SQLite::Statement query(connection_,
                                "SELECT j.id, j.request_json, IFNULL(m.name, '') FROM jobs j "
                                "LEFT JOIN media m ON m.id = j.media_id WHERE j.status='queued' "
                                "ORDER BY j.created_at ASC, j.rowid ASC LIMIT 1");
        if (!query.executeStep()) return std::nullopt;
        return QueuedJob{text_column(query, 0), text_column(query, 1), text_column(query, 2)};
    });
}

void Database::set_job_status(std::string_view id, std::string_view status) {
    // A finished job never comes back into flight, and a job being cancelled is not turned back
    // into a running one by a late start message.
    std::string sql = "UPDATE jobs SET status=?2, updated_at=?3 WHERE id=?1";
    if (status == "running") {
        sql += " AND status IN ('queued','starting','running')";
    } else if (is_in_flight(status)) {
        sql += " AND status IN ";
        sql += kInFlight;
    }
    guarded([&] { run(connection_, sql, id, status, now_()); });
}

void Database::start_job(std::string_view id, std::string_view temporary_directory) {
    std::string sql = "UPDATE jobs SET status='starting', temporary_directory=?2, updated_at=?3 WHERE id=?1 AND status IN ";
    sql += kInFlight;
    guarded([&] { run(connection_, sql, id, temporary_directory, now_()); });
}

void Database::return_to_queue(std::string_view id) {
    guarded([&] {
        run(connection_,
            "UPDATE jobs SET status='queued', temporary_directory='', updated_at=?2 WHERE id=?1 AND status='starting'",
            id, now_());
    });
}

void Database::update_job_progress(std::string_view id, double percent) {
    const double clamped = percent < 0 ? 0.0 : percent > 100 ? 100.0 : percent;
    guarded([&] {
        // A late progress report must not reopen a job that has already finished.
        run(connection_,
            "UPDATE jobs SET status='running', progress=?2, updated_at=?3 "
            "WHERE id=?1 AND status IN ('queued','starting','running')",
            id, clamped, now_());
    });
}

void Database::finish_job(std::string_view id, std::string_view status, std::string_view output_path,
                          std::string_view error) {
    const double progress = status == "completed" ? 100.0 : 0.0;
    // Only a job still in flight: a late final message must not rewrite a job that has ended.
    std::string sql = "UPDATE jobs SET status=?2, progress=?3, output_path=?4, error=?5, updated_at=?6 WHERE id=?1 AND status IN ";
    sql += kInFlight;
    guarded([&] { run(connection_, sql, id, status, progress, output_path, error, now_()); });
}

void Database::record_job_duration(std::string_view id, double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return;
    guarded([&] {
        run(connection_, "UPDATE jobs SET elapsed_seconds=?2 WHERE id=?1 AND status='completed'", id, seconds);
    });
}

void Database::interrupt_active_job(std::string_view id, std::string_view error) {
    guarded([&] {
        run(connection_,
            "UPDATE jobs SET status='interrupted', error=?2, updated_at=?3 "
            "WHERE id=?1 AND status IN ('starting','running','cancelling')",
            id, error, now_());
    });
}

void Database::cancel_queued_jobs() {
    guarded([&] {
        run(connection_,
            "UPDATE jobs SET status='cancelled', error='Cancelled before starting.', updated_at=?1 "
            "WHERE status='queued'",
            now_());
    });
}

bool Database::has_inflight_jobs() {
    return guarded([&] {
        std::string sql = "SELECT EXISTS(SELECT 1 FROM jobs WHERE status IN ";
        sql += kInFlight;
        sql += ")";
        SQLite::Statement query(connection_, sql);
        query.executeStep();
        return int64_column(query, 0) != 0;
    });
}

bool Database::is_completed_output(std::string_view path) {
    if (path.empty()) return false;
    return guarded([&] {
        SQLite::Statement query = prepare(connection_,
                                          "SELECT EXISTS(SELECT 1 FROM jobs WHERE status='completed' "
                                          "AND output_path<>'' AND output_path=?1)",
                                          path);
        query.executeStep();
        return int64_column(query, 0) != 0;
    });
}

std::optional<std::string> Database::latest_completed_output_for_media(std::string_view media_id) {
    return guarded([&]() -> std::optional<std::string> {
        SQLite::Statement query = prepare(connection_,
                                          "SELECT output_path FROM jobs WHERE media_id=?1 AND status='completed' "
                                          "AND output_path<>'' ORDER BY updated_at DESC, rowid DESC LIMIT 1",
                                          media_id);
        if (!query.executeStep()) return std::nullopt;
        return text_column(query, 0);
    });
}

std::vector<types::JobRecord> Database::list_jobs() {
    std::vector<types::JobRecord> jobs;
    list_jobs(jobs);
    return jobs;
}

void Database::list_jobs(std::vector<types::JobRecord>& jobs) {
    guarded([&] {
        Cursor query(connection_, kListJobs);
        // Columns 13 and 15: the job's created_at and rowid.
        read_ordered_rows(query, jobs, Order::NewestFirst, 13, 15,
                          [&](Cursor& row, types::JobRecord& job) { job_from_row(row, work_profiles_, job); });
        work_profiles_.end_listing();
    });
}

}  // namespace quellora::database
