/*
 * Lays out a text and its buttons in a custom GTK widget, either on one line or with the buttons
 * on centred lines under the text. GTK asks box_measure for sizes and later calls box_allocate
 * with the size granted; both decide through beside and lines, so the height asked for fits the
 * placing that follows. The first child is the text and its later siblings are the buttons, an
 * order banner_box sets up. Nothing is cached, so a child shown, hidden or relabelled counts at
 * the next pass.
 */
#include "ui/compat/banner_box.hpp"

#include <algorithm>
#include <vector>

// No fields of its own: the child list is the whole state.
struct _QueltBannerBox {
  GtkWidget parent_instance;
};

G_DEFINE_FINAL_TYPE(QueltBannerBox, quelt_banner_box, GTK_TYPE_WIDGET)

namespace {

using quelt::ui::compat::kBannerSpacing;
using quelt::ui::compat::kBannerTextFloor;

struct Size {
  int min = 0;
  int nat = 0;
};

Size measure(GtkWidget* child, GtkOrientation orientation, int for_size) {
  Size size;
  gtk_widget_measure(child, orientation, for_size, &size.min, &size.nat, nullptr, nullptr);
  return size;
}

// Null when the text is hidden, so callers must check.
GtkWidget* text_of(GtkWidget* box) {
  GtkWidget* text = gtk_widget_get_first_child(box);
  return text && gtk_widget_should_layout(text) ? text : nullptr;
}

std::vector<GtkWidget*> buttons_of(GtkWidget* box) {
  std::vector<GtkWidget*> buttons;
  // The first child is skipped even when hidden, so the text is not taken for a button.
  GtkWidget* text = gtk_widget_get_first_child(box);
  if (!text) return buttons;
  for (GtkWidget* b = gtk_widget_get_next_sibling(text); b; b = gtk_widget_get_next_sibling(b))
    if (gtk_widget_should_layout(b)) buttons.push_back(b);
  return buttons;
}

// The buttons on one line at their natural widths.
int row_width(const std::vector<GtkWidget*>& buttons) {
  int width = 0;
  for (GtkWidget* b : buttons) width += measure(b, GTK_ORIENTATION_HORIZONTAL, -1).nat;
  // Two buttons of 80 and 100 give 80 + 100 + 12 = 192. An empty row is 0 wide, without spacing.
  if (!buttons.empty()) width += kBannerSpacing * (int(buttons.size()) - 1);
  return width;
}

int row_height(const std::vector<GtkWidget*>& buttons) {
  int height = 0;
  for (GtkWidget* b : buttons) height = std::max(height, measure(b, GTK_ORIENTATION_VERTICAL, -1).nat);
  return height;
}

// With a 100 wide button and a text of natural width 600, a box of 500 leaves 388, at least 240,
// so they share a line. A box of 340 leaves 228 and the button goes under, but a text of width 200
// would still fit beside it. Without buttons or text there is nothing to wrap.
bool beside(GtkWidget* box, int width) {
  auto buttons = buttons_of(box);
  GtkWidget* text = text_of(box);
  if (buttons.empty() || !text) return true;
  int text_width = measure(text, GTK_ORIENTATION_HORIZONTAL, -1).nat;
  return width - row_width(buttons) - kBannerSpacing >= std::min(text_width, kBannerTextFloor);
}

// The buttons under the text, filling lines of `width` in order: each line's buttons and width.
struct Line {
  std::vector<GtkWidget*> buttons;
  int width = 0;
  int height = 0;
};

std::vector<Line> lines(const std::vector<GtkWidget*>& buttons, int width) {
  std::vector<Line> result;
  for (GtkWidget* b : buttons) {
    // A button wider than the box is cut to its width and so gets a line to itself.
    int w = std::min(measure(b, GTK_ORIENTATION_HORIZONTAL, -1).nat, width);
    int h = measure(b, GTK_ORIENTATION_VERTICAL, w).nat;
    // The empty test must come first, as back() needs an element.
    if (result.empty() || result.back().width + kBannerSpacing + w > width) result.emplace_back();
    Line& line = result.back();
    line.width += (line.buttons.empty() ? 0 : kBannerSpacing) + w;
    line.height = std::max(line.height, h);
    line.buttons.push_back(b);
  }
  return result;
}

int lines_height(const std::vector<Line>& lines) {
  int height = 0;
  for (const Line& line : lines) height += line.height;
  if (!lines.empty()) height += kBannerSpacing * (int(lines.size()) - 1);
  return height;
}

void box_measure(GtkWidget* box, GtkOrientation orientation, int for_size, int* minimum, int* natural,
                 int* minimum_baseline, int* natural_baseline) {
  *minimum_baseline = *natural_baseline = -1;
  GtkWidget* text = text_of(box);
  auto buttons = buttons_of(box);
  Size text_size;
  if (orientation == GTK_ORIENTATION_HORIZONTAL) {
    if (text) text_size = measure(text, orientation, -1);
    int widest_button = 0;
    // Buttons can stand one to a line, so the minimum width is that of the widest single child.
    // The natural width has everything side by side.
    for (GtkWidget* b : buttons) widest_button = std::max(widest_button, measure(b, orientation, -1).min);
    int row = row_width(buttons);
    *minimum = std::max(text_size.min, widest_button);
    *natural = text && row > 0 ? text_size.nat + kBannerSpacing + row : std::max(text_size.nat, row);
    return;
  }
  if (for_size < 0) {
    int width = 0;
    // Both results go to one variable. The natural width is written second, so that is the one
    // left and used.
    box_measure(box, GTK_ORIENTATION_HORIZONTAL, -1, &width, &width, minimum_baseline, natural_baseline);
    for_size = width;
  }
  if (beside(box, for_size)) {
    int row = row_width(buttons);
    // The text wraps in what the buttons leave, so its height must be measured at that narrower
    // width, the same one box_allocate gives it.
    if (text) text_size = measure(text, orientation, row > 0 ? for_size - row - kBannerSpacing : for_size);
    int buttons_height = row_height(buttons);
    *minimum = std::max(text_size.min, buttons_height);
    *natural = std::max(text_size.nat, buttons_height);
    return;
  }
  if (text) text_size = measure(text, orientation, for_size);
  // There is at least one button here, since beside is true without any, so the gap above them is
  // always wanted.
  int under = lines_height(lines(buttons, for_size)) + kBannerSpacing;
  *minimum = text_size.min + under;
  *natural = text_size.nat + under;
}

// Callers compute x from the left. In right-to-left text it is mirrored: in a box of 500, a button
// 100 wide at x 400 lands at 0.
void place(GtkWidget* child, int x, int y, int width, int height, int box_width, bool rtl) {
  GtkAllocation allocation{rtl ? box_width - x - width : x, y, width, height};
  gtk_widget_size_allocate(child, &allocation, -1);
}

void box_allocate(GtkWidget* box, int width, int height, int) {
  GtkWidget* text = text_of(box);
  auto buttons = buttons_of(box);
  bool rtl = gtk_widget_get_direction(box) == GTK_TEXT_DIR_RTL;
  if (beside(box, width)) {
    int row = row_width(buttons);
    int text_width = row > 0 ? std::max(0, width - row - kBannerSpacing) : width;
    if (text) place(text, 0, 0, text_width, height, width, rtl);
    // The buttons end flush with the far edge of the box.
    int x = width - row;
    for (GtkWidget* b : buttons) {
      int w = measure(b, GTK_ORIENTATION_HORIZONTAL, -1).nat;
      place(b, x, 0, w, height, width, rtl);
      x += w + kBannerSpacing;
    }
    return;
  }
  auto button_lines = lines(buttons, width);
  // The text gets the height left over by the button lines, including any surplus granted, and
  // never a negative one.
  int text_height = std::max(0, height - lines_height(button_lines) - kBannerSpacing);
  if (text) place(text, 0, 0, width, text_height, width, rtl);
  int y = text_height + kBannerSpacing;
  for (const Line& line : button_lines) {
    int x = (width - line.width) / 2;
    for (GtkWidget* b : line.buttons) {
      // Must be cut the same way as in lines, or the line would not match its stored width.
      int w = std::min(measure(b, GTK_ORIENTATION_HORIZONTAL, -1).nat, width);
      place(b, x, y, w, line.height, width, rtl);
      x += w + kBannerSpacing;
    }
    y += line.height + kBannerSpacing;
  }
}

GtkSizeRequestMode box_request_mode(GtkWidget*) {
  // The height depends on how the text wraps, so GTK has to settle the width first.
  return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

// Children attached with gtk_widget_set_parent must be unparented by their parent. Each unparent
// changes the first child, which ends the loop.
void box_dispose(GObject* object) {
  while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(object))) gtk_widget_unparent(child);
  G_OBJECT_CLASS(quelt_banner_box_parent_class)->dispose(object);
}

}  // namespace

static void quelt_banner_box_class_init(QueltBannerBoxClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = box_dispose;
  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->measure = box_measure;
  widget_class->size_allocate = box_allocate;
  widget_class->get_request_mode = box_request_mode;
  // Takes the CSS node name of an ordinary GtkBox, so style rules written for box nodes match here
  // too.
  gtk_widget_class_set_css_name(widget_class, "box");
}

static void quelt_banner_box_init(QueltBannerBox*) {}

namespace quelt::ui::compat {

GtkWidget* banner_box(GtkWidget* text, std::initializer_list<GtkWidget*> buttons) {
  GtkWidget* box = GTK_WIDGET(g_object_new(QUELT_TYPE_BANNER_BOX, nullptr));
  gtk_widget_add_css_class(box, "quelt-banner");
  // The text must be parented first, even if hidden, because text_of and buttons_of go by
  // position.
  gtk_widget_set_parent(text, box);
  for (GtkWidget* b : buttons) gtk_widget_set_parent(b, box);
  return box;
}

bool banner_buttons_beside(GtkWidget* box, int width) {
  return beside(box, width);
}

}  // namespace quelt::ui::compat
