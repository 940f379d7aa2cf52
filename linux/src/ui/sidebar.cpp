/*
 * Builds the side column once, then keeps it in step with the main stack through row names. One
 * name identifies a list row, its badge and the stack's child, and a name without a row is
 * ignored. Activating a row switches the stack, selects the row, shows the content side of the
 * split view and last calls on_activated. The account box is independent of this and follows
 * set_account alone.
 */
#include "ui/sidebar.hpp"

#include <adwaita.h>
#include <fmt/format.h>

#include "ui/brand.hpp"
#include "ui/kit.hpp"

namespace quelt::ui::sidebar {
namespace {

// `name` is the key used by the rest of the class, while `title` is only shown. A row whose name
// has no child in the stack can still be selected and reported; only the page switch is skipped.
struct RowSpec {
  const char* name;
  const char* title;
  const char* icon;
};
constexpr RowSpec kRows[] = {
    {"drive", "Drive", "folder-remote-symbolic"},
    {"chat", "Discussions", "chat-message-new-symbolic"},
    {"assistant", "QueltAI", "starred-symbolic"},
    {"notifications", "Notifications", "preferences-system-notifications-symbolic"},
};

// The label starts empty and gets its text from set_account. The ellipsis lets a long name or
// address be cut at its end instead of forcing the sidebar wider.
GtkWidget* ellipsised(const std::vector<const char*>& classes) {
  GtkWidget* label = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  for (const char* c : classes) gtk_widget_add_css_class(label, c);
  return label;
}

}  // namespace

// Done in two steps because build calls shared_from_this, which throws until a shared_ptr owns the
// object. The constructor is private, so std::make_shared cannot be used here.
std::shared_ptr<Sidebar> Sidebar::create(GtkStack* stack, GMenuModel* menu) {
  std::shared_ptr<Sidebar> sidebar(new Sidebar(stack));
  sidebar->build(menu);
  return sidebar;
}

void Sidebar::build(GMenuModel* menu) {
  m_list = gtk_list_box_new();
  gtk_widget_add_css_class(m_list, "navigation-sidebar");
  for (const auto& entry : kRows) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_top(box, 3);
    gtk_widget_set_margin_bottom(box, 3);
    GtkWidget* title = gtk_label_new(entry.title);
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_widget_set_hexpand(title, true);
    GtkWidget* count = badge();
    gtk_box_append(GTK_BOX(box), gtk_image_new_from_icon_name(entry.icon));
    gtk_box_append(GTK_BOX(box), title);
    gtk_box_append(GTK_BOX(box), count);
    GtkWidget* row = gtk_list_box_row_new();
    // The activation handler receives only the row and reads the key back from its widget name.
    gtk_widget_set_name(row, entry.name);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
    gtk_list_box_append(GTK_LIST_BOX(m_list), row);
    m_entries.push_back(Entry{entry.name, row, count});
  }
  // Selecting a row from code does not emit "row-activated", so the call to select inside activate
  // does not come back here.
  compat::connect_weak(m_list, "row-activated", shared_from_this(),
                       [](GtkListBox*, GtkListBoxRow* row, gpointer data) {
                         if (auto self = compat::lock<Sidebar>(data))
                           self->activate(gtk_widget_get_name(GTK_WIDGET(row)));
                       });
  GtkWidget* scrolled = gtk_scrolled_window_new();
  // No sideways scrolling: the list's width counts in full towards the sidebar's, and only its
  // height scrolls.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scrolled, true);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), m_list);

  GtkWidget* header = adw_header_bar_new();
  GtkWidget* brand_line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_append(GTK_BOX(brand_line), brand::brand_image(24));
  GtkWidget* name = gtk_label_new("Quelt");
  gtk_widget_add_css_class(name, "heading");
  gtk_widget_add_css_class(name, "quelt-brand");
  gtk_box_append(GTK_BOX(brand_line), name);
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), brand_line);
  m_menu = gtk_menu_button_new();
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(m_menu), "open-menu-symbolic");
  gtk_widget_set_tooltip_text(m_menu, "Menu principal");
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(m_menu), menu);
  // As the primary menu, it also opens with F10.
  gtk_menu_button_set_primary(GTK_MENU_BUTTON(m_menu), true);
  adw_header_bar_pack_end(ADW_HEADER_BAR(header), m_menu);

  m_account = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_add_css_class(m_account, "quelt-account");
  gtk_widget_set_margin_start(m_account, 6);
  gtk_widget_set_margin_end(m_account, 6);
  gtk_widget_set_margin_bottom(m_account, 6);
  // Hidden until set_account is given an account.
  gtk_widget_set_visible(m_account, false);
  // `true` makes the avatar draw initials from its text, which is set later by set_account.
  m_avatar = adw_avatar_new(32, nullptr, true);
  GtkWidget* who = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_valign(who, GTK_ALIGN_CENTER);
  m_name = ellipsised({"heading"});
  m_email = ellipsised({"caption", "dim-label"});
  gtk_box_append(GTK_BOX(who), m_name);
  gtk_box_append(GTK_BOX(who), m_email);
  gtk_box_append(GTK_BOX(m_account), m_avatar);
  gtk_box_append(GTK_BOX(m_account), who);

  m_view.add_top_bar(header);
  m_view.set_content(scrolled);
  m_view.add_bottom_bar(m_account);
  m_page = compat::NavigationPage::create(m_view.widget(), "Quelt Desktop", "sidebar");
}

// The pointer leads into m_entries. It stays valid because the vector grows only in build.
const Entry* Sidebar::find(const std::string& name) const {
  for (const auto& e : m_entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

void Sidebar::activate(const std::string& name) {
  if (!find(name)) return;
  // GTK logs a warning when asked for a child that the stack lacks, hence the lookup first.
  if (m_stack && gtk_stack_get_child_by_name(m_stack, name.c_str()))
    gtk_stack_set_visible_child_name(m_stack, name.c_str());
  select(name);
  if (auto split = m_split.lock()) split->set_show_content(true);
  // The copy is what runs, so a callback may replace or clear on_activated without destroying
  // itself in the middle of its call.
  auto activated = on_activated;
  if (activated) activated(name);
}

void Sidebar::select(const std::string& name) {
  if (const Entry* e = find(name)) gtk_list_box_select_row(GTK_LIST_BOX(m_list), GTK_LIST_BOX_ROW(e->row));
}

void Sidebar::set_badge(const std::string& name, const std::optional<std::string>& text) {
  const Entry* e = find(name);
  if (!e) return;
  gtk_label_set_text(GTK_LABEL(e->badge), text.value_or("").c_str());
  // An empty text still shows the badge; only an absent one hides it.
  gtk_widget_set_visible(e->badge, text.has_value());
}

void Sidebar::set_account(const std::optional<ffi::AccountInfo>& account) {
  gtk_widget_set_visible(m_account, account.has_value());
  // Without an account the labels and the avatar keep their last texts in the hidden box, so those
  // texts alone do not tell whether someone is signed in.
  if (!account) return;
  const std::string name = fmt::format("{} {}", account->first_name, account->last_name);
  adw_avatar_set_text(ADW_AVATAR(m_avatar), name.c_str());
  gtk_label_set_text(GTK_LABEL(m_name), name.c_str());
  gtk_label_set_text(GTK_LABEL(m_email), account->email.c_str());
}

}  // namespace quelt::ui::sidebar
