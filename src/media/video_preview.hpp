#pragma once
// Playback copies for the video comparison: the part of the shared state that tracks the running
// conversion and the cache of copies. Conversions themselves come with the comparison view.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quellora::media {

struct ActiveConversion {
    std::string request_id;
    std::shared_ptr<std::atomic<bool>> cancel;
};

struct VideoPreviewControl {
    std::mutex active_request_mutex;
    std::optional<ActiveConversion> active_request;
    std::mutex cache_root_mutex;
    // The cache directory ("playback-…" in the work directory) once made; deleted at shutdown.
    std::optional<std::filesystem::path> cache_root;
    // Held for a whole conversion.
    std::mutex conversion_lock;
    std::atomic<bool> shutting_down{false};

    // Cancels the running conversion, waits until it has stopped and deletes the cache. Never
    // fails; called before the engine is asked to shut down.
    void shutdown() noexcept;
};

}  // namespace quellora::media
