#include "model/chat.hpp"

#include <cstdint>
#include <type_traits>
#include <variant>

#include "util/utf8.hpp"

namespace quelt::model::chat {
namespace {

using ffi::BodySegment;

// Calls `visit` with each segment to show, the raw body standing in as one text segment when there
// are none, without copying any.
template <class Visit>
void each_segment(const ffi::ChatMessage& message, Visit&& visit) {
  if (!message.segments.empty()) {
    for (const auto& segment : message.segments) std::visit(visit, segment.value);
  } else if (!message.body.empty()) {
    visit(BodySegment::Text{message.body});
  }
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '"':
        entity = "&quot;";
        break;
      case '&':
        entity = "&amp;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      default:
        continue;
    }
    out.append(text, run, i - run);
    out.append(entity);
    run = i + 1;
  }
  out.append(text, run);
}

std::string_view shown(const BodySegment::Text& s) {
  return s.text;
}
std::string_view shown(const BodySegment::Mention& s) {
  return s.text;
}
std::string_view shown(const BodySegment::Document& s) {
  return s.label;
}

}  // namespace

std::vector<ffi::BodySegment> segments(const ffi::ChatMessage& message) {
  if (!message.segments.empty()) return message.segments;
  if (message.body.empty()) return {};
  return {BodySegment{BodySegment::Text{message.body}}};
}

std::string plain(const ffi::ChatMessage& message) {
  std::string out;
  each_segment(message, [&out](const auto& segment) { out.append(shown(segment)); });
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string markup(const ffi::ChatMessage& message) {
  std::string out;
  out.reserve(message.body.size() + 64);
  each_segment(message, [&out](const auto& segment) {
    using S = std::decay_t<decltype(segment)>;
    if constexpr (std::is_same_v<S, BodySegment::Text>) {
      append_escaped(out, segment.text);
    } else if constexpr (std::is_same_v<S, BodySegment::Mention>) {
      out.append(R"(<span weight="bold" background="#06b6d4" bgalpha="22%">)");
      append_escaped(out, segment.text);
      out.append("</span>");
    } else if (segment.link) {
      out.append(R"(<a href=")");
      append_escaped(out, *segment.link);
      out.append(R"(" title="Ouvrir dans Quelt web"><b>)");
      append_escaped(out, segment.label);
      out.append("</b></a>");
    } else {
      out.append(R"(<span weight="bold" background="#64748b" bgalpha="22%">)");
      append_escaped(out, segment.label);
      out.append("</span>");
    }
  });
  return out;
}

std::string one_line(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;  // characters in `out`
  std::size_t cut = 0;    // bytes of `out` holding its first limit - 1 characters, once known
  bool longer = false;
  // Adds one character; false once the line holds more than `limit`, which is all it needs to know.
  auto push = [&](std::string_view character) {
    if (limit > 0 && count == limit - 1) cut = out.size();
    out.append(character);
    if (++count > limit) longer = true;
    return !longer;
  };

  bool space = false;  // white space seen since the last character kept
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[at]);
    std::size_t length = 1;
    if (byte < 0x80) {
      if (byte == ' ' || (byte >= '\t' && byte <= '\r')) {
        space = true;
        ++at;
        continue;
      }
    } else if (std::size_t white = util::white_space_length(text, at)) {
      space = true;
      at += white;
      continue;
    } else {
      length = util::unit_length(text, at);
    }
    if (space && !out.empty() && !push(" ")) break;
    space = false;
    if (!push(text.substr(at, length))) break;
    at += length;
  }
  if (!longer) return out;

  out.resize(cut);
  // The only white space left in the line is the single space that joins two pieces.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  out.append("\u2026");
  return out;
}

}  // namespace quelt::model::chat
