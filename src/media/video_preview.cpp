#include "media/video_preview.hpp"

namespace quellora::media {

void VideoPreviewControl::shutdown() noexcept {
    shutting_down.store(true);
    {
        std::lock_guard lock(active_request_mutex);
        if (active_request && active_request->cancel) active_request->cancel->store(true);
    }
    // Returns only once a running conversion has let go of it.
    std::lock_guard conversion(conversion_lock);
    std::lock_guard cache(cache_root_mutex);
    if (cache_root) {
        std::error_code ec;
        std::filesystem::remove_all(*cache_root, ec);
        cache_root.reset();
    }
}

}  // namespace quellora::media
