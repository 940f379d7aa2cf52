/*
 * Checks the local chat cache: how server copies, pending sends and channel lists are merged into
 * the state database, and what is later dropped. Tests write through the cache's own functions or
 * the queue, then read the tables over a second connection, so they see only committed data. Two
 * rules run through them: pending rows belong to the queue and outlive every wipe or pruning of
 * sent messages, and a channel's watermark, the date up to which it is synced, only moves forward.
 */
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "chat.hpp"
#include "datadir.hpp"
#include "fmt/format.h"
#include "support/log_capture.hpp"
#include "support/session_world.hpp"

namespace quelt::chat {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A date `days` before now, in the server's form (text order is time order).
std::string days_ago(int days, int second = 0) {
  // A day counts as exactly 24 hours here.
  const auto at = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t secs = ms / 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The milliseconds are always zero, so messages made in the same second share a date and are
  // ordered by local id. The shift in seconds wraps within the minute: 50 plus 20 gives 10, with
  // no carry, so it varies the dates without moving them out of their minute.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, (tm.tm_sec + second) % 60, 0);
}

// The smallest message the cache fully accepts. It has no clientKey, like a live copy that does
// not say which send it came from.
json message(std::string id, std::string channel, std::string date) {
  return json{{"id", std::move(id)}, {"channelId", std::move(channel)}, {"creationDate", std::move(date)},
              {"body", "texte"}};
}

// "2024-05-01T10:00:00.000Z" plus `n` seconds: distinct, ordered dates.
std::string at(int n) {
  // Seconds are counted from midnight on the first of May: at(148) is 2024-05-01T00:02:28.000Z.
  // Fixed-width fields make text order match time order.
  return fmt::format("2024-05-{:02}T{:02}:{:02}:{:02}.000Z", 1 + n / 86400, (n / 3600) % 24, (n / 60) % 60, n % 60);
}

// Gives each test an open Chat over a fresh directory. Members are destroyed in reverse order, so
// the Chat goes before the queue and session it was opened with.
class ChatCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_session.emplace(m_world.open(test::tokens_of("a", "r", 1h)));
    // The queue must be open before the Chat, which registers its lane handler on it.
    auto queue = queue::Queue::open(m_world.dir);
    ASSERT_TRUE(queue) << queue.error().debug();
    m_queue.emplace(std::move(*queue));
    auto chat = Chat::open(*m_session, *m_queue);
    ASSERT_TRUE(chat) << chat.error().debug();
    m_chat.emplace(std::move(*chat));
    auto db = datadir::open_state(m_world.dir);
    ASSERT_TRUE(db);
    m_db.emplace(std::move(*db));
  }

  Inner& inner() { return *m_chat->inner(); }
  std::int64_t count(const std::string& sql) { return m_db->query_one<std::int64_t>(sql).value(); }
  std::vector<std::string> texts(const std::string& sql) { return m_db->query_all<std::string>(sql).value(); }
  // Reads the watermark through the cache's own function; nullopt means that the channel has none
  // or is unknown.
  std::optional<std::string> mark(const std::string& channel) {
    auto conn = inner().conn();
    return synced_until(*conn, channel).value();
  }

  // A pending row written through the queue with its message action, as a send writes it.
  std::string write_pending(const std::string& channel, std::string body = "en attente",
                            std::vector<std::string> upload_keys = {}) {
    auto action =
        queue::Action::json_keyed(queue::Method::post(), "/v1/chat/channels/" + channel + "/messages",
                                  json{{"body", body}}, "clientKey")
            .value();
    // Copied before the action is moved into the queue below. This key links the queued action,
    // the pending row and the server's later copy.
    const std::string key = action.key;
    // The stored JSON repeats the upload keys, through which a blocked upload later marks this
    // message as blocked.
    json pending = {{"clientKey", key}, {"channelId", channel}, {"body", body}, {"uploadKeys", upload_keys}};
    // Handed to the queue to run on its transaction, so the action and the pending row are stored
    // together or not at all. A pending row without an action would count as an orphan and be
    // dropped at the next listing.
    auto writes = [&](sqlite::Connection& tx) -> Result<void> {
      TRY_VOID(tx.execute(
          "INSERT INTO chat_message (channel_id, client_key, state, json) VALUES (?1, ?2, 'pending', ?3)", channel,
          key, pending.dump()));
      return {};
    };
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(m_queue->enqueue_with(queue::Lane::chat(channel), std::move(action), writes));
    return key;
  }

  void store_channels(const std::string& organisation, std::vector<json> channels) {
    ASSERT_TRUE(inner().store_channels(organisation, channels));
  }
  void store_newest(const std::string& channel, std::vector<json> page) {
    auto stored = inner().store_newest(channel, page);
    ASSERT_TRUE(stored) << stored.error().debug();
  }
  std::int64_t sent_in(const std::string& channel) {
    return count("SELECT COUNT(*) FROM chat_message WHERE state = 'sent' AND channel_id = '" + channel + "'");
  }

  test::World m_world;
  std::optional<session::Session> m_session;
  std::optional<queue::Queue> m_queue;
  std::optional<Chat> m_chat;
  std::optional<sqlite::Connection> m_db;
};

// One registration covers all chat lanes: the lookup finds a ChatLane for c1 and c2 although
// neither channel was ever mentioned.
TEST_F(ChatCacheTest, OpeningRegistersTheChatLaneAndBroadcastsToNobody) {
  EXPECT_NE(m_queue->handler("chat:c1"), nullptr);
  EXPECT_NE(dynamic_cast<ChatLane*>(m_queue->handler("chat:c2").get()), nullptr);
  inner().broadcast(ChatChange::resync());  // nobody listens: no error
  auto rx = m_chat->changes();
  inner().broadcast(ChatChange{events::UserEvent{"chat-channel-read", "o1", json{{"channelId", "c1"}}}});
  // The subscription came after the resync, so the first change received is the read event:
  // earlier broadcasts are not replayed.
  auto got = rx.try_recv();
  ASSERT_TRUE(got && *got);
  ASSERT_TRUE((*got)->event);
  EXPECT_EQ((*got)->event->type, "chat-channel-read");
}

TEST_F(ChatCacheTest, OpeningFailsWithoutTheStateDatabase) {
  // The session is opened first, while its directory is still intact.
  auto session = m_world.open(test::tokens_of("a", "r", 1h));
  std::filesystem::remove_all(m_world.dir);
  std::filesystem::create_directories(m_world.dir);
  std::filesystem::create_directory(m_world.dir / "state.sqlite");  // a directory where the file goes
  // This queue opens in another directory, so the only thing left to fail is the Chat's own
  // database.
  auto fresh = queue::Queue::open(m_world.temp.path());
  ASSERT_TRUE(fresh);
  auto chat = Chat::open(session, *fresh);
  ASSERT_FALSE(chat);
  // A failed opening must leave no handler behind on the queue.
  EXPECT_EQ(fresh->handler("chat:c1"), nullptr);
}

// The live copy and the lane's answer to a send can arrive in either order. Whichever comes first,
// one row must remain, carrying both the server id and the client key.
TEST_F(ChatCacheTest, SentCopyBeforeTheLanesAnswer) {
  // The live copy without client key comes first: it is inserted under its id; the lane's answer
  // removes the pending row and gives the row its client key.
  const auto key = write_pending("c1");
  {
    auto conn = inner().conn();
    ASSERT_TRUE(upsert(*conn, message("m1", "c1", at(1))));
    // For now the message appears twice: nothing in the live copy links it to the pending row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message"), 2);
    auto answer = message("m1", "c1", at(1));
    answer["clientKey"] = key;
    ASSERT_TRUE(upsert(*conn, answer));
    // A later copy without the key keeps it.
    ASSERT_TRUE(upsert(*conn, message("m1", "c1", at(2))));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message"), 1);
  EXPECT_EQ(texts("SELECT client_key FROM chat_message WHERE id = 'm1'"), std::vector<std::string>{key});
  // The last copy wins for the date, though it lacked the client key.
  EXPECT_EQ(texts("SELECT created_at FROM chat_message WHERE id = 'm1'"), std::vector<std::string>{at(2)});
  // created_ms is derived from the date and must follow it, since pruning judges age by it.
  EXPECT_EQ(count("SELECT created_ms FROM chat_message WHERE id = 'm1'"), *epoch_ms(at(2)));

  // A live copy carrying the client key turns the pending row into the sent one at once.
  const auto key2 = write_pending("c1");
  // The local id is noted so the test can show that the pending row was updated in place, not
  // deleted and inserted again.
  const auto local = count("SELECT local_id FROM chat_message WHERE client_key = '" + key2 + "'");
  auto copy = message("m2", "c1", at(3));
  copy["clientKey"] = key2;
  {
    auto conn = inner().conn();
    ASSERT_TRUE(upsert(*conn, copy));
  }
  // Same local id with a new state: anything that refers to the row by local id stays valid across
  // the send.
  EXPECT_EQ(count("SELECT local_id FROM chat_message WHERE id = 'm2' AND state = 'sent'"), local);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE state = 'pending'"), 0);
}

// The other order: the answer carries the client key, so it converts the pending row, and the live
// copy then finds the row by its id.
TEST_F(ChatCacheTest, LanesAnswerFirstKeepsTheLocalId) {
  const auto key = write_pending("c1");
  const auto local = count("SELECT local_id FROM chat_message WHERE client_key = '" + key + "'");
  auto answer = message("m1", "c1", at(1));
  answer["clientKey"] = key;
  {
    auto conn = inner().conn();
    ASSERT_TRUE(upsert(*conn, answer));
    ASSERT_TRUE(upsert(*conn, message("m1", "c1", at(1))));  // then the live copy
    // Skipped without error: no text id or channel.
    ASSERT_TRUE(upsert(*conn, json{{"id", 5}, {"channelId", "c1"}}));
    // A message without a channel could not be listed anywhere, so it is ignored, and one odd
    // message does not fail a whole batch.
    ASSERT_TRUE(upsert(*conn, json{{"id", "m7"}}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message"), 1);
  EXPECT_EQ(count("SELECT local_id FROM chat_message WHERE id = 'm1' AND state = 'sent'"), local);
  EXPECT_EQ(texts("SELECT client_key FROM chat_message WHERE id = 'm1'"), std::vector<std::string>{key});
}

// A stored list is the full truth for its organisation: channels missing from it are dropped along
// with their sent messages.
TEST_F(ChatCacheTest, ChannelListsReplaceTheOrganisationsChannels) {
  // The position is the index in the received list. The entry with a numeric id is skipped but
  // keeps its place, so c2 gets 2 and not 1. An unread count of 2.5 is not an integer and is
  // stored as 0.
  store_channels("o1", {{{"id", "c1"}, {"unreadCount", 3}, {"unreadMentionCount", 1}},
                        {{"id", 7}},
                        {{"id", "c2"}, {"unreadCount", 2.5}}});
  EXPECT_EQ(texts("SELECT id || ':' || position || ':' || unread_count || ':' || mention_count FROM chat_channel "
                  "ORDER BY position"),
            (std::vector<std::string>{"c1:0:3:1", "c2:2:0:0"}));
  store_newest("c2", {message("m1", "c2", at(1))});
  write_pending("c2");
  ASSERT_EQ(mark("c2"), at(1));

  // c2 goes with its sent messages, not its pending one.
  store_channels("o1", {{{"id", "c1"}}});
  EXPECT_EQ(texts("SELECT id FROM chat_channel"), std::vector<std::string>{"c1"});
  EXPECT_EQ(sent_in("c2"), 0);
  // The pending message survives its channel, because its action is still in the queue.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE state = 'pending' AND channel_id = 'c2'"), 1);

  // A channel moving to another organisation keeps its watermark.
  store_newest("c1", {message("m2", "c1", at(2))});
  // c1 is listed under o2 without having been removed from o1 first. The row changes organisation
  // in place, so its messages and watermark stay.
  store_channels("o2", {{{"id", "x"}}, {{"id", "c1"}, {"name", "Général"}}});
  EXPECT_EQ(texts("SELECT organisation_id || ':' || position FROM chat_channel WHERE id = 'c1'"),
            std::vector<std::string>{"o2:1"});
  EXPECT_EQ(mark("c1"), at(2));
  EXPECT_EQ(sent_in("c1"), 1);

  // An empty list empties the organisation.
  store_channels("o2", {});
  // Since c1 moved, o2 holds every remaining channel and the table ends up empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_channel"), 0);
  EXPECT_EQ(sent_in("c1"), 0);
}

// Rows are read back from their stored JSON, but the two counts are taken from the columns.
TEST_F(ChatCacheTest, TheCachedChannelListInItsOrderWithTheColumnsCounts) {
  store_channels("o1", {{{"id", "c2"}, {"name", "Deux"}, {"unreadCount", 4}},
                        {{"id", "c1"}, {"name", "Un"}, {"lastMessagePreview", "Bonjour à toutes et à tous"}},
                        {{"id", "c3"}}});
  store_channels("o2", {{{"id", "d1"}}});
  // The counts come from the columns, which a read marker clears without touching the JSON.
  ASSERT_TRUE(m_db->execute("UPDATE chat_channel SET unread_count = 9, mention_count = 2 WHERE id = 'c1'"));

  auto list = inner().cached_channels("o1");
  ASSERT_TRUE(list) << list.error().debug();
  std::vector<std::string> seen;
  for (const auto& c : *list) seen.push_back(fmt::format("{}:{}:{}:{}", c.id, c.name, c.unread_count, c.mention_count));
  // The order is that of the received list, not of the ids. A channel without a name gets an empty
  // one.
  EXPECT_EQ(seen, (std::vector<std::string>{"c2:Deux:4:0", "c1:Un:9:2", "c3::0:0"}));
  EXPECT_EQ((*list)[1].last_message_preview, "Bonjour à toutes et à tous");
  // c1 was stored without an unread count, and its JSON still has none although the column now
  // says 9.
  EXPECT_EQ((*list)[1].json.value("unreadCount", -1), -1);
  EXPECT_EQ((*list)[0].json.value("unreadCount", -1), 4);
  // An unknown organisation gives an empty list, not an error.
  EXPECT_TRUE(inner().cached_channels("o3")->empty());

  // One unreadable row, or one without a text id, fails the whole read.
  ASSERT_TRUE(m_db->execute("UPDATE chat_channel SET json = '{\"id\": 3}' WHERE id = 'c3'"));
  // The JSON parses but its id is a number, hence InvalidResponse.
  auto without_id = inner().cached_channels("o1");
  ASSERT_FALSE(without_id);
  EXPECT_TRUE(without_id.error().is<error::InvalidResponse>());
  ASSERT_TRUE(m_db->execute("UPDATE chat_channel SET json = '{' WHERE id = 'c1'"));
  // c3 is still wrong, yet the error is now Json: c1 stands before c3 in the list and its JSON
  // cannot be parsed.
  auto unreadable = inner().cached_channels("o1");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is<error::Json>());
  EXPECT_EQ(inner().cached_channels("o2")->size(), 1u);
}

// A page of 50 or more that does not reach back to the watermark may leave a gap, so older sent
// messages are dropped. A shorter page, or one that reaches the watermark, leaves no gap and keeps
// them.
TEST_F(ChatCacheTest, NewestPagesAndTheWatermark) {
  store_channels("o1", {{{"id", "c1"}}, {{"id", "c2"}}});
  // An old cached message and the watermark at it.
  store_newest("c1", {message("old", "c1", at(1)), message("other", "c9", at(0))});
  store_newest("c2", {message("old2", "c2", at(1))});
  EXPECT_EQ(mark("c1"), at(1));
  // A message of another channel in the page is skipped, not stored under its own channel.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE id = 'other'"), 0);

  // The two pages differ by one message, 49 against 50, to pin the size at which a page counts as
  // full. Both start at at(100), well after the watermarks at at(1).
  std::vector<json> page49;
  std::vector<json> page50;
  for (int i = 0; i < 50; ++i) {
    if (i < 49) page49.push_back(message(fmt::format("a{}", i), "c2", at(100 + i)));
    page50.push_back(message(fmt::format("b{}", i), "c1", at(100 + i)));
  }
  store_newest("c2", page49);
  // With only 49 messages the server had nothing more to give, so old2 stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE id = 'old2'"), 1);
  EXPECT_EQ(mark("c2"), at(148));
  store_newest("c1", page50);
  // With 50 messages starting after the watermark, others may lie between at(1) and at(100), so
  // "old" goes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE id = 'old'"), 0);
  EXPECT_EQ(sent_in("c1"), 50);
  EXPECT_EQ(mark("c1"), at(149));

  // A full page reaching back to the watermark keeps what is older.
  store_newest("c1", {message("older", "c1", at(50))});  // a message before the watermark
  // Sixty messages, the first dated exactly at the watermark: touching it is enough to close the
  // gap.
  std::vector<json> reaching;
  for (int i = 0; i < 60; ++i) reaching.push_back(message(fmt::format("r{}", i), "c1", at(149 + i)));
  store_newest("c1", reaching);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE id = 'older'"), 1);
  // The newest date of the page, 149 + 59.
  EXPECT_EQ(mark("c1"), at(208));

  // The watermark never goes back; an older page leaves it.
  {
    auto conn = inner().conn();
    // Advancing to an earlier date succeeds without effect, and so does advancing a channel that
    // is not cached.
    ASSERT_TRUE(advance(*conn, "c1", at(3)));
    ASSERT_TRUE(advance(*conn, "nowhere", at(3)));
  }
  // store_messages takes older pages, so it leaves the watermark alone. Like store_newest, it
  // skips messages of another channel.
  ASSERT_TRUE(inner().store_messages("c1", {message("o1", "c1", at(2)), message("o2", "c2", at(2))}));
  EXPECT_EQ(mark("c1"), at(208));
  EXPECT_EQ(mark("nowhere"), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE id = 'o2'"), 0);

  auto marks = inner().watermarks();
  ASSERT_TRUE(marks);
  // Only the two cached channels are listed; the attempt on "nowhere" created nothing.
  ASSERT_EQ(marks->size(), 2u);
  EXPECT_EQ((*marks)[0].channel_id, "c1");
  EXPECT_EQ((*marks)[0].organisation_id, "o1");
  // This date comes from the channel's own data, which has none here; it is not worked out from
  // the cached messages.
  EXPECT_EQ((*marks)[0].last_message_date, std::nullopt);
}

// Storing a page, dropping older rows and moving the watermark must succeed or fail together.
TEST_F(ChatCacheTest, AFailedPageStoreLeavesTheCacheAsItWas) {
  store_channels("o1", {{{"id", "c1"}}});
  store_newest("c1", {message("keep", "c1", at(1))});
  ASSERT_TRUE(m_db->exec("CREATE TRIGGER refuse BEFORE INSERT ON chat_message WHEN NEW.id = 'boom' "
                         "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  // "boom" comes last, so sixty rows are already written when the trigger aborts. The page is also
  // full and starts after the watermark, so a successful store would have dropped "keep".
  std::vector<json> page;
  for (int i = 0; i < 60; ++i) page.push_back(message(fmt::format("n{}", i), "c1", at(100 + i)));
  page.push_back(message("boom", "c1", at(500)));
  auto stored = inner().store_newest("c1", page);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is<error::Sqlite>());
  // Storing an older page has the same guarantee and must not leave the first sixty rows either.
  EXPECT_FALSE(inner().store_messages("c1", page));
  EXPECT_EQ(texts("SELECT id FROM chat_message"), std::vector<std::string>{"keep"});
  EXPECT_EQ(mark("c1"), at(1));
  ASSERT_TRUE(m_db->exec("DROP TRIGGER refuse"));
  // The connection is usable again.
  store_newest("c1", {message("next", "c1", at(2))});
  // "keep" and "next": the failed transactions did not stay open and block this write.
  EXPECT_EQ(sent_in("c1"), 2);
}

// Two limits apply to a channel's sent messages, ranked from newest to oldest: nothing stays
// beyond rank 1000, and beyond rank 200 old messages go as well.
TEST_F(ChatCacheTest, Pruning) {
  struct Case {
    const char* name;
    int today;
    int aged;       // 40 days old, the oldest
    int undated;    // without creation date, stored first
    std::int64_t left;
  };
  // With 200 of today and 100 aged, the aged ones hold ranks 201 to 300 and all go. Alone, 150
  // aged ones are within rank 200 and stay. Undated messages rank last and count as infinitely
  // old: after 200 dated ones all 5 go, after 150 they hold ranks 151 to 155 and stay.
  const Case cases[] = {
      {"1100 of today", 1100, 0, 0, 1000},
      {"300 with 100 aged", 200, 100, 0, 200},
      {"150 aged", 0, 150, 0, 150},
      {"undated beyond rank 200", 200, 0, 5, 200},
      {"undated within rank 200", 150, 0, 5, 155},
  };
  int channel = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("p{}", ++channel);
    auto conn = inner().conn();
    // The upserts and the pruning share one transaction, which must be committed before sent_in()
    // can see the result from the other connection.
    auto tx = immediate(*conn).value();
    for (int i = 0; i < c.undated; ++i)
      ASSERT_TRUE(upsert(*conn, json{{"id", fmt::format("{}u{}", id, i)}, {"channelId", id}}));
    for (int i = 0; i < c.aged; ++i) ASSERT_TRUE(upsert(*conn, message(fmt::format("{}a{}", id, i), id, days_ago(40))));
    for (int i = 0; i < c.today; ++i) ASSERT_TRUE(upsert(*conn, message(fmt::format("{}t{}", id, i), id, days_ago(0))));
    ASSERT_TRUE(prune(*conn, id));
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(sent_in(id), c.left) << c.name;
    if (c.aged > 0 && c.today > 0) {
      // The total alone would not show which rows went, so this checks that they were the aged
      // ones.
      EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE id LIKE '" + id + "a%'"), 0) << c.name;
    }
  }
  // The oldest of 1100 go (ties broken by local id: the first stored).
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE id IN ('p1t0', 'p1t99')"), 0);
  // 1100 minus 1000 leaves 100 to remove, t0 to t99, so t100 is the oldest survivor.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE id = 'p1t100'"), 1);
  // Pending rows are never pruned.
  write_pending("p3");
  {
    auto conn = inner().conn();
    // p3 also holds 150 aged messages; the pending one is neither ranked nor removed.
    ASSERT_TRUE(prune(*conn, "p3"));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE channel_id = 'p3' AND state = 'pending'"), 1);
}

// Pruning settles most channels from the index alone; what it leaves must be what ranking the
// whole channel leaves, whatever the mix of dates.
TEST_F(ChatCacheTest, PruningLeavesWhatRankingTheWholeChannelLeaves) {
  struct Mix {
    const char* name;
    int today;
    int aged;
    int undated;
    int offsets;  // dates with an offset, whose text order is not their time order
  };
  // The sizes sit around both limits: 199 just under rank 200, 1001 just over rank 1000, and aged
  // rows on either side of rank 200. Mixes with undated rows or offset dates cover what plain date
  // order does not settle.
  const Mix mixes[] = {
      {"1000 and one of today", 1001, 0, 0, 0}, {"1300 of today", 1300, 0, 0, 0},
      {"aged within rank 200", 150, 30, 0, 0},  {"aged beyond rank 200", 900, 200, 0, 0},
      {"undated", 1000, 0, 3, 0},                {"offsets", 1000, 0, 0, 40},
      {"199 of today", 199, 0, 0, 0},
  };
  // The reference rule in one statement: ?1 is the channel, ?2 the oldest allowed time in
  // milliseconds, ?3 the rank from which age counts and ?4 the rank nothing may exceed. An undated
  // row has a NULL date, which sorts last in descending order, and COALESCE gives it age 0, older
  // than any limit.
  constexpr std::string_view kRanking =
      "DELETE FROM chat_message WHERE local_id IN ( SELECT local_id FROM ( SELECT local_id, created_ms, "
      "ROW_NUMBER() OVER (ORDER BY created_at DESC, local_id DESC) AS rank FROM chat_message WHERE "
      "channel_id = ?1 AND state = 'sent') WHERE rank > ?4 OR (rank > ?3 AND COALESCE(created_ms, 0) < ?2))";
  int n = 0;
  for (const auto& mix : mixes) {
    // Each mix is stored in two twin channels, one pruned by the cache and one by the reference
    // statement, and what is left is compared.
    const std::string ours = fmt::format("x{}", ++n), ranked = fmt::format("y{}", n);
    std::vector<json> messages;
    for (int i = 0; i < mix.aged; ++i) messages.push_back(message(fmt::format("a{}", i), "", days_ago(40, i)));
    for (int i = 0; i < mix.undated; ++i) messages.push_back(json{{"id", fmt::format("u{}", i)}});
    for (int i = 0; i < mix.today; ++i) messages.push_back(message(fmt::format("t{}", i), "", days_ago(0, i % 7)));
    // The first date is 20:00 UTC on 31 December 2098 and the second 12:30 UTC on 1 January 2099,
    // yet as text the first sorts later. Ranking goes by text while age goes by time, so the
    // pruning must respect both.
    for (int i = 0; i < mix.offsets; ++i)
      messages.push_back(message(fmt::format("o{}", i), "", i % 2 == 0 ? "2099-01-01T10:00:00+14:00" : "2099-01-01T00:30:00-12:00"));
    auto conn = inner().conn();
    auto tx = immediate(*conn).value();
    for (const auto& channel : {ours, ranked}) {
      // Copied on purpose, since the channel and id are rewritten for each twin.
      for (json m : messages) {
        m["channelId"] = channel;
        // The prefix keeps ids distinct; with the same id in both channels, the second upsert
        // would meet the first one's row.
        m["id"] = channel + m["id"].get<std::string>();
        ASSERT_TRUE(upsert(*conn, m));
      }
    }
    ASSERT_TRUE(prune(*conn, ours));
    ASSERT_TRUE(conn->execute(kRanking, ranked, now_ms() - kMaxAgeMs, kRecent, kKeep));
    ASSERT_TRUE(tx.commit());
    const auto left = [&](const std::string& channel) {
      // Removes the channel prefix so the twins can be compared. substr counts from 1, so for
      // "x1t0" it starts at 3 and gives "t0".
      return conn->query_all<std::string>("SELECT substr(id, ?2) FROM chat_message WHERE channel_id = ?1 ORDER BY 1",
                                          channel, std::int64_t(channel.size() + 1))
          .value();
    };
    EXPECT_EQ(left(ours), left(ranked)) << mix.name;
  }
}

// When the server refuses access to a channel or organisation, its cached messages must go, even
// those of channels not in the list. Pending sends stay for the queue to settle.
TEST_F(ChatCacheTest, ForgettingChannelsAndOrganisations) {
  test::LogCapture logs;
  store_channels("o1", {{{"id", "c1"}}, {{"id", "c2"}}});
  store_channels("o2", {{{"id", "d1"}}});
  store_newest("c1", {message("m1", "c1", at(1))});
  store_newest("d1", {message("k1", "d1", at(1))});
  write_pending("c1");
  {
    auto conn = inner().conn();
    // The channel "uncached" has no row in the channel table, so only the organisation id in the
    // message itself ties it to o1.
    auto stray = message("s1", "uncached", at(1));
    stray["organisationId"] = "o1";
    ASSERT_TRUE(upsert(*conn, stray));
  }
  ASSERT_TRUE(inner().forget_channel("d1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_channel WHERE id = 'd1'"), 0);
  EXPECT_EQ(sent_in("d1"), 0);
  ASSERT_TRUE(inner().forget_organisation("o1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_channel"), 0);
  // Both m1, found through its channel, and the stray s1, found through its organisation id, are
  // gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE state = 'sent'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE state = 'pending'"), 1);
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "chat: channel d1 was refused, its cache wiped"), lines.end());
  // The channel line names the channel; the organisation line gives no id.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "chat: an organisation was refused, its cache wiped"), lines.end());
}

// A message shows as blocked when its own action is blocked or when an upload it waits for is.
// Listing also cleans up rows whose action no longer exists.
TEST_F(ChatCacheTest, PendingMessagesBlockedKeysAndOrphans) {
  const auto upload = write_pending("c1", "pièce");  // stands for an upload action of the message
  // Two upload keys, one unknown to the queue: a match on either is enough.
  const auto first = write_pending("c1", "un", {"k-unrelated", upload});
  const auto second = write_pending("c1", "deux");
  auto keys = inner().blocked_keys();
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());

  // Block the upload through the queue's own settle: the message naming it is blocked.
  auto rows = m_queue->raw_rows("idempotency_key = '" + upload + "'").value();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(m_queue->settle(rows[0].id, queue::ActionState::Blocked, 403, std::nullopt));
  keys = inner().blocked_keys();
  ASSERT_TRUE(keys);
  // Only the key of the blocked action is listed. The message depending on it is matched later,
  // when the rows are read.
  EXPECT_EQ(*keys, std::vector<std::string>{upload});

  auto pending = inner().pending_messages("c1", *keys);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_EQ((*pending)[0].body, "pièce");
  EXPECT_EQ((*pending)[0].state, MessageState::Blocked);  // its own client key is the blocked one
  // Its own action is still waiting; the state comes from the upload key it names.
  EXPECT_EQ((*pending)[1].state, MessageState::Blocked);
  EXPECT_EQ((*pending)[1].client_key, first);
  EXPECT_EQ((*pending)[2].state, MessageState::Pending);

  // The second message's action is finished elsewhere: its row goes at the next listing.
  auto second_rows = m_queue->raw_rows("idempotency_key = '" + second + "'").value();
  // Deleting the action directly stands for another connection having finished it, with the
  // pending row left over.
  ASSERT_TRUE(m_db->execute("DELETE FROM queue_action WHERE id = ?1", second_rows[0].id));
  pending = inner().pending_messages("c1", {});
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);
  // The listing did more than hide the orphan: it deleted the row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE client_key = '" + second + "'"), 0);

  // Unreadable stored JSON fails the read.
  ASSERT_TRUE(m_db->execute("UPDATE chat_message SET json = '{' WHERE client_key = ?1", first));
  // Reported as an error rather than skipped, so a message the user wrote does not silently
  // disappear from the list.
  auto broken = inner().pending_messages("c1", {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<error::Json>());
}

// The cached newest page drops the rows whose action is gone, and only those; an older page
// leaves them.
TEST_F(ChatCacheTest, ACachedNewestPageDropsOrphansOnly) {
  store_channels("o1", {{{"id", "c1"}}});
  const auto kept = write_pending("c1", "gardé");
  const auto gone = write_pending("c1", "parti");
  auto rows = m_queue->raw_rows("idempotency_key = '" + gone + "'").value();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(m_db->execute("DELETE FROM queue_action WHERE id = ?1", rows[0].id));

  // Passing a date makes this an older page, even though the date lies after every message here.
  // Such a page does not show pending rows and leaves the orphan in place.
  auto older = inner().cached_messages("c1", std::string("2031-01-01T00:00:00.000Z"));
  ASSERT_TRUE(older);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE client_key = '" + gone + "'"), 1);

  // The second read finds nothing left to clean and must give the same page, with the live pending
  // row untouched.
  for (int read = 0; read < 2; ++read) {
    auto page = inner().cached_messages("c1", std::nullopt);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->messages.size(), 1u);
    EXPECT_EQ(page->messages[0].client_key, kept);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE client_key = '" + gone + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE client_key = '" + kept + "'"), 1);
  }
}

TEST_F(ChatCacheTest, TextQueries) {
  store_channels("o1", {{{"id", "c1"}}, {{"id", "c2"}}});
  auto ids = inner().query_strings("SELECT id FROM chat_channel ORDER BY id");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"c1", "c2"}));
  // The statement has a parameter but the call passes no value. SQLite itself would read it as
  // NULL and return no rows; here it is reported as an error instead.
  auto refused = inner().query_strings("SELECT id FROM chat_channel WHERE id = ?1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error::Sqlite>());
}

}  // namespace
}  // namespace quelt::chat
