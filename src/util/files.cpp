/*
 * Writes, replaces, locks and flushes files on top of POSIX calls, turning system errors into
 * AppError. An atomic replacement runs in a fixed order: write a temporary file, flush it, close
 * it, rename it over the target, flush the folder. Staging entries are guarded by a lock on an
 * open descriptor, and both the creating and the removing side take that lock first and then check
 * that the name still leads to the locked entry.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/error.hpp"
#include "util/file_blocks.hpp"
#include "util/process.hpp"
#include "util/uuid.hpp"

namespace quellora::files {

namespace {

std::atomic<SyncObserver> sync_observer{nullptr};

// No error when held, EWOULDBLOCK when another process has it, any other error when the file
// system refused the lock.
std::error_code hold(int fd) noexcept {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return std::error_code(errno, std::generic_category());
    }
    return {};
}

[[noreturn]] void throw_errno() { throw AppError::io(std::error_code(errno, std::generic_category())); }

// Closing reports errors that delayed writes may only surface here.
void close_or_throw(util::UniqueFd& file) {
    // Ownership is given up before the close, so the descriptor is not closed a second time when
    // the error is thrown.
    if (::close(file.release()) != 0) throw_errno();
}

// `path` created or emptied, holding `bytes`; still open, for the caller to sync or close.
util::UniqueFd write_open(const std::filesystem::path& path, std::string_view bytes, int create = O_TRUNC) {
    // With O_TRUNC a leftover file is reused; a caller that passes O_EXCL instead gets an error
    // when the name is already taken.
    util::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | create | O_CLOEXEC, 0666));
    if (!file) throw_errno();
    try {
        util::write_all(file.get(), bytes);
    } catch (const std::system_error& e) {
        throw AppError::io(e.code());
    }
    return file;
}

// Inode numbers are unique only within one file system, so the device must match too.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Clears the way for a new staging entry at `path`, then holds `made` (just created there) and
// checks that the name still leads to it: a clean-up elsewhere may have taken it in between.
util::UniqueFd hold_made(const std::filesystem::path& path, util::UniqueFd made) {
    if (!made) throw_errno();
    struct stat held {};
    struct stat named {};
    // The lock comes before the comparison: once it is held, remove_unheld elsewhere gives up on
    // this entry, so a match found afterwards stays true. lstat keeps a link placed at the name
    // from passing as the entry.
    if (!try_hold(made.get()) || ::fstat(made.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
        !same_file(held, named)) {
        throw AppError::io(path.string() + " was taken away while it was being created");
    }
    return made;
}

}  // namespace

bool try_hold(int fd) noexcept { return !hold(fd); }

bool hold_unless_busy(int fd, const std::filesystem::path& path) {
    const std::error_code refused = hold(fd);
    if (!refused) return true;
    if (refused == std::errc::operation_would_block) return false;
    throw AppError::io("could not lock " + path.string() + ": " + refused.message());
}

bool remove_unheld(const std::filesystem::path& path) noexcept {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) return false;
    std::error_code ec;
    const bool folder = S_ISDIR(named.st_mode);
    if (folder || S_ISREG(named.st_mode)) {
        // O_NONBLOCK: nothing to wait for on a file; the hold is what tells a live writer apart.
        util::UniqueFd entry(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {};
        // The entry was looked up before it was opened, so another one may have taken the name in
        // between. Comparing the two under the lock keeps a newcomer from being deleted in its
        // place.
        if (!entry || !try_hold(entry.get()) || ::fstat(entry.get(), &held) != 0 || !same_file(held, named)) {
            return false;
        }
        if (folder) return std::filesystem::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec;
    }
    // A link, a fifo or a file: the name itself goes.
    return std::filesystem::remove(path, ec) && !ec;
}

util::UniqueFd create_held_file(const std::filesystem::path& path, mode_t mode) {
    // A folder in the way is not ours to empty; the exclusive create then fails on it.
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && !S_ISDIR(named.st_mode)) remove_unheld(path);
    // The outcome of the removal needs no check: if a held file is still there, O_EXCL makes the
    // open fail with EEXIST.
    util::UniqueFd file = hold_made(
        path, util::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)));
    // Exactly `mode`, whatever the umask.
    if (::fchmod(file.get(), mode) != 0) throw_errno();
    return file;
}

util::UniqueFd create_held_folder(const std::filesystem::path& path) {
    remove_unheld(path);
    // mkdir never takes over an existing entry, so a folder that is still held makes this fail.
    // Between this call and the open below the folder has no lock yet, which is why hold_made
    // compares the name again.
    if (::mkdir(path.c_str(), 0777) != 0) throw_errno();
    return hold_made(path, util::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

void copy_content(const std::filesystem::path& from, int to) {
    read_blocks(from, [to](const unsigned char* data, std::size_t size) {
        try {
            util::write_all(to, std::string_view(reinterpret_cast<const char*>(data), size));
        } catch (const std::system_error& e) {
            // write_all reports a std::system_error, while callers of this module expect AppError;
            // the new exception passes through read_blocks, which closes the source.
            throw AppError::io(e.code());
        }
    });
}

void observe_syncs(SyncObserver observer) noexcept { sync_observer.store(observer); }

void sync_file(int fd) {
    // The observer is loaded once, so a change from another thread cannot turn it null between the
    // test and the call.
    if (const SyncObserver observer = sync_observer.load()) observer(fd);
    while (::fsync(fd) != 0) {
        if (errno != EINTR) throw_errno();
    }
}

void sync_parent(const std::filesystem::path& path) noexcept {
    std::filesystem::path dir = path.parent_path();
    // A bare name such as "a.json" has an empty parent, which open would refuse.
    if (dir.empty()) dir = ".";
    util::UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return;
    try {
        sync_file(directory.get());
    } catch (const AppError&) {
    }
}

void sync_path(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a fifo. Read access is
    // enough for fsync and is the only mode in which a folder opens.
    util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) throw_errno();
    sync_file(file.get());
}

void sync_tree(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator entries(dir, ec);
    if (ec) throw AppError::io(ec);
    for (const std::filesystem::recursive_directory_iterator end; entries != end; entries.increment(ec)) {
        if (ec) throw AppError::io(ec);
        const std::filesystem::file_status own = entries->symlink_status(ec);
        if (ec) throw AppError::io(ec);
        // Links must be skipped here, since sync_path opens with O_NOFOLLOW and would fail on
        // them.
        if (std::filesystem::is_regular_file(own) || std::filesystem::is_directory(own)) sync_path(entries->path());
    }
    // A failed increment can end the loop with ec set; without this test a half-walked tree would
    // count as flushed.
    if (ec) throw AppError::io(ec);
    // The iterator does not yield the starting folder itself, so it is flushed separately.
    sync_path(dir);
}

std::optional<std::string> read(const std::filesystem::path& path) {
    util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) return content;
        if (n < 0) {
            if (errno == EINTR) continue;
            // What was read so far is dropped, so a caller never takes part of a file for the
            // whole.
            return std::nullopt;  // EISDIR for a directory, EIO …
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

void create_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw AppError::io(ec);
}

std::filesystem::path tmp_sibling(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    // extension() includes its dot and may be empty: "notes" becomes "notes.tmp".
    return tmp.replace_extension(path.extension().string() + ".tmp");
}

std::filesystem::path hidden_tmp_sibling(const std::filesystem::path& path) {
    // Built by appending: g++ 12 at -O3 warns falsely on `"." + std::string&&`.
    std::string name(".");
    // In process 42, "/a/b.json" gives "/a/.b.json.42.tmp". Threads of one process get the same
    // name for the same path.
    name.append(path.filename().string()).append(".").append(std::to_string(::getpid())).append(".tmp");
    return path.parent_path() / name;
}

void write(const std::filesystem::path& path, std::string_view bytes) {
    util::UniqueFd file = write_open(path, bytes);
    // Nothing is flushed to disk here, so a crash soon afterwards can still lose the content.
    close_or_throw(file);
}

void write_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp, std::string_view bytes) {
    {
        util::UniqueFd file = write_open(tmp, bytes);
        // The flush must come before the rename, or a crash could leave the target's name on a
        // file whose bytes never reached the disk.
        sync_file(file.get());
        close_or_throw(file);
    }
    rename_durably(tmp, target);
}

void write_atomic_unique(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path tmp = target;
    // += extends the file name without adding a separator, so the temporary file stays in the
    // target's folder and the rename stays within one directory.
    tmp += "." + uuid::v4() + ".tmp";
    try {
        util::UniqueFd file = write_open(tmp, bytes, O_EXCL | O_NOFOLLOW);
        sync_file(file.get());
        close_or_throw(file);
        rename_durably(tmp, target);
    } catch (const AppError&) {
        std::error_code ignored;
        // rename_durably throws only when the rename itself failed, so the target still has its
        // old content here. A failed removal is ignored so that the first error reaches the
        // caller.
        std::filesystem::remove(tmp, ignored);
        throw;
    }
}

void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno();
    sync_parent(to);
}

}  // namespace quellora::files
