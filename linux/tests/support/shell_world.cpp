/*
 * Sets up what the whole test process shares, on first use and in order of need: the private bus,
 * then the application registered on it, and the keyring beside them. These three objects are held
 * by pointers that are not deleted, so they outlast the worlds. A ShellWorld adds its own shell on
 * the shared application and takes it down through drop() and close_shell(), which waits for
 * pending writes. The other helpers turn menus and toasts into plain strings that a test can
 * compare.
 */
#include "support/shell_world.hpp"

#include <cstdlib>
#include <stdexcept>

#include "support/dbus_session.hpp"
#include "support/gui.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::test {

PrivateBus& shell_bus() {
  static PrivateBus* bus = [] {
    auto* b = new PrivateBus();
    // Set before anything asks GLib for the session bus, since GLib keeps the connection it makes
    // first.
    setenv("DBUS_SESSION_BUS_ADDRESS", b->address().c_str(), 1);
    return b;
  }();
  return *bus;
}

AdwApplication* shell_application() {
  static AdwApplication* app = [] {
    // The bus comes first because registering the application connects to the session bus.
    shell_bus();
    AdwApplication* a = adw_application_new("fr.queltapp.Desktop.ShellWorld", G_APPLICATION_NON_UNIQUE);
    // If this throws, the static stays unset and the next call tries again.
    if (!g_application_register(G_APPLICATION(a), nullptr, nullptr)) throw std::runtime_error("not registered");
    return a;
  }();
  return app;
}

GnomeKeyring& shell_keyring() {
  static GnomeKeyring* keyring = [] {
    // Static, so that the folder is still there once this initializer has returned.
    static TempDir home;
    return new GnomeKeyring(shell_bus(), home.path(), std::optional<std::string>("test-password"));
  }();
  return *keyring;
}

std::filesystem::path core_settings_file() {
  return gui_home() / ".local/share" / "Quelt Desktop" / "settings.json";
}

GMenuModel* menu_section(GMenuModel* menu, int index) {
  GMenuModel* section = g_menu_model_get_item_link(menu, index, G_MENU_LINK_SECTION);
  // The menu keeps it alive; the caller holds no reference.
  if (section != nullptr) g_object_unref(section);
  return section;
}

namespace {

// Gives "" when the attribute is missing or is not a string.
std::string attribute(GMenuModel* model, int item, const char* name) {
  gchar* value = nullptr;
  if (!g_menu_model_get_item_attribute(model, item, name, "s", &value)) return "";
  std::string out = value;
  g_free(value);
  return out;
}

// A submenu "File" holding "Open" with the action "app.open" gives "File ▸", then "  Open →
// app.open".
void flatten(GMenuModel* model, const std::string& indent, std::vector<std::string>& out) {
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    std::string line = indent + attribute(model, i, G_MENU_ATTRIBUTE_LABEL);
    if (GMenuModel* submenu = g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU)) {
      out.push_back(line + " ▸");
      flatten(submenu, indent + "  ", out);
      g_object_unref(submenu);
      continue;
    }
    line += " → " + attribute(model, i, G_MENU_ATTRIBUTE_ACTION);
    GVariant* target = g_menu_model_get_item_attribute_value(model, i, G_MENU_ATTRIBUTE_TARGET, nullptr);
    if (target != nullptr) {
      // Printed as GVariant text, so a string target keeps its quotes: hour becomes ('hour').
      gchar* text = g_variant_print(target, FALSE);
      line += std::string("(") + text + ")";
      g_free(text);
      g_variant_unref(target);
    }
    out.push_back(line);
  }
}

void collect_toasts(GtkWidget* widget, std::vector<std::string>& out) {
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
    // Compared by type name because libadwaita does not export this widget's type.
    if (std::string(G_OBJECT_TYPE_NAME(child)) == "AdwToastWidget") {
      // The toast's title is its first label.
      GtkWidget* label = ui::compat::find_descendant(child, GTK_TYPE_LABEL);
      out.emplace_back(label != nullptr ? gtk_label_get_text(GTK_LABEL(label)) : "");
    }
  }
}

}  // namespace

std::vector<std::string> menu_lines(GMenuModel* model) {
  std::vector<std::string> out;
  flatten(model, "", out);
  return out;
}

std::vector<std::string> toast_titles(AdwToastOverlay* overlay) {
  std::vector<std::string> out;
  collect_toasts(GTK_WIDGET(overlay), out);
  return out;
}

ShellWorld::ShellWorld() {
  ScopedEnv api(app::kApiVariable, "http://127.0.0.1:1/api");
  m_shell = app::Shell::create(shell_application());
}

ShellWorld::~ShellWorld() {
  drop();
}

void close_shell(std::shared_ptr<app::Shell>& shell) {
  if (!shell) return;
  // Held apart from the shell, because the writes are waited for after the shell has been let go.
  const std::shared_ptr<ui::Ctx> ctx = shell->ctx();
  gtk_window_destroy(shell->window());
  shell.reset();
  spin_frames(2);
  ctx->wait_for_writes();
}

// A second call finds no shell and returns, so a test may drop early and the destructor still runs
// without effect.
void ShellWorld::drop() {
  if (!m_shell) return;
  m_shell->ctx()->updates.set(nullptr);
  close_shell(m_shell);
}

void ShellWorld::activate(const std::string& name, GVariant* parameter) {
  g_action_group_activate_action(G_ACTION_GROUP(shell_application()), name.c_str(), parameter);
}

void ShellWorld::show() {
  gtk_window_set_decorated(m_shell->window(), false);
  m_shell->present();
  // Being mapped does not mean being drawn, hence the extra frames after this wait.
  spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(m_shell->window())); });
  spin_frames();
}

}  // namespace quelt::test
