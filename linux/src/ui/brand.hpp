// The brand mark as a paintable that follows the desktop's light or dark style, and an image of it.
// The sign-in page shows it at 128 pixels, the sidebar's brand line at 24.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

#include "platform/icons.hpp"

G_BEGIN_DECLS
#define QUELT_TYPE_BRAND_MARK (quelt_brand_mark_get_type())
G_DECLARE_FINAL_TYPE(QueltBrandMark, quelt_brand_mark, QUELT, BRAND_MARK, GObject)
G_END_DECLS

namespace quelt::ui::brand {

// GObject type "QueltBrandMark", a GdkPaintable.
using BrandMark = QueltBrandMark;

// The two colours of the mark in a style: stem and left leaf, then right leaf.
struct Colours {
  platform::icons::Colour first;
  platform::icons::Colour second;
};
Colours colours(bool dark);

// A new mark of `size` pixels (its intrinsic width and height), owned by the caller. It reads the
// style manager's "dark" now and on every change, for as long as it lives.
BrandMark* brand_mark_new(std::uint32_t size);
std::uint32_t brand_mark_size(BrandMark* mark);
bool brand_mark_dark(BrandMark* mark);

// A GtkImage of a new mark at `size` pixels, accessible role "presentation".
GtkWidget* brand_image(int size);

}  // namespace quelt::ui::brand
