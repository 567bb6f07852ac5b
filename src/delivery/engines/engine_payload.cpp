/*
 * Installs an inference engine from a split tar.gz archive described by a manifest. The manifest
 * and each part are checked first, then the archive is unpacked into a staging folder beside the
 * destination, flushed to disk and renamed into place. Staging and backup folders carry the
 * process id in their names, which lets a later run tell abandoned folders from those of an
 * installation still running. Because the steps work through renames within one parent folder, an
 * interruption leaves either an engine in place or a backup that recovery can bring back.
 */
#include "delivery/engines/engine_payload.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <cstdio>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "delivery/engines/installed_engines.hpp"
#include "delivery/engines/tar_gz.hpp"
#include "util/file_blocks.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace quellora::engine_payload {

namespace fs = std::filesystem;

namespace {

// Upper bounds on what a manifest may ask for, checked before its numbers are used to reserve
// space or steer the extraction.
constexpr std::uint64_t kMaxFiles = 100'000;
constexpr std::uint64_t kMaxUnpackedBytes = 107'374'182'400;  // 100 GiB
constexpr std::uint64_t kMaxPartSize = 2'147'483'647;
constexpr std::size_t kMaxParts = 64;
constexpr std::uint64_t kSpaceMargin = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxTrailing = 1024 * 1024;

// Has to be called directly after the failing call, before anything else can change errno.
[[noreturn]] void throw_errno() { throw AppError::io(std::error_code(errno, std::generic_category())); }

bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string read_whole(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_errno();
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Checks the manifest's overall figures; the fields of each part are checked by verify_parts just
// before that part is opened.
Manifest read_manifest(const fs::path& path) {
    const std::string text = read_whole(path);
    Manifest manifest;
    try {
        manifest = json::from_text<Manifest>(text);
    } catch (const json::Error& error) {
        throw invalid(error.what());
    }
    const bool known_backend = manifest.backend == "CPU" || manifest.backend == "MPS" ||
                               manifest.backend == "CUDA" || manifest.backend == "ROCM";
    if (manifest.schema_version != 1 || manifest.format != "tar.gz.parts" || !known_backend ||
        manifest.parts.empty() || manifest.parts.size() > kMaxParts || manifest.file_count < 1 ||
        manifest.file_count > kMaxFiles || manifest.unpacked_bytes < 1 || manifest.unpacked_bytes > kMaxUnpackedBytes) {
        throw invalid("unsupported or invalid engine payload manifest");
    }
    return manifest;
}

void check_free_space(const fs::path& parent, std::uint64_t needed) {
    struct statvfs st {};
    if (::statvfs(parent.c_str(), &st) != 0) throw_errno();
    // 128-bit arithmetic keeps the product of blocks and block size, and the sum with the margin,
    // from wrapping. f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
    const unsigned __int128 available = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
    if (available < static_cast<unsigned __int128>(needed) + kSpaceMargin) {
        throw invalid("not enough free space to install the inference engine");
    }
}

// Opens and verifies every part; the kept descriptors are what the archive is read from, so the
// bytes extracted are the bytes verified even if the files are replaced meanwhile.
std::vector<util::UniqueFd> verify_parts(const Manifest& manifest, const fs::path& payload_dir) {
    std::vector<util::UniqueFd> files;
    std::set<std::string> names;
    for (const Part& part : manifest.parts) {
        // A single path component keeps the file directly inside payload_dir.
        const bool one_component = safe_relative(part.filename) && part.filename.find('/') == std::string::npos;
        if (!one_component || !names.insert(part.filename).second || part.size < 1 || part.size > kMaxPartSize ||
            !is_lower_hex_digest(part.sha256)) {
            throw invalid("invalid or duplicate engine payload part");
        }
        std::printf("Verifying %s\n", part.filename.c_str());
        // Flushed so that the line shows before the part is hashed, which can take long.
        std::fflush(stdout);
        util::UniqueFd fd(::open((payload_dir / part.filename).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) throw_errno();
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw_errno();
        // The size is compared first, so a truncated part is reported as incomplete without
        // hashing it.
        if (static_cast<std::uint64_t>(st.st_size) != part.size) {
            throw invalid(fmt::format("incomplete payload: {}", part.filename));
        }
        if (files::sha256_of(fd.get()) != part.sha256) {
            throw invalid(fmt::format("payload checksum mismatch: {}", part.filename));
        }
        // PartsReader reads from the descriptor's current position and does not seek, so each part
        // has to be rewound after hashing.
        if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw_errno();
        files.push_back(std::move(fd));
    }
    return files;
}

// Unpacks regular files only and holds the archive to the manifest's exact count and size. On a
// failure the files written so far stay in staging, which install then removes.
void extract(const Manifest& manifest, std::vector<util::UniqueFd> parts, const fs::path& staging_dir) {
    util::UniqueFd staging(::open(staging_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging) throw_errno();
    // Held by a shared pointer so that copies of the callback read on from one common position.
    auto reader = std::make_shared<PartsReader>(std::move(parts));
    tar_gz::Reader archive([reader](char* buffer, std::size_t size) { return reader->read(buffer, size); });

    std::set<std::string> seen;  // lower-cased: paths differing only in case clash on some file systems
    std::uint64_t count = 0;
    std::uint64_t total = 0;
    while (auto entry = archive.next()) {
        if (!safe_relative(entry->path) || entry->kind != tar_gz::EntryKind::File ||
            !seen.insert(utf8::to_lower(entry->path)).second) {
            throw invalid("unsafe, duplicate, or non-file engine archive entry");
        }
        // Tested before the addition: a wrapped sum would look small and pass the limit below.
        if (total > UINT64_MAX - entry->size) throw invalid("engine size overflow");
        total += entry->size;
        ++count;
        // Checked before the entry is written: with 1000 bytes declared and 900 unpacked, an entry
        // of 200 is refused without reaching the disk.
        if (total > manifest.unpacked_bytes || count > manifest.file_count) {
            throw invalid("engine archive exceeds its manifest");
        }
        archive.extract_file(staging.get(), entry->path);
    }
    if (archive.trailing_bytes(kMaxTrailing) > kMaxTrailing) throw invalid("excess trailing engine archive data");

    struct stat st {};
    // A symbolic link under the executable's name does not count; it has to be a regular file.
    const bool executable = ::fstatat(staging.get(), updates::kEngineExecutable, &st,
                                      AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(st.st_mode);
    // The loop has already refused too much, so this catches too little: an archive that ends
    // early but cleanly.
    if (count != manifest.file_count || total != manifest.unpacked_bytes || !executable) {
        throw invalid("engine archive is incomplete");
    }
}

// Makes the staged engine the engine folder, keeping the previous one until that has worked.
void swap_in(const fs::path& staging, const fs::path& engine_dir, const fs::path& backup) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the destination also counts as
    // present and is moved aside.
    const bool had_engine = fs::exists(fs::symlink_status(engine_dir, ec));
    if (had_engine) {
        fs::rename(engine_dir, backup, ec);
        if (ec) throw AppError::io(ec);
    }
    fs::rename(staging, engine_dir, ec);
    // The previous engine is put back and the first error reported. If putting it back fails as
    // well, that error is reported instead, and the backup stays on disk for recover.
    if (ec) {
        if (had_engine) {
            std::error_code back;
            fs::rename(backup, engine_dir, back);
            if (back) throw AppError::io(back);
        }
        throw AppError::io(ec);
    }
    // The new name on disk before the previous engine goes.
    files::sync_parent(engine_dir);
    if (had_engine) {
        // The new engine is in place: a backup that cannot be removed now is tidied by the next
        // recovery, and does not make the installation a failure.
        fs::remove_all(backup, ec);
        if (ec) {
            std::fprintf(stderr, "warning: the previous engine could not be removed from %s: %s\n", backup.c_str(),
                         ec.message().c_str());
        }
    }
}

// The process id in "engine.previous-{pid}" / "engine.installing-{pid}", when the name is one.
std::optional<pid_t> pid_of(const std::string& name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
    pid_t pid = 0;
    for (char c : std::string_view(name).substr(prefix.size())) {
        // The limit is tested before each digit is added, so the largest result is 100,000,000 *
        // 10 + 9 = 1,000,000,009, which still fits a 32-bit pid_t.
        if (c < '0' || c > '9' || pid > 100'000'000) return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// Signal 0 sends nothing and only asks whether the process exists. EPERM means it does but belongs
// to another user; errno is looked at only after kill has failed.
bool running(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

AppError invalid(std::string message) { return AppError::io(std::move(message)); }

// Accepts "a/b", "a//b" and "a/./b"; refuses "", "/a", "./a", "a/../b" and names holding a
// backslash or colon, which some systems treat as separators or drive marks.
bool safe_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    const std::string text = utf8::decode_lossy(path);
    if (text.find_first_of("\\:") != std::string::npos) return false;
    bool first = true;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(from, slash - from);
        from = slash + 1;
        if (part.empty()) continue;
        if (part == "..") return false;
        if (part == "." && first) return false;
        first = false;
    }
    return !first;
}

std::size_t PartsReader::read(char* buffer, std::size_t size) {
    // Without this, the zero returned by a zero-length read would be taken for the end of a part,
    // and the loop would close all the parts.
    if (size == 0) return 0;
    // A call returns bytes from one part at most: with 10 bytes left in a part and 4096 asked for,
    // it returns 10, and the next call goes on to the following part. 0 for a non-empty buffer
    // means that all parts are used up.
    while (current_ < files_.size()) {
        const ssize_t n = ::read(files_[current_].get(), buffer, size);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        files_[current_].reset();
        ++current_;
    }
    return 0;
}

// Tidies what ended processes left beside engine_dir. Abandoned staging folders are deleted during
// the scan; backups are collected first and handled afterwards, since their fate depends on
// whether an engine is in place. Folders of running processes, this one included, are left alone.
void recover(const fs::path& engine_dir) {
    const fs::path parent = engine_dir.parent_path();
    std::error_code ec;
    if (parent.empty() || !fs::is_directory(parent, ec)) return;
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        const std::string name = entry.path().filename().string();
        if (auto pid = pid_of(name, "engine.installing-"); pid && !running(*pid)) {
            fs::remove_all(entry.path(), ec);
        } else if (auto owner = pid_of(name, "engine.previous-"); owner && !running(*owner)) {
            // Only a folder of our own becomes the engine again, never a link to elsewhere.
            if (fs::is_directory(fs::symlink_status(entry.path(), ec))) backups.push_back(entry.path());
        }
    }
    for (const fs::path& backup : backups) {
        if (!fs::exists(fs::symlink_status(engine_dir, ec))) {
            fs::rename(backup, engine_dir, ec);  // a swap that stopped between its two renames
            if (!ec) continue;
        }
        fs::remove_all(backup, ec);  // a swap that completed but could not remove its backup
    }
}

// Expects one folder per engine below `engines`, each holding an "engine" folder. Links are
// skipped, and a missing `engines` folder ends the loop at once.
void recover_installed(const fs::path& engines) noexcept {
    try {
        std::error_code ec;
        fs::directory_iterator entries(engines, ec);
        for (const fs::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
            if (fs::is_directory(entries->symlink_status(ec))) recover(entries->path() / "engine");
        }
    } catch (const std::exception&) {
        // What cannot be tidied now is tidied by the next installation's own recovery.
    }
}

// The payload is verified before recovery or staging touches the destination's parent, so a
// damaged payload changes nothing there.
void install(const fs::path& manifest_path, const fs::path& payload_dir, const fs::path& engine_dir) {
    const Manifest manifest = read_manifest(manifest_path);
    const fs::path parent = engine_dir.parent_path();
    if (parent.empty() || !engine_dir.has_relative_path()) {
        throw invalid("missing engine parent");
    }
    if (engine_dir.filename() != "engine") throw invalid("engine destination must be an engine directory");
    check_free_space(parent, manifest.unpacked_bytes);
    std::vector<util::UniqueFd> parts = verify_parts(manifest, payload_dir);

    recover(engine_dir);
    const fs::path staging = parent / fmt::format("engine.installing-{}", ::getpid());
    const fs::path backup = parent / fmt::format("engine.previous-{}", ::getpid());
    std::error_code ec;
    // recover treats this process's own id as running, so a backup left by an earlier process with
    // the same id is still here. It is refused, because the swap needs this name free.
    if (fs::exists(fs::symlink_status(backup, ec))) throw invalid("a previous engine installation requires recovery");
    // mkdir fails if the folder exists, so extraction starts in an empty one. It stands outside
    // the try block so that a folder this run did not create is not deleted by the cleanup.
    if (::mkdir(staging.c_str(), 0777) != 0) throw_errno();
    try {
        extract(manifest, std::move(parts), staging);
        // Every file and folder on disk before the engine may become the one in use.
        files::sync_tree(staging);
        swap_in(staging, engine_dir, backup);
    } catch (...) {
        // Once swap_in has renamed staging, this finds nothing to remove. Using ec keeps a file
        // system error during cleanup from replacing the one being rethrown.
        fs::remove_all(staging, ec);
        throw;
    }
}

// An empty optional means the arguments do not ask for an installation and the caller should go
// on; otherwise the value is 0 for success or 1 for failure.
std::optional<int> run_arguments(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] != "--install-engine") return std::nullopt;
    if (args.size() != 5) {
        std::fprintf(stderr, "expected --install-engine MANIFEST PAYLOAD_DIRECTORY ENGINE_DIRECTORY\n");
        return 1;
    }
    try {
        install(args[2], args[3], args[4]);
        return 0;
    } catch (const AppError& error) {
        std::fprintf(stderr, "CUDA engine installation failed: %s\n", error.text().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "CUDA engine installation failed: %s\n", error.what());
    }
    return 1;
}

}  // namespace quellora::engine_payload
