/*
 * Follows a note from the code that posts it to the listener that hears it. The tests first pin
 * the pure rules: which neighbouring notes merge, and what a full mailbox drops. They then run a
 * real listener thread against a recording listener, to check order, survival of a throw and the
 * end of the thread. The last one turns queue events into notes and reads them from a mailbox with
 * no thread behind it, so the result can't depend on timing.
 */
#include "ffi/listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/sign_in.hpp"

namespace quelt::ffi {
namespace {

using namespace std::chrono_literals;
using E = ChatEvent;
using D = drive::DriveEvent;

Note chat(ChatEvent::MessageCreated v) {
  return Note{Note::Chat{ChatEvent{std::move(v)}}};
}
Note changed(std::string id) {
  return Note{Note::Chat{ChatEvent{E::MessageChanged{"o", "c", std::move(id)}}}};
}
Note drive(D event) {
  return Note{Note::Drive{std::move(event)}};
}
Note queue_note(QueueEvent event) {
  return Note{Note::Queue{std::move(event)}};
}
Note done(std::int64_t id) {
  return queue_note(QueueEvent{QueueEvent::Done{QueueLane{QueueLane::Assistant{}}, id}});
}
Note network_back() {
  return queue_note(QueueEvent{QueueEvent::NetworkBack{}});
}
Note notification(bool with_record) {
  // The flag decides between a note that carries the record "n1" and one that carries none; the
  // two must not merge, as the table below shows.
  NotificationInfo info;
  info.id = "n1";
  return Note{Note::Notification{with_record ? std::optional(info) : std::nullopt}};
}

// The rule depends on order: the first argument is the note already waiting, the second the one
// being added. Notes merge when the second would tell the listener nothing more, as with two
// resyncs or two changes of link "l1". Notes with content of their own stay apart even when equal:
// a finished action, a conflict count, a message change, a revocation. A resync followed by a
// change is kept as two.
TEST(Note, CoalescesOnlyWhatAddsNothing) {
  struct Case {
    const char* name;
    Note waiting;
    Note added;
    bool coalesces;
  };
  const Case cases[] = {
      {"two resyncs", Note::resync(), Note::resync(), true},
      {"resync then change", Note::resync(), changed("m"), false},
      {"same message changed twice", changed("m"), changed("m"), false},
      {"created", chat({"o", "c", "m"}), chat({"o", "c", "m"}), false},
      {"assistant changed", Note{Note::AssistantChanged{}}, Note{Note::AssistantChanged{}}, true},
      {"live changed", Note{Note::AssistantLiveChanged{}}, Note{Note::AssistantLiveChanged{}}, true},
      {"assistant kinds differ", Note{Note::AssistantChanged{}}, Note{Note::AssistantLiveChanged{}}, false},
      {"network back", network_back(), network_back(), true},
      {"same done", done(4), done(4), false},
      {"revoked twice", Note{Note::SessionRevoked{}}, Note{Note::SessionRevoked{}}, false},
      {"all links", drive(D{D::AllLinks{}}), drive(D{D::AllLinks{}}), true},
      {"activity", drive(D{D::Activity{}}), drive(D{D::Activity{}}), true},
      {"everything", drive(D{D::Everything{}}), drive(D{D::Everything{}}), true},
      {"same link", drive(D{D::Link{"l1"}}), drive(D{D::Link{"l1"}}), true},
      {"other link", drive(D{D::Link{"l1"}}), drive(D{D::Link{"l2"}}), false},
      {"file manager same link", drive(D{D::Badges{"l1"}}), drive(D{D::Badges{"l1"}}), true},
      {"link vs file manager", drive(D{D::Link{"l1"}}), drive(D{D::Badges{"l1"}}), false},
      {"conflicts kept", drive(D{D::Conflicts{"l1", 2}}), drive(D{D::Conflicts{"l1", 2}}), false},
      {"notifications without record", notification(false), notification(false), true},
      {"notification with record", notification(false), notification(true), false},
      {"record waiting", notification(true), notification(false), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Note::coalesces_with(c.waiting, c.added), c.coalesces) << c.name;
}

// Trace of the limit of 1024: changes "0" to "1023" fill the mailbox, and one more note needs room
// for itself and for a resync. Changes "0" and "1" go, 1022 remain from "2" on, then come the
// resync at index 1022 and the new note at 1023. The oldest changes are the ones given up, since
// the resync covers them.
TEST(Mailbox, OverflowFoldsChatChangesIntoOneResync) {
  test::LogCapture logs(1024, spdlog::level::trace);
  // 1024 changes, no resync: two go, then a resync and the note.
  Notes notes;
  // The queue is filled directly, not through post_note, so no warning is logged and no folding
  // starts before the call under test.
  for (int i = 0; i < 1024; ++i) notes.waiting.push_back(changed(std::to_string(i)));
  post_note(notes, done(1));
  ASSERT_EQ(notes.waiting.size(), 1024u);
  EXPECT_EQ(notes.waiting.front(), changed("2"));
  EXPECT_EQ(notes.waiting[1022], Note::resync());
  EXPECT_EQ(notes.waiting[1023], done(1));

  // The warning once per backlog.
  post_note(notes, done(2));
  EXPECT_EQ(notes.waiting.size(), 1024u);  // a resync waits: one change goes
  EXPECT_EQ(notes.waiting.back(), done(2));

  // Nothing foldable: the mailbox grows past the limit.
  Notes queue_only;
  // Done notes can't be folded, because each reports a different action. The limit gives way
  // instead: 1024 notes plus a resync plus the new note make 1026, and nothing is lost.
  for (int i = 0; i < 1024; ++i) queue_only.waiting.push_back(done(i));
  post_note(queue_only, done(5000));
  ASSERT_EQ(queue_only.waiting.size(), 1026u);
  EXPECT_EQ(queue_only.waiting[1024], Note::resync());

  const auto text = logs.text();
  std::size_t warnings = 0;
  // Each search restarts one character after the last hit, so the same warning is not counted
  // twice and the loop ends when no further one is found.
  for (auto at = text.find("ffi: the listener falls behind, chat notes coalesced"); at != std::string::npos;
       at = text.find("ffi: the listener falls behind", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u);  // one per mailbox
}

// A listener that records what it is told, in order, and can be held up.
class Recorder final : public QueltListener {
 public:
  // Shared between the test and the listener, because the listener itself is handed over to
  // start_listener and may be gone when the test reads the result. All fields are used under the
  // mutex once the thread runs.
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    // While true, a call stays blocked inside the listener, which lets the test build up a backlog
    // behind it.
    bool hold = false;
    // Keeps its default value until the first call arrives, so it also serves as the sign that the
    // thread has entered the listener.
    std::thread::id thread;
    bool destroyed = false;
  };

  explicit Recorder(std::shared_ptr<Log> log) : m_log(std::move(log)) {}
  // Lets the test wait for the end of the listener, after which no further call can be added.
  ~Recorder() override {
    std::lock_guard lock(m_log->mutex);
    m_log->destroyed = true;
    m_log->changed.notify_all();
  }

  void session_revoked() override { record("session_revoked"); }
  void chat_event(ChatEvent event) override {
    // Throws before anything is recorded, so a created message leaves no entry in the calls; only
    // the log shows that it was delivered.
    if (std::holds_alternative<E::MessageCreated>(event.value)) throw std::runtime_error("listener bug");
    record(std::holds_alternative<E::Resync>(event.value) ? "chat:resync" : "chat");
  }
  void assistant_changed() override { record("assistant_changed"); }
  void assistant_live_changed() override { record("assistant_live_changed"); }
  void queue_event(QueueEvent) override { record("queue_event"); }
  void drive_event(drive::DriveEvent) override { record("drive_event"); }
  void notification_event(std::optional<NotificationInfo> n) override {
    record(n ? "notification:" + n->id : "notification");
  }

 private:
  // The thread id is stored before the wait and the call after it. A held call is thus visible to
  // the test as "entered" but not yet in the list. The wait releases the mutex, without which the
  // test could neither look at the log nor clear the hold.
  void record(std::string call) {
    std::unique_lock lock(m_log->mutex);
    m_log->thread = std::this_thread::get_id();
    m_log->changed.wait(lock, [&] { return !m_log->hold; });
    m_log->calls.push_back(std::move(call));
    m_log->changed.notify_all();
  }
  std::shared_ptr<Log> m_log;
};

// Six notes are sent and four calls are expected: one note merges with its neighbour and one makes
// the listener throw. The notes after the throw must still arrive, which shows that one failing
// call doesn't end the thread.
TEST(Listener, DeliversInOrderOnItsThreadAndSurvivesAThrow) {
  test::LogCapture logs(1024, spdlog::level::trace);
  auto log = std::make_shared<Recorder::Log>();
  // Set before the thread exists, so no lock is needed here and the very first call is sure to be
  // held.
  log->hold = true;
  {
    auto notifier = start_listener(std::make_unique<Recorder>(log));
    ASSERT_TRUE(notifier);
    notifier->send(Note{Note::AssistantChanged{}});  // taken by the thread, held in the listener
    // Without this wait the first note could still be in the mailbox when the second is sent. They
    // would merge, and only one "assistant_changed" would be heard instead of two.
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(log->mutex);
      return log->thread != std::thread::id();
    }));
    notifier->send(Note{Note::AssistantChanged{}});
    notifier->send(Note{Note::AssistantChanged{}});  // coalesced with the one waiting
    notifier->send(chat({"o", "c", "m"}));           // the listener throws on it
    notifier->send(notification(true));
    notifier->send(Note{Note::SessionRevoked{}});
    {
      // The hold is cleared under the mutex, so the waiting thread can't check the old value and
      // then miss the wake-up that follows.
      std::lock_guard lock(log->mutex);
      log->hold = false;
    }
    log->changed.notify_all();
  }  // the last notifier goes: what waits is still delivered, then the thread ends
  // Waiting for the listener's end, not for a number of calls, makes the list final: an unwanted
  // extra call would be in it too.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(log->mutex);
    return log->destroyed;
  }));
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->calls, (std::vector<std::string>{"assistant_changed", "assistant_changed", "notification:n1",
                                                  "session_revoked"}));
  EXPECT_NE(log->thread, std::this_thread::get_id());
  EXPECT_NE(logs.text().find("ffi: the listener panicked"), std::string::npos);
}

// Two equal revocations don't merge in the mailbox, so a second one sent by mistake would reach
// the listener and show up here. The shared flag alone has to let one caller through out of eight
// racing threads and a later ninth call.
TEST(RevokedOnce, ManyRevocationsAtOnceSendOneNote) {
  auto log = std::make_shared<Recorder::Log>();
  auto notifier = start_listener(std::make_unique<Recorder>(log));
  ASSERT_TRUE(notifier);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { revoked_once(flag, *notifier); });
  for (auto& t : threads) t.join();
  revoked_once(flag, *notifier);
  // Works as an end marker. Delivery keeps the order of sending, so a surplus "session_revoked"
  // would stand before it in the list.
  notifier->send(Note{Note::AssistantLiveChanged{}});
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(log->mutex);
    return log->calls.size() >= 2;
  }));
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->calls, (std::vector<std::string>{"session_revoked", "assistant_live_changed"}));
  EXPECT_TRUE(flag->load());
}

// A notifier over a mailbox the test reads directly (no thread).
struct Inbox {
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  // Must stay below the mailbox: members are initialised in the order of declaration, and this one
  // is built from it.
  Notifier notifier{std::make_shared<Feed>(mailbox)};
  // Copies and empties the mailbox under its lock, so a second call returns only what was posted
  // since.
  std::vector<Note> take() {
    std::lock_guard lock(mailbox->mutex);
    std::vector<Note> out(mailbox->notes.waiting.begin(), mailbox->notes.waiting.end());
    mailbox->notes.waiting.clear();
    return out;
  }
};

api::ApiResponse answer(std::string body) {
  api::ApiResponse r;
  r.status = 200;
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

queue::BlockedAction blocked(queue::Lane lane, std::string path) {
  auto action = queue::Action::make(queue::Method::post(), std::move(path), queue::Payload::none());
  // Written in capitals on purpose: the expected chat reports hold the same key in lower case, so
  // the test also covers that conversion.
  action.key = "5A0B7C1E-0000-4000-8000-00000000000F";
  return queue::BlockedAction{
      std::move(lane), std::move(action), "CHANNEL_CLOSED", queue::Clock::time_point{}, 9, 403};
}

// When a queue event also concerns a chat, the chat report has to come before the general queue
// note. The lane decides whether there is one: the same successful answer yields two notes on chat
// lane "c1" and one on the notifications lane. A body that can't be read as a sent message costs
// the chat report but not the queue note.
TEST(QueueNotes, ChatReportsGoFirst) {
  // The channel in the body differs from the lane's. The expected report names "c1", so the
  // channel is taken from the lane and only the message id "m7" from the answer.
  const std::string sent = R"({"id":"m7","channelId":"other","creationDate":"2024-05-01T10:00:00Z"})";
  const std::string key = "5a0b7c1e-0000-4000-8000-00000000000f";
  const Note done_chat = queue_note(QueueEvent{QueueEvent::Done{QueueLane{QueueLane::Chat{"c1"}}, 3}});
  struct Case {
    const char* name;
    queue::Event event;
    std::vector<Note> expected;
  };
  // Both blocked cases report SendBlocked, but only the path that posts a message passes the key
  // on. The read marker has no message to point to, so its key is empty, and the query "?x=1"
  // doesn't change that.
  const std::vector<Case> cases = {
      {"chat message sent",
       {queue::Event::Done{queue::Lane::chat("c1"), 3, "5A0B7C1E-0000-4000-8000-00000000000F", answer(sent)}},
       {Note{Note::Chat{ChatEvent{E::MessageSent{"c1", key, "m7"}}}}, done_chat}},
      {"same answer on notifications",
       {queue::Event::Done{queue::Lane::notifications(), 3, key, answer(sent)}},
       {queue_note(QueueEvent{QueueEvent::Done{QueueLane{QueueLane::Notifications{}}, 3}})}},
      {"creation date not a string",
       {queue::Event::Done{queue::Lane::chat("c1"), 3, key,
                           answer(R"({"id":"m7","channelId":"c","creationDate":5})")}},
       {done_chat}},
      {"body not JSON", {queue::Event::Done{queue::Lane::chat("c1"), 3, key, answer("<html>")}}, {done_chat}},
      {"blocked message send",
       {queue::Event::Blocked{blocked(queue::Lane::chat("c1"), "/v1/chat/channels/c1/messages")}},
       {Note{Note::Chat{ChatEvent{E::SendBlocked{"c1", key, "CHANNEL_CLOSED", 9}}}},
        queue_note(QueueEvent{QueueEvent::Blocked{
            blocked_of(blocked(queue::Lane::chat("c1"), "/v1/chat/channels/c1/messages"))}})}},
      {"blocked read marker",
       {queue::Event::Blocked{blocked(queue::Lane::chat("c1"), "/v1/chat/channels/c1/read?x=1")}},
       {Note{Note::Chat{ChatEvent{E::SendBlocked{"c1", std::nullopt, "CHANNEL_CLOSED", 9}}}},
        queue_note(QueueEvent{QueueEvent::Blocked{
            blocked_of(blocked(queue::Lane::chat("c1"), "/v1/chat/channels/c1/read?x=1"))}})}},
      {"conflict",
       {queue::Event::Conflict{queue::Lane::drive("l1"), 4, answer("{}")}},
       {queue_note(QueueEvent{QueueEvent::Conflict{QueueLane{QueueLane::Drive{"l1"}}, 4}})}},
      {"network back", {queue::Event::NetworkBack{}}, {network_back()}},
  };
  for (const auto& c : cases) {
    // A fresh inbox for each case keeps the notes of one from showing up in the next.
    Inbox inbox;
    queue_notes(c.event, inbox.notifier);
    EXPECT_EQ(inbox.take(), c.expected) << c.name;
  }
  // The blocked record drops the query.
  EXPECT_EQ(blocked_of(blocked(queue::Lane::other("x"), "/v1/a?b=c")).path, "/v1/a");
  EXPECT_EQ(blocked_of(blocked(queue::Lane::other("x"), "/v1/a?b=c")).lane,
            (QueueLane{QueueLane::Other{"x"}}));
}

}  // namespace
}  // namespace quelt::ffi
