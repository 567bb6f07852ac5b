#include "delivery/updates/update_storage.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "core/error.hpp"
#include "core/settings.hpp"
#include "delivery/engines/engine_payload.hpp"
#include "delivery/engines/tar_gz.hpp"
#include "util/process.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quellora::update_storage {

namespace {

bool inspectable(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
}

std::string clean_reason(std::string_view reason) {
    std::string out;
    // One "_" per character, whatever its encoded length.
    for (std::size_t i = 0; i < reason.size();) {
        unsigned char c = static_cast<unsigned char>(reason[i]);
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

// The copies of a backup folder, in the order in which they are made.
constexpr const char* kProfileFiles[] = {"settings.json", "benchmark-latest.json", "update-channel.json",
                                         "data-version.json"};
constexpr std::string_view kDatabaseCopy = "queue.sqlite3";
// SQLite's journal beside the database copy while it writes it.
constexpr std::string_view kDatabaseCopyJournal = "queue.sqlite3-journal";

// The engine's error for the last failure on `db`. A write refused for want of room says that the
// disk is full whatever the file system answered: SQLite says so only for ENOSPC and calls a file
// that may grow no further (a size limit's EFBIG, a quota's EDQUOT) an I/O error.
std::string copy_error(sqlite3* db) {
    const int code = sqlite3_errcode(db);
    const int cause = sqlite3_system_errno(db);
    if (code == SQLITE_FULL || (code == SQLITE_IOERR && (cause == ENOSPC || cause == EDQUOT || cause == EFBIG))) {
        return std::string(sqlite3_errstr(SQLITE_FULL)) + ": there is no room for a backup of the profile";
    }
    return sqlite3_errmsg(db);
}

// A transactionally consistent, compacted copy through a connection of its own.
void copy_database(const std::filesystem::path& source, const std::filesystem::path& target) {
    sqlite3* db = nullptr;
    auto fail = [&](const std::string& message) {
        if (db) sqlite3_close(db);
        throw AppError::database(message);
    };
    // Read-only: a backup must never be able to change (or create) the database it copies.
    int rc = sqlite3_open_v2(source.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) fail(db ? copy_error(db) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &stmt, nullptr) != SQLITE_OK) fail(copy_error(db));
    std::string path = utf8::decode_lossy(target.native());
    sqlite3_bind_text(stmt, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) fail(copy_error(db));
    if (sqlite3_close(db) != SQLITE_OK) {
        db = nullptr;
        throw AppError::database("could not close the backup connection");
    }
}

// A database copy cut short: no header yet, or fewer pages than its header counts. A header whose
// page count SQLite itself would not trust is no proof, and neither is a file that cannot be read.
bool cut_short(const std::filesystem::path& copy) {
    util::UniqueFd file(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    unsigned char header[100];
    const ssize_t n = ::pread(file.get(), header, sizeof header, 0);
    if (n < 0) return false;
    if (n < static_cast<ssize_t>(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0) return true;
    const auto be32 = [&](int at) {
        return std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 |
               std::uint32_t{header[at + 2]} << 8 | header[at + 3];
    };
    if (be32(24) != be32(92)) return false;
    const std::uint64_t page = header[16] == 0 && header[17] == 1 ? 65536 : (header[16] << 8 | header[17]);
    return static_cast<std::uint64_t>(st.st_size) < page * be32(28);
}

// A folder a backup left when it failed: named as this program names backups, holding nothing but
// the copies it makes, and a database copy cut short (what a full disk leaves of it).
bool failed_backup(const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) return false;
    const std::string name = entry.path().filename().string();
    const std::size_t dash = name.size() > 37 ? name.size() - 37 : 0;
    if (dash == 0 || name[dash] != '-' || !uuid::is_v4_form(std::string_view(name).substr(dash + 1)) ||
        !std::all_of(name.begin(), name.begin() + dash, [](unsigned char c) { return std::isalnum(c) || c == '_'; })) {
        return false;
    }
    bool has_copy = false;
    for (std::filesystem::directory_iterator it(entry.path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        const bool known = file == kDatabaseCopy || file == kDatabaseCopyJournal ||
                           std::any_of(std::begin(kProfileFiles), std::end(kProfileFiles),
                                       [&](const char* profile) { return file == profile; });
        if (!known || !it->is_regular_file(ec) || it->is_symlink(ec)) return false;
        has_copy = has_copy || file == kDatabaseCopy;
    }
    return !ec && has_copy && cut_short(entry.path() / kDatabaseCopy);
}

// What earlier starts of a version that kept failed backups left when the disk filled: each start
// added a copy as large as the free room, so the disk stayed full whatever was freed. Only this
// process uses the profile, so no backup is being written beside this one.
void remove_failed_backups(const std::filesystem::path& backups) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
        if (failed_backup(*it)) files::remove_unheld(it->path());
    }
}

}  // namespace

std::filesystem::path backup_profile(const AppPaths& paths, std::string_view reason) {
    const std::filesystem::path backups = paths.raza_dir / "backups";
    remove_failed_backups(backups);
    const std::filesystem::path folder = backups / (clean_reason(reason) + "-" + uuid::v4());
    files::create_directories(folder);
    try {
        for (const char* name : kProfileFiles) {
            std::filesystem::path source = paths.raza_dir / name;
            if (!inspectable(source)) continue;
            std::error_code ec;
            std::filesystem::copy_file(source, folder / name, ec);
            if (ec) throw AppError::io(ec);
        }
        if (inspectable(paths.database_path)) copy_database(paths.database_path, folder / kDatabaseCopy);
    } catch (...) {
        // A backup that failed is none: nothing of it stays, least of all a copy that filled the disk.
        files::remove_unheld(folder);
        throw;
    }
    return folder;
}

void before_version(const AppPaths& paths, std::string_view version) {
    files::create_directories(paths.raza_dir);
    std::filesystem::path file = paths.raza_dir / "data-version.json";
    const auto recorded = files::read(file);
    if (recorded && *recorded == version) return;
    // While the settings need recovery the version is not recorded, so every start comes here
    // again: one backup for each change of version is enough.
    const std::filesystem::path last_pair = paths.raza_dir / "data-version.backed-up";
    const std::string pair = (recorded ? "1" + *recorded : std::string("0")) + '\0' + std::string(version);
    if ((inspectable(paths.settings_path) || inspectable(paths.database_path)) && files::read(last_pair) != pair) {
        backup_profile(paths, "before-version");
        std::filesystem::path pair_tmp = last_pair;
        pair_tmp.replace_extension("tmp");
        files::write_atomic(last_pair, pair_tmp, pair);
    }
    if (settings::needs_recovery(paths)) return;
    std::filesystem::path tmp = file;
    tmp.replace_extension("tmp");
    files::write_atomic(file, tmp, version);
}

void extract_portable(const std::filesystem::path& archive, const std::filesystem::path& destination,
                      std::uint64_t declared_unpacked) {
    if (::mkdir(destination.c_str(), 0777) != 0) throw AppError::io(std::error_code(errno, std::generic_category()));
    util::UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    util::UniqueFd source(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!root || !source) throw AppError::io(std::error_code(errno, std::generic_category()));
    tar_gz::Reader reader([fd = source.get()](char* buffer, std::size_t size) -> std::size_t {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw AppError::io(std::error_code(errno, std::generic_category()));
        }
    });
    std::uint64_t total = 0;
    while (auto entry = reader.next()) {
        if (!engine_payload::safe_relative(entry->path)) throw AppError::validation("Unsafe path in update archive");
        if (entry->kind == tar_gz::EntryKind::Other) {
            throw AppError::validation("Links and special files are not allowed in a portable update");
        }
        if (total > UINT64_MAX - entry->size) throw AppError::validation("Update is too large");
        total += entry->size;
        if (total > declared_unpacked) throw AppError::validation("Update exceeds its declared unpacked size");
        if (entry->kind == tar_gz::EntryKind::Directory) {
            tar_gz::Reader::make_folders(root.get(), entry->path);
        } else {
            reader.extract_file(root.get(), entry->path);
        }
    }
    struct stat st {};
    if (::fstatat(root.get(), "quellora-next", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        throw AppError::validation("Update has no Quellora executable");
    }
}

}  // namespace quellora::update_storage
