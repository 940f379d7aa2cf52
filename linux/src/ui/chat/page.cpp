/*
 * Builds the widgets of a split view, a channel list beside one conversation, and turns the held
 * state into the rows of that list. User input comes in through signal handlers that lock a weak
 * reference to the page and pass on to one of its methods. Those methods change m_state in a
 * single step and then call render_list, which works out the rows wanted from the state and has
 * them placed in the list box. Replacing the organisations is the exception: it changes the state
 * without a redraw, so the rows follow at the next render_list.
 */
#include "ui/chat/page.hpp"

#include "model/chat_page.hpp"
#include "ui/chat/near_view.hpp"
#include "ui/chat/widgets.hpp"
#include "ui/compat/banner.hpp"
#include "ui/compat/toolbar_view.hpp"
#include "ui/composer.hpp"
#include "ui/ctx.hpp"
#include "ui/kit.hpp"
#include "ui/launch.hpp"

namespace quelt::ui::chat {
namespace {

using compat::connect_weak;
using compat::lock;

}  // namespace

// Construction takes two steps because build calls shared_from_this, which works only once a
// shared_ptr owns the object; called from the constructor it would throw std::bad_weak_ptr. The
// Private argument keeps outside code from constructing a page that was never built.
std::shared_ptr<ChatPage> ChatPage::create(std::shared_ptr<Ctx> ctx) {
  auto page = std::make_shared<ChatPage>(Private{}, std::move(ctx));
  page->build();
  return page;
}

ChatPage::ChatPage(Private, std::shared_ptr<Ctx> ctx) : m_ctx(std::move(ctx)) {}

// Runs once, from create. The widgets are made first and the handlers connected near the end, so a
// handler finds the members it uses already set.
void ChatPage::build() {
  const auto self = shared_from_this();

  // The sidebar: search, channel list, archived channels.
  GtkWidget* side = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  m_search = gtk_search_entry_new();
  g_object_set(m_search, "placeholder-text", "Rechercher un canal, un message…", nullptr);
  set_margins(m_search, 6, 6, 12, 12);
  gtk_box_append(GTK_BOX(side), m_search);
  m_list = gtk_list_box_new();
  gtk_widget_add_css_class(m_list, "navigation-sidebar");
  GtkWidget* list_scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(list_scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(list_scroll, true);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(list_scroll), m_list);
  gtk_box_append(GTK_BOX(side), list_scroll);

  m_archived = gtk_button_new();
  GtkWidget* archived_content = adw_button_content_new();
  adw_button_content_set_icon_name(ADW_BUTTON_CONTENT(archived_content), "user-trash-symbolic");
  adw_button_content_set_label(ADW_BUTTON_CONTENT(archived_content), "Canaux archivés");
  gtk_button_set_child(GTK_BUTTON(m_archived), archived_content);
  gtk_widget_add_css_class(m_archived, "flat");
  set_margins(m_archived, 0, 6, 6, 6);
  gtk_widget_set_halign(m_archived, GTK_ALIGN_START);

  compat::ToolbarView side_view;
  GtkWidget* side_header = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(side_header), adw_window_title_new("Discussions", ""));
  // Beside the conversation the window's buttons belong to the conversation's header.
  adw_header_bar_set_show_end_title_buttons(ADW_HEADER_BAR(side_header), false);
  side_view.add_top_bar(side_header);
  side_view.set_content(side);
  side_view.add_bottom_bar(m_archived);
  auto sidebar = compat::NavigationPage::create(side_view.widget(), "Discussions", "channels");

  // The conversation.
  m_banner = compat::Banner::create("");
  m_message_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  set_margins(m_message_box, 18, 18, 12, 12);
  GtkWidget* clamp = adw_clamp_new();
  adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 820);
  adw_clamp_set_tightening_threshold(ADW_CLAMP(clamp), 600);
  adw_clamp_set_child(ADW_CLAMP(clamp), m_message_box);
  m_scroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(m_scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(m_scroller, true);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(m_scroller), clamp);
  // The near-view code takes the parent of the message box as the scrolled content. Here that is
  // the clamp, the scroller's own child, so the box's offset within it is also its place in the
  // scroll range. A further container with an offset between clamp and scroller would shift that
  // reckoning.
  map_near_view(m_scroller, m_message_box);

  // The send button and Return reach the page weakly: the composer lives inside it.
  std::weak_ptr<ChatPage> weak = self;
  Composer composer = ui::composer("Écrire un message", "Envoyer (Entrée)", nullptr, [weak] {
    if (auto page = weak.lock()) page->send();
  });
  m_composer_view = composer.view;
  m_composer_root = composer.root;

  GtkWidget* empty = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(empty), "chat-message-new-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(empty), "Choisissez une discussion");
  adw_status_page_set_description(
      ADW_STATUS_PAGE(empty),
      "Les messages récents restent lisibles hors ligne. Ceux que vous écrivez partent au retour du réseau.");
  m_stack = GTK_STACK(gtk_stack_new());
  gtk_stack_add_named(m_stack, empty, "empty");
  gtk_stack_add_named(m_stack, m_scroller, "open");

  GtkWidget* chooser = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  set_margins(chooser, 6, 6, 6, 6);
  // The first check button leads the group and the later ones join it, which makes them exclusive
  // radio choices. None is active yet, so no level is claimed before a channel's own is known.
  GtkWidget* first = nullptr;
  for (const auto& [level, label] : {std::pair{ffi::ChannelNotificationLevel::All, "Tout"},
                                     std::pair{ffi::ChannelNotificationLevel::Mentions, "Mentions"},
                                     std::pair{ffi::ChannelNotificationLevel::Muted, "Muet"}}) {
    GtkWidget* check = gtk_check_button_new_with_label(label);
    if (first) {
      gtk_check_button_set_group(GTK_CHECK_BUTTON(check), GTK_CHECK_BUTTON(first));
    } else {
      first = check;
    }
    gtk_box_append(GTK_BOX(chooser), check);
    // Each level is kept with its button, in display order; the handlers are connected from this
    // list further down.
    m_levels.emplace_back(level, check);
  }
  GtkWidget* popover = gtk_popover_new();
  gtk_popover_set_child(GTK_POPOVER(popover), chooser);
  m_level_button = gtk_menu_button_new();
  gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(m_level_button), "preferences-system-notifications-symbolic");
  gtk_widget_set_tooltip_text(m_level_button, "Niveau de notification");
  gtk_menu_button_set_popover(GTK_MENU_BUTTON(m_level_button), popover);
  gtk_widget_set_visible(m_level_button, false);

  m_title = ADW_WINDOW_TITLE(adw_window_title_new("Discussion", ""));

  PageFrame frame = page(*m_ctx, GTK_WIDGET(m_title), GTK_WIDGET(m_stack));
  adw_header_bar_pack_end(ADW_HEADER_BAR(frame.header), m_level_button);
  // With the sidebar header's hidden end buttons, this is the side-by-side arrangement, the same
  // one the handler below restores when it receives false.
  adw_header_bar_set_show_start_title_buttons(ADW_HEADER_BAR(frame.header), false);
  frame.view.add_top_bar(m_banner->widget());
  frame.view.add_bottom_bar(m_composer_root);
  frame.view.set_flat_bottom(true);
  m_content = compat::NavigationPage::create(frame.view.widget(), "Discussion", "channel");

  m_split = compat::NavigationSplitView::create(std::move(sidebar), m_content);
  m_split->set_sidebar_width(260, 340);
  // Side by side, the window's buttons sit at the outer edges; collapsed, each half has them all.
  GtkWidget* content_header = frame.header;
  // The handler captures the two header widgets, not the page, so it adds no strong reference from
  // the split view back to its owner.
  m_split->collapsed_changed.connect([side_header, content_header](bool collapsed) {
    adw_header_bar_set_show_end_title_buttons(ADW_HEADER_BAR(side_header), collapsed);
    adw_header_bar_set_show_start_title_buttons(ADW_HEADER_BAR(content_header), collapsed);
  });

  // A row carries its meaning in its widget name, so one handler serves channels, channels to join
  // and message hits alike. A null name becomes the empty string, since building a std::string
  // from null is undefined.
  connect_weak(m_list, "row-activated", self, [](GtkListBox*, GtkListBoxRow* row, gpointer data) {
    auto page = lock<ChatPage>(data);
    if (!page) return;
    const char* name = gtk_widget_get_name(GTK_WIDGET(row));
    page->activate(name ? name : "");
  });
  // GtkSearchEntry emits this after a short pause in typing, so a fast typist doesn't cause a
  // redraw and a server search per letter. Emptying the entry is reported at once.
  connect_weak(m_search, "search-changed", self, [](GtkSearchEntry* entry, gpointer data) {
    auto page = lock<ChatPage>(data);
    if (!page) return;
    page->search_changed(gtk_editable_get_text(GTK_EDITABLE(entry)));
  });
  connect_weak(m_archived, "clicked", self, [](GtkButton*, gpointer data) {
    if (auto page = lock<ChatPage>(data)) page->show_archived();
  });
  for (const auto& [level, check] : m_levels) {
    // The level rides on the button itself, so one handler serves all three.
    g_object_set_data(G_OBJECT(check), "quelt-level", GINT_TO_POINTER(static_cast<int>(level)));
    connect_weak(check, "toggled", self, [](GtkCheckButton* button, gpointer data) {
      auto page = lock<ChatPage>(data);
      if (!page) return;
      // Moving from one level to another toggles two buttons: going from "Tout" to "Muet", the
      // first reports itself inactive and is ignored, and the second sets the level.
      // m_updating_levels holds back toggles made while the code itself brings the chooser up to
      // date, which would otherwise count as the user's choice.
      if (!gtk_check_button_get_active(button) || page->m_updating_levels.get()) return;
      const auto level = static_cast<ffi::ChannelNotificationLevel>(
          GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "quelt-level")));
      page->set_level(level);
    });
  }

  gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(m_list), true);
  set_empty_state();
}

// The composer is a bottom bar outside the stack, so switching the stack's page leaves it visible;
// it has to be hidden separately.
void ChatPage::set_empty_state() {
  gtk_stack_set_visible_child_name(m_stack, "empty");
  gtk_widget_set_visible(m_composer_root, false);
}

// ---- The channel list ----

void ChatPage::render_list() {
  // Texts are worked out with the state borrowed; widgets are made after.
  struct Drawn {
    std::vector<model::chat::ChannelGroup> groups;
    std::map<std::string, std::uint32_t> presence;
    std::optional<std::string> open;
    std::string query;
    std::vector<std::pair<model::chat::FoundRow, std::string>> found;  // row, heading
  };
  const Drawn d = m_state.update([](const State& s) {
    Drawn out{model::chat::grouped(s.organisations, s.channels, s.query), s.presence, s.open, s.query, {}};
    // Hits are drawn only if the query is long enough for a message search, even when some are
    // held for a shorter one.
    if (model::chat::searches_messages(s.query)) {
      for (const auto& hit : s.found) {
        auto row = model::chat::found_row(hit);
        // The heading is worked out from the row before the row is moved into the list; the other
        // way round it would read a moved-from row.
        auto heading = model::chat::found_heading(row, s.channels);
        out.found.emplace_back(std::move(row), std::move(heading));
      }
    }
    return out;
  });

  // The rows wanted, top to bottom. Channel rows are keyed by their name and brought up to date in
  // place; the others by what they show, so a changed one is made again.
  std::vector<WantedRow> planned;
  for (const auto& group : d.groups) {
    // An organisation without a count stays empty instead of becoming 0, so the label can tell an
    // unknown presence from nobody present.
    std::optional<std::uint32_t> present;
    if (auto it = d.presence.find(group.id); it != d.presence.end()) present = it->second;
    planned.push_back(WantedRow::heading(group.id, group.label, model::chat::presence_label(present)));
    for (const auto& row : group.channels) planned.push_back(WantedRow::of_channel(row, false));
    if (!group.discover.empty()) {
      // The organisation id keeps these keys apart: groups "a" and "b" give "discover:a" and
      // "discover:b", though both sections show the same text.
      planned.push_back(WantedRow::section("discover:" + group.id, "À découvrir"));
      for (const auto& row : group.discover) planned.push_back(WantedRow::of_channel(row, true));
    }
  }
  // This note concerns channels alone: message hits can still follow it when no channel matches
  // the query.
  if (d.groups.empty()) planned.push_back(WantedRow::note(model::chat::no_channel(d.query)));
  if (!d.found.empty()) {
    planned.push_back(WantedRow::section("messages", "Messages"));
    for (const auto& [row, heading] : d.found) planned.push_back(WantedRow::hit(row, heading));
  }

  // Returns the open channel's row, or null when the list doesn't hold it, for instance when the
  // search filters it out. The empty string stands for no open channel.
  GtkWidget* open_row = place_rows(GTK_LIST_BOX(m_list), planned, d.open.value_or(""));
  // The open channel's row is selected again; nothing else ever is.
  if (open_row) {
    gtk_list_box_select_row(GTK_LIST_BOX(m_list), GTK_LIST_BOX_ROW(open_row));
  } else {
    gtk_list_box_unselect_all(GTK_LIST_BOX(m_list));
  }
}

void ChatPage::set_organisations(std::vector<ffi::OrganisationInfo> organisations) {
  m_state.update([&](State& s) {
    // Pruning comes before the move below, because the predicate still reads the new list. With
    // channels cached for a and b and a new list of b and c, a is dropped, b keeps its channels,
    // and c has none until a refresh reads them. An empty list drops everything.
    std::erase_if(s.channels, [&](const auto& entry) {
      for (const auto& o : organisations) {
        if (o.id == entry.first) return false;
      }
      return true;
    });
    s.organisations = std::move(organisations);
  });
}

void ChatPage::render_channels(std::vector<ffi::ChannelInfo> channels,
                               std::map<std::string, std::uint32_t> presence) {
  m_state.update([&](State& s) {
    // The whole cache is replaced here, whereas a refresh overwrites only the organisations it
    // managed to read.
    s.channels = model::chat::by_organisation(std::move(channels));
    s.presence = std::move(presence);
    // Stamped as if just read, so the next refresh measures from now whether presence is due.
    s.presence_at = std::chrono::steady_clock::now();
  });
  render_list();
}

void ChatPage::search_for(const std::string& query, std::vector<ffi::FoundMessage> found) {
  // The entry first: emptied on the way, it reports the empty text at once; its report of the new
  // text comes later and then finds the query already held.
  gtk_editable_set_text(GTK_EDITABLE(m_search), query.c_str());
  // Both go in together, before the entry's delayed report arrives. Were the old query still held
  // then, search_changed would see a new text, clear these hits and start a server search.
  m_state.update([&](State& s) {
    s.query = query;
    s.found = std::move(found);
  });
  render_list();
}

// Joining happens on the web, so that case opens an address and leaves the conversation as it is;
// only Open changes the channel shown.
void ChatPage::activate(const std::string& name) {
  const auto what = model::chat::activation(name);
  switch (what.kind) {
    case model::chat::Activation::Kind::Nothing:
      return;
    case model::chat::Activation::Kind::Join:
      open_uri(m_ctx->window(), model::chat::channel_web_address(m_ctx->core()->web_base(), what.channel_id));
      return;
    case model::chat::Activation::Kind::Open:
      open_channel(what.channel_id);
      return;
  }
}

std::optional<ffi::ChannelInfo> ChatPage::channel(const std::string& id) const {
  // A read of the cell, not a borrow: the shell may ask from inside a redraw's signal.
  return m_state.read([&](const State& s) -> std::optional<ffi::ChannelInfo> {
    // find_channel gives a pointer into the cached channels, so the record is copied before the
    // read ends; a later refresh may replace what it points to.
    if (const auto* found = model::chat::find_channel(s.channels, id)) return *found;
    return std::nullopt;
  });
}

std::optional<std::string> ChatPage::channel_name(const std::string& id) const {
  if (auto found = channel(id)) return found->name;
  return std::nullopt;
}

}  // namespace quelt::ui::chat
