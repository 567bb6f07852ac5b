// Files suspected of stopping the engine: the `probe_suspects` table, kept so that a suspect
// outlives the program (the next start reads it alone before any job).
#include "database/database.hpp"
#include "database/sql.hpp"

namespace quellora::database {

std::vector<std::string> Database::probe_suspects() {
    return guarded([&] { return text_rows(connection_, "SELECT path FROM probe_suspects ORDER BY rowid"); });
}

void Database::store_probe_suspects(const std::vector<std::string>& paths) {
    in_transaction([&] {
        connection_.exec("DELETE FROM probe_suspects");
        // A foreign key failure is not a conflict OR IGNORE would skip: files outside the library
        // (an output probed for its preview) are left out by the query itself.
        for (const std::string& path : paths) {
            run(connection_,
                "INSERT OR IGNORE INTO probe_suspects (path) SELECT ?1 WHERE EXISTS (SELECT 1 FROM media WHERE path=?1)",
                path);
        }
    });
}

}  // namespace quellora::database
