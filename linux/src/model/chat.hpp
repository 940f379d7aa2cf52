// The texts of a discussion message: its display segments, its plain text, its Pango markup for a
// message bubble, and a one-line preview cut to a number of characters. Plain functions: they borrow
// their input, never fail and may run on any thread.
//
//   gtk_label_set_markup(bubble, model::chat::markup(message).c_str());
//   auto preview = model::chat::one_line(model::chat::plain(message), 80);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/chat_records.hpp"

namespace quelt::model::chat {

// The message's segments; without any, its raw body as one text segment (none when it is empty).
std::vector<ffi::BodySegment> segments(const ffi::ChatMessage& message);

// The segments' shown texts joined as they are: text, mention labels, document labels.
std::string plain(const ffi::ChatMessage& message);

// The text with exactly `"`, `&`, `'`, `<` and `>` replaced by their entities ("&#39;" for the
// apostrophe); everything else, control characters included, stays.
std::string escape(std::string_view text);

// Pango markup of the segments: text escaped, mentions and unlinked documents as bold on a tint,
// linked documents as a bold link (GtkLabel reads the "a" element).
std::string markup(const ffi::ChatMessage& message);

// The text with every run of Unicode white space turned into one space and both ends trimmed; when
// that holds more than `limit` characters (scalar values), its first `limit` - 1 characters without
// trailing space, then "…".
std::string one_line(std::string_view text, std::size_t limit);

}  // namespace quelt::model::chat
