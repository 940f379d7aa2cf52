/*
 * Builds the message entry row: a wrapping text view with a hint laid over it, an optional leading
 * widget and a round send button, all inside a width clamp. Return in the text view and a click on
 * the button both go through one helper that calls the same shared send callback, so the two ways
 * of sending cannot drift apart. The callback gets no text; the caller reads the draft from the
 * returned text view. The hint follows the text buffer through its change signal.
 */
#include "ui/composer.hpp"
#include "util/glib.hpp"

#include <adwaita.h>

#include <memory>

namespace quelt::ui {
namespace {

using Send = std::function<void()>;
using SendData = util::GUserData<std::shared_ptr<Send>>;

// Shared by the key handler and the button handler. The handler data holds a shared pointer to the
// callback, and the local copy keeps the callback alive until it returns, even if the signal
// connection is destroyed meanwhile.
void run(gpointer data) {
  // A copy: sending may rebuild the page and drop the composer.
  auto send = SendData::of(data);
  // The first dereference reaches the std::function, which may be empty; calling an empty one
  // would throw.
  if (*send) (*send)();
}

}  // namespace

Composer composer(const std::string& placeholder, const std::string& send_tooltip, GtkWidget* leading,
                  std::function<void()> on_send) {
  // One callback object with several owners: each of the two connections below holds its own
  // reference and releases it when its closure goes.
  auto send = std::make_shared<Send>(std::move(on_send));

  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
  // Tab moves the focus on to the next widget instead of inserting a tab character.
  gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(view), false);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), 9);
  gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(view), 9);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 14);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 14);
  gtk_widget_add_css_class(view, "quelt-composer");
  gtk_accessible_update_property(GTK_ACCESSIBLE(view), GTK_ACCESSIBLE_PROPERTY_PLACEHOLDER,
                                 placeholder.c_str(), -1);

  // Captured before the text view's own handling, which would insert the line break.
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  gtk_event_controller_set_name(keys, "quelt-composer-keys");
  g_signal_connect_data(keys, "key-pressed",
                        G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state,
                                       gpointer data) -> gboolean {
                          // Keys other than the two Enter keys are reported as unhandled and reach
                          // the text view as usual.
                          if (keyval != GDK_KEY_Return && keyval != GDK_KEY_KP_Enter) return false;
                          // Shift+Return is left to the text view, which inserts the line break.
                          if (state & GDK_SHIFT_MASK) return false;
                          run(data);
                          // Handled: the event stops here, so the draft gets no line break after
                          // sending.
                          return true;
                        }),
                        SendData::make(send), SendData::release_closure, GConnectFlags(0));
  gtk_widget_add_controller(view, keys);

  // The text view already exposes the placeholder to assistive technology, so the label is given a
  // purely presentational role.
  GtkWidget* hint =
      GTK_WIDGET(g_object_new(GTK_TYPE_LABEL, "accessible-role", GTK_ACCESSIBLE_ROLE_PRESENTATION, "label",
                              placeholder.c_str(), nullptr));
  gtk_widget_add_css_class(hint, "dim-label");
  gtk_label_set_xalign(GTK_LABEL(hint), 0);
  gtk_widget_set_halign(hint, GTK_ALIGN_START);
  gtk_widget_set_valign(hint, GTK_ALIGN_START);
  // Same 14 and 9 pixel offsets as the text view's margins, so the hint lies where the first typed
  // character will appear.
  gtk_widget_set_margin_start(hint, 14);
  gtk_widget_set_margin_top(hint, 9);
  // Clicks on the hint fall through to the text view beneath and place the cursor there.
  gtk_widget_set_can_target(hint, false);
  // The new buffer is empty and the label starts visible, so the two agree before the first
  // change. The connection ends with the label.
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  // Shown exactly while the buffer holds no character (a space is one).
  g_signal_connect_object(buffer, "changed", G_CALLBACK(+[](GtkTextBuffer* b, gpointer label) {
                            gtk_widget_set_visible(GTK_WIDGET(label), gtk_text_buffer_get_char_count(b) == 0);
                          }),
                          hint, GConnectFlags(0));

  GtkWidget* scroller = gtk_scrolled_window_new();
  // No horizontal scrolling: the text wraps to the available width, and only the height can
  // overflow.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // The field grows with its text up to 160 pixels of content, then scrolls.
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), true);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 160);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), view);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay), scroller);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), hint);
  gtk_widget_set_hexpand(overlay, true);
  gtk_widget_add_css_class(overlay, "quelt-composer-frame");

  GtkWidget* button = gtk_button_new_from_icon_name("go-up-symbolic");
  gtk_widget_set_tooltip_text(button, send_tooltip.c_str());
  gtk_widget_add_css_class(button, "suggested-action");
  gtk_widget_add_css_class(button, "circular");
  // Keeps the button level with the last line as the field grows.
  gtk_widget_set_valign(button, GTK_ALIGN_END);
  gtk_widget_set_margin_bottom(button, 2);
  g_signal_connect_data(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) { run(data); }),
                        SendData::make(send), SendData::release_closure, GConnectFlags(0));

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // A null leading widget simply leaves the row starting with the text field.
  if (leading) {
    gtk_widget_set_valign(leading, GTK_ALIGN_END);
    gtk_widget_set_margin_bottom(leading, 2);
    gtk_box_append(GTK_BOX(row), leading);
  }
  gtk_box_append(GTK_BOX(row), overlay);
  gtk_box_append(GTK_BOX(row), button);

  GtkWidget* clamp = adw_clamp_new();
  adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 820);
  adw_clamp_set_tightening_threshold(ADW_CLAMP(clamp), 600);
  gtk_widget_set_margin_top(clamp, 6);
  gtk_widget_set_margin_bottom(clamp, 12);
  gtk_widget_set_margin_start(clamp, 12);
  gtk_widget_set_margin_end(clamp, 12);
  adw_clamp_set_child(ADW_CLAMP(clamp), row);

  // The root is returned unparented, for the caller to place; the view and the button are borrowed
  // pointers owned by the tree under it.
  return Composer{clamp, GTK_TEXT_VIEW(view), button};
}

}  // namespace quelt::ui
