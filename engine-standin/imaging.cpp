/*
 * Wraps gdk-pixbuf to load, scale, crop, encode and save pictures, and paints a synthetic test
 * picture. Results travel as owning Pixbuf values, while plain GdkPixbuf pointers in parameters
 * are borrowed from the caller. Both ways of making a JPEG, save and jpeg_base64, flatten the
 * picture through opaque_copy, and save maps its format word with saver_name before asking
 * can_write. Decoding and saving errors come back as text, whereas a failed base64 encoding gives
 * an empty string.
 */
#include "imaging.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace standin::imaging {
namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

std::string take_error(GError* error, const char* fallback) {
    // Takes ownership first; the returned string has copied the message by the time the error is
    // freed. A null error yields the fallback.
    std::unique_ptr<GError, GErrorFree> owned(error);
    return error != nullptr && error->message != nullptr ? error->message : fallback;
}

// gdk-pixbuf's saver name for a format word.
std::string saver_name(const std::string& format) {
    std::string f = format;
    std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return std::tolower(c); });
    if (f == "jpg" || f == "jpeg") return "jpeg";
    if (f == "tif" || f == "tiff") return "tiff";
    return f;
}

// JPEG has no alpha: flatten onto a solid background first.
Pixbuf opaque_copy(const GdkPixbuf* picture, guint32 background) {
    int w = gdk_pixbuf_get_width(picture);
    int h = gdk_pixbuf_get_height(picture);
    if (!gdk_pixbuf_get_has_alpha(picture)) return Pixbuf(gdk_pixbuf_copy(picture));
    // Both check colours are the same, so the library's checkerboard becomes a solid background.
    // The size doesn't change, so nearest-neighbour keeps the pixels as they are.
    Pixbuf flat(
        gdk_pixbuf_composite_color_simple(picture, w, h, GDK_INTERP_NEAREST, 255, 8, background, background));
    Pixbuf rgb(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h));
    if (!flat || !rgb) return nullptr;
    // Drop the (now fully opaque) alpha channel byte by byte.
    const guchar* src = gdk_pixbuf_read_pixels(flat.get());
    guchar* dst = gdk_pixbuf_get_pixels(rgb.get());
    int src_stride = gdk_pixbuf_get_rowstride(flat.get());
    int dst_stride = gdk_pixbuf_get_rowstride(rgb.get());
    for (int y = 0; y < h; ++y) {
        const guchar* s = src + static_cast<std::ptrdiff_t>(y) * src_stride;
        guchar* d = dst + static_cast<std::ptrdiff_t>(y) * dst_stride;
        for (int x = 0; x < w; ++x) {
            // The composite has four bytes a pixel and the target three, and each has its own row
            // stride, so rows can't be copied whole.
            d[3 * x] = s[4 * x];
            d[3 * x + 1] = s[4 * x + 1];
            d[3 * x + 2] = s[4 * x + 2];
        }
    }
    return rgb;
}

// Calls `visit` with each picture format gdk-pixbuf knows on this system.
template <typename Visit>
void for_each_format(Visit visit) {
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* it = formats; it != nullptr; it = it->next) visit(static_cast<GdkPixbufFormat*>(it->data));
    // Frees only the list's cells; the formats themselves belong to gdk-pixbuf.
    g_slist_free(formats);
}

}  // namespace

Loaded load(const std::string& path) {
    GError* error = nullptr;
    GdkPixbuf* raw = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (raw == nullptr) return {nullptr, take_error(error, "the picture could not be decoded")};
    Pixbuf original(raw);
    // Turns the picture upright here, so callers measure and tile it the way it is meant to be
    // seen. If that fails, the picture is used as stored.
    GdkPixbuf* upright = gdk_pixbuf_apply_embedded_orientation(original.get());
    if (upright == nullptr) return {std::move(original), {}};
    return {Pixbuf(upright), {}};
}

Pixbuf blank(int width, int height, bool alpha) {
    Pixbuf p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha ? TRUE : FALSE, 8, width, height));
    if (p) gdk_pixbuf_fill(p.get(), 0);
    return p;
}

Pixbuf fit_within(const GdkPixbuf* source, int max_dimension) {
    int w = gdk_pixbuf_get_width(source);
    int h = gdk_pixbuf_get_height(source);
    int longer = std::max(w, h);
    if (max_dimension <= 0 || longer <= max_dimension) return Pixbuf(gdk_pixbuf_copy(source));
    double factor = static_cast<double>(max_dimension) / longer;
    // 4000x3000 within 320 has factor 0.08 and becomes 320x240. The short side of a 2000x1 picture
    // would round to 0, hence the minimum of 1.
    int nw = std::max(1, static_cast<int>(std::lround(w * factor)));
    int nh = std::max(1, static_cast<int>(std::lround(h * factor)));
    return Pixbuf(gdk_pixbuf_scale_simple(source, nw, nh, GDK_INTERP_BILINEAR));
}

void resample_region(const GdkPixbuf* source, GdkPixbuf* destination, int x, int y, int width, int height,
                     double scale) {
    // Zero offsets tie each region to the same origin, the destination's top left corner, so tiles
    // drawn one by one line up as in a single pass.
    gdk_pixbuf_scale(source, destination, x, y, width, height, 0.0, 0.0, scale, scale, GDK_INTERP_BILINEAR);
}

Pixbuf crop(const GdkPixbuf* source, int x, int y, int width, int height) {
    // The sub-pixbuf shares the source's pixels; copying it gives the caller a picture that later
    // drawing in the source doesn't change.
    Pixbuf view(gdk_pixbuf_new_subpixbuf(const_cast<GdkPixbuf*>(source), x, y, width, height));
    return Pixbuf(gdk_pixbuf_copy(view.get()));
}

std::string jpeg_base64(const GdkPixbuf* picture, int max_dimension, int quality) {
    Pixbuf small = fit_within(picture, max_dimension);
    Pixbuf flat = opaque_copy(small.get(), 0x171717);
    if (!flat) return {};
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    std::string q = std::to_string(std::clamp(quality, 1, 100));
    if (!gdk_pixbuf_save_to_buffer(flat.get(), &buffer, &size, "jpeg", &error, "quality", q.c_str(),
                                   nullptr)) {
        // Called only to free the error; its text is dropped.
        take_error(error, "");
        return {};
    }
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(buffer), size);
    std::string text(encoded);
    g_free(encoded);
    g_free(buffer);
    return text;
}

bool can_write(const std::string& format) {
    std::string wanted = saver_name(format);
    bool found = false;
    for_each_format([&](GdkPixbufFormat* f) {
        gchar* name = gdk_pixbuf_format_get_name(f);
        if (wanted == name && gdk_pixbuf_format_is_writable(f)) found = true;
        g_free(name);
    });
    return found;
}

std::vector<std::string> readable_formats() {
    // Each word with the file extensions the library files such pictures under.
    static const std::pair<const char*, std::vector<std::string>> kAccepted[] = {
        {"png", {"png"}},   {"jpg", {"jpg", "jpeg"}}, {"tif", {"tif", "tiff"}}, {"bmp", {"bmp"}},
        {"gif", {"gif"}},   {"webp", {"webp"}},       {"avif", {"avif"}},       {"jp2", {"jp2", "j2k"}},
    };
    std::vector<std::string> extensions;
    for_each_format([&](GdkPixbufFormat* f) {
        if (gdk_pixbuf_format_is_disabled(f)) return;
        gchar** list = gdk_pixbuf_format_get_extensions(f);
        for (gchar** e = list; e != nullptr && *e != nullptr; ++e) extensions.emplace_back(*e);
        g_strfreev(list);
    });
    std::vector<std::string> readable;
    // Going through the fixed table, not the library's list, gives a stable order and names each
    // word once, even when both jpg and jpeg are found.
    for (const auto& [word, names] : kAccepted) {
        if (std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return std::find(extensions.begin(), extensions.end(), n) != extensions.end();
            }))
            readable.emplace_back(word);
    }
    return readable;
}

std::string save(const GdkPixbuf* picture, const std::string& path, const std::string& format,
                 int jpeg_quality) {
    std::string saver = saver_name(format);
    // Checked first so that an unsupported format is reported with the caller's own word; "JPG" is
    // looked up as "jpeg".
    if (!can_write(saver)) {
        return "the stand-in engine cannot write " + format + " files on this system";
    }
    GError* error = nullptr;
    gboolean ok = FALSE;
    if (saver == "jpeg") {
        Pixbuf flat = opaque_copy(picture, 0xffffff);
        std::string q = std::to_string(std::clamp(jpeg_quality, 1, 100));
        ok = gdk_pixbuf_save(flat.get(), path.c_str(), "jpeg", &error, "quality", q.c_str(), nullptr);
    } else {
        ok = gdk_pixbuf_save(const_cast<GdkPixbuf*>(picture), path.c_str(), saver.c_str(), &error, nullptr);
    }
    if (!ok) return take_error(error, "the picture could not be written");
    return {};
}

Pixbuf test_card(int width, int height, int seed) {
    Pixbuf card = blank(width, height, false);
    guchar* pixels = gdk_pixbuf_get_pixels(card.get());
    int stride = gdk_pixbuf_get_rowstride(card.get());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + 3 * x;
            // Red runs from 0 at the left edge to 255 at the right. The max() avoids a division by
            // zero when the card is one pixel wide.
            p[0] = static_cast<guchar>((x * 255) / std::max(1, width - 1));
            p[1] = static_cast<guchar>((y * 255) / std::max(1, height - 1));
            // Blue alternates between 40 and 200 in squares of 8 pixels; going from seed 0 to seed
            // 1 swaps the two, so the cards differ.
            p[2] = static_cast<guchar>(((x / 8 + y / 8 + seed) % 2) * 160 + 40);
        }
    }
    return card;
}

}  // namespace standin::imaging
