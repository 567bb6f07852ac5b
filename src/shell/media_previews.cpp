// Stored media previews under the page's own origin, with list-size thumbnails.
#include "shell/media_previews.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "util/base64.hpp"

namespace quellora::shell {

namespace {

struct Picture {
    std::string_view type;
    std::string bytes;
};

// Only pictures the web view decodes as images are served, with their own type.
std::optional<Picture> decode_data_url(std::string_view url) {
    constexpr std::string_view kPrefix = "data:";
    constexpr std::string_view kBase64 = ";base64,";
    if (!url.starts_with(kPrefix)) return std::nullopt;
    const auto comma = url.find(kBase64);
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view type = url.substr(kPrefix.size(), comma - kPrefix.size());
    if (type != "image/jpeg" && type != "image/png" && type != "image/webp") return std::nullopt;
    // The same lenient form in which the engine's pictures are accepted and stored.
    auto bytes = base64::decode_lenient(url.substr(comma + kBase64.size()));
    if (!bytes) return std::nullopt;
    return Picture{type, std::move(*bytes)};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_id_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// One path segment of id characters, nothing before or after it.
std::optional<std::string_view> media_id_of(std::string_view path) {
    if (!MediaPreviews::addresses(path)) return std::nullopt;
    const std::string_view id = path.substr(types::kMediaPreviewPath.size());
    if (id.empty() || id.size() > 64 || !std::all_of(id.begin(), id.end(), is_id_character)) return std::nullopt;
    return id;
}

struct PreviewQuery {
    std::optional<std::int64_t> revision;
    bool thumbnail = false;
};

// "v={revision}", "live={number}" and "size=thumb" or "size=full", in any order; anything else is
// refused.
std::optional<PreviewQuery> parse_query(std::string_view query) {
    PreviewQuery parsed;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
        if (key == "v") {
            std::int64_t revision = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), revision);
            if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
            parsed.revision = revision;
        } else if (key == "live" && !value.empty() && std::all_of(value.begin(), value.end(), is_digit)) {
            // The page's own mark for a picture an engine event announced before its revision is known.
        } else if (key == "size" && (value == "thumb" || value == "full")) {
            parsed.thumbnail = value == "thumb";
        } else {
            return std::nullopt;
        }
    }
    return parsed;
}

struct PixbufLoader {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool closed = false;
    bool close() {
        closed = true;
        return gdk_pixbuf_loader_close(loader, nullptr);
    }
    ~PixbufLoader() {
        if (!closed) gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
};

}  // namespace

std::optional<std::string> shrink_picture(std::string_view picture, int max_edge) {
    PixbufLoader holder;
    // Scaling while decoding lets the JPEG decoder skip most of the work for a large preview.
    g_signal_connect(holder.loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* loader, int w, int h, gpointer edge) {
                         const int limit = GPOINTER_TO_INT(edge);
                         const int longer = std::max(w, h);
                         if (longer <= limit) return;
                         const double factor = static_cast<double>(limit) / longer;
                         gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(w * factor + 0.5)),
                                                    std::max(1, static_cast<int>(h * factor + 0.5)));
                     }),
                     GINT_TO_POINTER(max_edge));
    if (!gdk_pixbuf_loader_write(holder.loader, reinterpret_cast<const guchar*>(picture.data()), picture.size(),
                                 nullptr) ||
        !holder.close()) {
        return std::nullopt;
    }
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(holder.loader);
    if (!decoded) return std::nullopt;
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(decoded, &buffer, &size, "jpeg", nullptr, "quality", "82", nullptr)) {
        return std::nullopt;
    }
    std::string jpeg(buffer, size);
    g_free(buffer);
    return jpeg;
}

MediaPreviews::MediaPreviews(Lookup lookup, Shrink shrink, std::size_t cache_bytes)
    : lookup_(std::move(lookup)), shrink_(std::move(shrink)), cache_limit_(cache_bytes) {}

bool MediaPreviews::addresses(std::string_view path) { return path.starts_with(types::kMediaPreviewPath); }

PreviewAnswer MediaPreviews::answer(std::string_view path, std::string_view query) {
    const auto media_id = media_id_of(path);
    const auto parsed = parse_query(query);
    if (!media_id || !parsed) return {};
    const auto look_up = [&](types::PreviewRead read) -> std::optional<types::StoredPreview> {
        try {
            auto stored = lookup_(*media_id, read);
            if (stored && stored->revision > 0) return stored;
        } catch (const std::exception&) {
            // A preview that cannot be read is one there is not.
        }
        return std::nullopt;
    };
    const auto cache_key = [&](std::int64_t revision) { return std::string(*media_id) + "\n" + std::to_string(revision); };
    if (parsed->thumbnail) {
        // The revision alone tells a cached thumbnail: a hit never reads the picture.
        const auto stored = look_up(types::PreviewRead::Revision);
        if (!stored) return {};
        if (auto cached = cached_thumbnail(cache_key(stored->revision)))
            return {200, "image/jpeg", std::move(*cached), parsed->revision == stored->revision};
    }
    // The picture may have changed since its revision was read: what is served and kept goes by
    // the revision read with it.
    const auto stored = look_up(types::PreviewRead::Picture);
    if (!stored) return {};
    auto picture = decode_data_url(stored->data_url);
    if (!picture) return {};
    const bool cacheable = parsed->revision == stored->revision;
    if (!parsed->thumbnail) return {200, std::string(picture->type), std::move(picture->bytes), cacheable};
    // Made outside the cache's lock: other rows' thumbnails are made meanwhile.
    auto made = shrink_(picture->bytes, kThumbnailEdge);
    if (!made) return {};
    keep_thumbnail(cache_key(stored->revision), *made);
    return {200, "image/jpeg", std::move(*made), cacheable};
}

std::optional<std::string> MediaPreviews::cached_thumbnail(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    recent_.splice(recent_.begin(), recent_, found->second);
    return found->second->jpeg;
}

void MediaPreviews::keep_thumbnail(std::string key, const std::string& jpeg) {
    std::lock_guard lock(mutex_);
    if (jpeg.size() > cache_limit_ || index_.contains(key)) return;
    recent_.push_front({key, jpeg});
    index_.emplace(std::move(key), recent_.begin());
    cache_bytes_ += jpeg.size();
    while (cache_bytes_ > cache_limit_) {
        cache_bytes_ -= recent_.back().jpeg.size();
        index_.erase(recent_.back().key);
        recent_.pop_back();
    }
}

namespace {

struct BackgroundAnswer {
    std::shared_ptr<MediaPreviews> previews;
    std::string path;
    std::string query;
    std::function<void(PreviewAnswer)> done;
    PreviewAnswer answer;
};

}  // namespace

void answer_in_background(std::shared_ptr<MediaPreviews> previews, std::string path, std::string query,
                          std::function<void(PreviewAnswer)> done) {
    GTask* task = g_task_new(nullptr, nullptr, [](GObject*, GAsyncResult* result, gpointer) {
        auto* job = static_cast<BackgroundAnswer*>(g_task_get_task_data(G_TASK(result)));
        job->done(std::move(job->answer));
    }, nullptr);
    // Freed with the task, after `done`: the last request to end lets go of the previews.
    g_task_set_task_data(task,
                         new BackgroundAnswer{std::move(previews), std::move(path), std::move(query), std::move(done), {}},
                         [](gpointer job) { delete static_cast<BackgroundAnswer*>(job); });
    g_task_run_in_thread(task, [](GTask* self, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<BackgroundAnswer*>(data);
        job->answer = job->previews->answer(job->path, job->query);
        g_task_return_boolean(self, TRUE);
    });
    g_object_unref(task);
}

}  // namespace quellora::shell
