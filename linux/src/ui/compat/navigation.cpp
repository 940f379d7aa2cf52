/*
 * Lays out and switches pages in two ways. The split view puts a sidebar, a separator and a
 * content page in a box whose layout is replaced by functions of this file; measuring and
 * allocating share places_at(), so heights are asked at the widths the panes then get. Collapsed,
 * it shows one pane at a time. The navigation view keeps a list of pages whose last one is visible
 * in a GtkStack, and holds popped pages until their transition ends. Pages only emit
 * `back_requested`; the view holding them decides what going back means.
 */
#include "ui/compat/navigation.hpp"
#include "util/glib.hpp"

#include <adwaita.h>

#include <algorithm>

namespace quelt::ui::compat {
namespace {

// The split view's sidebar bounds, kept on its widget so the layout functions can read them.
struct SplitWidths {
  int minimum = 180;
  int maximum = 280;
};

// The sidebar's share before its bounds: a width of 1000 gives 250, while 600 gives 150, raised to
// the default minimum of 180.
constexpr double kSidebarFraction = 0.25;

// Null on a widget without the data, which the callers do not expect: use it only on a split
// view's root.
SplitWidths* widths_of(GtkWidget* widget) {
  return static_cast<SplitWidths*>(g_object_get_data(G_OBJECT(widget), "quelt-split-widths"));
}

// The widths the children get at a given width of the split view; hidden ones get none. Children in
// order: sidebar, separator, content.
struct Places {
  int sidebar = 0;
  int separator = 0;
  int content = 0;
  bool side_by_side = false;  // else the separator takes no place
};

// Relies on the order in which the split view appends its children: sidebar first, separator next,
// content last.
Places places_at(GtkWidget* widget, int width) {
  GtkWidget* sidebar = gtk_widget_get_first_child(widget);
  GtkWidget* separator = gtk_widget_get_next_sibling(sidebar);
  GtkWidget* content = gtk_widget_get_last_child(widget);
  const bool shows_sidebar = gtk_widget_should_layout(sidebar);
  const bool shows_content = gtk_widget_should_layout(content);
  // With one pane hidden the other gets the full width, and the separator none even if it is
  // visible.
  if (!shows_sidebar || !shows_content) return {shows_sidebar ? width : 0, 0, shows_content ? width : 0, false};
  SplitWidths* widths = widths_of(widget);
  int smin = 0, sep = 0, cmin = 0;
  gtk_widget_measure(sidebar, GTK_ORIENTATION_HORIZONTAL, -1, &smin, nullptr, nullptr, nullptr);
  if (gtk_widget_should_layout(separator))
    gtk_widget_measure(separator, GTK_ORIENTATION_HORIZONTAL, -1, &sep, nullptr, nullptr, nullptr);
  gtk_widget_measure(content, GTK_ORIENTATION_HORIZONTAL, -1, &cmin, nullptr, nullptr, nullptr);
  int side = static_cast<int>(width * kSidebarFraction);
  // The upper bound is raised to the minimum when it lies below it, since std::clamp needs ordered
  // bounds. Bounds of 300 and 200 thus give 300.
  side = std::clamp(side, widths->minimum, std::max(widths->minimum, widths->maximum));
  side = std::max(side, smin);
  // The sidebar gives way to the content's minimum, but not below its own. At width 1000 with a
  // separator of 1, a content minimum of 800 and a sidebar minimum of 100, 250 becomes min(250,
  // max(100, 199)) = 199 and the content gets exactly 800.
  side = std::min(side, std::max(smin, width - sep - cmin));
  return {side, sep, std::max(0, width - side - sep), true};
}

void measure_widths(GtkWidget* widget, int* minimum, int* natural) {
  *minimum = *natural = 0;
  SplitWidths* widths = widths_of(widget);
  int index = 0;
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c), ++index) {
    if (!gtk_widget_should_layout(c)) continue;
    int cmin = 0, cnat = 0;
    gtk_widget_measure(c, GTK_ORIENTATION_HORIZONTAL, -1, &cmin, &cnat, nullptr, nullptr);
    // The bounds count only beside the content; a sidebar shown alone keeps its own sizes.
    if (index == 0 && gtk_widget_should_layout(gtk_widget_get_last_child(widget))) {
      cmin = std::max(cmin, widths->minimum);
      // A sidebar asking for 100 to 400 reports 180 to 280 with the default bounds. One that needs
      // at least 300 reports 300 for both, as its minimum outweighs the maximum.
      cnat = std::max(cmin, std::min(std::max(cnat, widths->minimum), widths->maximum));
    }
    *minimum += cmin;
    *natural += cnat;
  }
}

// Each child's height at the width it gets there; asked at no width, each at none.
void measure_heights(GtkWidget* widget, int for_width, int* minimum, int* natural) {
  *minimum = *natural = 0;
  // A width of -1 asks GTK for the height with no width given; the separator is then counted too.
  Places at{-1, -1, -1, true};
  if (for_width >= 0) at = places_at(widget, for_width);
  const int widths[] = {at.sidebar, at.separator, at.content};
  int index = 0;
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c && index < 3; c = gtk_widget_get_next_sibling(c), ++index) {
    // Skips what split_allocate() skips, so a child that gets no place does not add to the height.
    if (!gtk_widget_should_layout(c) || (index == 1 && !at.side_by_side)) continue;
    int cmin = 0, cnat = 0;
    gtk_widget_measure(c, GTK_ORIENTATION_VERTICAL, widths[index], &cmin, &cnat, nullptr, nullptr);
    *minimum = std::max(*minimum, cmin);
    *natural = std::max(*natural, cnat);
  }
}

void split_measure(GtkWidget* widget, GtkOrientation orientation, int for_size, int* minimum, int* natural,
                   int* minimum_baseline, int* natural_baseline) {
  *minimum_baseline = *natural_baseline = -1;
  if (orientation == GTK_ORIENTATION_HORIZONTAL) {
    // `for_size` is ignored: the width does not depend on the height.
    measure_widths(widget, minimum, natural);
  } else {
    measure_heights(widget, for_size, minimum, natural);
  }
}

// Its height follows from its width, as its panes' do.
GtkSizeRequestMode split_request_mode(GtkWidget*) { return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void split_allocate(GtkWidget* widget, int width, int height, int baseline) {
  const Places at = places_at(widget, width);
  int x = 0;
  int index = 0;
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c && index < 3; c = gtk_widget_get_next_sibling(c), ++index) {
    if (!gtk_widget_should_layout(c) || (index == 1 && !at.side_by_side)) continue;
    const int w = index == 0 ? at.sidebar : index == 1 ? at.separator : at.content;
    GtkAllocation a{x, 0, w, height};
    gtk_widget_size_allocate(c, &a, baseline);
    // Skipped children do not move x. At width 1000 with a separator of 1 and room for both panes,
    // the sidebar takes 0 to 250, the separator 250 to 251 and the content the other 749.
    x += w;
  }
}

}  // namespace

std::shared_ptr<NavigationPage> NavigationPage::create(GtkWidget* child, const std::string& title,
                                                       const std::string& tag) {
  std::shared_ptr<NavigationPage> page(new NavigationPage());
  page->m_title = title;
  page->m_tag = tag;
  page->m_root = hold(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_widget_add_css_class(page->m_root.get(), "quelt-navigation-page");
  gtk_widget_set_hexpand(page->m_root.get(), true);
  gtk_widget_set_vexpand(page->m_root.get(), true);
  page->m_back = gtk_button_new_from_icon_name("go-previous-symbolic");
  gtk_widget_set_tooltip_text(page->m_back, "Retour");
  // Hidden until the view that holds the page decides that there is somewhere to go back to.
  gtk_widget_set_visible(page->m_back, false);
  connect_weak(page->m_back, "clicked", page, [](GtkButton*, gpointer data) {
    if (auto self = lock<NavigationPage>(data)) self->back_requested.emit();
  });
  if (child) {
    gtk_widget_set_vexpand(child, true);
    gtk_box_append(GTK_BOX(page->m_root.get()), child);
    // Looked up only here, so a header bar added to the child later does not receive the back
    // button.
    if (GtkWidget* header = find_descendant(child, ADW_TYPE_HEADER_BAR)) {
      adw_header_bar_pack_start(ADW_HEADER_BAR(header), page->m_back);
    }
  }
  // A page whose child has no header bar keeps its back button unplaced: it is only a handle.
  if (!gtk_widget_get_parent(page->m_back)) g_object_ref_sink(page->m_back);
  return page;
}

std::shared_ptr<NavigationSplitView> NavigationSplitView::create(std::shared_ptr<NavigationPage> sidebar,
                                                                 std::shared_ptr<NavigationPage> content) {
  std::shared_ptr<NavigationSplitView> view(new NavigationSplitView());
  view->m_root = hold(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  GtkWidget* root = view->m_root.get();
  gtk_widget_add_css_class(root, "quelt-split-view");
  // The layout functions read these widths without a null check, so they are attached before the
  // layout manager is set.
  g_object_set_data_full(G_OBJECT(root), "quelt-split-widths", util::GUserData<SplitWidths>::make(),
                         util::GUserData<SplitWidths>::release);
  // Takes the place of the box's own layout; the box still keeps the children and their order.
  gtk_widget_set_layout_manager(root, gtk_custom_layout_new(split_request_mode, split_measure, split_allocate));
  view->m_sidebar = std::move(sidebar);
  view->m_content = std::move(content);
  view->m_separator = gtk_separator_new(GTK_ORIENTATION_VERTICAL);
  gtk_widget_add_css_class(view->m_sidebar->widget(), "quelt-sidebar-pane");
  gtk_box_append(GTK_BOX(root), view->m_sidebar->widget());
  gtk_box_append(GTK_BOX(root), view->m_separator);
  gtk_box_append(GTK_BOX(root), view->m_content->widget());
  // The view owns the content page, whose signal owns this handler: a strong pointer would close a
  // cycle.
  std::weak_ptr<NavigationSplitView> weak = view;
  view->m_content->back_requested.connect([weak] {
    if (auto self = weak.lock()) self->set_show_content(false);
  });
  view->update();
  return view;
}

void NavigationSplitView::set_collapsed(bool collapsed) {
  // An unchanged state emits nothing. On a change the panes are updated first, so handlers see the
  // new layout.
  if (m_collapsed == collapsed) return;
  m_collapsed = collapsed;
  update();
  collapsed_changed.emit(collapsed);
}

void NavigationSplitView::set_show_content(bool show) {
  // Remembered even while both panes are shown; it then decides which one remains on collapsing.
  m_show_content = show;
  update();
}

void NavigationSplitView::set_sidebar_width(int minimum, int maximum) {
  SplitWidths* widths = widths_of(m_root.get());
  widths->minimum = minimum;
  widths->maximum = maximum;
  // GTK cannot see a change in the plain struct, so a new layout is asked for here.
  gtk_widget_queue_resize(m_root.get());
}

// Derives all visibility from the two flags. Not collapsed, both panes and the separator show;
// collapsed, exactly one pane does: the content if m_show_content is set, else the sidebar. The
// back button is of use only when collapsed.
void NavigationSplitView::update() {
  gtk_widget_set_visible(m_separator, !m_collapsed);
  gtk_widget_set_visible(m_sidebar->widget(), !m_collapsed || !m_show_content);
  gtk_widget_set_visible(m_content->widget(), !m_collapsed || m_show_content);
  gtk_widget_set_visible(m_content->back_button(), m_collapsed);
  if (m_collapsed) {
    gtk_widget_add_css_class(m_root.get(), "collapsed");
  } else {
    gtk_widget_remove_css_class(m_root.get(), "collapsed");
  }
}

std::shared_ptr<NavigationView> NavigationView::create() {
  std::shared_ptr<NavigationView> view(new NavigationView());
  view->m_stack = hold(gtk_stack_new());
  gtk_stack_set_transition_type(GTK_STACK(view->m_stack.get()), GTK_STACK_TRANSITION_TYPE_SLIDE_LEFT_RIGHT);
  gtk_widget_add_css_class(view->m_stack.get(), "quelt-navigation-view");
  connect_weak(view->m_stack.get(), "notify::transition-running", view, [](GObject*, GParamSpec*, gpointer data) {
    auto self = lock<NavigationView>(data);
    // The property changes at both the start and the end of a transition; only the end may remove
    // pages, or the slide would lose the page moving out.
    if (!self || gtk_stack_get_transition_running(GTK_STACK(self->m_stack.get()))) return;
    for (auto& page : self->m_leaving) gtk_stack_remove(GTK_STACK(self->m_stack.get()), page->widget());
    self->m_leaving.clear();
  });
  return view;
}

void NavigationView::attach(const std::shared_ptr<NavigationPage>& page) {
  // A page already in the stack is neither added nor connected again, so one back click does not
  // pop twice.
  if (gtk_widget_get_parent(page->widget()) == m_stack.get()) return;
  gtk_stack_add_child(GTK_STACK(m_stack.get()), page->widget());
  std::weak_ptr<NavigationView> weak = weak_from_this();
  page->back_requested.connect([weak] {
    if (auto self = weak.lock()) self->pop();
  });
}

void NavigationView::push(std::shared_ptr<NavigationPage> page) {
  // The page has to be in the stack before show_top() can make it visible.
  attach(page);
  m_pages.push_back(std::move(page));
  show_top();
}

// The first page is never popped. From [A, B], B moves to m_leaving, which keeps it alive while it
// slides out, and A becomes visible.
bool NavigationView::pop() {
  if (m_pages.size() < 2) return false;
  m_leaving.push_back(m_pages.back());
  m_pages.pop_back();
  show_top();
  // When no transition started, as with animations turned off, there is no end to wait for and the
  // page goes at once.
  if (!gtk_stack_get_transition_running(GTK_STACK(m_stack.get()))) {
    for (auto& page : m_leaving) gtk_stack_remove(GTK_STACK(m_stack.get()), page->widget());
    m_leaving.clear();
  }
  return true;
}

// Adds the new pages and shows the last one before removing the old, so the page on screen is not
// pulled out first. From [A, B] to [A, C], A stays in the stack, C is added and shown, then B is
// removed.
void NavigationView::replace(std::vector<std::shared_ptr<NavigationPage>> pages) {
  auto old = std::move(m_pages);
  m_pages.clear();
  for (auto& page : pages) {
    attach(page);
    m_pages.push_back(page);
  }
  show_top();
  for (auto& page : old) {
    if (std::find(m_pages.begin(), m_pages.end(), page) == m_pages.end())
      gtk_stack_remove(GTK_STACK(m_stack.get()), page->widget());
  }
}

std::shared_ptr<NavigationPage> NavigationView::visible_page() const {
  return m_pages.empty() ? nullptr : m_pages.back();
}

void NavigationView::show_top() {
  // With no pages the stack is left as it is.
  if (m_pages.empty()) return;
  // Every page but the first has one below it to go back to. This is set again on each change,
  // since a page's position may differ after replace().
  for (std::size_t i = 0; i < m_pages.size(); ++i) gtk_widget_set_visible(m_pages[i]->back_button(), i >= 1);
  gtk_stack_set_visible_child(GTK_STACK(m_stack.get()), m_pages.back()->widget());
}

}  // namespace quelt::ui::compat
