// The message composer of the discussions and assistant pages: a growing text view with a
// placeholder, a send button, and Return to send (Shift+Return for a new line). Sending is the
// page's business: its `on_send` reads the draft with `take_text(view)`.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace quelt::ui {

struct Composer {
  GtkWidget* root;    // to place at the bottom of the page
  GtkTextView* view;  // holds the draft
  GtkWidget* send;    // the send button, for the page to enable or disable
};

// `leading` (optional) sits before the text, aligned to the bottom; `on_send` runs on Return or
// keypad Enter without Shift, and on the button.
Composer composer(const std::string& placeholder, const std::string& send_tooltip, GtkWidget* leading,
                  std::function<void()> on_send);

}  // namespace quelt::ui
