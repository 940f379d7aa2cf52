// Navigation pages and the two containers that show them: the split view (sidebar beside content,
// one side at a time when collapsed) and the navigation view (a stack with a history).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/compat/widget.hpp"

namespace quelt::ui::compat {

// A page with a title and a tag. Its back button goes into the first header bar of its child and
// is shown by the container that holds the page when going back makes sense.
class NavigationPage : public std::enable_shared_from_this<NavigationPage> {
 public:
  static std::shared_ptr<NavigationPage> create(GtkWidget* child, const std::string& title,
                                                const std::string& tag);

  GtkWidget* widget() const { return m_root.get(); }
  const std::string& title() const { return m_title; }
  void set_title(const std::string& title) { m_title = title; }
  const std::string& tag() const { return m_tag; }
  GtkWidget* back_button() const { return m_back; }

  // Set by the container that holds the page.
  Signal<> back_requested;

 private:
  NavigationPage() = default;
  WidgetRef m_root;
  GtkWidget* m_back = nullptr;
  std::string m_title;
  std::string m_tag;
};

// Sidebar beside content. Only the caller collapses it (the window's breakpoints): it never folds
// by itself on width. Collapsed, it shows the content when `show_content` holds, else the sidebar,
// and the content page offers a back button to the sidebar.
class NavigationSplitView : public std::enable_shared_from_this<NavigationSplitView> {
 public:
  static std::shared_ptr<NavigationSplitView> create(std::shared_ptr<NavigationPage> sidebar,
                                                     std::shared_ptr<NavigationPage> content);

  GtkWidget* widget() const { return m_root.get(); }
  bool collapsed() const { return m_collapsed; }
  void set_collapsed(bool collapsed);
  bool show_content() const { return m_show_content; }
  void set_show_content(bool show);
  // The sidebar's width bounds in pixels; it takes a quarter of the width between them.
  void set_sidebar_width(int minimum, int maximum);
  const std::shared_ptr<NavigationPage>& sidebar() const { return m_sidebar; }
  const std::shared_ptr<NavigationPage>& content() const { return m_content; }

  // After set_collapsed changed the state.
  Signal<bool> collapsed_changed;

 private:
  NavigationSplitView() = default;
  void update();

  WidgetRef m_root;
  GtkWidget* m_separator = nullptr;
  std::shared_ptr<NavigationPage> m_sidebar;
  std::shared_ptr<NavigationPage> m_content;
  bool m_collapsed = false;
  bool m_show_content = false;
};

// Pages pushed on a stack; the top one is shown, with a back button from the second page on.
class NavigationView : public std::enable_shared_from_this<NavigationView> {
 public:
  static std::shared_ptr<NavigationView> create();

  GtkWidget* widget() const { return m_stack.get(); }
  void push(std::shared_ptr<NavigationPage> page);
  // Drops the top page unless it is the only one; false when nothing was popped.
  bool pop();
  // Shows these pages as the whole history (the last on top).
  void replace(std::vector<std::shared_ptr<NavigationPage>> pages);
  std::shared_ptr<NavigationPage> visible_page() const;
  std::size_t depth() const { return m_pages.size(); }

 private:
  NavigationView() = default;
  void show_top();
  void attach(const std::shared_ptr<NavigationPage>& page);

  WidgetRef m_stack;
  std::vector<std::shared_ptr<NavigationPage>> m_pages;
  std::vector<std::shared_ptr<NavigationPage>> m_leaving;  // popped, still sliding out
};

}  // namespace quelt::ui::compat
