// The tray item's pixmaps and the brand mark (a stem with two leaves). The pixmaps let a tray host
// show the item even where the named icons are not installed.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quelt::platform::icons {

struct Colour {
  double red;
  double green;
  double blue;
};

// width × height pixels, rows top to bottom, each pixel alpha, red, green, blue (not premultiplied).
struct Pixmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bytes;
};

// Draws the mark into the square (0, 0)–(size, size) of `cr`, leaving its state as it found it.
void draw_brand_mark(cairo_t* cr, Colour first, Colour second, double size);

// The tray pixmap of a level (0 signed out, 1 something to settle, 2 offline, 3 syncing, 4 up to
// date) at `size` pixels, with the pause badge when `paused`; none when the drawing fails.
std::optional<Pixmap> tray_pixmap(int level, std::int32_t size, bool paused);

// The pixmaps at 16, 22, 24, 32 and 48 pixels, in that order; a size that fails is left out.
std::vector<Pixmap> tray_pixmaps(int level, bool paused);

// Premultiplied native-endian ARGB32 rows (cairo's image format) to the item's A, R, G, B bytes.
std::vector<std::uint8_t> to_item_bytes(const unsigned char* data, int stride, int width, int height);

}  // namespace quelt::platform::icons
