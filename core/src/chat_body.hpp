// The markup of a chat message body: member mentions "@[u:id]", "@[all:here]", "@[all:channel]" and
// document references "#[d:type:id]", cut into display segments for the interface, and the test of
// whether a message is the signed-in user's own.
//
// Pure and never failing. Segments carry the body's characters as written: nothing is escaped or
// unescaped here (the interface escapes each piece when it builds its markup). A document link is
// built only from the web base, fixed texts and form-encoded ids, never from a member of the
// message. The scan is linear in the body's length, whatever the body holds.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::chat_body {

struct Segment {
  enum class Kind { Text, Mention, Document };
  Kind kind = Kind::Text;
  std::string text;
  std::optional<std::string> link;  // documents only

  bool operator==(const Segment&) const = default;
};

struct DocType {
  std::string_view label;
  std::string_view path;
};

// The body cut into segments, in order; the names and references come from `message`.
std::vector<Segment> segments(std::string_view body, const nlohmann::json& message, std::string_view web_base);
// The segment of the document reference of this type and id.
Segment document(const nlohmann::json& message, std::string_view web_base, std::string_view type,
                 std::string_view id);
// The label and web path segment of a listed type.
std::optional<DocType> doc_type(std::string_view type);
// The sender is the viewer: ids compared trimmed, without one leading "user_", ASCII lower case.
bool is_own(const std::optional<std::string>& sender_id, std::string_view viewer_id);

}  // namespace quelt::chat_body
