// The sidebar: the brand line and the main menu in its header, the navigation list with a badge per
// row, and the signed-in account at its foot. Activating a row shows the main stack's child of the
// same name. Main thread only.
//
//   auto sidebar = ui::sidebar::Sidebar::create(GTK_STACK(stack), menu);
//   auto split = compat::NavigationSplitView::create(sidebar->page(), content);
//   sidebar->set_split_view(split);
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi.hpp"
#include "ui/compat/navigation.hpp"
#include "ui/compat/toolbar_view.hpp"

namespace quelt::ui::sidebar {

struct Entry {
  std::string name;  // also the main stack's child and the row's widget name
  GtkWidget* row;
  GtkWidget* badge;
};

class Sidebar : public std::enable_shared_from_this<Sidebar> {
 public:
  static std::shared_ptr<Sidebar> create(GtkStack* stack, GMenuModel* menu);
  Sidebar(const Sidebar&) = delete;
  Sidebar& operator=(const Sidebar&) = delete;

  // The navigation page titled "Quelt Desktop", tag "sidebar".
  const std::shared_ptr<compat::NavigationPage>& page() const { return m_page; }
  // The split view whose content side a row activation shows.
  void set_split_view(std::weak_ptr<compat::NavigationSplitView> split) { m_split = std::move(split); }
  // Called with the row's name after each activation.
  std::function<void(const std::string&)> on_activated;

  // What a click on the row does: its page shown, its row selected, the content side shown.
  void activate(const std::string& name);
  // Selects the row of that name, nothing else.
  void select(const std::string& name);
  // The badge's text, or the badge hidden for none.
  void set_badge(const std::string& name, const std::optional<std::string>& text);
  // The account box shows exactly when an account is given.
  void set_account(const std::optional<ffi::AccountInfo>& account);

  const std::vector<Entry>& entries() const { return m_entries; }
  GtkWidget* list() const { return m_list; }
  GtkWidget* menu_button() const { return m_menu; }
  GtkWidget* account_box() const { return m_account; }
  GtkWidget* avatar() const { return m_avatar; }
  GtkWidget* name_label() const { return m_name; }
  GtkWidget* email_label() const { return m_email; }

 private:
  Sidebar(GtkStack* stack) : m_stack(stack) {}
  void build(GMenuModel* menu);
  const Entry* find(const std::string& name) const;

  GtkStack* m_stack;
  std::weak_ptr<compat::NavigationSplitView> m_split;
  compat::ToolbarView m_view;
  std::shared_ptr<compat::NavigationPage> m_page;
  std::vector<Entry> m_entries;
  GtkWidget* m_list = nullptr;
  GtkWidget* m_menu = nullptr;
  GtkWidget* m_account = nullptr;
  GtkWidget* m_avatar = nullptr;
  GtkWidget* m_name = nullptr;
  GtkWidget* m_email = nullptr;
};

}  // namespace quelt::ui::sidebar
