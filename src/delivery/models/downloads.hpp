#pragma once
// The transfer engine of model downloads: one file fetched over HTTPS into a partial file beside
// its destination, resumed with a range request, up to four attempts, a free-space rule, the size
// and SHA-256 checks and an atomic install. Nothing here emits events or touches the state; the
// caller's progress function does.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/https_client.hpp"
#include "util/process.hpp"

namespace quellora::downloads {

// One file of a model download.
struct FileTransfer {
    std::string url;
    std::filesystem::path destination;
    std::string sha256;           // 64 hexadecimal characters, either case
    std::uint64_t size = 0;       // declared size
    std::uint64_t completed = 0;  // bytes of earlier files of the same model download
    std::uint64_t total = 0;      // bytes of the whole model download
};

// Receives (completed + written, total) at most once per 4 MiB written and when the file is
// complete.
using ProgressFn = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// The pauses between attempts are 1, 2 and 3 times this step; tests shorten it.
struct TransferTiming {
    std::chrono::milliseconds pause_step{1000};
};

// a + b, or the largest value where the sum would overflow: sizes summed from outside data.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

inline constexpr std::uint64_t kProgressStep = 4ull * 1024 * 1024;

// Validation errors for an address that is not a credential-free https URL with a host, a size
// of 0 or a digest that is not 64 hexadecimal characters.
void validate_artifact_metadata(const std::string& url, std::uint64_t size, std::string_view sha256);

// Leaves the verified file at the destination or throws AppError; Download "download cancelled"
// when `cancel` stopped it (within a second, also while the server sends nothing and during the
// pauses between attempts). A failed or cancelled call keeps its partial file for the next call.
void download_one(HttpsClient& client, const FileTransfer& file, const std::atomic<bool>& cancel,
                  const ProgressFn& progress, const TransferTiming& timing = {});

// One attempt: fills the partial file up to the declared size or throws.
void download_attempt(HttpsClient& client, const FileTransfer& file, const std::filesystem::path& partial,
                      const std::atomic<bool>& cancel, const ProgressFn& progress);

// Renames a finished partial file onto `destination` and makes the rename durable. Anything at
// `partial` that is not a regular file (a link above all) is refused with Io, never put in place.
void rename_partial(const std::filesystem::path& partial, const std::filesystem::path& destination);

// Moves the verified partial file onto the destination in one rename (there is never a moment
// without a destination) and makes the rename durable; a "{destination}.replaced" copy left by an
// older run is removed. Throws Io.
void install_atomically(const std::filesystem::path& partial, const std::filesystem::path& destination);

// True for "bytes {first}-{last}/{total}" with the expected first position and total and
// first <= last < total.
bool valid_content_range(std::string_view header, std::uint64_t first, std::uint64_t total) noexcept;

// The path's bytes followed by the suffix's bytes.
std::filesystem::path appended_path(const std::filesystem::path& path, std::string_view suffix);

// The partial file of a destination: "model.pth" → "model.pth.part", "model" → "model.download.part".
std::filesystem::path partial_path(const std::filesystem::path& destination);

// Bytes to have free for the rest of a file: 115 % of what is still missing (a partial file
// longer than the declared size counts as absent); held at the largest value.
std::uint64_t space_needed(std::uint64_t declared, std::optional<std::uint64_t> partial_length) noexcept;

// Download "not enough disk space: …" when `needed` exceeds `available`.
void require_space(std::uint64_t needed, std::uint64_t available);

// Bytes the file system holding `dir` grants to unprivileged users (available blocks times
// fragment size), held at the largest value. Throws Io.
std::uint64_t available_space(const std::filesystem::path& dir);

// A response body going to a file: a chunk that would take the file past its declared size is
// refused before anything of it is written, and the content is flushed to disk before closing.
// Only a regular file is ever written: anything else at the path (a link, a fifo, an empty
// folder) is removed first and links are never followed, so no byte lands outside the folder.
// The file is held (files::hold_unless_busy) for as long as the object lives, also after `finish`, so that
// a start-up clean-up of another process leaves it alone; a file another process holds is refused.
class BodyFile {
public:
    // Truncates `path`, or with `append` continues after the `written` bytes already there.
    // Throws Io.
    BodyFile(const std::filesystem::path& path, std::uint64_t limit, std::uint64_t written = 0, bool append = false);
    // False, writing nothing, when the chunk would pass the limit. Throws Io.
    bool write(std::string_view chunk);
    std::uint64_t written() const noexcept { return written_; }
    // fsync and close. Throws Io.
    void finish();

private:
    util::UniqueFd fd_;
    util::UniqueFd hold_;  // the same open file, kept after `finish` closed fd_
    std::uint64_t limit_;
    std::uint64_t written_;
};

}  // namespace quellora::downloads
