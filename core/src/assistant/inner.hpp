// The state every copy of an Assistant shares (internal to the assistant's sources, its lane and
// the facade).
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "assistant.hpp"
#include "assistant/live.hpp"
#include "assistant/wire.hpp"
#include "queue.hpp"
#include "rt/broadcast.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "session.hpp"
#include "sqlite.hpp"

namespace quelt::assistant {

// The assistant's own connection and the lock that serialises its statements.
struct Connection {
  std::mutex mutex;
  sqlite::Connection conn;
};

// The guard of conn(): the connection, locked for one step.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(Connection& c) : m_lock(c.mutex), m_conn(&c.conn) {}
  sqlite::Connection& operator*() const { return *m_conn; }
  sqlite::Connection* operator->() const { return m_conn; }

 private:
  std::unique_lock<std::mutex> m_lock;
  sqlite::Connection* m_conn;
};

struct Inner : std::enable_shared_from_this<Inner> {
  Inner(sqlite::Connection c, session::Session s, rt::Mutex serial_lock, std::shared_ptr<LiveState> live,
        queue::Queue q)
      : connection{{}, std::move(c)},
        session(std::move(s)),
        serial(std::move(serial_lock)),
        live_state(std::move(live)),
        queue(std::move(q)) {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  // Aborts the listen task.
  ~Inner();

  std::mutex listen_mutex;
  std::optional<rt::Task<void>> listen_task;  // under listen_mutex
  Connection connection;
  session::Session session;
  rt::Watch<std::uint64_t> change_counter{0};
  // Held by the lane while it sends a question and stores its answer, and by a whole refresh.
  rt::Mutex serial;
  // The answer being streamed; written by the lane.
  std::shared_ptr<LiveState> live_state;
  queue::Queue queue;
  std::atomic<bool> status_fresh{false};

  ConnectionGuard conn() { return ConnectionGuard(connection); }
  // One more change, whether or not anything changed: every receiver wakes.
  void touch() const;
  Result<QueuedKeys> queued_keys() const;

  // Repairs the 'pending' and 'blocked' questions against the queue's actions, then touches.
  Result<void> reconcile();
  asio::awaitable<Result<void>> on_event(queue::Event event);
  // The stored status, decoded outside the lock; none when nothing is stored.
  Result<std::optional<Status>> stored_status();
  // The stored status marked offline (Offline when none); the status stops being fresh first.
  Result<Status> cached_status();
  // The whole refresh, under `serial`.
  asio::awaitable<Result<void>> refresh();
  // Re-reads the conversation from the server when some question is 'answered'.
  asio::awaitable<void> reread_answered();
};

// The listen task: follows the queue's events for as long as the assistant lives.
asio::awaitable<void> listen(rt::BroadcastReceiver<queue::Event> events, std::weak_ptr<Inner> owner);

}  // namespace quelt::assistant
