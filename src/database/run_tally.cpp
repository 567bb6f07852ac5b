// The queue's last run: the `run_tally` table, one row, kept so that a run the program did not see
// to its end (closed or killed with work queued) is continued by the start that resumes its queue.
#include "database/database.hpp"
#include "database/sql.hpp"

namespace quellora::database {

std::optional<types::RunTally> Database::stored_run() {
    return guarded([&]() -> std::optional<types::RunTally> {
        Cursor row(connection_,
                   "SELECT written, failed, first_failed_name, first_failure, last_job_id, ended FROM run_tally WHERE id=1");
        if (!row.step()) return std::nullopt;
        types::RunTally run;
        run.written = row.uint32(0);
        run.failed = row.uint32(1);
        run.first_failed_name = row.text(2);
        run.first_failure = row.text(3);
        run.last_job_id = row.text(4);
        run.ended = row.int64(5) != 0;
        return run;
    });
}

void Database::store_run(const types::RunTally& tally) {
    guarded([&] {
        run(connection_,
            "INSERT OR REPLACE INTO run_tally (id, written, failed, first_failed_name, first_failure, last_job_id, "
            "ended) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6)",
            std::int64_t{tally.written}, std::int64_t{tally.failed}, tally.first_failed_name, tally.first_failure,
            tally.last_job_id, std::int64_t{tally.ended ? 1 : 0});
    });
}

}  // namespace quellora::database
