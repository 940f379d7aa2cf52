// The rows of the Discussions channel list and the archived-channels dialog. Each returns a new
// floating widget. Names, previews and senders come from data: every label here is plain text.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "model/chat_list.hpp"

namespace quelt::ui::chat {

// "#" for a plain channel, a lock for a secret one, a globe for one open to outsiders.
GtkWidget* icon_widget(model::chat::ChannelIcon icon);

// A channel's row named `name`: icon, name (bold when unread), preview, mention badge.
GtkWidget* channel_widget(const model::chat::ChannelRow& row, const std::string& name);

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

}  // namespace quelt::ui::chat
