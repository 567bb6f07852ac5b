#pragma once
// The SQLite job store: the media library (table `media`), the job queue (table `jobs`), the
// files suspected of stopping the engine (table `probe_suspects`) and the tally of the queue's last
// run (table `run_tally`) in one database file, reached
// through exactly one connection. The owner serialises every call with its own mutex; the
// connection is opened without SQLite's internal one.
#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/work_profile_memo.hpp"
#include "types/job_record.hpp"
#include "types/media_item.hpp"
#include "types/runtime_status.hpp"
#include "util/unix_time.hpp"

namespace quellora::database {

// Prefix of the per-job temporary directories made beside a job's output. Start-up removes only
// directories so named that an ended job recorded.
inline constexpr std::string_view kJobDirectoryPrefix = ".quellora-job-";

// What the engine reported about a media file.
struct MediaProbe {
    std::string kind;
    // Wider than the stored columns on purpose: the engine's integers are unsigned 64-bit, and a
    // value that does not fit is clamped on the way in so that every later read still succeeds.
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t frame_count = 0;
    double fps = 0;
    double duration_seconds = 0;
    std::string preview_data_url;
    std::string hdr_format;
    std::string audio_warning;
};

struct QueuedJob {
    std::string id;
    std::string request_json;
    // The name of the job's item, as the run tells it.
    std::string media_name;
};

// How a job stands in the store, with the name of its media item (or, once that item is gone, the
// file name of the input the job recorded): what a run's tally counts.
struct JobOutcome {
    std::string status;
    std::string error;
    std::string media_name;
};

struct OpenOptions {
    // Unix milliseconds written into created_at and updated_at.
    std::function<std::int64_t()> now = unix_time::now_millis;
    std::chrono::milliseconds busy_timeout{5000};
};

class Database {
public:
    // Creates the parent directory, opens (or creates) the file, migrates it, marks jobs left in
    // flight by an earlier run as interrupted and removes the temporary directories ended jobs
    // recorded.
    // Throws AppError (Io for the directory, Database for everything SQLite reports).
    static Database open(const std::filesystem::path& path, OpenOptions options = {});

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;

    // Checkpoints the write-ahead log fully into the file and lets go of it; the value then holds an
    // empty in-memory database on which every media or job operation fails.
    void close_for_update();

    // Runs `body` as one unit: everything it writes through this Database is kept only when it
    // returns normally. Calls may nest.
    void in_transaction(const std::function<void()>& body);

    // ---- media library ----
    std::vector<types::MediaItem> list_media();
    // The same list written into `items`, reusing the room of the rows already there: a caller
    // that lists again and again (the snapshot) then allocates next to nothing.
    void list_media(std::vector<types::MediaItem>& items);
    std::optional<types::MediaItem> get_media(std::string_view id);
    std::optional<types::MediaItem> get_media_by_path(std::string_view path);
    // False when the path (or id) is already in the library.
    bool insert_media(std::string_view id, std::string_view path, std::string_view name, std::string_view kind);
    void clear_media();
    void remove_media(std::string_view id);
    void select_media(std::string_view id);
    void start_media_probe(std::string_view path);
    void update_media_probe(std::string_view path, const MediaProbe& probe);
    void fail_media_probe(std::string_view path, std::string_view error);
    // The stored preview of one row, for the page's preview address; nothing for an unknown id.
    // With PreviewRead::Revision only the revision is read, from the listing index.
    std::optional<types::StoredPreview> stored_preview(std::string_view id,
                                                       types::PreviewRead read = types::PreviewRead::Picture);
    std::vector<std::string> pending_probe_paths();

    // ---- files suspected of stopping the engine (engine_stop_files.cpp) ----
    // The stored suspects, in the order they became suspects.
    std::vector<std::string> probe_suspects();
    // Replaces the stored suspects with `paths`, in this order, as one unit; a path that is not in
    // the library is not kept (its suspect would have no item to be given up on).
    void store_probe_suspects(const std::vector<std::string>& paths);

    // ---- the queue's last run (run_tally.cpp) ----
    // The stored tally (only the fields the status writes); nothing when none was ever stored.
    std::optional<types::RunTally> stored_run();
    // Replaces the stored tally with `tally`'s written fields.
    void store_run(const types::RunTally& tally);

    // ---- job queue ----
    void insert_job(std::string_view id, std::string_view media_id, std::string_view request_json);
    std::optional<QueuedJob> raza_queued_job();
    void set_job_status(std::string_view id, std::string_view status);
    // "starting", with the temporary directory the job was given, so that a later start can remove
    // it should this run end before the job does.
    void start_job(std::string_view id, std::string_view temporary_directory);
    // A job that was being started but never reached the engine waits in the queue again, in its
    // place (its directory was removed with it).
    void return_to_queue(std::string_view id);
    void update_job_progress(std::string_view id, double percent);
    void finish_job(std::string_view id, std::string_view status, std::string_view output_path, std::string_view error);
    void record_job_duration(std::string_view id, double seconds);
    void interrupt_active_job(std::string_view id, std::string_view error);
    void cancel_queued_jobs();
    bool has_inflight_jobs();
    // The output files that jobs still in flight will write (from their stored requests).
    std::vector<std::string> inflight_output_paths();
    bool is_completed_output(std::string_view path);
    std::optional<std::string> latest_completed_output_for_media(std::string_view media_id);
    // Nothing for an unknown id.
    std::optional<JobOutcome> job_outcome(std::string_view id);
    // The jobs this open found left in flight by the last run and marked interrupted, oldest first.
    const std::vector<std::string>& interrupted_at_open() const { return interrupted_at_open_; }
    std::vector<types::JobRecord> list_jobs();
    // The same list written into `jobs`, reusing the room of the rows already there.
    void list_jobs(std::vector<types::JobRecord>& jobs);

private:
    Database(SQLite::Database connection, OpenOptions options);

    void create_schema();
    // The tables of a new file, and the columns, indexes and fill an older one lacks, as one unit.
    void create_and_upgrade_schema();
    // Gives every stored preview without a revision one; returns how many rows it changed.
    int give_previews_revisions();
    // Truncates the write-ahead log; never throws.
    void give_log_room_back() noexcept;
    void interrupt_stale_jobs();
    void remove_finished_job_directories();

    SQLite::Database connection_;
    std::function<std::int64_t()> now_;
    std::chrono::milliseconds busy_timeout_;
    WorkProfileMemo work_profiles_;
    std::vector<std::string> interrupted_at_open_;
};

}  // namespace quellora::database
