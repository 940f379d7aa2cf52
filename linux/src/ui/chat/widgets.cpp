/*
 * Builds the rows of the chat list and lets a redraw reuse those already on screen. A caller
 * describes the list it wants as WantedRow values, and place_rows matches their keys against the
 * keys stored on the present rows, then keeps, converts, makes, moves or removes rows until both
 * agree. State between redraws lives on the list rows as object data: the key, and for channel
 * rows also the inner widgets with the data they show. WantedRow points at model rows without
 * copying them, so those must outlive the call to place_rows.
 */
#include "ui/chat/widgets.hpp"

#include <adwaita.h>
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ui/kit.hpp"

namespace quelt::ui::chat {
namespace {

GtkWidget* ellipsized(const std::string& text, std::initializer_list<const char*> classes) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // Ellipsizing also lowers the label's minimum width, so a long name is cut instead of forcing
  // the list wider.
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  for (const char* css : classes) gtk_widget_add_css_class(label, css);
  return label;
}

}  // namespace

GtkWidget* icon_widget(model::chat::ChannelIcon icon) {
  GtkWidget* widget = nullptr;
  // There is no default case: a new enumerator needs its own case, as the calls after the switch
  // need a widget.
  switch (icon) {
    case model::chat::ChannelIcon::Plain:
      widget = gtk_label_new("#");
      gtk_widget_add_css_class(widget, "heading");
      break;
    case model::chat::ChannelIcon::Secret:
      widget = gtk_image_new_from_icon_name("changes-prevent-symbolic");
      break;
    case model::chat::ChannelIcon::External:
      widget = gtk_image_new_from_icon_name("web-browser-symbolic");
      break;
  }
  gtk_widget_add_css_class(widget, "dim-label");
  // The label and the images get the same minimum width, so the names beside them line up; -1
  // leaves the height natural.
  gtk_widget_set_size_request(widget, 16, -1);
  gtk_widget_set_valign(widget, GTK_ALIGN_CENTER);
  return widget;
}

namespace {

// The widgets of a channel's row that change with it, and the row they show; kept on the list row.
struct ChannelParts {
  model::chat::ChannelRow shown;
  GtkWidget* box = nullptr;
  GtkWidget* icon = nullptr;
  GtkWidget* column = nullptr;
  GtkWidget* title = nullptr;
  GtkWidget* preview = nullptr;   // none without a preview
  GtkWidget* mentions = nullptr;  // none without mentions
};

// Finding data under this key is how update_channel_widget recognises a row built by
// channel_widget.
constexpr char kChannelParts[] = "quelt-channel-row";

GtkWidget* preview_label(const std::string& text) { return ellipsized(text, {"dim-label", "caption"}); }

GtkWidget* mentions_badge(const std::string& text) {
  // Born hidden: a tooltip given to a shown widget asks the display where the pointer is.
  GtkWidget* mentions = badge();
  gtk_widget_set_tooltip_text(mentions, "Mentions non lues");
  gtk_label_set_text(GTK_LABEL(mentions), text.c_str());
  gtk_widget_set_visible(mentions, true);
  return mentions;
}

}  // namespace

GtkWidget* channel_widget(const model::chat::ChannelRow& row, const std::string& name) {
  // The parts hold a copy of the row, so later updates can compare against it even after the
  // caller's row is gone.
  auto* p = new ChannelParts{.shown = row};
  p->box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_set_margin_top(p->box, 3);
  gtk_widget_set_margin_bottom(p->box, 3);
  p->icon = icon_widget(row.icon);
  gtk_box_append(GTK_BOX(p->box), p->icon);

  p->column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 1);
  gtk_widget_set_hexpand(p->column, true);
  gtk_widget_set_valign(p->column, GTK_ALIGN_CENTER);
  p->title = ellipsized(row.name, {});
  if (row.unread) gtk_widget_add_css_class(p->title, "heading");
  gtk_box_append(GTK_BOX(p->column), p->title);
  if (!row.preview.empty()) {
    p->preview = preview_label(row.preview);
    gtk_box_append(GTK_BOX(p->column), p->preview);
  }
  gtk_box_append(GTK_BOX(p->box), p->column);

  // Only rows with mentions carry a badge: a hidden one per row would cost every redraw.
  if (row.mentions) {
    p->mentions = mentions_badge(*row.mentions);
    gtk_box_append(GTK_BOX(p->box), p->mentions);
  }

  GtkWidget* list_row = gtk_list_box_row_new();
  gtk_widget_set_name(list_row, name.c_str());
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(list_row), p->box);
  // The list row owns the parts and deletes them when it is finalized. The widget pointers inside
  // are borrowed from the row's own tree and hold no reference.
  g_object_set_data_full(G_OBJECT(list_row), kChannelParts, p,
                         [](gpointer data) { delete static_cast<ChannelParts*>(data); });
  return list_row;
}

// Compares the new row with the one shown and touches just the widgets whose field differs. The
// widget name and the row key are left alone, so a caller that gives the row to another channel
// must set both itself, as place_rows does.
bool update_channel_widget(GtkWidget* list_row, const model::chat::ChannelRow& row) {
  auto* p = static_cast<ChannelParts*>(g_object_get_data(G_OBJECT(list_row), kChannelParts));
  if (p == nullptr) return false;
  // This refers to the stored row itself, so the old values are readable until the assignment at
  // the end, which must stay last.
  const auto& was = p->shown;
  if (was == row) return true;
  if (was.icon != row.icon) {
    GtkWidget* icon = icon_widget(row.icon);
    // The new icon goes in after the old one before that is removed, which keeps it ahead of the
    // text column; a plain append would put it at the end.
    gtk_box_insert_child_after(GTK_BOX(p->box), icon, p->icon);
    gtk_box_remove(GTK_BOX(p->box), p->icon);
    p->icon = icon;
  }
  if (was.name != row.name) gtk_label_set_text(GTK_LABEL(p->title), row.name.c_str());
  if (was.unread != row.unread) {
    if (row.unread) {
      gtk_widget_add_css_class(p->title, "heading");
    } else {
      gtk_widget_remove_css_class(p->title, "heading");
    }
  }
  // The preview label exists exactly when the shown preview is not empty. Going from "" to
  // "Bonjour" makes a label under the title, "Bonjour" to "Salut" changes its text, and back to ""
  // removes it.
  if (row.preview.empty()) {
    if (p->preview) gtk_box_remove(GTK_BOX(p->column), p->preview);
    p->preview = nullptr;
  } else if (!p->preview) {
    p->preview = preview_label(row.preview);
    gtk_box_append(GTK_BOX(p->column), p->preview);
  } else if (was.preview != row.preview) {
    gtk_label_set_text(GTK_LABEL(p->preview), row.preview.c_str());
  }
  // Same three cases as the preview, but on an optional. The badge is the last child of the box,
  // so appending puts it where channel_widget would.
  if (!row.mentions) {
    if (p->mentions) gtk_box_remove(GTK_BOX(p->box), p->mentions);
    p->mentions = nullptr;
  } else if (!p->mentions) {
    p->mentions = mentions_badge(*row.mentions);
    gtk_box_append(GTK_BOX(p->box), p->mentions);
  } else if (was.mentions != row.mentions) {
    gtk_label_set_text(GTK_LABEL(p->mentions), row.mentions->c_str());
  }
  p->shown = row;
  return true;
}

GtkWidget* group_header(const std::string& label, const std::optional<std::string>& presence) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_top(box, 10);
  gtk_widget_set_margin_bottom(box, 2);
  // The avatar takes the label as given, while the heading beside it shows the form header_label
  // returns.
  gtk_box_append(GTK_BOX(box), adw_avatar_new(20, label.c_str(), true));
  GtkWidget* heading = ellipsized(model::chat::header_label(label), {"caption-heading", "dim-label"});
  // The heading takes the spare width, which pushes the presence dot and its text to the far end.
  gtk_widget_set_hexpand(heading, true);
  gtk_box_append(GTK_BOX(box), heading);
  if (presence) {
    GtkWidget* dot = gtk_label_new("●");
    gtk_widget_add_css_class(dot, "success");
    gtk_widget_add_css_class(dot, "caption");
    gtk_box_append(GTK_BOX(box), dot);
    GtkWidget* text = gtk_label_new(presence->c_str());
    gtk_widget_add_css_class(text, "caption");
    gtk_widget_add_css_class(text, "dim-label");
    gtk_box_append(GTK_BOX(box), text);
  }
  return passive_row(box);
}

GtkWidget* passive_row(GtkWidget* child) {
  GtkWidget* row = gtk_list_box_row_new();
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), false);
  gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), false);
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), child);
  return row;
}

GtkWidget* section_row(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_add_css_class(label, "caption");
  gtk_widget_add_css_class(label, "dim-label");
  gtk_widget_set_margin_top(label, 6);
  return passive_row(label);
}

// The parameter is called note because one called text would hide the text() helper used below.
GtkWidget* note_row(const std::string& note) {
  GtkWidget* label = text(note, {"dim-label"});
  gtk_widget_set_margin_top(label, 12);
  gtk_widget_set_margin_start(label, 6);
  gtk_widget_set_margin_end(label, 6);
  return passive_row(label);
}

GtkWidget* found_widget(const model::chat::FoundRow& row, const std::string& heading) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_margin_top(box, 4);
  gtk_widget_set_margin_bottom(box, 4);
  gtk_box_append(GTK_BOX(box), ellipsized(heading, {"caption-heading"}));
  gtk_box_append(GTK_BOX(box), ellipsized(row.text, {"caption", "dim-label"}));
  GtkWidget* list_row = gtk_list_box_row_new();
  gtk_widget_set_name(list_row, fmt::format("found:{}:{}", row.organisation_id, row.channel_id).c_str());
  gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(list_row), box);
  return list_row;
}

// ---- Keeping rows across redraws ----

namespace {

// Kept apart from the widget name: the key decides whether a row can be reused.
constexpr char kRowKey[] = "quelt-row-key";

// A row's key: what it was made for ("" for a row made elsewhere).
std::string_view key_of(GtkWidget* row) {
  // The view returned points into the string stored on the row, so it is valid until that key is
  // replaced or the row is destroyed.
  const auto* key = static_cast<const char*>(g_object_get_data(G_OBJECT(row), kRowKey));
  return key ? key : "";
}

// These two prefixes are written by of_channel and read back by channel_kind. The keys of
// headings, sections, notes and hits start with other words, so they come out as -1.
constexpr std::string_view kChannelKey = "channel\x1f";
constexpr std::string_view kDiscoverKey = "discover\x1f";

// 0 for a joined channel's row, 1 for a row to discover, -1 for any other row.
int channel_kind(std::string_view key) {
  if (key.starts_with(kChannelKey)) return 0;
  if (key.starts_with(kDiscoverKey)) return 1;
  return -1;
}

// Equals the name found_widget gives its row. It opens the key of a hit, so equal texts found in
// two channels get different keys.
std::string found_name(const model::chat::FoundRow& row) {
  return fmt::format("found:{}:{}", row.organisation_id, row.channel_id);
}

// Dereferences channel or found according to the kind, so the value must come from one of the
// WantedRow factories, which set the pointer that goes with the kind.
GtkWidget* make_row(const WantedRow& w) {
  GtkWidget* row = nullptr;
  switch (w.kind) {
    case WantedRow::Kind::Heading:
      row = group_header(w.text, w.presence);
      break;
    case WantedRow::Kind::Section:
      row = section_row(w.text);
      break;
    case WantedRow::Kind::Note:
      row = note_row(w.text);
      break;
    case WantedRow::Kind::Channel:
      row = channel_widget(*w.channel, w.channel->id);
      break;
    case WantedRow::Kind::Discover:
      row = channel_widget(*w.channel, "discover:" + w.channel->id);
      gtk_widget_set_tooltip_text(row, "Rejoindre dans Quelt web");
      // The opacity is set on the child and the tooltip on the row. update_channel_widget replaces
      // neither, so both survive when the row is updated or passed to another channel to discover.
      gtk_widget_set_opacity(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)), 0.8);
      break;
    case WantedRow::Kind::Found:
      row = found_widget(*w.found, w.text);
      break;
  }
  // The row gets its own copy of the key, since the wanted rows may be gone by the next redraw.
  g_object_set_data_full(G_OBJECT(row), kRowKey, g_strdup(w.key.c_str()), g_free);
  return row;
}

}  // namespace

WantedRow WantedRow::heading(const std::string& organisation_id, const std::string& label,
                             std::optional<std::string> presence) {
  WantedRow w;
  w.kind = Kind::Heading;
  // The separator keeps neighbouring fields from running together. An absent presence is written
  // as one more separator, so it differs from a presence that is an empty string. The key must be
  // built before presence is moved from below.
  w.key = fmt::format("heading\x1f{}\x1f{}\x1f{}", organisation_id, label, presence.value_or("\x1f"));
  w.text = label;
  w.presence = std::move(presence);
  return w;
}

WantedRow WantedRow::section(const std::string& key, const std::string& text) {
  WantedRow w;
  w.kind = Kind::Section;
  w.key = fmt::format("section\x1f{}\x1f{}", key, text);
  w.text = text;
  return w;
}

WantedRow WantedRow::note(const std::string& text) {
  WantedRow w;
  w.kind = Kind::Note;
  w.key = fmt::format("note\x1f{}", text);
  w.text = text;
  return w;
}

WantedRow WantedRow::of_channel(const model::chat::ChannelRow& row, bool discover) {
  WantedRow w;
  w.kind = discover ? Kind::Discover : Kind::Channel;
  // Holds the id but not the name, preview or mentions, so a change in those keeps the key and the
  // row is updated in place. A channel that goes from discoverable to joined changes prefix and
  // gets another row.
  w.key = std::string(discover ? kDiscoverKey : kChannelKey) + row.id;
  w.channel = &row;
  return w;
}

WantedRow WantedRow::hit(const model::chat::FoundRow& row, const std::string& heading) {
  WantedRow w;
  w.kind = Kind::Found;
  // The heading and text are part of the key because a hit has no update path: a change in either
  // makes a new row.
  w.key = fmt::format("found\x1f{}\x1f{}\x1f{}", found_name(row), heading, row.text);
  w.found = &row;
  w.text = heading;
  return w;
}

// Example with joined channels, none focused: the list shows A, B, C and B, C, D are wanted. A is
// spare and is given to D. B and C are then moved to positions 0 and 1, and the old A row, now D,
// is already next in line and stays put.
GtkWidget* place_rows(GtkListBox* list, const std::vector<WantedRow>& wanted, std::string_view open) {
  // First each row is matched to the wanted row of its key. A channel row no longer wanted is then
  // given to a new channel of its kind, in order: bringing it up to date costs a few label changes
  // where a row made and one destroyed cost a dozen widgets. The row holding the keyboard focus is
  // not given away, so the focus never lands on another channel. Every other row goes. Then the
  // wanted rows are put in order: held rows moved where needed, new ones made.
  std::unordered_map<std::string_view, GtkWidget*> held;
  held.reserve(wanted.size());
  // A key wanted twice gets one slot here, as emplace leaves the first entry alone.
  for (const auto& w : wanted) held.emplace(w.key, nullptr);
  GtkWidget* widget = GTK_WIDGET(list);
  GtkWidget* focused = gtk_widget_get_focus_child(widget);
  std::vector<GtkWidget*> unwanted;
  std::vector<GtkWidget*> spare[2];  // channel rows, then rows to discover
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
    const std::string_view key = key_of(child);
    const auto it = held.find(key);
    // The first row with a wanted key takes the slot; another row with the same key is treated as
    // no longer wanted.
    if (it != held.end() && !it->second) {
      it->second = child;
    } else if (const int kind = channel_kind(key); kind >= 0 && child != focused) {
      spare[kind].push_back(child);
    } else {
      unwanted.push_back(child);
    }
  }
  std::size_t taken[2] = {0, 0};
  for (const auto& w : wanted) {
    const int kind = channel_kind(w.key);
    if (kind < 0) continue;
    // A reference to the slot, so the assignment below records the spare row for the placing loop.
    GtkWidget*& row = held.find(w.key)->second;
    if (row || taken[kind] == spare[kind].size()) continue;
    row = spare[kind][taken[kind]++];
    // Must match the name make_row gives for the same kind, as the row still bears that of its
    // former channel.
    const std::string name = kind == 1 ? "discover:" + w.channel->id : w.channel->id;
    gtk_widget_set_name(row, name.c_str());
    // Replaces and frees the old key, so the next redraw finds the row under its new channel.
    g_object_set_data_full(G_OBJECT(row), kRowKey, g_strdup(w.key.c_str()), g_free);
  }
  for (int kind : {0, 1}) {
    unwanted.insert(unwanted.end(), spare[kind].begin() + std::ptrdiff_t(taken[kind]), spare[kind].end());
  }
  // After this the list holds just the rows in held, which the walk with at relies on.
  for (GtkWidget* row : unwanted) gtk_list_box_remove(list, row);

  GtkWidget* open_row = nullptr;
  GtkWidget* at = gtk_widget_get_first_child(widget);  // the first kept row not yet placed
  int position = 0;
  for (const auto& w : wanted) {
    // Emptying the slot means that a second wanted row with the same key makes a new widget
    // instead of moving the one just placed.
    GtkWidget* row = std::exchange(held.find(w.key)->second, nullptr);
    if (!row) {
      row = make_row(w);
      gtk_list_box_insert(list, row, position);
    } else {
      // Needed for kept rows whose data changed and for spare rows that still show their former
      // channel. Rows without a channel need nothing, as their key covers what they show.
      if (w.channel) update_channel_widget(row, *w.channel);
      if (row == at) {
        at = gtk_widget_get_next_sibling(at);
      } else {
        // The list may hold the last reference, so without this one removing the row would destroy
        // it before it is inserted again.
        g_object_ref(row);
        gtk_list_box_remove(list, row);
        gtk_list_box_insert(list, row, position);
        g_object_unref(row);
      }
    }
    // A row to discover with the same id does not count as open. The result stays null when no
    // joined row matches.
    if (w.kind == WantedRow::Kind::Channel && w.channel->id == open) open_row = row;
    ++position;
  }
  return open_row;
}

}  // namespace quelt::ui::chat
