/*
 * Paints the tray image with cairo at several sizes and converts the pixels to the tray item's
 * byte layout. tray_pixmaps() calls tray_pixmap() for each size, which draws the mark, then the
 * status dot, then the pause badge, so later layers cover earlier ones. The finished surface goes
 * through to_item_bytes(). Cairo objects are released by hand, so an added early return must
 * destroy those that exist by then.
 */
#include "platform/icons.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quelt::platform::icons {
namespace {

// Cairo takes channels from 0 to 1, so 255 becomes 1.0.
constexpr Colour rgb8(int r, int g, int b) { return Colour{r / 255.0, g / 255.0, b / 255.0}; }

constexpr Colour kSlate = rgb8(148, 163, 184);
constexpr Colour kPaleLeaf = rgb8(232, 245, 208);
constexpr Colour kLimeLeaf = rgb8(163, 230, 53);
constexpr Colour kAmber = rgb8(245, 158, 11);
constexpr Colour kTeal = rgb8(13, 148, 136);
constexpr Colour kOutline{0.1, 0.1, 0.1};

constexpr std::int32_t kSizes[] = {16, 22, 24, 32, 48};

void set(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.red, c.green, c.blue); }

std::optional<Colour> dot_colour(int level) {
  switch (level) {
    case 1:
      return kAmber;
    case 2:
      return kSlate;
    case 3:
      return kTeal;
    // Levels 0 and 4, and unknown ones, get no dot.
    default:
      return std::nullopt;
  }
}

}  // namespace

void draw_brand_mark(cairo_t* cr, Colour first, Colour second, double size) {
  cairo_save(cr);
  // The coordinates below live on a 64-unit square. At size 32 the scale is 0.5, which also thins
  // the 6-unit stem to 3 pixels.
  cairo_scale(cr, size / 64.0, size / 64.0);
  set(cr, first);
  cairo_set_line_width(cr, 6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 32, 58);
  cairo_line_to(cr, 32, 30);
  cairo_stroke(cr);
  // The left leaf shares the stem's colour; the right one, higher up, takes `second`.
  cairo_move_to(cr, 32, 41);
  cairo_curve_to(cr, 32, 31, 25, 24, 14, 24);
  cairo_curve_to(cr, 14, 34, 21, 41, 32, 41);
  cairo_close_path(cr);
  cairo_fill(cr);
  set(cr, second);
  cairo_move_to(cr, 32, 32);
  cairo_curve_to(cr, 32, 19, 41, 10, 54, 10);
  cairo_curve_to(cr, 54, 23, 45, 32, 32, 32);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_restore(cr);
}

std::vector<std::uint8_t> to_item_bytes(const unsigned char* data, int stride, int width, int height) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Reading a whole native-endian word lets the shifts work on either byte order, and memcpy
      // avoids alignment trouble. Rows advance by `stride`, which may exceed four bytes per pixel
      // times the width.
      std::uint32_t word;
      std::memcpy(&word, data + static_cast<std::ptrdiff_t>(y) * stride + 4 * x, 4);
      std::uint32_t a = word >> 24;
      // Avoids dividing by zero below while still writing four bytes for the pixel.
      if (a == 0) {
        out.insert(out.end(), {0, 0, 0, 0});
        continue;
      }
      out.push_back(static_cast<std::uint8_t>(a));
      for (int shift : {16, 8, 0}) {
        std::uint32_t c = (word >> shift) & 0xff;
        // Undoes the premultiplication: alpha 128 with channel 64 gives 64 * 255 / 128 = 127. The
        // cap covers a channel larger than its alpha.
        out.push_back(static_cast<std::uint8_t>(std::min<std::uint32_t>(c * 255 / a, 255)));
      }
    }
  }
  return out;
}

std::optional<Pixmap> tray_pixmap(int level, std::int32_t size, bool paused) {
  if (size <= 0) return std::nullopt;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  cairo_t* cr = cairo_create(surface);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  double s = size;
  // Scales with the icon but never drops below one pixel: 1 at size 16, about 2.2 at 48.
  double outline = std::max(s / 22.0, 1.0);
  if (level == 0) {
    draw_brand_mark(cr, kSlate, kSlate, s);
  } else {
    draw_brand_mark(cr, kPaleLeaf, kLimeLeaf, s);
  }
  if (auto dot = dot_colour(level)) {
    // The circle touches the right and bottom edges: at size 48, centre 38.4 plus radius 9.6 is
    // 48.
    cairo_arc(cr, 0.8 * s, 0.8 * s, 0.2 * s, 0, 2 * M_PI);
    set(cr, *dot);
    // Keeps the path so that the outline can stroke the same circle.
    cairo_fill_preserve(cr);
    set(cr, kOutline);
    cairo_set_line_width(cr, outline);
    cairo_stroke(cr);
  }
  if (paused) {
    double r = 0.22 * s;
    cairo_new_path(cr);
    cairo_arc(cr, r, r, r, 0, 2 * M_PI);
    set(cr, kSlate);
    cairo_fill_preserve(cr);
    set(cr, kOutline);
    cairo_set_line_width(cr, outline);
    cairo_stroke(cr);
    double w = 0.32 * r;
    double h = 0.95 * r;
    double top = r - h / 2;
    // The bars lie symmetrically around the badge's centre, 0.8 of a bar width apart, and are
    // filled with the outline colour still set.
    cairo_rectangle(cr, r - 1.4 * w, top, w, h);
    cairo_rectangle(cr, r + 0.4 * w, top, w, h);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  // Pending drawing must reach the image before its memory is read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  if (!data) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  // The bytes are copied out here, before the surface that owns `data` is destroyed.
  Pixmap pixmap{size, size, to_item_bytes(data, stride, size, size)};
  cairo_surface_destroy(surface);
  return pixmap;
}

std::vector<Pixmap> tray_pixmaps(int level, bool paused) {
  std::vector<Pixmap> out;
  for (std::int32_t size : kSizes) {
    if (auto pixmap = tray_pixmap(level, size, paused)) out.push_back(std::move(*pixmap));
  }
  return out;
}

}  // namespace quelt::platform::icons
