// Building the Drive page and drawing the drive records into it.
#include "ui/drive/page.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "model/activity.hpp"
#include "model/everything.hpp"
#include "ui/compat/clip_bin.hpp"
#include "ui/compat/row_titles.hpp"
#include "ui/ctx.hpp"
#include "ui/drive.hpp"
#include "ui/drive/issue_rows.hpp"
#include "ui/launch.hpp"

namespace quelt::ui::drive {
namespace {

using compat::connect_weak;
using compat::lock;
using ffi::drive::everything::DriveSyncMode;

// Two pairs of texts for the same group: `build` starts with this one, and `render_mode` swaps in
// the other while everything is synced.
constexpr const char* kLinksTitle = "Dossiers liés";
constexpr const char* kLinksDescription =
    "Identiques sur cet ordinateur et dans le Drive. Un fichier modifié des deux côtés est gardé en deux "
    "versions.";
constexpr const char* kEverythingTitle = "Dossiers synchronisés";
constexpr const char* kEverythingDescription =
    "Le Drive de chaque organisation, identique sur cet ordinateur. Un fichier modifié des deux côtés est "
    "gardé en deux versions.";

// A null title leaves the group without a heading.
GtkWidget* group(const char* title) {
  GtkWidget* g = adw_preferences_group_new();
  if (title != nullptr) adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(g), title);
  return g;
}

// A group without a description returns null, and a string_view must not be built from null, so
// that case is tested first.
void set_group_texts(GtkWidget* g, const char* title, const char* description) {
  if (std::string_view(title) != adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(g)))
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(g), title);
  const char* now = adw_preferences_group_get_description(ADW_PREFERENCES_GROUP(g));
  if (now == nullptr || std::string_view(description) != now)
    adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(g), description);
}

// The same links in the same places: count and every id.
bool same_ids(const std::vector<LinkWidgets>& widgets, const std::vector<DriveLinkInfo>& links) {
  // The four-iterator form also compares lengths, so a shorter list never matches a longer one.
  // Order counts: widgets for a, b do not match links b, a.
  return std::equal(widgets.begin(), widgets.end(), links.begin(), links.end(),
                    [](const LinkWidgets& w, const DriveLinkInfo& link) { return w.id == link.id; });
}

}  // namespace

// The steps must stay in this order. `build` takes weak pointers to the page and
// `connect_handlers` a shared one, which work only once a shared_ptr owns it, so neither can run
// in the constructor. The handlers need the buttons that `build` creates, and the empty render
// then brings visibility and texts in line with having no records.
std::shared_ptr<DrivePage> DrivePage::create(std::shared_ptr<Ctx> ctx) {
  auto page = std::make_shared<DrivePage>(Private{}, std::move(ctx));
  page->build();
  page->connect_handlers();
  page->render({}, {}, DriveActivity{});
  return page;
}

// The constructor is public so that make_shared can reach it, but `Private` can be named only
// inside the class, which leaves `create` as the way in.
DrivePage::DrivePage(Private, std::shared_ptr<Ctx> ctx) : m_ctx(std::move(ctx)) {}

// The order matters: the sync-everything view has to exist before `build_links_page` places its
// groups, and both pages before the stack takes them.
void DrivePage::build() {
  m_links_group = group(kLinksTitle);
  adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(m_links_group), kLinksDescription);
  m_issues_group = group("À régler");
  gtk_widget_set_visible(m_issues_group, false);
  m_running.show({}, std::nullopt, std::nullopt);

  // The page owns the view and the view is given this callback, so a shared pointer in it could
  // keep both alive for good.
  std::weak_ptr<DrivePage> weak = weak_from_this();
  m_everything = everything::EverythingView::create(m_ctx, [weak] {
    if (auto page = weak.lock()) page->refresh();
  });

  build_links_page();
  build_empty_page();

  m_stack = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(m_stack), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
  // A stack shows the first visible child it is given, so adding this page first makes "empty" the
  // starting one.
  gtk_stack_add_named(GTK_STACK(m_stack), m_empty_page, "empty");
  gtk_stack_add_named(GTK_STACK(m_stack), m_links_page, "links");
  gtk_stack_add_named(GTK_STACK(m_stack), m_everything->choice(), "choice");

  m_add_button = icon_button("list-add-symbolic", "Ajouter un dossier");
  m_refresh_button = icon_button("view-refresh-symbolic", "Synchroniser maintenant");
  // Its crossfade may run under the window's own at sign-in: drawn in software, each blends layers
  // the size of the clip around it. Its pages scroll inside themselves: the clip cuts nothing.
  m_frame = page(*m_ctx, adw_window_title_new("Drive", ""), compat::clip_bin(m_stack));
  m_frame.view.add_top_bar(m_everything->gone_banner()->widget());
  adw_header_bar_pack_start(ADW_HEADER_BAR(m_frame.header), m_add_button);
  adw_header_bar_pack_end(ADW_HEADER_BAR(m_frame.header), m_refresh_button);
}

void DrivePage::build_links_page() {
  m_mode_group = group("Mode de synchronisation");
  gtk_widget_set_visible(m_mode_group, false);
  m_mode_row = adw_action_row_new();
  m_mode_button = gtk_button_new();
  gtk_widget_set_valign(m_mode_button, GTK_ALIGN_CENTER);
  adw_action_row_add_suffix(ADW_ACTION_ROW(m_mode_row), m_mode_button);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(m_mode_group), m_mode_row);

  m_links_page = adw_preferences_page_new();
  // The order of this list is the order of the groups on the page, from top to bottom. Groups with
  // nothing to show keep their place and are only hidden.
  for (GtkWidget* g : {m_everything->card_group(), m_card.group(), m_everything->orgs_group(), m_issues_group,
                       m_links_group, m_mode_group, m_running.group(), m_queued.group(), m_finished.group()})
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(m_links_page), ADW_PREFERENCES_GROUP(g));
}

void DrivePage::build_empty_page() {
  m_empty_page = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(m_empty_page), "folder-remote-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(m_empty_page), "Aucun dossier lié");
  adw_status_page_set_description(
      ADW_STATUS_PAGE(m_empty_page),
      "Liez un dossier du Drive à un dossier de cet ordinateur pour y travailler, même hors ligne.");
  m_empty_add_button = button("Ajouter un dossier", {"suggested-action", "pill"});
  m_empty_everything_button = button("Tout synchroniser", {"flat", "pill"});
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  // Centring keeps each button at its natural width; otherwise the box would stretch both to the
  // width of the wider one.
  for (GtkWidget* b : {m_empty_add_button, m_empty_everything_button}) {
    gtk_widget_set_halign(b, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(box), b);
  }
  adw_status_page_set_child(ADW_STATUS_PAGE(m_empty_page), box);
  compat::size_status_texts_by_width(m_empty_page);
}

// The callbacks are plain C functions and capture nothing: the page reaches them as user data, and
// `lock` gives no page once it is gone. Buttons that mean the same thing share one handler, so the
// header and the empty page cannot drift apart.
void DrivePage::connect_handlers() {
  auto self = shared_from_this();
  connect_weak(m_refresh_button, "clicked", self, [](GtkButton*, gpointer data) {
    if (auto page = lock<DrivePage>(data)) page->sync_all();
  });
  for (GtkWidget* add : {m_add_button, m_empty_add_button}) {
    connect_weak(add, "clicked", self, [](GtkButton*, gpointer data) {
      if (auto page = lock<DrivePage>(data)) page->add_folder();
    });
  }
  for (GtkWidget* mode : {m_mode_button, m_empty_everything_button}) {
    connect_weak(mode, "clicked", self, [](GtkButton*, gpointer data) {
      if (auto page = lock<DrivePage>(data)) page->switch_mode();
    });
  }
}

// Builds the four callbacks from one wrapper. For each click it locks the page, which keeps the
// page alive while the action runs, then looks the id up and passes on a copy of the link. An
// action may therefore cause a new render that replaces the stored links without pulling the
// record from under itself.
LinkHandlers DrivePage::link_handlers() {
  std::weak_ptr<DrivePage> weak = weak_from_this();
  // Each finds its link among the last render's: a link removed meanwhile does nothing.
  const auto with_link = [weak](auto act) {
    return [weak, act](const std::string& id) {
      auto page = weak.lock();
      if (!page) return;
      if (auto link = page->link_by_id(id)) act(*page, *link);
    };
  };
  return LinkHandlers{
      .toggle_pause = with_link([](DrivePage& page, const DriveLinkInfo& link) { page.toggle_pause(link); }),
      .open_local = with_link([](DrivePage& page, const DriveLinkInfo& link) {
        open_folder(page.m_ctx->window(), std::filesystem::path(link.local_root));
      }),
      .sync_now = with_link(
          [](DrivePage& page, const DriveLinkInfo& link) { page.m_ctx->core()->drive_sync_now(link.id); }),
      .unlink = with_link([](DrivePage& page, const DriveLinkInfo& link) { page.ask_unlink(link); }),
  };
}

// Returns a copy, so the result stays valid after the next render. The lambda spells out its
// return type because a link and nullopt would otherwise not agree on one.
std::optional<DriveLinkInfo> DrivePage::link_by_id(const std::string& id) const {
  return m_links.read([&](const std::vector<DriveLinkInfo>& links) -> std::optional<DriveLinkInfo> {
    for (const auto& link : links)
      if (link.id == id) return link;
    return std::nullopt;
  });
}

// Passing no id asks for every link, where a row's own button passes its link's id. The toast only
// confirms the request; nothing here waits for a sync to finish.
void DrivePage::sync_all() {
  m_ctx->core()->network_back();
  m_ctx->core()->drive_sync_now(std::nullopt);
  m_ctx->toast("Synchronisation demandée.");
}

// ---- Drawing ----

void DrivePage::render(const std::vector<DriveLinkInfo>& links, const std::vector<DriveIssueInfo>& issues,
                       const DriveActivity& activity) {
  // Stored before any drawing, so that a handler looking up an id finds the links being drawn.
  m_links.set(links);
  // Comes from the last `render_everything`, and is none before the first one.
  const std::optional<DriveEverythingInfo> info = m_everything_info.get();
  // Issues count as content too: with no links and one issue the "links" page still shows, so the
  // issue can be reached, while the links group itself is hidden.
  render_mode(info, !links.empty() || !issues.empty());
  gtk_widget_set_visible(m_links_group, !links.empty());

  const auto now = std::chrono::system_clock::now();
  const model::activity::Page shown = model::activity::page(activity, now);
  const ffi::NetworkSettings network = m_ctx->network_settings();
  m_card.show(shown.card, model::activity::limit_label(network.upload_limit, network.download_limit));

  render_links(links, activity);
  render_issues(issues);

  m_running.show(shown.running, std::nullopt, std::nullopt);
  m_queued.show(
      shown.queued,
      fmt::format("{} · dans l'ordre où ils partiront, un à la fois par dossier", shown.queued_summary),
      shown.queued_more);
  m_finished.show(shown.finished, shown.finished_summary, std::nullopt);

  // Null until `set_on_files` is called. The local shared pointer keeps the callback alive even if
  // it replaces itself while running.
  if (auto on_files = m_on_files.get()) (*on_files)(activity.files_left);
}

// Links or issues always lead to the "links" page. With neither, an undecided mode gives "choice",
// syncing everything stays on "links", and both the chosen-folders mode and an unknown mode give
// "empty".
void DrivePage::render_mode(const std::optional<DriveEverythingInfo>& info, bool links_shown) {
  const std::optional<DriveSyncMode> mode = info ? std::optional(info->mode) : std::nullopt;
  const bool everything = mode == DriveSyncMode::All;
  const char* child = "links";
  if (!links_shown) {
    if (mode == DriveSyncMode::Undecided) {
      child = "choice";
    } else if (!everything) {
      child = "empty";
    }
  }
  // Relies on the stack having a visible named page, which `build` sees to before the first
  // render.
  if (std::string_view(child) != gtk_stack_get_visible_child_name(GTK_STACK(m_stack)))
    gtk_stack_set_visible_child_name(GTK_STACK(m_stack), child);
  // Adding single folders is offered unless everything is synced.
  gtk_widget_set_visible(m_add_button, !everything);
  // An unset mode equals no value, so this button stays hidden until the state is known.
  gtk_widget_set_visible(m_empty_everything_button, mode == DriveSyncMode::Chosen);
  if (everything) {
    set_group_texts(m_links_group, kEverythingTitle, kEverythingDescription);
  } else {
    set_group_texts(m_links_group, kLinksTitle, kLinksDescription);
  }

  // Only the two settled modes can be switched. For an undecided or unknown mode this stays empty,
  // the group is hidden, and the return below comes before the value is read.
  std::optional<model::everything::ModeSwitch> mode_switch;
  if (info && (everything || mode == DriveSyncMode::Chosen))
    mode_switch = model::everything::mode_switch(*info, home());
  gtk_widget_set_visible(m_mode_group, mode_switch.has_value());
  if (!mode_switch) return;
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(m_mode_row), mode_switch->title.c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(m_mode_row), glib_escape(mode_switch->subtitle).c_str());
  gtk_button_set_label(GTK_BUTTON(m_mode_button), mode_switch->button.c_str());
}

// Rows are rebuilt only when the ids or their order change; otherwise the same expanders are
// filled again and stay open. A link added, removed or moved rebuilds every row.
void DrivePage::render_links(const std::vector<DriveLinkInfo>& links, const DriveActivity& activity) {
  if (!same_ids(m_link_widgets, links)) {
    // The rows leave the group before the vector is cleared, as the vector holds the only pointers
    // by which to remove them.
    for (const auto& w : m_link_widgets)
      adw_preferences_group_remove(ADW_PREFERENCES_GROUP(m_links_group), w.expander);
    m_link_widgets.clear();
    const LinkHandlers handlers = link_handlers();
    for (const auto& link : links) {
      // The namespace is needed: inside the class, the plain name finds the page's own
      // `link_widgets` accessor.
      m_link_widgets.push_back(drive::link_widgets(link.id, handlers));
      adw_preferences_group_add(ADW_PREFERENCES_GROUP(m_links_group), m_link_widgets.back().expander);
    }
  }
  const auto now = std::chrono::system_clock::now();
  const auto where = home();
  // At this point there is one widget set per link in the same order, so one index serves both.
  // New rows get their first texts here as well.
  for (std::size_t i = 0; i < links.size(); ++i) fill(m_link_widgets[i], links[i], activity, now, where);
}

void DrivePage::render_issues(const std::vector<DriveIssueInfo>& issues) {
  // One comparison when nothing changed: a long list costs nothing to redraw.
  if (m_shown_issues && *m_shown_issues == issues) return;
  // Any difference replaces all the rows, since each one's handlers hold the issue it was built
  // from and would otherwise act on old data.
  for (GtkWidget* row : m_issue_rows)
    adw_preferences_group_remove(ADW_PREFERENCES_GROUP(m_issues_group), row);
  m_issue_rows.clear();
  gtk_widget_set_visible(m_issues_group, !issues.empty());
  adw_preferences_group_set_description(ADW_PREFERENCES_GROUP(m_issues_group),
                                        glib_escape(model::drive::issues_visible(issues.size())).c_str());
  std::weak_ptr<DrivePage> weak = weak_from_this();
  // Each row's handlers keep a copy of this. The page holds the widgets, so a shared pointer here
  // would close a circle and keep the page alive.
  const OnIssueAction on_action = [weak](const DriveIssueInfo& issue,
                                         const model::drive::IssueAction& action) {
    if (auto page = weak.lock()) page->act(issue, action);
  };
  m_issue_rows.reserve(issues.size());
  for (const auto& issue : issues) {
    GtkWidget* row = issue_row(issue, on_action);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(m_issues_group), row);
    m_issue_rows.push_back(row);
  }
  // Remembered for the comparison at the top. Before the first call it is unset, which differs
  // from an empty list, so the first render always gets past that check.
  m_shown_issues = issues;
}

// The state is stored before the view draws, so anything reading it from then on gets the new one.
// The stack and the mode group keep their old look until `render` runs.
void DrivePage::render_everything(const DriveEverythingInfo& info) {
  m_everything_info.set(info);
  m_ctx->everything.set(info);
  m_everything->render(info);
}

// Walks the widget tree without recursion, going down to the first child, then across to siblings.
// For a widget W with children A and B, where A holds C, the order is W, A, C, B. A null `widget`
// ends the loop at once.
void DrivePage::scroll(GtkWidget* widget, bool to_bottom) {
  GtkWidget* at = widget;
  while (at != nullptr) {
    if (GTK_IS_SCROLLED_WINDOW(at)) {
      GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(at));
      // The adjustment limits the value to its upper bound less the page size: with an upper bound
      // of 1000 and a page of 300, asking for 1000 lands on 700, the very bottom.
      gtk_adjustment_set_value(adjustment, to_bottom ? gtk_adjustment_get_upper(adjustment)
                                                     : gtk_adjustment_get_lower(adjustment));
      return;
    }
    if (GtkWidget* child = gtk_widget_get_first_child(at)) {
      at = child;
      continue;
    }
    // Next sibling, climbing back through the parents, never above the start.
    while (at != widget && gtk_widget_get_next_sibling(at) == nullptr) at = gtk_widget_get_parent(at);
    // Having climbed back to the start means the whole subtree was visited; stopping there keeps
    // the search out of the start's own siblings.
    at = at == widget ? nullptr : gtk_widget_get_next_sibling(at);
  }
}

}  // namespace quelt::ui::drive
