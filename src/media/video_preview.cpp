/*
 * Keeps browser-playable copies of videos in a cache folder and makes missing ones with the
 * converter. A caller gets a cancel flag from begin and passes it to convert, which returns a
 * cached copy or runs the converter in a temporary folder and moves the result into the cache. The
 * cancel flags have their own briefly held mutex, so begin, cancel and stop can reach a conversion
 * while convert holds the other two locks. Where both of those are taken, conversion_lock comes
 * before cache_root_mutex. The owner file's lock links convert to remove_stale_caches, which uses
 * it to spot folders still in use.
 */
#include "media/video_preview.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/error.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace quellora::media {

namespace fs = std::filesystem;

namespace {

// Shared by convert, which names the folder, and remove_stale_caches, which finds it again; both
// must use the same prefix.
constexpr std::string_view kCachePrefix = "playback-";
constexpr std::string_view kOwnerFile = ".owner";
constexpr const char* kCancelled = "Playback conversion cancelled.";

// Call it directly after the failed system call, since a call in between may overwrite errno.
[[noreturn]] void throw_errno() { throw AppError::io(std::error_code(errno, std::generic_category())); }

// A new folder "{prefix}XXXXXX" in `parent`, the six characters random letters and digits.
fs::path make_random_dir(const fs::path& parent, std::string_view prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).native();
    // mkdtemp replaces the X characters inside the buffer, so pattern holds the real name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw_errno();
    return pattern;
}

// Total length of the regular files directly in `dir`; entries that cannot be read count 0.
std::uint64_t regular_files_size(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw AppError::io(ec);
    std::uint64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw AppError::io(ec);
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec)) {
            auto size = it->file_size(entry_ec);
            // On an error file_size returns the largest value, which would wreck the total.
            if (!entry_ec) total += size;
        }
    }
    return total;
}

// Removes `dir` with its contents when dropped.
struct RemoveOnExit {
    fs::path dir;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

CancelFlag VideoPreviewControl::begin(std::string_view request_id) {
    if (request_id.empty() || request_id.size() > 128 || shutting_down.load())
        throw AppError::validation("invalid playback request");
    std::lock_guard lock(active_request_mutex);
    // The earlier conversion ends at its next poll and frees conversion_lock for the new request.
    if (active_request) active_request->cancel->store(true);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    active_request = ActiveConversion{std::string(request_id), flag};
    return flag;
}

void VideoPreviewControl::cancel(std::string_view request_id) {
    std::lock_guard lock(active_request_mutex);
    // Comparing ids keeps a late cancel for a replaced request from ending its successor.
    if (active_request && active_request->request_id == request_id) active_request->cancel->store(true);
}

fs::path VideoPreviewControl::convert(const fs::path& source, const fs::path& parent, util::Command command,
                                      const CancelFlag& cancel, const ProgressCallback& progress) {
    std::lock_guard conversion(conversion_lock);
    // Checked after the lock because the wait can last a whole conversion, in which this request
    // may have been cancelled.
    if (cancel->load() || shutting_down.load()) throw AppError::validation(kCancelled);
    std::lock_guard cache(cache_root_mutex);
    if (!cache_root) {
        files::create_directories(parent);
        fs::path made = make_random_dir(parent, kCachePrefix);
        // The kernel drops the flock when the process dies, even in a crash. O_CLOEXEC keeps the
        // converter from inheriting the descriptor and holding the lock on.
        util::UniqueFd owner(::open((made / kOwnerFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (owner) ::flock(owner.get(), LOCK_EX | LOCK_NB);
        cache_owner = std::move(owner);
        cache_root = made;
    }
    // The key covers size and modification time, so an edited source gets a new copy.
    const fs::path target = *cache_root / video_preview::cache_key(source);
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(target, ec))) return target;
    // With the default limits, 4 GiB of copies plus the 2 GiB reserve just fits the 6 GiB budget;
    // one byte more is refused.
    if (regular_files_size(*cache_root) + limits.copy_reserve > limits.cache_budget)
        throw AppError::validation(
            "Playback cache is full. Restart Quellora to clear temporary playback copies; saved exports remain "
            "available.");

    // Inside the cache root, so the rename below stays on one file system. The folder goes on
    // every way out, throws included.
    RemoveOnExit work{make_random_dir(*cache_root, "converting-")};
    const fs::path output = work.dir / "preview.webm";
    command.args.push_back("--video-playback-preview");
    command.args.push_back(source.native());
    command.args.push_back(output.native());
    video_preview::run_conversion(command, work.dir, *cancel, progress, limits);

    struct stat info {};
    if (::lstat(output.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        if (info.st_size > 0) {
            // The copy gets its final name only once complete, so the lookup above never finds a
            // half-written one.
            fs::rename(output, target, ec);
            if (ec) throw AppError::io(ec);
            return target;
        }
    } else if (errno != ENOENT && errno != ENOTDIR) {
        throw_errno();
    }
    throw AppError::worker("Playback converter produced no video.");
}

void VideoPreviewControl::stop() noexcept {
    // Set before waiting, so that a convert queued on conversion_lock throws when its turn comes.
    shutting_down.store(true);
    {
        std::lock_guard lock(active_request_mutex);
        if (active_request && active_request->cancel) active_request->cancel->store(true);
    }
    // Returns only once a running conversion has let go of it.
    std::lock_guard conversion(conversion_lock);
}

void VideoPreviewControl::shutdown() noexcept {
    stop();
    std::lock_guard conversion(conversion_lock);
    std::lock_guard cache(cache_root_mutex);
    if (cache_root) {
        std::error_code ec;
        fs::remove_all(*cache_root, ec);
        // Lets a convert after resume make a new folder.
        cache_root.reset();
    }
    cache_owner.reset();
}

namespace video_preview {

bool needs_conversion(const fs::path& path) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    // Names without a usable extension, such as "clip", ".mp4" or "clip.", are converted.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return true;
    // Letters beyond ASCII cannot spell the three names, so bytes are compared as they are.
    const std::string ext = utf8::ascii_lower(std::string_view(name).substr(dot + 1));
    return ext != "mp4" && ext != "mov" && ext != "m4v";
}

std::string cache_key(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw_errno();
    std::uint64_t nanos = 0;
    // Times before 1970 count as 0, as a negative value would wrap in the unsigned type. A time of
    // 1.5 s gives 1500000000.
    if (info.st_mtim.tv_sec >= 0)
        nanos = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000ull +
                static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
    const std::string text = fmt::format("playback-v2:{}:{}:{}", path.native(), info.st_size, nanos);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw AppError::io("the SHA-256 computation failed");
    std::string key;
    for (unsigned int i = 0; i < length; ++i) key += fmt::format("{:02x}", digest[i]);
    return key + ".webm";
}

void remove_stale_caches(const fs::path& work_dir) noexcept {
    std::error_code ec;
    for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        std::error_code type_ec;
        // is_directory follows symbolic links, so links need a check of their own.
        if (!name.starts_with(kCachePrefix) || !it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        // A cache whose owner file is still locked belongs to a running instance.
        util::UniqueFd owner(::open((it->path() / kOwnerFile).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        // A folder whose owner file cannot be opened counts as left behind. A lock gained here is
        // held until the folder is removed.
        if (owner && ::flock(owner.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::error_code remove_ec;
        fs::remove_all(it->path(), remove_ec);
    }
}

}  // namespace video_preview

}  // namespace quellora::media
