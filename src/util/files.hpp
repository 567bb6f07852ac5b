#pragma once
// File helpers shared by the modules that persist data. Failures are thrown as AppError Io.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/process.hpp"

namespace quellora::files {

// The whole content of a file, or nothing when it cannot be read (missing, a directory, no access).
std::optional<std::string> read(const std::filesystem::path& path);

// Creates `dir` with every missing parent (mode 0777 before the umask); an existing directory is
// fine. Throws AppError Io.
void create_directories(const std::filesystem::path& dir);

// `path` with its extension "x" replaced by "x.tmp" ("settings.json" → "settings.json.tmp").
std::filesystem::path tmp_sibling(const std::filesystem::path& path);
// ".{name}.{pid}.tmp" beside `path`, for files that other programs read.
std::filesystem::path hidden_tmp_sibling(const std::filesystem::path& path);

// Writes `bytes` as the whole content of `path` (created or truncated), in place. Throws AppError Io.
void write(const std::filesystem::path& path, std::string_view bytes);

// Replaces `target` by `bytes` so that a crash leaves either the old or the new content: the bytes
// go to `tmp` (created or truncated), which is flushed to disk, renamed over `target`, and the
// directory is flushed so the rename itself survives. After a failure `target` is unchanged and
// `tmp` may remain; the next write truncates and reuses it. Throws AppError Io.
void write_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp, std::string_view bytes);

// As write_atomic, through a temporary name of its own beside `target` ("{name}.{uuid}.tmp"), so
// that saves from several threads or processes never write into one file; the temporary file is
// removed after a failure.
void write_atomic_unique(const std::filesystem::path& target, std::string_view bytes);

// Staging files and folders are held by an flock on an open descriptor for as long as they are
// written, so that a start-up clean-up in another process can tell them from what a crash left.
// The kernel drops the lock when the holder dies.
//
// Creates `path` as a new regular file with exactly `mode` and holds it, returning the descriptor
// (open for reading and writing). A link at that name is removed, never written through, and so
// is an unheld leftover; a held file or a folder there fails the call. Throws AppError Io.
util::UniqueFd create_held_file(const std::filesystem::path& path, mode_t mode);
// Creates `path` as a new folder and holds it; the same rules. Throws AppError Io.
util::UniqueFd create_held_folder(const std::filesystem::path& path);
// Takes the hold on an open descriptor without waiting; false when another process has it or the
// lock itself failed.
bool try_hold(int fd) noexcept;
// Takes the hold on the open file at `path` without waiting: true when taken, false when another
// process has it. A file system that refuses the lock (ENOLCK on a network mount without a lock
// service) is no holder: throws AppError Io "could not lock {path}: {the system's reason}".
bool hold_unless_busy(int fd, const std::filesystem::path& path);
// Removes the file or the folder with its contents at `path`, or a link itself, unless a living
// process holds it. True when something was removed.
bool remove_unheld(const std::filesystem::path& path) noexcept;
// Appends the whole content of the file at `from` to `to`. Throws AppError Io.
void copy_content(const std::filesystem::path& from, int to);

// Moves a flushed file onto `to` in one rename (an old file there stays readable until then) and
// flushes the directory so the rename survives a crash. Throws AppError Io.
void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the directory that holds `path` so that a rename or link into it survives a crash. A
// directory that cannot be flushed only weakens durability, so nothing is reported.
void sync_parent(const std::filesystem::path& path) noexcept;

// fsync with EINTR retried. Throws AppError Io.
void sync_file(int fd);

// Flushes the file or folder at `path` (a link is not followed). Throws AppError Io.
void sync_path(const std::filesystem::path& path);

// Flushes `dir` and every file and folder below it (links are not followed), so that a tree
// about to be renamed into use is complete on disk. Throws AppError Io.
void sync_tree(const std::filesystem::path& dir);

// Tests watch which descriptors are flushed: the observer sees each one just before its fsync.
// Nothing sets it in the program.
using SyncObserver = void (*)(int fd);
void observe_syncs(SyncObserver observer) noexcept;

}  // namespace quellora::files
