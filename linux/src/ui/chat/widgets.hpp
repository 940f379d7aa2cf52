// The rows of the Discussions channel list and the archived-channels dialog. Each returns a new
// floating widget. Names, previews and senders come from data: every label here is plain text.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/chat_list.hpp"

namespace quelt::ui::chat {

// "#" for a plain channel, a lock for a secret one, a globe for one open to outsiders.
GtkWidget* icon_widget(model::chat::ChannelIcon icon);

// A channel's row named `name`: icon, name (bold when unread), preview, mention badge.
GtkWidget* channel_widget(const model::chat::ChannelRow& row, const std::string& name);
// Brings a row made by channel_widget to show `row`, as channel_widget would have built it; false
// for any other widget.
bool update_channel_widget(GtkWidget* list_row, const model::chat::ChannelRow& row);

// An organisation's heading: avatar of the label's initials, the label in capitals, presence.
GtkWidget* group_header(const std::string& label, const std::optional<std::string>& presence);

// A row that can be neither activated nor selected, around `child`.
GtkWidget* passive_row(GtkWidget* child);

// A small dim caption as a passive row ("À découvrir", "Messages").
GtkWidget* section_row(const std::string& text);

// A dim note as a passive row (the empty list's text).
GtkWidget* note_row(const std::string& text);

// A message search hit, named "found:{organisation}:{channel}".
GtkWidget* found_widget(const model::chat::FoundRow& row, const std::string& heading);

// One row the channel list wants. Channel rows are keyed by their channel and brought up to date in
// place; the other rows by what they show, so a row that shows something else is made again.
struct WantedRow {
  enum class Kind { Heading, Section, Note, Channel, Discover, Found };
  Kind kind = Kind::Note;
  std::string key;
  const model::chat::ChannelRow* channel = nullptr;  // Channel, Discover
  const model::chat::FoundRow* found = nullptr;      // Found
  std::string text;                                  // heading label, section or note text, hit heading
  std::optional<std::string> presence;               // Heading

  static WantedRow heading(const std::string& organisation_id, const std::string& label,
                           std::optional<std::string> presence);
  static WantedRow section(const std::string& key, const std::string& text);
  static WantedRow note(const std::string& text);
  static WantedRow of_channel(const model::chat::ChannelRow& row, bool discover);
  static WantedRow hit(const model::chat::FoundRow& row, const std::string& heading);
};

// Makes `list` show the wanted rows in order, as if made afresh: a row already there under a wanted
// key is kept (a channel row updated), a channel row no longer wanted shows a new channel of its kind
// instead, every other row goes. The joined row of channel `open`, if any.
GtkWidget* place_rows(GtkListBox* list, const std::vector<WantedRow>& wanted, std::string_view open);

}  // namespace quelt::ui::chat
