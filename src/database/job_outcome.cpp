// One job's standing, read back when a run counts how its jobs ended.
#include "database/database.hpp"
#include "database/sql.hpp"

namespace quellora::database {

std::optional<JobOutcome> Database::job_outcome(std::string_view id) {
    return guarded([&]() -> std::optional<JobOutcome> {
        SQLite::Statement query = prepare(connection_,
                                          "SELECT j.status, j.error, m.name FROM jobs j JOIN media m ON m.id = j.media_id "
                                          "WHERE j.id=?1",
                                          id);
        if (!query.executeStep()) return std::nullopt;
        return JobOutcome{text_column(query, 0), text_column(query, 1), text_column(query, 2)};
    });
}

}  // namespace quellora::database
