/*
 * Draws the brand mark as a square picture that follows the light or dark scheme. The mark is a
 * GObject that acts as a GdkPaintable: brand_mark_new sets its size and listens to the style
 * manager, GTK calls brand_mark_snapshot when it needs the picture, and brand_image wraps a mark
 * in an image widget. A scheme change only stores the new flag and asks for a redraw; the colours
 * are chosen while drawing.
 */
#include "ui/brand.hpp"

#include <adwaita.h>

#include <algorithm>
#include <cmath>

struct _QueltBrandMark {
  GObject parent_instance;
  guint32 size;
  gboolean dark;
};

namespace {

constexpr quelt::platform::icons::Colour rgb(unsigned hex) {
  // Each byte is scaled to the range 0 to 1: 0x84cc16 splits into 132, 204 and 22, so about 0.52,
  // 0.80 and 0.09.
  return {static_cast<double>((hex >> 16) & 0xff) / 255.0, static_cast<double>((hex >> 8) & 0xff) / 255.0,
          static_cast<double>(hex & 0xff) / 255.0};
}

void brand_mark_snapshot(GdkPaintable* paintable, GdkSnapshot* snapshot, double width, double height) {
  auto* self = QUELT_BRAND_MARK(paintable);
  // The largest square that fits, centred: 100 by 60 gives side 60 at x 20, y 0. With a NaN height
  // the width alone decides. The test that follows is a negation so that a NaN side also ends the
  // drawing.
  double side = std::isnan(height) ? width : std::min(width, height);
  if (!(side > 0)) return;
  double x = (width - side) / 2;
  double y = std::isnan(height) ? 0 : (height - side) / 2;
  graphene_rect_t square = GRAPHENE_RECT_INIT(static_cast<float>(x), static_cast<float>(y),
                                              static_cast<float>(side), static_cast<float>(side));
  cairo_t* cr = gtk_snapshot_append_cairo(GTK_SNAPSHOT(snapshot), &square);
  cairo_translate(cr, x, y);
  auto colours = quelt::ui::brand::colours(self->dark);
  quelt::platform::icons::draw_brand_mark(cr, colours.first, colours.second, side);
  cairo_destroy(cr);
}

int brand_mark_intrinsic_size(GdkPaintable* paintable) {
  return static_cast<int>(QUELT_BRAND_MARK(paintable)->size);
}

void quelt_brand_mark_paintable_init(GdkPaintableInterface* iface) {
  iface->snapshot = brand_mark_snapshot;
  iface->get_intrinsic_width = brand_mark_intrinsic_size;
  iface->get_intrinsic_height = brand_mark_intrinsic_size;
}

}  // namespace

G_DEFINE_FINAL_TYPE_WITH_CODE(QueltBrandMark, quelt_brand_mark, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(GDK_TYPE_PAINTABLE, quelt_brand_mark_paintable_init))

static void quelt_brand_mark_class_init(QueltBrandMarkClass*) {}
static void quelt_brand_mark_init(QueltBrandMark*) {}

namespace quelt::ui::brand {

Colours colours(bool dark) {
  if (dark) return {rgb(0xe8f5d0), rgb(0xa3e635)};
  return {rgb(0x365314), rgb(0x84cc16)};
}

BrandMark* brand_mark_new(std::uint32_t size) {
  auto* mark = static_cast<BrandMark*>(g_object_new(QUELT_TYPE_BRAND_MARK, nullptr));
  mark->size = size;
  AdwStyleManager* manager = adw_style_manager_get_default();
  // Read once here, since the signal tells only of later changes.
  mark->dark = adw_style_manager_get_dark(manager);
  // Connected through the mark: the connection ends when the mark goes.
  g_signal_connect_object(manager, "notify::dark",
                          G_CALLBACK(+[](AdwStyleManager* m, GParamSpec*, gpointer data) {
                            auto* self = QUELT_BRAND_MARK(data);
                            self->dark = adw_style_manager_get_dark(m);
                            gdk_paintable_invalidate_contents(GDK_PAINTABLE(self));
                          }),
                          mark, GConnectFlags(0));
  return mark;
}

std::uint32_t brand_mark_size(BrandMark* mark) {
  return mark->size;
}
bool brand_mark_dark(BrandMark* mark) {
  return mark->dark;
}

GtkWidget* brand_image(int size) {
  BrandMark* mark = brand_mark_new(static_cast<std::uint32_t>(size));
  GtkWidget* image =
      GTK_WIDGET(g_object_new(GTK_TYPE_IMAGE, "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION,
                              "paintable", mark, "pixel-size", size, nullptr));
  // The image holds its own reference; dropping this one lets the mark go with the image.
  g_object_unref(mark);
  return image;
}

}  // namespace quelt::ui::brand
