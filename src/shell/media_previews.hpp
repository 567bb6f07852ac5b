#pragma once
// Stored media previews served to the page under its own origin ("/media-preview/{id}?v={revision}",
// or "?live={n}" for a picture an engine event announced), so that snapshots carry addresses
// instead of pictures. "&size=thumb" asks for the list-size
// thumbnail, made once per preview revision and kept in a cache of bounded size. Nothing but a
// stored preview is ever served: the id is one strict path segment looked up in the database.
// Thread-safe; answers are computed off the user-interface thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "types/media_item.hpp"

namespace quellora::shell {

struct PreviewAnswer {
    int status = 404;
    std::string content_type;  // of a 200 answer
    std::string body;
    // True when the body may be kept for the address asked: it named the stored revision.
    bool cacheable = false;
};

// The picture scaled down (never up) so that its longer edge is at most max_edge, as JPEG; nothing
// when it cannot be decoded. Uses gdk-pixbuf.
std::optional<std::string> shrink_picture(std::string_view picture, int max_edge);

class MediaPreviews {
public:
    using Lookup = std::function<std::optional<types::StoredPreview>(std::string_view media_id, types::PreviewRead)>;
    using Shrink = std::function<std::optional<std::string>(std::string_view picture, int max_edge)>;

    static constexpr int kThumbnailEdge = 256;
    static constexpr std::size_t kDefaultCacheBytes = 32u << 20;

    explicit MediaPreviews(Lookup lookup, Shrink shrink = shrink_picture, std::size_t cache_bytes = kDefaultCacheBytes);

    // Whether `path` (as sent, percent-encoded) belongs to the preview addresses.
    static bool addresses(std::string_view path);
    // The answer for one request; `query` is the text after "?" (may be empty). A thumbnail that is
    // cached for the stored revision is answered without reading the picture.
    PreviewAnswer answer(std::string_view path, std::string_view query);

private:
    std::optional<std::string> cached_thumbnail(const std::string& key);
    void keep_thumbnail(std::string key, const std::string& jpeg);

    Lookup lookup_;
    Shrink shrink_;
    std::size_t cache_limit_;

    struct Cached {
        std::string key;
        std::string jpeg;
    };
    std::mutex mutex_;
    std::list<Cached> recent_;  // most recently used first
    std::unordered_map<std::string, std::list<Cached>::iterator> index_;
    std::size_t cache_bytes_ = 0;
};

// Answers one request on GLib's thread pool and hands the answer to `done` in the thread-default
// main context of the caller. Each request holds its own reference to `previews`, so their owner
// (the web context) may let go of them while answers are still being made.
void answer_in_background(std::shared_ptr<MediaPreviews> previews, std::string path, std::string query,
                          std::function<void(PreviewAnswer)> done);

}  // namespace quellora::shell
