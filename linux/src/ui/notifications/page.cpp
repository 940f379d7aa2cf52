/*
 * Builds the notifications feed and keeps its widgets in step with one held `State`. Changes go
 * into the state first, then `draw` turns it into row texts and reconciles the list with them,
 * reusing rows by notification id, while `set_count` handles the title, the read-all button and
 * the count callback. Signal handlers lock the page weakly, change the state or start a read, and
 * leave the redraw to those methods. Because a row's widget name is its notification's id, both
 * the redraw and a row's activation find their way back from widget to data.
 */
#include "ui/notifications/page.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "model/notifications.hpp"
#include "ui/compat/widget.hpp"
#include "ui/ctx.hpp"
#include "ui/kit.hpp"

namespace quelt::ui::notifications {
namespace {

using compat::connect_weak;
using compat::lock;

GtkWidget* clamp(GtkWidget* child) {
  GtkWidget* c = adw_clamp_new();
  adw_clamp_set_maximum_size(ADW_CLAMP(c), 760);
  adw_clamp_set_child(ADW_CLAMP(c), child);
  return c;
}

// The widgets of a notification's row that change with it, and the texts they show; kept on the row.
struct RowParts {
  // The row data the widgets currently show; `update` compares against it to touch only what
  // differs.
  model::notifications::NotificationRow shown;
  GtkWidget* box = nullptr;
  GtkWidget* icon = nullptr;
  GtkWidget* column = nullptr;
  GtkWidget* title = nullptr;
  GtkWidget* body = nullptr;  // none without a body
  GtkWidget* meta = nullptr;
  GtkWidget* dot = nullptr;  // none once read
};

constexpr char kParts[] = "quelt-notification-row";

// Only for rows made by `row_widget`: on another widget the lookup gives null, which is
// dereferenced here. The reference is valid as long as the row lives.
RowParts& parts_of(GtkWidget* list_row) {
  return *static_cast<RowParts*>(g_object_get_data(G_OBJECT(list_row), kParts));
}

// With a time of "10:42" and an organisation "Nord" this gives "10:42 · Nord"; without an
// organisation, the time alone.
std::string meta_text(const model::notifications::NotificationRow& row) {
  return row.organisation ? fmt::format("{} · {}", row.time, *row.organisation) : row.time;
}

// Plain labels: titles and contents come from data and are shown as written.
GtkWidget* body_label(const std::string& text) {
  GtkWidget* body = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(body), 0);
  // The two-line limit works only together with both ellipsizing and wrapping; without either, GTK
  // ignores the line count.
  gtk_label_set_ellipsize(GTK_LABEL(body), PANGO_ELLIPSIZE_END);
  gtk_label_set_lines(GTK_LABEL(body), 2);
  gtk_label_set_wrap(GTK_LABEL(body), true);
  gtk_widget_add_css_class(body, "dim-label");
  return body;
}

GtkWidget* unread_dot() {
  GtkWidget* dot = gtk_label_new("●");
  gtk_widget_add_css_class(dot, "accent");
  gtk_widget_set_valign(dot, GTK_ALIGN_START);
  // Given to a visible widget, a tooltip asks the display where the pointer is (a round trip to
  // the X server): hidden meanwhile, a thousand rows are built without a thousand round trips.
  gtk_widget_set_visible(dot, false);
  gtk_widget_set_tooltip_text(dot, "Non lue");
  gtk_widget_set_visible(dot, true);
  return dot;
}

void set_class(GtkWidget* w, const char* css, bool on) {
  if (on) {
    gtk_widget_add_css_class(w, css);
  } else {
    gtk_widget_remove_css_class(w, css);
  }
}

// One list row of a notification; its widget name is the notification's id. The icon carries its
// round tinted background itself (the look of `tinted` without its box): a thousand rows are drawn
// at once, so every widget a row saves counts.
GtkWidget* row_widget(const model::notifications::NotificationRow& row) {
  // Owned by the list row once attached to it below. The widget pointers inside are borrowed: the
  // widget tree keeps those widgets alive.
  auto* p = new RowParts{.shown = row};
  p->box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  set_margins(p->box, 10, 10, 12, 12);

  p->icon = gtk_image_new_from_icon_name(row.icon.c_str());
  gtk_widget_add_css_class(p->icon, "quelt-state-icon");
  gtk_widget_add_css_class(p->icon, row.class_.c_str());
  if (!row.unread) gtk_widget_add_css_class(p->icon, "dim");
  gtk_widget_set_valign(p->icon, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(p->box), p->icon);

  p->column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
  gtk_widget_set_hexpand(p->column, true);
  p->title = gtk_label_new(row.title.c_str());
  gtk_label_set_xalign(GTK_LABEL(p->title), 0);
  gtk_label_set_wrap(GTK_LABEL(p->title), true);
  gtk_label_set_wrap_mode(GTK_LABEL(p->title), PANGO_WRAP_WORD_CHAR);
  if (row.unread) gtk_widget_add_css_class(p->title, "heading");
  gtk_box_append(GTK_BOX(p->column), p->title);
  if (!row.body.empty()) {
    p->body = body_label(row.body);
    gtk_box_append(GTK_BOX(p->column), p->body);
  }
  p->meta = gtk_label_new(meta_text(row).c_str());
  gtk_label_set_xalign(GTK_LABEL(p->meta), 0);
  for (const char* css : {"caption", "dim-label", "numeric"}) gtk_widget_add_css_class(p->meta, css);
  gtk_box_append(GTK_BOX(p->column), p->meta);
  gtk_box_append(GTK_BOX(p->box), p->column);

  if (row.unread) {
    p->dot = unread_dot();
    gtk_box_append(GTK_BOX(p->box), p->dot);
  }

  GtkWidget* list_row = gtk_list_box_row_new();
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(list_row), true);
  gtk_widget_set_name(list_row, row.id.c_str());
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(list_row), p->box);
  // Ties the parts to the row's lifetime: they are deleted when the row is finalized, so dropping
  // a row from the list needs no other cleanup.
  g_object_set_data_full(G_OBJECT(list_row), kParts, p,
                         [](gpointer data) { delete static_cast<RowParts*>(data); });
  return list_row;
}

// Brings a kept row to `row`'s texts, leaving it as `row_widget` would have built it.
void update(GtkWidget* list_row, const model::notifications::NotificationRow& row) {
  // `was` refers to `p.shown` itself, not to a copy, so `p.shown` must be assigned last: any
  // earlier and every later comparison would find no difference.
  RowParts& p = parts_of(list_row);
  const auto& was = p.shown;
  if (was == row) return;
  if (was.icon != row.icon) gtk_image_set_from_icon_name(GTK_IMAGE(p.icon), row.icon.c_str());
  // The old class has to go first, or the icon would carry the styles of both.
  if (was.class_ != row.class_) {
    gtk_widget_remove_css_class(p.icon, was.class_.c_str());
    gtk_widget_add_css_class(p.icon, row.class_.c_str());
  }
  // Runs only when the read state flips, which keeps `p.dot` set exactly while the row is unread:
  // a second dot is never appended and a missing one never removed.
  if (was.unread != row.unread) {
    set_class(p.icon, "dim", !row.unread);
    set_class(p.title, "heading", row.unread);
    if (row.unread) {
      p.dot = unread_dot();
      gtk_box_append(GTK_BOX(p.box), p.dot);
    } else {
      gtk_box_remove(GTK_BOX(p.box), p.dot);
      p.dot = nullptr;
    }
  }
  if (was.title != row.title) gtk_label_set_text(GTK_LABEL(p.title), row.title.c_str());
  // Three cases: the text is gone, so the label goes too; the text is new, so a label is made; or
  // both exist and only the words may differ.
  if (row.body.empty()) {
    if (p.body) gtk_box_remove(GTK_BOX(p.column), p.body);
    p.body = nullptr;
  } else if (!p.body) {
    p.body = body_label(row.body);
    // Placed right after the title, since appending would put the body under the time line, unlike
    // a freshly built row.
    gtk_box_insert_child_after(GTK_BOX(p.column), p.body, p.title);
  } else if (was.body != row.body) {
    gtk_label_set_text(GTK_LABEL(p.body), row.body.c_str());
  }
  if (was.time != row.time || was.organisation != row.organisation)
    gtk_label_set_text(GTK_LABEL(p.meta), meta_text(row).c_str());
  p.shown = row;
}

}  // namespace

// Construction has two steps because `build` calls `shared_from_this`, which works only once a
// shared_ptr owns the page.
std::shared_ptr<NotificationsPage> NotificationsPage::create(std::shared_ptr<Ctx> ctx) {
  auto page = std::make_shared<NotificationsPage>(Private{}, std::move(ctx));
  page->build();
  return page;
}

NotificationsPage::NotificationsPage(Private, std::shared_ptr<Ctx> ctx) : m_ctx(std::move(ctx)) {}

void NotificationsPage::build() {
  m_title = ADW_WINDOW_TITLE(adw_window_title_new("Notifications", ""));

  m_read_all = button("Tout marquer comme lu", {"flat"});
  gtk_widget_set_visible(m_read_all, false);

  m_show_all = gtk_toggle_button_new_with_label("Toutes");
  m_show_unread = gtk_toggle_button_new_with_label("Non lues");
  // Grouping makes the two buttons exclusive, so switching to "Toutes" also turns "Non lues" off.
  // That emits "toggled" on "Non lues", which is why a single handler on that button covers both
  // directions.
  gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(m_show_unread), GTK_TOGGLE_BUTTON(m_show_all));
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(m_show_all), true);
  GtkWidget* filter = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(filter, "linked");
  gtk_widget_set_halign(filter, GTK_ALIGN_START);
  set_margins(filter, 18, 0, 12, 12);
  gtk_box_append(GTK_BOX(filter), m_show_all);
  gtk_box_append(GTK_BOX(filter), m_show_unread);

  m_banner = compat::Banner::create("Hors ligne : dernières notifications enregistrées sur cet ordinateur.");

  m_list = boxed_list();
  m_more = button("Notifications plus anciennes", {"flat", "pill"});
  gtk_widget_set_halign(m_more, GTK_ALIGN_CENTER);
  gtk_widget_set_visible(m_more, false);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  set_margins(column, 18, 24, 12, 12);
  gtk_box_append(GTK_BOX(column), m_list);
  gtk_box_append(GTK_BOX(column), m_more);
  GtkWidget* scrolled = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scrolled, true);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), clamp(column));

  m_empty = ADW_STATUS_PAGE(adw_status_page_new());
  adw_status_page_set_icon_name(m_empty, "preferences-system-notifications-symbolic");

  m_stack = GTK_STACK(gtk_stack_new());
  gtk_stack_add_named(m_stack, scrolled, "list");
  gtk_stack_add_named(m_stack, GTK_WIDGET(m_empty), "empty");
  gtk_widget_set_vexpand(GTK_WIDGET(m_stack), true);

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(content), m_banner->widget());
  gtk_box_append(GTK_BOX(content), clamp(filter));
  gtk_box_append(GTK_BOX(content), GTK_WIDGET(m_stack));
  m_frame = page(*m_ctx, GTK_WIDGET(m_title), content);
  adw_header_bar_pack_end(ADW_HEADER_BAR(m_frame.header), m_read_all);

  const auto self = shared_from_this();
  connect_weak(m_list, "row-activated", self, [](GtkListBox*, GtkListBoxRow* row, gpointer data) {
    auto page = lock<NotificationsPage>(data);
    if (!page) return;
    const std::string id = gtk_widget_get_name(GTK_WIDGET(row));
    // Copies the notification out of the state and opens it after `update` has returned, because
    // `open` updates the state again and redraws. A row whose id is no longer held does nothing.
    const auto held = page->m_state.update([&](State& s) -> std::optional<ffi::NotificationInfo> {
      for (const auto& info : s.items) {
        if (info.id == id) return info;
      }
      return std::nullopt;
    });
    if (held) page->open(*held);
  });
  connect_weak(m_show_unread, "toggled", self, [](GtkToggleButton* button, gpointer data) {
    auto page = lock<NotificationsPage>(data);
    if (!page) return;
    const bool active = gtk_toggle_button_get_active(button);
    page->m_state.update([&](State& s) { s.unread_only = active; });
    page->draw();
  });
  connect_weak(m_read_all, "clicked", self, [](GtkButton*, gpointer data) {
    if (auto page = lock<NotificationsPage>(data)) page->mark_all_read();
  });
  connect_weak(m_more, "clicked", self, [](GtkButton*, gpointer data) {
    if (auto page = lock<NotificationsPage>(data)) page->load_more();
  });

  // The state is still empty here, so this first draw shows the "Aucune notification" page until a
  // read fills it.
  draw();
}

// Works in two phases: the state is turned into row data, then the list box is reconciled with
// that data. Calling it again with an unchanged state keeps the existing rows in place, so it can
// follow any state change.
void NotificationsPage::draw() {
  const bool several = m_ctx->organisations.get().size() >= 2;
  const auto now = std::chrono::system_clock::now();
  const util::TimeZone zone = util::TimeZone::local();
  // The rows' texts are worked out with the state borrowed, so the held list is not copied.
  struct Drawn {
    bool offline = false;
    bool more = false;
    bool unread_only = false;
    std::vector<model::notifications::NotificationRow> rows;
  };
  const Drawn d = m_state.update([&](const State& s) {
    // Older pages are offered only without the filter, even when the core has more.
    Drawn out{s.offline, s.has_more && !s.unread_only, s.unread_only, {}};
    // Organisation names are asked for when the account has at least two organisations, or when
    // the loaded items do not all share the first one's. Items hidden by the filter count too, so
    // switching it does not change the labels.
    bool labels = several;
    for (const auto& info : s.items) {
      if (info.organisation_id != s.items.front().organisation_id) {
        labels = true;
        break;
      }
    }
    out.rows.reserve(s.items.size());
    for (const auto& info : s.items) {
      if (!s.unread_only || !info.viewed)
        out.rows.push_back(model::notifications::row(info, labels, now, zone));
    }
    return out;
  });
  m_banner->set_revealed(d.offline);
  gtk_widget_set_visible(m_more, d.more);

  // Rows still shown are kept and brought up to date in place, so a refresh, an older page or a
  // read mark only builds the rows of notifications new to the list. First the rows of notifications
  // no longer shown go (and any second row of one id), then the wanted ones are put in order.
  GtkListBox* list = GTK_LIST_BOX(m_list);
  // The keys are views into the ids in `d.rows`, so `d` must stay alive and unmodified while the
  // map is used. A null value means that no existing row has been found for that id yet.
  std::unordered_map<std::string_view, GtkWidget*> held;
  held.reserve(d.rows.size());
  for (const auto& row : d.rows) held.emplace(row.id, nullptr);
  for (GtkWidget* child = gtk_widget_get_first_child(m_list); child;) {
    // Taken before the child may be removed, as a removed widget has no sibling to continue from.
    GtkWidget* next = gtk_widget_get_next_sibling(child);
    const auto it = held.find(gtk_widget_get_name(child));
    if (it != held.end() && !it->second) {
      it->second = child;
    } else {
      gtk_list_box_remove(list, child);
    }
    child = next;
  }
  // From here on, the rows before `position` are final and `at` is the one right after them. With
  // A, B, C shown and N, A, C wanted, B is already gone: N is inserted at 0, then A and C each
  // match `at` and stay put. With A, B shown and B, A wanted, B is moved to 0 and A then matches
  // `at`.
  GtkWidget* at = gtk_widget_get_first_child(m_list);  // the first row not yet placed
  int position = 0;
  for (const auto& row : d.rows) {
    // Taking the widget out of the map means it is placed once; if an id came twice in the data,
    // the second would get a new row.
    GtkWidget* kept = std::exchange(held.find(row.id)->second, nullptr);
    if (!kept) {
      gtk_list_box_insert(list, row_widget(row), position);
    } else {
      update(kept, row);
      if (kept == at) {
        at = gtk_widget_get_next_sibling(at);
      } else {
        // The list may hold the only reference, so removing the row without this one would destroy
        // it, along with its parts, before it is inserted again.
        g_object_ref(kept);
        gtk_list_box_remove(list, kept);
        gtk_list_box_insert(list, kept, position);
        g_object_unref(kept);
      }
    }
    ++position;
  }

  // An empty result has two meanings: the filter hid everything or nothing was loaded, and the
  // text follows the filter.
  if (d.rows.empty()) {
    if (d.unread_only) {
      adw_status_page_set_title(m_empty, "Aucune notification non lue");
      adw_status_page_set_description(m_empty,
                                      "Vous avez tout lu. Les nouvelles activités apparaîtront ici.");
    } else {
      adw_status_page_set_title(m_empty, "Aucune notification");
      adw_status_page_set_description(m_empty, "Les nouvelles activités apparaîtront ici.");
    }
    gtk_stack_set_visible_child_name(m_stack, "empty");
    return;
  }
  gtk_stack_set_visible_child_name(m_stack, "list");
}

void NotificationsPage::set_count(std::int64_t count) {
  m_state.update([&](State& s) { s.count = count; });
  // 0 or less gives an empty subtitle, 1 gives "1 non lue" and 5 gives "5 non lues".
  const std::string subtitle = count < 1 ? "" : count == 1 ? "1 non lue" : fmt::format("{} non lues", count);
  adw_window_title_set_subtitle(m_title, subtitle.c_str());
  gtk_widget_set_visible(m_read_all, count > 0);
  // Called on every set, even when the number has not changed. The local shared_ptr keeps the
  // function alive during the call, should the callback replace itself.
  if (auto on_count = m_on_count.get()) (*on_count)(count);
}

void NotificationsPage::render(const ffi::NotificationPage& page, std::int64_t count) {
  // Replaces the items but leaves `unread_only` alone, so a refresh keeps the user's filter.
  m_state.update([&](State& s) {
    s.items = page.notifications;
    s.has_more = page.more;
    s.offline = page.cached;
  });
  set_count(count);
  draw();
}

void NotificationsPage::open(const ffi::NotificationInfo& info) {
  if (!info.viewed) {
    // Marks the held copy as viewed and returns the last count, which then drops by one without
    // going below zero: 3 becomes 2, and 0 stays 0. With the filter on, the following draw takes
    // the row out of the list.
    const std::int64_t count = m_state.update([&](State& s) {
      for (auto& held : s.items) {
        if (held.id == info.id) {
          held.viewed = true;
          break;
        }
      }
      return s.count;
    });
    set_count(count > 0 ? count - 1 : 0);
    draw();
  }
  // Runs for read and unread notifications alike, after the page has been updated. From a row
  // activation, `info` is a separate copy, so its `viewed` still has the value from before the
  // click.
  if (auto on_open = m_on_open.get()) (*on_open)(info);
}

}  // namespace quelt::ui::notifications
