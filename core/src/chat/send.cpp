/*
 * Sending stores work for the queue: one upload per attachment, then the message that refers to
 * their results, along with a pending row for display. The message action's key doubles as the
 * row's client key, which links the two until the message is delivered or withdrawn. Marking as
 * read goes through the same channel lane and keeps the latest read date still waiting there.
 * Channel ids are checked before they enter a request path, because they are inserted unencoded.
 */
#include <fmt/format.h>

#include "chat.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quelt::chat {

using nlohmann::json;

namespace {

constexpr std::string_view kInvalidId = "identifiant invalide";

std::string base_path(std::string_view channel_id) { return fmt::format("/v1/chat/channels/{}", channel_id); }

// The result stands inside a quoted header value, so a quote is escaped and line breaks are
// dropped: a"b.pdf becomes a%22b.pdf.
std::string safe_name(std::string_view filename) {
  std::string out;
  out.reserve(filename.size());
  for (char c : filename) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"') {
      out += "%22";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// On success this returns a view of the caller's own bytes, unchanged, so it lives no longer than
// the argument does.
Result<std::string_view> segment(std::string_view id) {
  auto refused = [] { return std::unexpected(error::Error::invalid_input(std::string(kInvalidId))); };
  // Ill-formed UTF-8 is no id either: it could hide a control character from the checks below.
  if (id.empty() || !util::is_valid_utf8(id)) return refused();
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    // "%" is refused as well because the id is not encoded later: "%2F" in a path could be read as
    // a slash.
    if (c < 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '%' || c == '\\') return refused();
    // U+0080 to U+009F are written C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9F) return refused();
  }
  return id;
}

// The first part carries the file name as written, since there it is content; only the copy in the
// second part's header goes through safe_name.
std::string multipart(std::string_view boundary, std::string_view filename, std::string_view content_type,
                      std::string content) {
  std::string body;
  body.reserve(content.size() + 512);
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\n{}\r\n", boundary, filename);
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                      boundary, safe_name(filename), content_type);
  body += content;
  // Clearing comes first because shrink_to_fit only asks for capacity to fall to the current size.
  // The file's bytes are then already held in the body, so the source buffer need not last until
  // the call ends.
  content.clear();
  content.shrink_to_fit();
  body += fmt::format("\r\n--{}--\r\n", boundary);
  return body;
}

// All input checks come before the first action is built, and everything is built before the
// single store call, so an early return leaves nothing queued. The message is then read back from
// the table rather than assembled from the arguments.
Result<Message> Chat::send(std::string_view channel_id, std::string body, std::optional<std::string> reply_to,
                           std::vector<OutgoingAttachment> attachments) const {
  TRY_VOID(segment(channel_id));
  const std::string base = base_path(channel_id);
  if (util::trim_white_space(body).empty() && attachments.empty())
    return std::unexpected(error::Error::invalid_input("message vide"));
  for (const auto& a : attachments) {
    // The type is copied unescaped into the part's header, so line breaks and quotes are refused
    // here, whereas a file name is cleaned by safe_name.
    if (a.content_type.empty() || a.content_type.find_first_of("\r\n\"") != std::string::npos)
      return std::unexpected(error::Error::invalid_input("type de fichier invalide"));
    if (util::trim_white_space(a.filename).empty())
      return std::unexpected(error::Error::invalid_input("fichier sans nom"));
  }

  std::vector<queue::Action> actions;
  actions.reserve(attachments.size() + 1);
  json described = json::array();
  json upload_keys = json::array();
  json attachment_ids = json::array();
  for (auto& a : attachments) {
    const std::string boundary = "quelt-desktop-" + util::uuid_v4_simple();
    // Taken before the content is moved into the form below, after which its size would no longer
    // be reliable.
    const std::size_t size = a.content.size();
    described.push_back(json{{"filename", a.filename}, {"contentType", a.content_type}, {"size", size}});
    std::string form = multipart(boundary, a.filename, a.content_type, std::move(a.content));
    auto upload = queue::Action::make(queue::Method::post(), base + "/attachments",
                                      queue::Payload::bytes(fmt::format("multipart/form-data; boundary={}", boundary),
                                                            std::move(form)));
    upload_keys.push_back(upload.key);
    // The server has given no attachment id yet, so the message refers to the upload by its key
    // and the "/id" of its result.
    attachment_ids.push_back(queue::result_of(upload.key, "/id"));
    actions.push_back(std::move(upload));
  }

  json request = {{"body", body}};
  if (reply_to) request["replyToMessageId"] = *reply_to;
  if (!attachment_ids.empty()) request["attachmentIds"] = std::move(attachment_ids);
  auto message = TRY(queue::Action::json_keyed(queue::Method::post(), base + "/messages", std::move(request), "clientKey"));
  const std::string client_key = message.key;
  // Written now: text that is not UTF-8 fails here, before anything is stored.
  TRY_VOID(queue::to_json_text(*message.body.as_json()));
  // Last in the list, after the uploads whose results it refers to.
  actions.push_back(std::move(message));

  // Here a missing reply is an explicit null, while the request leaves the member out. The body
  // can be moved now because the request took its own copy.
  json pending = {{"channelId", channel_id},
                  {"body", std::move(body)},
                  {"replyToMessageId", reply_to ? json(*reply_to) : json(nullptr)},
                  {"attachments", std::move(described)},
                  {"clientKey", client_key},
                  {"uploadKeys", std::move(upload_keys)}};
  const std::string pending_text = TRY(queue::to_json_text(pending));
  const std::string channel(channel_id);
  // Captures by reference, so it must run before send returns. If a row with this key already
  // exists it is kept, and the read below returns that one.
  auto insert = [&channel, &client_key, &pending_text](sqlite::Connection& tx) -> Result<void> {
    TRY_VOID(tx.execute(
        "INSERT INTO chat_message (channel_id, client_key, state, json) VALUES (?1, ?2, 'pending', ?3) ON CONFLICT "
        "DO NOTHING",
        channel, client_key, pending_text));
    return {};
  };
  TRY_VOID(m_inner->queue().store(queue::Lane::chat(channel), std::move(actions), std::nullopt, insert));

  // The lambda's scope gives the connection back before the text is parsed. The row may already be
  // 'sent' by now, if the queue delivered the message in the meantime, hence the two ways of
  // building the result.
  auto row = [&]() -> Result<std::tuple<std::string, std::string>> {
    auto conn = m_inner->conn();
    return conn->query_one<std::string, std::string>(
        "SELECT state, json FROM chat_message WHERE channel_id = ?1 AND client_key = ?2", channel, client_key);
  }();
  if (!row) return std::unexpected(std::move(row).error());
  auto& [state, text] = *row;
  auto object = TRY(util::parse_strict(text));
  if (state == "sent") return sent_message(std::move(object));
  return pending_message(std::move(object), false);
}

// Withdraws a message that is still waiting: the row tells which channel lane and which action
// keys to discard, and the row's removal is handed to the queue with them.
Result<void> Chat::discard(std::string_view client_key) const {
  std::optional<std::tuple<std::string, std::string>> row;
  {
    // The block ends the use of this connection before the queue is called.
    auto conn = m_inner->conn();
    row = TRY((conn->query_optional<std::string, std::string>(
        "SELECT channel_id, json FROM chat_message WHERE client_key = ?1 AND state = 'pending'", client_key)));
  }
  if (!row) return std::unexpected(error::Error::invalid_input("aucun envoi en attente de cette clé"));
  auto& [channel, text] = *row;
  auto pending = TRY(util::parse_strict(text));
  std::vector<std::string> keys;
  for (auto& key : message_keys(pending)) {
    if (util::is_uuid(key)) keys.push_back(std::move(key));
  }
  const std::string key(client_key);
  // The state is tested again because the message may have been sent since the read above; a sent
  // row then stays.
  auto remove = [&channel, &key](sqlite::Connection& tx) -> Result<void> {
    TRY_VOID(tx.execute("DELETE FROM chat_message WHERE channel_id = ?1 AND client_key = ?2 AND state = 'pending'",
                        channel, key));
    return {};
  };
  TRY_VOID(m_inner->queue().discard_keys(queue::Lane::chat(channel), keys, remove));
  return {};
}

Result<void> Chat::mark_read(std::string_view channel_id, std::string_view message_id) const {
  TRY_VOID(segment(channel_id));
  const std::string path = fmt::format("/v1/chat/channels/{}/read", channel_id);
  // The outer optional is empty when no such sent message is stored, the inner one when the row
  // has no creation date. Both are refused below.
  std::optional<std::optional<std::string>> created;
  {
    auto conn = m_inner->conn();
    created = TRY(conn->query_optional<std::optional<std::string>>(
        "SELECT created_at FROM chat_message WHERE id = ?1 AND channel_id = ?2 AND state = 'sent'", message_id,
        channel_id));
  }
  if (!created || !*created)
    return std::unexpected(error::Error::invalid_input("message inconnu : il n'est pas encore envoyé ni lu"));

  // Held from the reading of the waiting rows to the enqueuing, so that two calls cannot each miss
  // the other's date and leave the earlier one queued.
  std::lock_guard marker(m_inner->marker_lock());
  std::string up_to = std::move(**created);
  const auto lane = queue::Lane::chat(std::string(channel_id));
  auto waiting = TRY(m_inner->queue().pending_rows());
  for (const auto& row : waiting) {
    if (row.lane != lane || row.action.method != queue::Method::post() || row.action.path != path) continue;
    const auto* body = row.action.body.as_json();
    if (body == nullptr) continue;
    // Dates are compared as text. If a waiting action says 10:09 and this message is from 10:05
    // the same day, the new action carries 10:09, so replacing the old one does not move the mark
    // back.
    if (auto date = text_of(*body, "upTo"); date && *date > up_to) up_to = std::move(*date);
  }
  auto action = queue::Action::make(queue::Method::post(), path, queue::Payload::json(json{{"upTo", up_to}}));
  TRY_VOID(m_inner->queue().enqueue_superseding(lane, std::move(action)));
  auto conn = m_inner->conn();
  // Reached only once the action is queued; a failed enqueue leaves the counters as they were.
  TRY_VOID(conn->execute("UPDATE chat_channel SET unread_count = 0, mention_count = 0 WHERE id = ?1", channel_id));
  return {};
}

}  // namespace quelt::chat
