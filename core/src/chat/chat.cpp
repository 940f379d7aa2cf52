/*
 * Writes server chat data into the local database and reads back what catch-up and newest-page
 * reads need. Each channel list or message page is stored in one immediate transaction that
 * upserts, adjusts the sync mark where the page allows it, prunes and commits, so a failure part
 * way leaves the previous cache. The message deletions written here touch only rows in state
 * 'sent', so a pending send outlives a refused or vanished channel. When a queued send is
 * answered, the chat lane does the same upsert and prune inside the transaction it is handed.
 */
#include "chat.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "datadir.hpp"
#include "util/json.hpp"

namespace quelt::chat {

using nlohmann::json;

// ---- Chat ----

Result<Chat> Chat::open(session::Session session, queue::Queue queue) {
  auto conn = TRY(datadir::open_state(session.dir()));
  // Set before the queue is moved into Inner, after which this local one can no longer be used.
  queue.set_chat_handler(std::make_shared<ChatLane>());
  rt::Broadcast<ChatChange> changes(kChangeCapacity);
  auto inner = std::make_shared<Inner>(std::move(conn), std::move(session), std::move(queue), std::move(changes));
  return Chat(std::move(inner));
}

// Stops the tasks that follow() recorded. The list is swapped out under the lock, so abort() runs
// without holding it.
Chat::~Chat() {
  if (!m_follow) return;
  std::vector<rt::Task<void>> tasks;
  {
    std::lock_guard lock(m_follow->mutex);
    tasks.swap(m_follow->tasks);
  }
  for (const auto& task : tasks) task.abort();
}

// ---- Storing ----

Result<void> Inner::store_channels(std::string_view organisation_id, const std::vector<json>& channels) {
  // Makes the cached channels of one organisation match the server's list. With a and b cached and
  // b, c listed, a is deleted, b moves to position 0 and c is inserted at position 1.
  auto conn = this->conn();
  auto tx = TRY(immediate(*conn));
  // The ids known before this list arrived. The last loop needs them too, once some of their
  // channel rows are gone.
  auto cached = TRY(conn->query_all<std::string>("SELECT id FROM chat_channel WHERE organisation_id = ?1",
                                                 organisation_id));
  std::set<std::string, std::less<>> listed;
  for (const auto& channel : channels) {
    if (auto id = text_of(channel, "id")) listed.insert(std::move(*id));
  }
  for (const auto& id : cached) {
    if (!listed.contains(id)) TRY_VOID(conn->execute("DELETE FROM chat_channel WHERE id = ?1", id));
  }
  // The position is the index in the server's list. An element without an id is skipped but still
  // uses up its index, which leaves a gap and keeps the order.
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const auto& channel = channels[i];
    auto id = text_of(channel, "id");
    if (!id) continue;
    auto text = TRY(queue::to_json_text(channel));
    // An update on conflict rather than a replacement: columns not named here, synced_until among
    // them, keep their value for a channel already cached.
    TRY_VOID(conn->execute(
        "INSERT INTO chat_channel (id, organisation_id, position, unread_count, mention_count, json) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (id) DO UPDATE SET organisation_id = excluded.organisation_id, "
        "position = excluded.position, unread_count = excluded.unread_count, mention_count = "
        "excluded.mention_count, json = excluded.json",
        *id, organisation_id, std::int64_t(i), count_of(channel, "unreadCount"),
        count_of(channel, "unreadMentionCount"), text));
  }
  // Runs after the upserts, so the NOT EXISTS test sees the final channel rows and spares the
  // messages of channels still listed.
  for (const auto& id : cached) {
    TRY_VOID(conn->execute(
        "DELETE FROM chat_message WHERE channel_id = ?1 AND state = 'sent' AND NOT EXISTS (SELECT 1 FROM "
        "chat_channel WHERE id = ?1)",
        id));
  }
  TRY_VOID(tx.commit());
  return {};
}

// Stores the page that ends at the channel's latest message. Messages naming another channel are
// neither stored nor counted in the date range; dates are compared as text.
Result<void> Inner::store_newest(std::string_view channel_id, const std::vector<json>& page) {
  auto conn = this->conn();
  auto tx = TRY(immediate(*conn));
  std::optional<std::string> oldest;
  std::optional<std::string> newest;
  for (const auto& message : page) {
    if (text_of(message, "channelId") != channel_id) continue;
    TRY_VOID(upsert(*conn, message));
    if (auto date = text_of(message, "creationDate")) {
      if (!oldest || *date < *oldest) oldest = *date;
      if (!newest || *date > *newest) newest = *date;
    }
  }
  if (oldest) {
    // A full page may leave a gap between the mark and its oldest message. With the mark at 10:00
    // and the oldest at 10:05, cached rows before 10:05 are dropped; with the oldest at 09:55 the
    // page overlaps the mark and they stay. A short page has nothing missing before it.
    if (page.size() >= kFullPage) {
      auto mark = TRY(synced_until(*conn, channel_id));
      if (!mark || *oldest > *mark) TRY_VOID(drop_before(*conn, channel_id, *oldest));
    }
    // Follows the check above, which has to compare with the mark as it was before this page.
    TRY_VOID(advance(*conn, channel_id, *newest));
  }
  TRY_VOID(prune(*conn, channel_id));
  TRY_VOID(tx.commit());
  return {};
}

// Stores a page of older history. It says nothing about the latest messages, so the sync mark is
// left alone.
Result<void> Inner::store_messages(std::string_view channel_id, const std::vector<json>& page) {
  auto conn = this->conn();
  auto tx = TRY(immediate(*conn));
  for (const auto& message : page) {
    if (text_of(message, "channelId") == channel_id) TRY_VOID(upsert(*conn, message));
  }
  TRY_VOID(prune(*conn, channel_id));
  TRY_VOID(tx.commit());
  return {};
}

Result<void> Inner::forget_channel(std::string_view channel_id) {
  {
    auto conn = this->conn();
    auto tx = TRY(immediate(*conn));
    TRY_VOID(conn->execute("DELETE FROM chat_message WHERE channel_id = ?1 AND state = 'sent'", channel_id));
    TRY_VOID(conn->execute("DELETE FROM chat_channel WHERE id = ?1", channel_id));
    TRY_VOID(tx.commit());
  }
  spdlog::info("chat: channel {} was refused, its cache wiped", channel_id);
  return {};
}

Result<void> Inner::forget_organisation(std::string_view organisation_id) {
  {
    auto conn = this->conn();
    auto tx = TRY(immediate(*conn));
    // Goes before the channel deletion, because the subquery finds messages through their channel
    // rows. The json_extract test also catches messages whose channel is not cached.
    TRY_VOID(conn->execute(
        "DELETE FROM chat_message WHERE state = 'sent' AND (channel_id IN (SELECT id FROM chat_channel WHERE "
        "organisation_id = ?1) OR json_extract(json, '$.organisationId') = ?1)",
        organisation_id));
    TRY_VOID(conn->execute("DELETE FROM chat_channel WHERE organisation_id = ?1", organisation_id));
    TRY_VOID(tx.commit());
  }
  spdlog::info("chat: an organisation was refused, its cache wiped");
  return {};
}

Result<std::vector<Message>> Inner::pending_messages(std::string_view channel_id,
                                                     const std::vector<std::string>& blocked) {
  // Only the texts are read under the connection; parsing them waits until it is released.
  std::vector<std::string> texts;
  {
    auto conn = this->conn();
    auto read = TRY(begin_newest_read(*conn, channel_id));
    texts = TRY(pending_texts(*conn, channel_id));
    TRY_VOID(read.commit());
  }
  return pending_messages_of(texts, blocked);
}

Result<WrittenMark> Inner::written_mark(std::string_view channel_id) {
  // Taken before a page is requested and handed to sent_since() afterwards. One statement reads
  // both values at the same moment; a channel without rows gives an empty array and 0.
  auto conn = this->conn();
  auto [keys, last] = TRY((conn->query_one<std::string, std::int64_t>(
      "SELECT (SELECT json_group_array(client_key) FROM chat_message WHERE channel_id = ?1 AND state = 'pending' "
      "AND client_key IS NOT NULL), (SELECT COALESCE(MAX(local_id), 0) FROM chat_message WHERE channel_id = ?1)",
      channel_id)));
  return WrittenMark{std::move(keys), last};
}

Result<std::vector<Message>> Inner::sent_since(std::string_view channel_id, const WrittenMark& mark) {
  std::vector<std::string> texts;
  {
    auto conn = this->conn();
    // Finds sends that landed after the mark. With last_local_id 40 and k1 pending then, row 38
    // matches if it carries k1 and is now sent, row 41 matches by its id, and row 39, already sent
    // at the time, does not.
    texts = TRY(conn->query_all<std::string>(
        "SELECT json FROM chat_message WHERE channel_id = ?1 AND state = 'sent' AND client_key IS NOT NULL AND "
        "(local_id > ?2 OR client_key IN (SELECT value FROM json_each(?3))) ORDER BY local_id",
        channel_id, mark.last_local_id, mark.pending_keys));
  }
  std::vector<Message> messages;
  messages.reserve(texts.size());
  // One text that does not parse fails the whole read.
  for (const auto& text : texts) messages.push_back(sent_message(TRY(util::parse_strict(text))));
  return messages;
}

Result<std::vector<std::string>> Inner::blocked_keys() const {
  // Reads through the queue rather than conn(); callers in the read path finish this before they
  // take the connection.
  auto rows = TRY(m_queue.raw_rows("state = 'blocked'"));
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& raw : rows) keys.push_back(raw.parse().action.key);
  return keys;
}

Result<std::vector<Watermark>> Inner::watermarks() {
  auto conn = this->conn();
  // Channels without a mark are left out, as there is no point to catch up from. A missing
  // lastMessageDate comes back as an empty optional.
  auto rows = TRY((conn->query_all<std::string, std::string, std::string, std::optional<std::string>>(
      "SELECT id, organisation_id, synced_until, json_extract(json, '$.lastMessageDate') FROM chat_channel WHERE "
      "synced_until IS NOT NULL ORDER BY id")));
  std::vector<Watermark> marks;
  marks.reserve(rows.size());
  for (auto& [id, organisation, until, last] : rows) {
    marks.push_back(Watermark{std::move(id), std::move(organisation), std::move(until), std::move(last)});
  }
  return marks;
}

Result<std::vector<std::string>> Inner::query_strings(std::string_view sql) {
  auto conn = this->conn();
  // For statements without parameters; only the first column is read.
  auto stmt = TRY(conn->prepare(sql));
  TRY_VOID(stmt.bind_all());
  std::vector<std::string> out;
  for (;;) {
    if (!TRY(stmt.step())) return out;
    out.push_back(TRY(stmt.column<std::string>(0)));
  }
}

// ---- The chat lane ----

Result<std::optional<std::string>> ChatLane::complete(sqlite::Connection& tx, const queue::Completion& done) {
  // Works in the caller's transaction and leaves the commit to it. An answer that is not JSON, or
  // lacks creationDate or channelId, is no message to store and is passed over without an error.
  auto answer = util::parse_strict(done.response.text());
  if (!answer || !text_of(*answer, "creationDate")) return std::optional<std::string>{};
  auto channel = text_of(*answer, "channelId");
  if (!channel) return std::optional<std::string>{};
  TRY_VOID(upsert(tx, *answer));
  TRY_VOID(prune(tx, *channel));
  return std::optional<std::string>{};
}

bool ChatLane::drop_refused(const queue::Action& action, std::uint16_t status) const {
  // True only for a POST whose path ends in "/read" answered 403 or 404. A refused message send
  // gives false, and so does a read mark answered 500.
  return (status == 403 || status == 404) && action.method == queue::Method::post() && action.path.ends_with("/read");
}

}  // namespace quelt::chat
