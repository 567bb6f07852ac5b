// Real, simple picture work with gdk-pixbuf: decode, resample, encode.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>
#include <vector>

namespace standin::imaging {

struct PixbufUnref {
    void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

struct Loaded {
    Pixbuf pixbuf;      // null on failure
    std::string error;  // why it failed
};

// Decodes a picture file, turned upright by its embedded orientation.
Loaded load(const std::string& path);

// A new picture of the given size, with or without an alpha channel, filled transparent black.
Pixbuf blank(int width, int height, bool alpha);

// The picture scaled down (never up) so that its longer edge is at most max_dimension.
Pixbuf fit_within(const GdkPixbuf* source, int max_dimension);

// Resamples the part of `source` that covers the destination rectangle, at `scale`.
void resample_region(const GdkPixbuf* source, GdkPixbuf* destination, int x, int y, int width, int height,
                     double scale);

// A copy of a rectangle of a picture.
Pixbuf crop(const GdkPixbuf* source, int x, int y, int width, int height);

// The picture as JPEG, scaled down to max_dimension when larger, in Base64 text.
std::string jpeg_base64(const GdkPixbuf* picture, int max_dimension, int quality = 82);

// Writes the picture in the named format ("png", "jpg", "tif", "webp" …). Returns the error text,
// empty on success.
std::string save(const GdkPixbuf* picture, const std::string& path, const std::string& format,
                 int jpeg_quality);

// Whether gdk-pixbuf on this system can write the format.
bool can_write(const std::string& format);

// The picture formats the library accepts that gdk-pixbuf on this system can decode, one word
// each ("png", "jpg", "webp", "avif" …). WebP and AVIF need their loaders installed.
std::vector<std::string> readable_formats();

// A synthetic test card of the given size, for the benchmark workload.
Pixbuf test_card(int width, int height, int seed);

}  // namespace standin::imaging
