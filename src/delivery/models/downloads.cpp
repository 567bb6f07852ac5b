/*
 * Fetches model files over HTTPS into a partial file beside the destination and moves it into
 * place only after its length and SHA-256 digest match. download_one drives the whole course:
 * validate the metadata, return early if a verified file exists, check disk space, then run up to
 * four attempts. Each download_attempt resumes from the partial file's length and writes through a
 * BodyFile, which locks the file and bounds its size. Cancellation travels as an AppError with a
 * fixed text that the retry loop recognises and passes on.
 */
#include "delivery/models/downloads.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "delivery/models/model_files.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace quellora::downloads {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Must directly follow the failed call, before anything else can overwrite errno.
[[noreturn]] void throw_errno() { throw AppError::io(std::error_code(errno, std::generic_category())); }

AppError cancelled() { return AppError::download("download cancelled"); }

// Matches the exact text that cancelled() produces. If the two texts differed, a cancelled
// download would be treated as a failure and tried again.
bool is_cancel(const AppError& e) { return e.kind() == AppError::Kind::Download && e.text() == "download cancelled"; }

// The length of a regular file, links not followed; nothing for anything else (a link planted
// at a partial file's name must not make its target count as received bytes).
std::optional<std::uint64_t> file_length(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

AppError not_regular(const fs::path& path) { return AppError::io(path.string() + " is not a regular file"); }

// Removes whatever is at `path` unless it is a regular file: a link goes, not its target; a folder
// with content stays and the caller's open then fails.
void clear_non_regular(const fs::path& path) {
    struct stat info {};
    // A path that cannot be examined, usually because it does not exist, is left for the caller's
    // open to create or report.
    if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return;
    std::error_code ec;
    // Removes one entry, not a tree: a link, a fifo or an empty folder goes, while a folder with
    // content gives an error that is thrown below.
    fs::remove(path, ec);
    if (ec) throw AppError::io(ec);
}

bool hex_digest(std::string_view text) {
    // SHA-256 has 32 bytes, each written as two hexadecimal digits.
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// An unsigned 64-bit decimal: an optional "+", then one or more digits, nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + digit cannot wrap. With value
        // 1844674407370955161, the digit 5 gives exactly the 64-bit maximum and passes; for the
        // digit 6 the bound drops to 1844674407370955160 and the number is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Waits `duration`, looking at the flag every 50 ms; true when it was raised.
bool pause_unless_cancelled(std::chrono::milliseconds duration, const std::atomic<bool>& cancel) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        if (cancel.load()) return true;
        // The last sleep is cut to the time left: 120 ms becomes about 50, 50 and 20. If the end
        // has just passed, the negative duration returns at once.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), end - std::chrono::steady_clock::now()));
    }
    // Catches a flag raised during the final sleep.
    return cancel.load();
}

// A header value that holds only tabs and visible ASCII; anything else counts as missing.
bool plain_header(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

}  // namespace

// Runs before any network or disk work. Throws Validation on the first rule the entry breaks.
void validate_artifact_metadata(const std::string& url, std::uint64_t size, std::string_view sha256) {
    auto parsing = parse_url(url);
    if (!std::holds_alternative<UrlHandle>(parsing)) throw AppError::validation("model catalog contains an invalid URL");
    const UrlHandle& parsed = std::get<UrlHandle>(parsing);
    const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    const auto host = url_part(parsed.get(), CURLUPART_HOST);
    // The scheme must be written exactly "https" (the parser lower-cases what it returns).
    if (!scheme || *scheme != "https" || url.compare(0, 6, "https:") != 0 || !host || host->empty()) {
        throw AppError::validation("model downloads require HTTPS");
    }
    const auto user = url_part(parsed.get(), CURLUPART_USER);
    // An empty user part is tolerated, but a password part is refused even when it is empty.
    if ((user && !user->empty()) || url_part(parsed.get(), CURLUPART_PASSWORD)) {
        throw AppError::validation("model download URLs must not contain credentials");
    }
    if (size == 0 || !hex_digest(sha256)) {
        throw AppError::validation("model catalog is missing a valid size or SHA-256 digest");
    }
}

// Extends the last component's name, as in "a.pth" to "a.pth.replaced", where operator/ would name
// a child of it.
fs::path appended_path(const fs::path& path, std::string_view suffix) {
    std::string bytes = path.native();
    bytes.append(suffix);
    return fs::path(std::move(bytes));
}

// Keeps the original extension visible: "x.pth" becomes "x.pth.part". Without an extension, or
// with one that is not valid UTF-8, "x" becomes "x.download.part". The result stays in the
// destination's folder, which lets a rename put it in place.
fs::path partial_path(const fs::path& destination) {
    fs::path partial = destination;
    const std::string extension = destination.extension().string();  // ".pth", or "" without one
    if (!extension.empty() && utf8::is_valid(extension)) {
        return partial.replace_extension(extension + ".part");
    }
    return partial.replace_extension("download.part");
}

bool valid_content_range(std::string_view header, std::uint64_t first, std::uint64_t total) noexcept {
    constexpr std::string_view prefix = "bytes ";
    if (header.substr(0, prefix.size()) != prefix) return false;
    const std::string_view rest = header.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view range = rest.substr(0, slash);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return false;
    const auto from = parse_u64(range.substr(0, dash));
    const auto to = parse_u64(range.substr(dash + 1));
    const auto length = parse_u64(rest.substr(slash + 1));
    if (!from || !to || !length) return false;
    return *from == first && *to >= *from && *to < *length && *length == total;
}

// Adds 15 percent to what is still to come: 1000 declared with 400 present leaves 600 and needs
// 690. A partial file longer than declared counts for nothing, since the attempt discards it.
// Values whose product would overflow give the maximum, which require_space then refuses unless
// the free space is as large.
std::uint64_t space_needed(std::uint64_t declared, std::optional<std::uint64_t> partial_length) noexcept {
    const std::uint64_t remaining =
        partial_length && *partial_length <= declared ? declared - *partial_length : declared;
    if (remaining > kMax / 115) return kMax;
    return remaining * 115 / 100;
}

// Exactly enough space passes. The message uses decimal megabytes rounded down.
void require_space(std::uint64_t needed, std::uint64_t available) {
    if (needed > available) {
        throw AppError::download(fmt::format("not enough disk space: need about {} MB more, but only {} MB is free",
                                             needed / 1'000'000, available / 1'000'000));
    }
}

std::uint64_t available_space(const fs::path& dir) {
    struct statvfs info {};
    if (::statvfs(dir.c_str(), &info) != 0) throw_errno();
    // f_bavail counts the blocks open to unprivileged users, which can be fewer than all free
    // blocks. The product below saturates instead of wrapping.
    const std::uint64_t blocks = info.f_bavail;
    const std::uint64_t fragment = info.f_frsize;
    return fragment != 0 && blocks > kMax / fragment ? kMax : blocks * fragment;
}

// limit is the most the file may hold in total, including bytes already there. written counts only
// when appending; otherwise the file is emptied and counting starts at 0.
BodyFile::BodyFile(const fs::path& path, std::uint64_t limit, std::uint64_t written, bool append)
    : limit_(limit), written_(append ? written : 0) {
    clear_non_regular(path);
    // O_NOFOLLOW: a link that appears after the clearing fails the open instead of being written
    // through. O_NONBLOCK: a fifo fails at once instead of waiting for a reader; regular files
    // ignore it.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : 0);
    fd_ = util::UniqueFd(::open(path.c_str(), flags, 0644));
    if (!fd_) throw_errno();
    struct stat info {};
    // Examines the opened descriptor, not the path, so what is checked is what will be written.
    if (::fstat(fd_.get(), &info) != 0) throw_errno();
    if (!S_ISREG(info.st_mode)) throw not_regular(path);
    // Emptied only once it is ours: another process may be writing it.
    // Only a lock another process holds means it is being written; a file system that refuses locks
    // says so with its reason.
    if (!files::hold_unless_busy(fd_.get(), path))
        throw AppError::io(path.string() + " is being written by another process");
    if (!append && ::ftruncate(fd_.get(), 0) != 0) throw_errno();
    // A second descriptor for the same open file, which stays open after finish() closes fd_.
    hold_ = util::UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!hold_) throw_errno();
}

// A chunk that would pass the limit is refused whole, before any of it reaches the disk.
bool BodyFile::write(std::string_view chunk) {
    const std::uint64_t next = saturating_add(written_, chunk.size());
    if (next > limit_) return false;
    try {
        util::write_all(fd_.get(), chunk);
    } catch (const std::system_error& e) {
        // Turned into an AppError because the retry loop in download_one catches that type only.
        throw AppError::io(e.code());
    }
    // Advances only after the whole chunk is written. A failed write may leave extra bytes on
    // disk, so the next attempt measures the file anew.
    written_ = next;
    return true;
}

// Call once, after the last write. The descriptor is released before closing so that it is not
// closed twice, and a close error is reported because it can mean lost data.
void BodyFile::finish() {
    files::sync_file(fd_.get());
    if (::close(fd_.release()) != 0) throw_errno();
}

void rename_partial(const fs::path& partial, const fs::path& destination) {
    struct stat info {};
    if (::lstat(partial.c_str(), &info) != 0) throw_errno();
    // Checked again just before the move, so a link now at the partial name is not put in place as
    // the model.
    if (!S_ISREG(info.st_mode)) throw not_regular(partial);
    files::rename_durably(partial, destination);
}

void install_atomically(const fs::path& partial, const fs::path& destination) {
    // rename(2) replaces the destination in one step, so an old file stays readable until the new
    // one takes its place and no crash can leave neither.
    rename_partial(partial, destination);
    std::error_code ignored;
    // The new file is already in place, so failing to remove this leftover does not fail the
    // installation.
    fs::remove(appended_path(destination, ".replaced"), ignored);
}

// Makes one request and returns normally only when the partial file has the full length; the
// digest is left to download_one. Short or failed transfers throw and keep the received bytes for
// the next attempt.
void download_attempt(HttpsClient& client, const FileTransfer& file, const fs::path& partial,
                      const std::atomic<bool>& cancel, const ProgressFn& progress) {
    std::uint64_t offset = 0;
    if (auto length = file_length(partial)) {
        if (*length > file.size) {
            std::error_code ec;
            fs::remove(partial, ec);
            if (ec) throw AppError::io(ec);
        } else {
            offset = *length;
        }
    }
    // A complete partial file needs no request, for example after a stop between receiving and
    // verifying.
    if (offset == file.size) return;

    Request request{file.url, {}, [&] {
        if (cancel.load()) throw cancelled();
    }};
    if (offset > 0) request.headers.push_back(fmt::format("Range: bytes={}-", offset));

    std::optional<BodyFile> out;
    std::uint64_t last_reported = 0;
    // Every check comes before the file is opened, because opening for a fresh body empties it. A
    // redirect, error status or bad range therefore leaves the partial bytes intact.
    auto on_head = [&](const ResponseHead& head) {
        if (url_scheme(head.final_url) != "https") throw AppError::download("model redirect left HTTPS");
        if (head.status < 200 || head.status > 299) {
            throw AppError::download("model server returned HTTP " + status_text(head.status));
        }
        // A server may ignore Range and send 200 with the whole file; then resumed is false and
        // writing starts over from the first byte.
        const bool resumed = head.status == 206 && offset > 0;
        if (resumed) {
            const auto range = head.header("Content-Range");
            if (!range || !plain_header(*range) || !valid_content_range(*range, offset, file.size)) {
                throw AppError::download("model server returned an invalid resume range");
            }
        }
        out.emplace(partial, file.size, offset, resumed);
        // Starts at the resumed length, so the next report waits for a full step of new bytes.
        last_reported = out->written();
    };
    auto on_chunk = [&](std::string_view chunk) {
        if (cancel.load()) throw cancelled();
        if (!out->write(chunk)) throw AppError::download("model server sent more data than expected");
        const std::uint64_t written = out->written();
        // Reports are spaced by kProgressStep, but the last byte always triggers one. The numbers
        // cover the whole transfer: with 300 bytes completed earlier and 200 written here, 500 is
        // reported against file.total.
        if (written - last_reported >= kProgressStep || written == file.size) {
            if (progress) progress(saturating_add(file.completed, written), file.total);
            last_reported = written;
        }
    };
    client.get(request, on_head, on_chunk);
    // No response head arrived, so there is no file to finish.
    if (!out) throw AppError::download(fmt::format("connection ended at 0 of {} bytes", file.size));
    // Synced and closed even when the body is short, so the bytes are kept for resuming.
    out->finish();
    if (out->written() != file.size) {
        throw AppError::download(fmt::format("connection ended at {} of {} bytes", out->written(), file.size));
    }
}

void download_one(HttpsClient& client, const FileTransfer& file, const std::atomic<bool>& cancel,
                  const ProgressFn& progress, const TransferTiming& timing) {
    validate_artifact_metadata(file.url, file.size, file.sha256);
    // A matching file ends the call here, without a request or a progress report.
    if (catalog::verified_file(file.destination, file.size, file.sha256)) return;

    const fs::path partial = partial_path(file.destination);
    const fs::path parent = file.destination.parent_path();
    if (parent.empty()) throw AppError::validation("model destination has no parent");
    files::create_directories(parent);
    // The partial file's bytes already occupy the disk, so only the remainder is required.
    require_space(space_needed(file.size, file_length(partial)), available_space(parent));

    for (int attempt = 1;; ++attempt) {
        if (cancel.load()) throw cancelled();
        try {
            download_attempt(client, file, partial, cancel, progress);
            break;
        } catch (const AppError& e) {
            if (is_cancel(e)) throw;
            // Every AppError except a cancel is retried, up to the fourth failure, whose text is
            // included.
            if (attempt == 4) throw AppError::download("download did not complete after four attempts: " + e.display());
        }
        // Cancel is honoured during the pause too, not only when the next attempt begins.
        if (pause_unless_cancelled(timing.pause_step * attempt, cancel)) throw cancelled();
    }

    const auto length = file_length(partial);
    // Also reached when the partial name no longer holds a regular file.
    if (!length) throw AppError::io(std::make_error_code(std::errc::no_such_file_or_directory));
    if (*length != file.size) {
        throw AppError::download(fmt::format("download size mismatch: expected {}, received {}", file.size, *length));
    }
    if (!catalog::same_digest(catalog::sha256_file(partial), file.sha256)) {
        std::error_code ignored;
        // Left in place, a full-length file with the wrong content would make every later call
        // skip the request and fail here again.
        fs::remove(partial, ignored);
        throw AppError::download("download checksum mismatch; the untrusted partial file was removed");
    }
    install_atomically(partial, file.destination);
}

}  // namespace quellora::downloads
