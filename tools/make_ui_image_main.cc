// Renders one of the page's SVG drawings into a raster image at build time.
//
//   make_ui_image INPUT.svg OUTPUT.(png|jpg) WIDTH HEIGHT
//
// The drawing is scaled to fit WIDTH x HEIGHT keeping its proportions; a ".jpg" output is written
// as JPEG at quality 90, anything else as PNG.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int ParseSize(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || value > 16384) return -1;
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: make_ui_image INPUT.svg OUTPUT.(png|jpg) WIDTH HEIGHT\n");
    return 2;
  }
  const std::string input = argv[1];
  const std::string output = argv[2];
  const int width = ParseSize(argv[3]);
  const int height = ParseSize(argv[4]);
  if (width < 0 || height < 0) {
    std::fprintf(stderr, "make_ui_image: bad size %s x %s\n", argv[3], argv[4]);
    return 2;
  }

  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file_at_size(input.c_str(), width, height, &error);
  if (image == nullptr) {
    std::fprintf(stderr, "make_ui_image: cannot render %s: %s\n", input.c_str(),
                 error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return 1;
  }

  const bool jpeg = EndsWith(output, ".jpg") || EndsWith(output, ".jpeg");
  gboolean saved = FALSE;
  if (jpeg) {
    // JPEG has no alpha channel: flatten onto black first.
    GdkPixbuf* flat = image;
    if (gdk_pixbuf_get_has_alpha(image)) {
      flat = gdk_pixbuf_composite_color_simple(image, gdk_pixbuf_get_width(image),
                                               gdk_pixbuf_get_height(image),
                                               GDK_INTERP_NEAREST, 255, 8, 0xff000000u,
                                               0xff000000u);
    }
    saved = flat != nullptr &&
            gdk_pixbuf_save(flat, output.c_str(), "jpeg", &error, "quality", "90", nullptr);
    if (flat != nullptr && flat != image) g_object_unref(flat);
  } else {
    saved = gdk_pixbuf_save(image, output.c_str(), "png", &error, nullptr);
  }
  g_object_unref(image);
  if (!saved) {
    std::fprintf(stderr, "make_ui_image: cannot write %s: %s\n", output.c_str(),
                 error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    std::remove(output.c_str());
    return 1;
  }
  return 0;
}
