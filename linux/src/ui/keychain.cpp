/*
 * Reads the system's os-release text, asks the keychain model for the help that fits it, and lays
 * that help out as a dialog of headings, notes and command cards. `show_help` drives the rest: the
 * result of `read_os_release` goes to the model, `body` turns the model's answer into widgets, and
 * `command` builds each card. Nothing is cached, so the files are read again each time the dialog
 * opens.
 */
#include "ui/keychain.hpp"

#include <fstream>
#include <sstream>

#include "ui/kit.hpp"

namespace quelt::ui::keychain {

// The paths are tried in order and one that cannot be opened is passed over, so with the default
// list a missing /etc/os-release leads to /usr/lib/os-release.
std::optional<std::string> read_os_release(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) continue;
    // An empty file counts as read: the result is then an empty string, not nullopt, and later
    // paths are not tried.
    return text.str();
  }
  return std::nullopt;
}

std::shared_ptr<compat::AlertDialog> show_help(GtkWindow* window,
                                               const std::vector<std::filesystem::path>& paths) {
  // When no file could be read the model is still asked, with nullopt, so the dialog is built
  // either way.
  auto help = model::keychain::help(read_os_release(paths));
  auto dialog = compat::AlertDialog::create(help.title, help.intro);
  // Five commands and their notes are taller than a small window: the dialog's buttons stay in reach.
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // The dialog follows its content up to the 380 pixel cap below: content 250 high asks for 250,
  // content 600 high asks for 380 and scrolls.
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scrolled), true);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scrolled), true);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), 380);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), body(help));
  dialog->set_extra_child(scrolled);
  dialog->add_response("close", "Fermer");
  dialog->set_default_response("close");
  dialog->set_close_response("close");
  if (!dialog->present(GTK_WIDGET(window))) return nullptr;
  return dialog;
}

GtkWidget* body(const model::keychain::KeychainHelp& help) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  auto add = [box](GtkWidget* child) { gtk_box_append(GTK_BOX(box), child); };
  for (auto family : help.families) {
    add(text(std::string(family.heading()), {"caption-heading"}));
    add(command(std::string(family.command())));
  }
  add(text(help.restart, {"dim-label"}));
  add(command(help.daemon_line));
  add(text(help.gpg_heading, {"caption-heading"}));
  add(text(help.gpg_text, {"dim-label"}));
  add(command(help.gpg_install));
  add(command(help.gpg_init));
  return box;
}

GtkWidget* command(const std::string& text) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_add_css_class(row, "card");
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_selectable(GTK_LABEL(label), true);
  gtk_label_set_wrap(GTK_LABEL(label), true);
  // A command can hold a word wider than the row, so lines may break inside words. The breaks are
  // only visual: the button copies the original text.
  gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_hexpand(label, true);
  gtk_widget_add_css_class(label, "monospace");
  gtk_widget_set_margin_start(label, 10);
  gtk_widget_set_margin_top(label, 6);
  gtk_widget_set_margin_bottom(label, 6);
  GtkWidget* copy = icon_button("edit-copy-symbolic", "Copier la commande");
  gtk_widget_set_margin_end(copy, 4);
  // `text` may be gone by the time of a click, so the handler owns a duplicate, which the
  // closure's destroy function frees along with the handler.
  g_signal_connect_data(
      copy, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
        gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(button)), static_cast<const char*>(data));
        gtk_button_set_icon_name(button, "object-select-symbolic");
        gtk_widget_set_tooltip_text(GTK_WIDGET(button), "Copié");
      }),
      g_strdup(text.c_str()), [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
  gtk_box_append(GTK_BOX(row), label);
  gtk_box_append(GTK_BOX(row), copy);
  return row;
}

}  // namespace quelt::ui::keychain
