/*
 * Builds a bar that slides down to show a message and, when given a label, a button. The title,
 * label and revealed state are kept in the GTK widgets and read back from them. The constructor
 * assembles the hidden tree; create then connects the click, which needs a shared pointer to the
 * finished object.
 */
#include "ui/compat/banner.hpp"

#include "ui/compat/banner_box.hpp"

namespace quelt::ui::compat {

Banner::Banner()
    : m_revealer(hold(gtk_revealer_new())), m_label(gtk_label_new(nullptr)), m_button(gtk_button_new()) {
  gtk_label_set_use_markup(GTK_LABEL(m_label), false);
  gtk_label_set_wrap(GTK_LABEL(m_label), true);
  // Lets a word longer than the line break inside, so it cannot hold the banner wide.
  gtk_label_set_wrap_mode(GTK_LABEL(m_label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(m_label), 0.5f);
  gtk_widget_set_hexpand(m_label, true);
  gtk_button_set_use_underline(GTK_BUTTON(m_button), false);
  gtk_widget_set_valign(m_button, GTK_ALIGN_CENTER);
  // Without a label the button stays hidden and takes no room in the box.
  gtk_widget_set_visible(m_button, false);
  GtkWidget* box = banner_box(m_label, {m_button});
  gtk_revealer_set_child(GTK_REVEALER(m_revealer.get()), box);
  gtk_revealer_set_transition_type(GTK_REVEALER(m_revealer.get()), GTK_REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
  gtk_revealer_set_reveal_child(GTK_REVEALER(m_revealer.get()), false);
}

std::shared_ptr<Banner> Banner::create(const std::string& title) {
  std::shared_ptr<Banner> banner(new Banner());
  banner->set_title(title);
  connect_weak(banner->m_button, "clicked", banner, [](GtkButton*, gpointer data) {
    if (auto self = lock<Banner>(data)) self->button_clicked.emit();
  });
  return banner;
}

void Banner::set_title(const std::string& title) { gtk_label_set_text(GTK_LABEL(m_label), title.c_str()); }

std::string Banner::title() const { return gtk_label_get_text(GTK_LABEL(m_label)); }

void Banner::set_button_label(const std::string& label) {
  gtk_button_set_label(GTK_BUTTON(m_button), label.c_str());
  gtk_widget_set_visible(m_button, !label.empty());
}

std::string Banner::button_label() const {
  const char* label = gtk_button_get_label(GTK_BUTTON(m_button));
  // A new button has a null label, from which a std::string must not be built.
  return label ? label : "";
}

void Banner::set_revealed(bool revealed) {
  gtk_revealer_set_reveal_child(GTK_REVEALER(m_revealer.get()), revealed);
}

bool Banner::revealed() const { return gtk_revealer_get_reveal_child(GTK_REVEALER(m_revealer.get())); }

}  // namespace quelt::ui::compat
