// Stored previews under the page's own origin: what is served, what is refused, and the list-size
// thumbnails with their bounded cache.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "shell/media_previews.hpp"
#include "support/store_fixture.hpp"
#include "worker/readers.hpp"

using namespace quellora;

namespace {

std::string base64_of(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

// A real JPEG of the given size, so that decoding and scaling are the real ones.
std::string jpeg_of(int width, int height) {
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(picture, 0x4080c0ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "jpeg", nullptr, nullptr));
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(picture);
    return bytes;
}

std::pair<int, int> size_of(const std::string& jpeg) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(jpeg.data()), jpeg.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
    std::pair<int, int> size = picture ? std::pair{gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture)}
                                       : std::pair{0, 0};
    g_object_unref(loader);
    return size;
}

class MediaPreviewAddress : public quellora::testing::StoreTest {
protected:
    void SetUp() override {
        photo = jpeg_of(1200, 900);
        store("m1", "data:image/jpeg;base64," + base64_of(photo));
        db().insert_media("m-empty", "/photos/empty.jpg", "empty.jpg", "image");
    }

    void store(const std::string& id, const std::string& data_url) {
        const std::string path = "/photos/" + id + ".jpg";
        db().insert_media(id, path, id + ".jpg", "image");
        db().update_media_probe(path, database::MediaProbe{"image", 1200, 900, 1, 0, 0, data_url, "", ""});
    }

    // The address the snapshot gives the row, split as the web view splits a request.
    std::pair<std::string, std::string> address_of(const std::string& id) {
        const std::string address = db().get_media(id)->preview_data_url;
        const auto mark = address.find('?');
        return {address.substr(0, mark), address.substr(mark + 1)};
    }

    shell::MediaPreviews::Lookup lookup() {
        return [this](std::string_view id, types::PreviewRead read) {
            looked_up.emplace_back(id);
            if (read == types::PreviewRead::Picture) ++pictures_read;
            auto stored = db().stored_preview(id, read);
            if (read == types::PreviewRead::Revision && after_revision_read) std::exchange(after_revision_read, nullptr)();
            return stored;
        };
    }

    shell::MediaPreviews previews(std::size_t cache_bytes = shell::MediaPreviews::kDefaultCacheBytes) {
        return shell::MediaPreviews(
            lookup(),
            [this](std::string_view picture, int edge) {
                ++thumbnails_made;
                return shell::shrink_picture(picture, edge);
            },
            cache_bytes);
    }

    std::string photo;
    std::vector<std::string> looked_up;
    int pictures_read = 0;
    // Runs once, between reading a revision and answering with it, as a probe stored meanwhile would.
    std::function<void()> after_revision_read;
    int thumbnails_made = 0;
};

TEST_F(MediaPreviewAddress, ServesTheStoredPreviewByteForByte) {
    auto server = previews();
    const auto [path, query] = address_of("m1");
    const auto answer = server.answer(path, query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "image/jpeg");
    EXPECT_EQ(answer.body, photo);
    EXPECT_TRUE(answer.cacheable);

    // An address of an older revision still shows the picture, but must not be kept under it.
    const auto stale = server.answer(path, "v=1");
    EXPECT_EQ(stale.body, photo);
    EXPECT_FALSE(stale.cacheable);
}

// Nothing but a stored preview is ever served: every other request is a 404, and one that does not
// name a media id strictly never reaches the database.
TEST_F(MediaPreviewAddress, AnythingButAStoredPreviewIsNotFound) {
    store("m-html", "data:text/html;base64," + base64_of("<script>alert(1)</script>"));
    store("m-broken", "data:image/jpeg;base64,@@@@");
    store("m-plain", "data:image/jpeg,notbase64");
    struct Case {
        const char* path;
        const char* query;
        bool reaches_database;
    } cases[] = {
        {"/media-preview/unknown", "v=1", true},
        {"/media-preview/m-empty", "v=1", true},  // probed rows without a picture
        {"/media-preview/m-html", "v=1", true},   // only pictures are served
        {"/media-preview/m-broken", "v=1", true},
        {"/media-preview/m-plain", "v=1", true},
        {"/media-preview/", "v=1", false},
        {"/media-preview/..", "", false},
        {"/media-preview/../../etc/passwd", "", false},
        {"/media-preview/%2e%2e%2fqueue.sqlite3", "", false},
        {"/media-preview//etc/passwd", "", false},
        {"/media-preview/m1/", "", false},
        {"/media-preview/m1/extra", "", false},
        {"/media-preview/m1' OR '1'='1", "", false},
        {"/media-preview/m1%00", "", false},
        {"/media-preview/m1", "v=abc", false},
        {"/media-preview/m1", "v=1&size=huge", false},
        {"/media-preview/m1", "file=/etc/passwd", false},
        {"/media-previewm1", "", false},
    };
    auto server = previews();
    for (const auto& c : cases) {
        looked_up.clear();
        const auto answer = server.answer(c.path, c.query);
        EXPECT_EQ(answer.status, 404) << c.path << "?" << c.query;
        EXPECT_TRUE(answer.body.empty()) << c.path;
        EXPECT_EQ(!looked_up.empty(), c.reaches_database) << c.path << "?" << c.query;
    }
    const std::string long_id(65, 'a');
    EXPECT_EQ(server.answer("/media-preview/" + long_id, "").status, 404);
    EXPECT_TRUE(looked_up.empty());
}

TEST_F(MediaPreviewAddress, ThumbnailsAreListSizedAndMadeOncePerRevision) {
    auto server = previews();
    const auto [path, query] = address_of("m1");
    const auto first = server.answer(path, query + "&size=thumb");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.content_type, "image/jpeg");
    EXPECT_EQ(size_of(first.body), (std::pair{256, 192}));
    EXPECT_EQ(server.answer(path, "size=thumb&" + query).body, first.body);
    EXPECT_EQ(thumbnails_made, 1);
    // "size=full" is the preview itself.
    EXPECT_EQ(server.answer(path, query + "&size=full").body, photo);

    // A new picture is a new revision: its thumbnail is made afresh, from the new picture.
    const std::string wide = jpeg_of(2048, 512);
    db().update_media_probe("/photos/m1.jpg",
                            database::MediaProbe{"image", 2048, 512, 1, 0, 0,
                                                 "data:image/jpeg;base64," + base64_of(wide), "", ""});
    const auto [new_path, new_query] = address_of("m1");
    EXPECT_NE(new_query, query);
    EXPECT_EQ(size_of(server.answer(new_path, new_query + "&size=thumb").body), (std::pair{256, 64}));
    EXPECT_EQ(thumbnails_made, 2);

    // A small picture is never scaled up; one that cannot be decoded has no thumbnail.
    store("m-small", "data:image/jpeg;base64," + base64_of(jpeg_of(100, 80)));
    const auto [small_path, small_query] = address_of("m-small");
    EXPECT_EQ(size_of(server.answer(small_path, small_query + "&size=thumb").body), (std::pair{100, 80}));
    store("m-junk", "data:image/jpeg;base64," + base64_of("not a picture"));
    const auto [junk_path, junk_query] = address_of("m-junk");
    EXPECT_EQ(server.answer(junk_path, junk_query + "&size=thumb").status, 404);
}

TEST_F(MediaPreviewAddress, ThumbnailCacheStaysWithinItsBound) {
    for (const char* id : {"a", "b", "c"}) store(id, "data:image/jpeg;base64," + base64_of(jpeg_of(800, 600)));
    const std::size_t one = shell::shrink_picture(jpeg_of(800, 600), shell::MediaPreviews::kThumbnailEdge)->size();
    auto server = previews(2 * one + one / 2);  // room for two
    auto thumb = [&](const char* id) {
        const auto [path, query] = address_of(id);
        EXPECT_EQ(server.answer(path, query + "&size=thumb").status, 200) << id;
    };
    thumb("a");
    thumb("b");
    thumb("a");  // cached
    EXPECT_EQ(thumbnails_made, 2);
    thumb("c");  // evicts b, the least recently used
    thumb("a");
    EXPECT_EQ(thumbnails_made, 3);
    thumb("b");
    EXPECT_EQ(thumbnails_made, 4);
}

// A cached thumbnail is answered from the revision alone, which the listing index holds: the
// picture (a megabyte or more for a real photo) is read only to make a thumbnail or to be served.
TEST_F(MediaPreviewAddress, ACachedThumbnailReadsNoPicture) {
    auto server = previews();
    auto thumb = [&](const std::string& query) { return server.answer(address_of("m1").first, query + "&size=thumb"); };
    const std::string query = address_of("m1").second;
    ASSERT_EQ(thumb(query).status, 200);
    EXPECT_EQ(pictures_read, 1);
    const auto hit = thumb(query);
    EXPECT_EQ(hit.status, 200);
    EXPECT_TRUE(hit.cacheable);
    EXPECT_EQ(size_of(hit.body), (std::pair{256, 192}));
    // An older address gets the current thumbnail from the cache too, though not to keep.
    const auto stale = thumb("v=1");
    EXPECT_EQ(stale.body, hit.body);
    EXPECT_FALSE(stale.cacheable);
    EXPECT_EQ(pictures_read, 1);

    // A picture stored between the two reads of a miss: the answer is the new picture's thumbnail,
    // not to be kept under the address asked for, and cached under the new picture's own revision.
    store("m-race", "data:image/jpeg;base64," + base64_of(photo));
    const auto [race_path, race_query] = address_of("m-race");
    after_revision_read = [&] {
        advance();
        db().update_media_probe("/photos/m-race.jpg",
                                database::MediaProbe{"image", 2048, 512, 1, 0, 0,
                                                     "data:image/jpeg;base64," + base64_of(jpeg_of(2048, 512)), "", ""});
    };
    const auto raced = server.answer(race_path, race_query + "&size=thumb");
    ASSERT_EQ(raced.status, 200);
    EXPECT_FALSE(raced.cacheable);
    EXPECT_EQ(size_of(raced.body), (std::pair{256, 64}));
    EXPECT_EQ(pictures_read, 2);
    const auto [new_path, new_query] = address_of("m-race");
    ASSERT_NE(new_query, race_query);
    const auto current = server.answer(new_path, new_query + "&size=thumb");
    EXPECT_TRUE(current.cacheable);
    EXPECT_EQ(current.body, raced.body);
    EXPECT_EQ(pictures_read, 2);

    // The full-size picture is always read.
    EXPECT_EQ(server.answer(new_path, new_query).status, 200);
    EXPECT_EQ(pictures_read, 3);
}

// Whatever picture text the store accepts from the engine, the address serves: with or without
// its padding, in every length.
TEST_F(MediaPreviewAddress, ServesEveryPictureTextTheStoreAccepts) {
    auto server = previews();
    int row = 0;
    for (const int extra : {0, 1, 2}) {
        const std::string bytes = photo + std::string(extra, '\0');  // each length modulo 3
        const std::string padded = base64_of(bytes);
        for (const std::string& text : {padded, padded.substr(0, padded.find('='))}) {
            SCOPED_TRACE(text.substr(text.size() - 4));
            const std::string url = worker::jpeg_data_url(text);
            ASSERT_FALSE(url.empty()) << "the store refuses it";
            const std::string id = "m-text-" + std::to_string(row++);
            store(id, url);
            const auto [path, query] = address_of(id);
            const auto full = server.answer(path, query);
            EXPECT_EQ(full.status, 200);
            EXPECT_TRUE(full.body == bytes) << "served " << full.body.size() << " bytes of " << bytes.size();
            EXPECT_EQ(size_of(server.answer(path, query + "&size=thumb").body), (std::pair{256, 192}));
        }
    }
}

// The web context frees the app scheme when it is destroyed (the window closing, the program
// ending), while answers may still be made on GLib's pool threads: those keep the previews alive,
// and the last of them lets go.
TEST_F(MediaPreviewAddress, AnswersInFlightOutliveTheOwnerOfThePreviews) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::promise<void> entered, resume;
    auto resumed = resume.get_future().share();
    auto server = std::make_shared<shell::MediaPreviews>([&, resumed, blocked = true](
                                                             std::string_view id, types::PreviewRead read) mutable {
        if (std::exchange(blocked, false)) {
            entered.set_value();
            resumed.wait();
        }
        return db().stored_preview(id, read);
    });
    const std::weak_ptr<shell::MediaPreviews> watch = server;
    const auto [path, query] = address_of("m1");
    std::optional<shell::PreviewAnswer> answered;
    shell::answer_in_background(server, path, query + "&size=thumb",
                                [&](shell::PreviewAnswer answer) { answered = std::move(answer); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    server.reset();  // the web context lets go while the answer is being made
    EXPECT_FALSE(watch.expired());
    resume.set_value();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context, FALSE);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(size_of(answered->body), (std::pair{256, 192}));
    // The task lets go of its reference when it ends, on whichever thread drops it last.
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(context, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(watch.expired());
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

}  // namespace
