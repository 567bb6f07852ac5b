// Build tool: writes the application icon scaled to EDGE x EDGE pixels as a PNG, for the sizes the
// desktop's icon theme lists. Run at build time only; the program itself never scales pictures.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: icon_size INPUT.png OUTPUT.png EDGE\n");
        return 2;
    }
    const int edge = std::atoi(argv[3]);
    GError* error = nullptr;
    GdkPixbuf* scaled = edge > 0 ? gdk_pixbuf_new_from_file_at_scale(argv[1], edge, edge, FALSE, &error) : nullptr;
    if (!scaled || !gdk_pixbuf_save(scaled, argv[2], "png", &error, nullptr)) {
        std::fprintf(stderr, "icon_size: %s\n", error ? error->message : "the edge must be a positive number");
        return 1;
    }
    g_object_unref(scaled);
    return 0;
}
