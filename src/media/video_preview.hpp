#pragma once
// Playback copies for the video comparison: the web view cannot play every container and codec,
// so the engine's codec helper writes a browser-playable copy. This part of the shared state
// tracks the running request, runs one conversion at a time under its limits, and keeps the copies
// in a per-process cache folder that is deleted at exit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "util/process.hpp"

namespace quellora::media {

inline constexpr std::uint64_t kGiB = 1024ull * 1024ull * 1024ull;

// The limits of the cache and of one conversion; tests shorten them.
struct PlaybackLimits {
    std::uint64_t cache_budget = 6 * kGiB;  // including the room kept for the copy to be made
    std::uint64_t copy_reserve = 2 * kGiB;
    std::uint64_t copy_disk_limit = 2 * kGiB;  // everything in one conversion's work folder
    std::chrono::milliseconds time_limit{std::chrono::minutes(30)};
    std::chrono::milliseconds poll{100};
    // How long the readers may take to finish once the converter has ended; a pipe some escaped
    // descendant still holds open is then closed instead of waited for.
    std::chrono::milliseconds reader_grace{2000};
};

// One JSON progress object of the converter.
using ProgressCallback = std::function<void(json::Value)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct ActiveConversion {
    std::string request_id;
    CancelFlag cancel;
};

struct VideoPreviewControl {
    explicit VideoPreviewControl(PlaybackLimits limits = {}) : limits(limits) {}

    const PlaybackLimits limits;
    std::mutex active_request_mutex;
    std::optional<ActiveConversion> active_request;
    std::mutex cache_root_mutex;
    // The cache directory ("playback-…" in the work directory) once made; deleted at shutdown.
    std::optional<std::filesystem::path> cache_root;
    // Held (locked) for as long as the cache exists, so that a later start can tell a live cache of
    // another instance from one a crashed run left behind.
    util::UniqueFd cache_owner;
    // Held for a whole conversion.
    std::mutex conversion_lock;
    std::atomic<bool> shutting_down{false};

    // Records a new request and returns its cancel flag, cancelling the previous request. Throws
    // Validation "invalid playback request" for an id of 0 or more than 128 bytes, or once shut down.
    CancelFlag begin(std::string_view request_id);
    // Sets the cancel flag of the active request when its id is exactly `request_id`.
    void cancel(std::string_view request_id);
    // The path of a playable copy of `source`: the cached one, or a new one made by running
    // `command` with "--video-playback-preview", the source and the output path. One conversion at
    // a time; the cache is made in `parent` on first use. Throws AppError.
    std::filesystem::path convert(const std::filesystem::path& source, const std::filesystem::path& parent,
                                  util::Command command, const CancelFlag& cancel, const ProgressCallback& progress);
    // Cancels the running conversion, waits until it has stopped and refuses new requests until
    // `resume`; the finished copies stay, for a comparison still open on them. Never fails.
    void stop() noexcept;
    // As `stop`, then deletes the cache. Never fails; called at exit before the engine is asked to
    // shut down.
    void shutdown() noexcept;
    // Takes requests again after a stop that the program outlives (a failed update installation
    // stops the engine and with it the conversions, then goes on running).
    void resume() noexcept { shutting_down.store(false); }
};

namespace video_preview {

// False only for the extensions mp4, mov and m4v in any letter case.
bool needs_conversion(const std::filesystem::path& path);
// The copy's file name: SHA-256 of "playback-v2:{path}:{length}:{mtime ns}" in hex, ".webm".
// The raw path bytes are hashed, so two paths that only differ in bytes that are not UTF-8 never
// share a copy. Throws AppError Io.
std::string cache_key(const std::filesystem::path& path);
// Runs the converter to its end under the limits. Throws AppError (Validation for a stop, Worker
// for a failed converter, Io when it cannot be started or asked about).
void run_conversion(const util::Command& command, const std::filesystem::path& work_dir, const std::atomic<bool>& cancel,
                    const ProgressCallback& progress, const PlaybackLimits& limits);
// Removes the "playback-*" folders of earlier runs from `work_dir`, sparing any whose owner is
// still running. Never fails.
void remove_stale_caches(const std::filesystem::path& work_dir) noexcept;

}  // namespace video_preview

}  // namespace quellora::media
