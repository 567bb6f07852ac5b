/*
 * Backs up a profile's files and database into a new folder, and records which program version the
 * data was last opened with. before_version drives this: when the recorded version differs it
 * takes a backup first and writes the new record last. A backup that throws therefore leaves the
 * old record, and the next call tries again.
 */
#include "delivery/update_storage.hpp"

#include <sqlite3.h>

#include <cctype>

#include "app/error.hpp"
#include "app/settings.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quellora::update_storage {

namespace {

// Follows symbolic links, so a dangling link counts as absent, as does a path whose status cannot
// be read.
bool inspectable(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
}

std::string clean_reason(std::string_view reason) {
    std::string out;
    // One "_" per character, whatever its encoded length.
    for (std::size_t i = 0; i < reason.size();) {
        unsigned char c = static_cast<unsigned char>(reason[i]);
        // The lead byte gives the length: "1.2é" becomes "1_2_", since 0xC3 steps over both bytes
        // of the last character. A sequence cut off at the end just ends the loop.
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += '_';
        }
        i += len;
    }
    return out;
}

// A transactionally consistent, compacted copy through a connection of its own.
void copy_database(const std::filesystem::path& source, const std::filesystem::path& target) {
    sqlite3* db = nullptr;
    auto fail = [&](const std::string& message) {
        // SQLite usually hands back a handle even when opening fails, so it must be closed here
        // too. The message is already a std::string copy, so closing cannot invalidate it.
        if (db) sqlite3_close(db);
        throw AppError::database(message);
    };
    int rc = sqlite3_open_v2(source.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) fail(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    // VACUUM INTO refuses a target that already holds data; the UUID in the folder name keeps the
    // target new.
    if (sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    std::string path = utf8::decode_lossy(target.native());
    sqlite3_bind_text(stmt, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
    // Finalized before any close, because sqlite3_close refuses a connection that still has
    // statements.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
    if (sqlite3_close(db) != SQLITE_OK) {
        db = nullptr;
        throw AppError::database("could not close the backup connection");
    }
}

}  // namespace

std::filesystem::path backup_profile(const AppPaths& paths, std::string_view reason) {
    std::filesystem::path folder = paths.raza_dir / "backups" / (clean_reason(reason) + "-" + uuid::v4());
    files::create_directories(folder);
    for (const char* name : {"settings.json", "benchmark-latest.json", "update-channel.json", "data-version.json"}) {
        std::filesystem::path source = paths.raza_dir / name;
        if (!inspectable(source)) continue;
        std::error_code ec;
        std::filesystem::copy_file(source, folder / name, ec);
        if (ec) throw AppError::io(ec);
    }
    if (inspectable(paths.database_path)) copy_database(paths.database_path, folder / "queue.sqlite3");
    return folder;
}

void before_version(const AppPaths& paths, std::string_view version) {
    files::create_directories(paths.raza_dir);
    std::filesystem::path file = paths.raza_dir / "data-version.json";
    // Compares the whole content byte for byte, so a downgrade triggers a backup just as an
    // upgrade does.
    if (auto recorded = files::read(file); recorded && *recorded == version) return;
    if (inspectable(paths.settings_path) || inspectable(paths.database_path)) backup_profile(paths, "before-version");
    // The old record stays while settings need recovery, so the next call goes through the backup
    // step again.
    if (settings::needs_recovery(paths)) return;
    std::filesystem::path tmp = file;
    tmp.replace_extension("tmp");
    files::write_atomic(file, tmp, version);
}

}  // namespace quellora::update_storage
