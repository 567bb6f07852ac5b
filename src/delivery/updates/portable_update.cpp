#include "delivery/updates/portable_update.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/error.hpp"
#include "delivery/updates/update_storage.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/uuid.hpp"

namespace quellora::updates {

namespace fs = std::filesystem;

namespace {

bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

fs::path previous_of(const fs::path& current) { return current.parent_path() / kPreviousExecutable; }

// The old program's file, opened and locked (flock follows the file through its renames): held
// from before it is moved aside until the swap is decided, so that another start can tell a
// self-test still running from one that a crash ended.
util::UniqueFd hold_program(const fs::path& program) {
    util::UniqueFd file(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) throw AppError::io(std::error_code(errno, std::generic_category()));
    while (::flock(file.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw AppError::io(std::error_code(errno, std::generic_category()));
    }
    return file;
}

// The old file back at the current path. Throws the Io error of the step that failed.
void roll_back(const PortablePlan& plan) {
    std::error_code ec;
    if (exists_here(plan.current)) {
        fs::remove(plan.current, ec);
        if (ec) throw AppError::io(ec);
    }
    fs::rename(plan.previous, plan.current, ec);
    if (ec) throw AppError::io(ec);
}

// Runs the new program's own start-up check: exit code 0 within the limit passes.
void self_test(const fs::path& program, const SelfTestTiming& timing) {
    util::Command command{program, {"--headless-smoke-test"}, {}, {}, util::Streams::Null};
    std::optional<util::Process> process;
    try {
        process.emplace(util::Process::spawn(command));
    } catch (const std::system_error& e) {
        throw AppError::io(e.code());
    }
    std::optional<util::ExitStatus> status;
    try {
        status = process->wait_within(timing.limit, timing.poll);
    } catch (const std::system_error& e) {
        throw AppError::io(e.code());
    }
    if (!status) throw AppError::worker("The new version's startup check timed out");
    if (!status->success()) throw AppError::worker("The new version failed its startup check");
}

// From the staged file on: swap, self-test, and the old file removed; every failure leaves the
// old file at the current path and no staging copy behind.
void swap_and_test(const PortablePlan& plan, const SelfTestTiming& timing) {
    std::error_code ec;
    util::UniqueFd held;
    try {
        held = hold_program(plan.current);
    } catch (const AppError&) {
        fs::remove(plan.staging, ec);
        throw;
    }
    fs::rename(plan.current, plan.previous, ec);
    if (ec) {
        const AppError failure = AppError::io(ec);
        fs::remove(plan.staging, ec);
        throw failure;
    }
    try {
        fs::rename(plan.staging, plan.current, ec);
        if (ec) throw AppError::io(ec);
        // Nothing reaches the disk in order by itself: the new program and its name must be there
        // before the old one may go.
        files::sync_parent(plan.current);
        self_test(plan.current, timing);
        // A previous file that stays would be taken for an interrupted swap and rolled back at the
        // next start, so a failure here rolls back now, matching what the installation reports.
        fs::remove(plan.previous, ec);
        if (ec) throw AppError::io(ec);
    } catch (const AppError&) {
        fs::remove(plan.staging, ec);
        roll_back(plan);
        throw;
    }
}

}  // namespace

void install_portable(const fs::path& updates_dir, std::string_view package, std::uint64_t unpacked_size,
                      const fs::path& current, const SelfTestTiming& timing) {
    const fs::path unpacked = updates_dir / kUnpackedFolderName;
    std::error_code ec;
    fs::remove_all(unpacked, ec);
    if (ec) throw AppError::io(ec);
    try {
        update_storage::extract_portable(updates_dir / package, unpacked, unpacked_size);
        if (current.empty()) throw AppError::io("the running program's file is unknown");
        if (!current.has_parent_path()) throw AppError::validation("No application directory");
        recover_portable(current);
        // Checked before anything is copied, so a refusal leaves nothing behind.
        const PortablePlan plan{current, current.parent_path() / (std::string(kPortableStagingPrefix) + uuid::v4()),
                                previous_of(current)};
        if (exists_here(plan.previous)) throw AppError::validation("An earlier update still needs recovery");
        const fs::path next = unpacked / kPortableExecutable;
        // Held while it is written, so that a start-up clean-up elsewhere leaves it alone; let go
        // before the swap, since a file still open for writing cannot be started.
        util::UniqueFd staged;
        try {
            const fs::perms mode = fs::status(next, ec).permissions();
            if (ec) throw AppError::io(ec);
            staged = files::create_held_file(plan.staging, static_cast<mode_t>(mode & fs::perms::mask));
            files::copy_content(next, staged.get());
            files::sync_file(staged.get());
        } catch (const AppError&) {
            staged.reset();
            files::remove_unheld(plan.staging);
            throw;
        }
        staged.reset();
        swap_and_test(plan, timing);
    } catch (const AppError&) {
        fs::remove_all(unpacked, ec);
        throw;
    }
}

bool recover_portable(const fs::path& current) {
    if (current.empty() || !current.has_parent_path()) return false;
    const PortablePlan plan{current, {}, previous_of(current)};
    util::UniqueFd file(::open(plan.previous.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return false;
    // A living installation holds the lock until its self-test is decided: not ours to undo.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
    // Only a file counts: anything else in the way is left for the installation to refuse. And
    // the file locked must still be the one at that name: the holder may have just finished.
    struct stat held {};
    struct stat named {};
    if (::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
    if (::lstat(plan.previous.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        return false;
    }
    roll_back(plan);
    return true;
}

}  // namespace quellora::updates
