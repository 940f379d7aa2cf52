/*
 * Carries the core's events to the interface's listener on a thread of its own. Senders go through
 * Notifier and Feed to post_note, which changes the mailbox under its lock, and then wake
 * run_listener, which takes out one note at a time and hands it to deliver with the lock released.
 * queue_notes and revoked_once sit in front of that path and turn core events into notes. The
 * mailbox is shared by the Feed and the thread, so it lives until both are done with it.
 */
#include "ffi/listener.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

namespace quelt::ffi {
namespace {

template <class V>
const V* as(const Note& note) {
  return std::get_if<V>(&note.value);
}

// Notes of other kinds, and chat notes with another event, give false.
bool is_resync(const Note& note) {
  const auto* chat = as<Note::Chat>(note);
  return chat && std::holds_alternative<ChatEvent::Resync>(chat->event.value);
}

// Chat change notes a resync makes useless.
bool is_foldable(const Note& note) {
  const auto* chat = as<Note::Chat>(note);
  if (!chat) return false;
  // MessageSent and SendBlocked are left out, so folding does not remove the outcome of a message
  // the user sent.
  const auto& v = chat->event.value;
  return std::holds_alternative<ChatEvent::MessageChanged>(v) ||
         std::holds_alternative<ChatEvent::ChannelRead>(v) || std::holds_alternative<ChatEvent::Other>(v);
}

// Events without a payload that matters here repeat each other as soon as the kind is the same.
// Link and Badges repeat only for the same link: Badges for link A waiting absorbs another for A,
// but not one for B.
bool drive_coalesces(const drive::DriveEvent& waiting, const drive::DriveEvent& added) {
  using E = drive::DriveEvent;
  // Also what lets std::get<T>(added.value) below succeed: both events hold the same alternative
  // from here on.
  if (waiting.value.index() != added.value.index()) return false;
  return std::visit(
      [&](const auto& w) -> bool {
        using T = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<T, E::AllLinks> || std::is_same_v<T, E::Activity> ||
                      std::is_same_v<T, E::Everything>)
          return true;
        else if constexpr (std::is_same_v<T, E::Link> || std::is_same_v<T, E::Badges>)
          return w.link_id == std::get<T>(added.value).link_id;
        else
          return false;  // conflicts kept are always told
      },
      waiting.value);
}

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool Note::coalesces_with(const Note& waiting, const Note& added) {
  // Past this line both notes hold the same alternative, so as<...>(added) below cannot be null
  // and is dereferenced without a test.
  if (waiting.value.index() != added.value.index()) return false;
  // A waiting resync absorbs another resync but no other chat note: a MessageChanged sent after it
  // is still queued.
  if (is_resync(waiting)) return is_resync(added);
  if (as<AssistantChanged>(waiting) || as<AssistantLiveChanged>(waiting)) return true;
  if (const auto* w = as<Queue>(waiting))
    return std::holds_alternative<QueueEvent::NetworkBack>(w->event.value) &&
           std::holds_alternative<QueueEvent::NetworkBack>(as<Queue>(added)->event.value);
  if (const auto* w = as<Drive>(waiting)) return drive_coalesces(w->event, as<Drive>(added)->event);
  // An empty notification note absorbs another empty one. A note that carries a record is kept,
  // since its content would be lost. SessionRevoked and the remaining chat notes reach the final
  // false and are kept as well.
  if (const auto* w = as<Notification>(waiting))
    return !w->notification && !as<Notification>(added)->notification;
  return false;
}

void post_note(Notes& notes, Note note) {
  auto& waiting = notes.waiting;
  // The new note is the one dropped, so the waiting one keeps its place in the order.
  for (const auto& old : waiting)
    if (Note::coalesces_with(old, note)) return;
  if (waiting.size() >= kMailboxSoftLimit) {
    const bool has_resync = std::any_of(waiting.begin(), waiting.end(), is_resync);
    // Leaves room for the note, and for a resync if none waits, so the mailbox ends at the limit.
    // At 1024 notes without a resync the budget is 2: 1022 remain, then resync and note make 1024.
    // With a resync waiting it is 1: 1023 remain, plus the note. When too few notes can be folded,
    // the mailbox grows past the limit.
    std::size_t budget = waiting.size() - (has_resync ? kMailboxSoftLimit - 1 : kMailboxSoftLimit - 2);
    // Removes from the front, so the oldest chat changes go first. erase returns the following
    // element, hence no ++it in that branch.
    for (auto it = waiting.begin(); it != waiting.end() && budget > 0;) {
      if (is_foldable(*it)) {
        it = waiting.erase(it);
        --budget;
      } else {
        ++it;
      }
    }
    if (!has_resync) waiting.push_back(Note::resync());
    // Warns once per backlog; run_listener clears the mark when it empties the mailbox.
    if (!notes.behind_logged) {
      spdlog::warn("ffi: the listener falls behind, chat notes coalesced");
      notes.behind_logged = true;
    }
  }
  waiting.push_back(std::move(note));
}

Feed::~Feed() {
  {
    // Set under the lock so that the thread cannot test its wait condition, miss the change and
    // then sleep through the notification.
    std::lock_guard lock(m_mailbox->mutex);
    m_mailbox->notes.closed = true;
  }
  m_mailbox->wake.notify_all();
}

void Feed::send(Note note) const {
  {
    std::lock_guard lock(m_mailbox->mutex);
    post_note(m_mailbox->notes, std::move(note));
  }
  // Sent even when post_note dropped the note: the thread tests its condition again and goes back
  // to sleep. One wake-up is enough, as a single thread waits.
  m_mailbox->wake.notify_one();
}

void Notifier::send(Note note) const {
  if (m_feed) m_feed->send(std::move(note));
}

void revoked_once(const RevokedFlag& flag, const Notifier& notifier) {
  // exchange returns the old value, so of two tasks that see the revocation at the same moment
  // just one gets false and goes on to send. A null flag sends nothing.
  if (!flag || flag->exchange(true)) return;
  notifier.send(Note{Note::SessionRevoked{}});
}

void queue_notes(const queue::Event& event, const Notifier& notifier) {
  if (const auto* done = event.get<queue::Event::Done>()) {
    if (done->lane.kind() == queue::Lane::Kind::Chat) {
      // A finished chat action counts as a sent message only if the answer is an object with
      // string "creationDate" and "channelId". Other chat actions, and answers that do not parse,
      // produce the queue note alone.
      auto body = done->response.json<nlohmann::json>();
      if (body && body->is_object() && string_member(*body, "creationDate") &&
          string_member(*body, "channelId")) {
        notifier.send(Note{Note::Chat{ChatEvent{ChatEvent::MessageSent{
            .channel_id = done->lane.id(),
            .client_key = lower(done->key),
            .message_id = string_member(*body, "id"),
        }}}});
      }
    }
    notifier.send(Note{Note::Queue{QueueEvent{QueueEvent::Done{lane_of(done->lane), done->id}}}});
  } else if (const auto* blocked = event.get<queue::Event::Blocked>()) {
    const auto& action = blocked->action;
    if (action.lane.kind() == queue::Lane::Kind::Chat) {
      std::optional<std::string> key;
      // The key is given only for paths ending in "/messages"; for one ending in "/messages/5" it
      // stays empty. It is lowered as in MessageSent, so both outcomes of one action carry the
      // same key.
      if (action.action.path.ends_with("/messages")) key = lower(action.action.key);
      notifier.send(Note{Note::Chat{ChatEvent{ChatEvent::SendBlocked{
          .channel_id = action.lane.id(),
          .client_key = std::move(key),
          .error = action.error,
          .action_id = action.id,
      }}}});
    }
    notifier.send(Note{Note::Queue{QueueEvent{QueueEvent::Blocked{blocked_of(action)}}}});
  } else if (const auto* conflict = event.get<queue::Event::Conflict>()) {
    notifier.send(Note{Note::Queue{QueueEvent{QueueEvent::Conflict{lane_of(conflict->lane), conflict->id}}}});
  } else {
    // Reached by whatever is not Done, Blocked or Conflict, so a new kind of queue event needs its
    // own branch above.
    notifier.send(Note{Note::Queue{QueueEvent{QueueEvent::NetworkBack{}}}});
  }
}

// The final else stands for Notification. A new Note variant without a `notification` member would
// fail to compile there until it gets a branch.
void deliver(QueltListener& listener, Note note) {
  std::visit(
      [&listener](auto&& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Note::SessionRevoked>)
          listener.session_revoked();
        else if constexpr (std::is_same_v<T, Note::Chat>)
          listener.chat_event(std::move(v.event));
        else if constexpr (std::is_same_v<T, Note::AssistantChanged>)
          listener.assistant_changed();
        else if constexpr (std::is_same_v<T, Note::AssistantLiveChanged>)
          listener.assistant_live_changed();
        else if constexpr (std::is_same_v<T, Note::Queue>)
          listener.queue_event(std::move(v.event));
        else if constexpr (std::is_same_v<T, Note::Drive>)
          listener.drive_event(std::move(v.event));
        else
          listener.notification_event(std::move(v.notification));
      },
      std::move(note.value));
}

void run_listener(std::unique_ptr<QueltListener> listener, std::shared_ptr<Mailbox> mailbox) {
  for (;;) {
    std::unique_lock lock(mailbox->mutex);
    // The condition is tested again after each wake-up, so a spurious one does no harm. A closed
    // mailbox that still holds notes passes too, which is how the remaining ones get delivered.
    mailbox->wake.wait(lock, [&] { return !mailbox->notes.waiting.empty() || mailbox->notes.closed; });
    if (mailbox->notes.waiting.empty()) break;  // closed and nothing left
    Note note = std::move(mailbox->notes.waiting.front());
    mailbox->notes.waiting.pop_front();
    if (mailbox->notes.waiting.empty()) mailbox->notes.behind_logged = false;
    // Released before the call: a slow listener would otherwise block the senders, and one whose
    // call leads to a send would lock the same mutex twice.
    lock.unlock();
    // One failing call costs its own note only. An exception that left the thread's function would
    // end the whole process.
    try {
      deliver(*listener, std::move(note));
    } catch (...) {
      spdlog::error("ffi: the listener panicked");
    }
  }
  listener.reset();  // on this thread, as promised
}

Outcome<Notifier> start_listener(std::unique_ptr<QueltListener> listener) {
  auto mailbox = std::make_shared<Mailbox>();
  try {
    // The lambda is mutable so that the listener can be moved on into run_listener. If the thread
    // cannot start, the listener is destroyed with the lambda, on the calling thread.
    std::thread thread([listener = std::move(listener), mailbox]() mutable {
      // Linux allows 15 characters for a thread name; this one has 14.
      pthread_setname_np(pthread_self(), "quelt-listener");
      run_listener(std::move(listener), std::move(mailbox));
    });
    // Nobody joins the thread: it ends by itself once the Feed is gone and the mailbox is empty.
    thread.detach();
  } catch (const std::system_error& e) {
    spdlog::error("ffi: the listener thread did not start ({})", e.what());
    return std::unexpected(QueltError::internal());
  }
  return Notifier(std::make_shared<Feed>(std::move(mailbox)));
}

}  // namespace quelt::ffi
