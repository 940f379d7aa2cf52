// The live event stream: one long request to the server's "/v1/me/events", read as server-sent
// events while anybody listens, reopened with a capped back-off, and broadcast as Signals.
//
//   auto events = events::Events::start_with(executor, session, 1s, 300s);
//   auto rx = events.subscribe();   // the task connects only while a receiver exists
//   auto signal = co_await rx.recv();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.hpp"
#include "rt/backoff.hpp"
#include "rt/broadcast.hpp"
#include "rt/task.hpp"
#include "session.hpp"

namespace quelt::events {

// One live event of the user.
struct UserEvent {
  std::string type;
  std::string organisation_id;  // empty when absent
  nlohmann::json payload;       // null when absent

  bool operator==(const UserEvent&) const = default;
};

// What the stream's channel carries.
struct Signal {
  // The server accepted the stream; `reopened` once an earlier stream of this task has ended.
  struct Opened {
    bool reopened = false;
  };
  // An open stream ended; the task reconnects.
  struct Closed {};
  // The session is revoked or gone; the task has ended.
  struct Revoked {};

  std::variant<Opened, UserEvent, Closed, Revoked> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

inline constexpr std::size_t kSignalCapacity = 1024;
// A line, or an event's data, longer than this is refused rather than buffered without end.
inline constexpr std::size_t kMaxEventBytes = std::size_t(1) << 20;

// A server-sent-events reader; bytes after the last line feed wait for the next call.
class Parser {
 public:
  using Pair = std::pair<std::string, std::string>;  // event name, data

  // `limit`: the longest line or event data accepted; none for no limit (the caller keeps the bytes
  // anyway).
  explicit Parser(std::optional<std::size_t> limit = kMaxEventBytes) : m_limit(limit) {}

  // The complete (event, data) pairs, in order. InvalidResponse once a line or an event's data
  // grows past the limit; the parser is then spent (start a new one with the next stream).
  Result<std::vector<Pair>> feed_raw(std::string_view bytes);
  // feed_raw, each pair read as a UserEvent; data that is not JSON is dropped (and logged).
  Result<std::vector<UserEvent>> feed(std::string_view bytes);

  // A pair as a UserEvent; none when its data is not JSON.
  static std::optional<UserEvent> to_event(const Pair& pair);

 private:
  std::string m_buffer;
  std::size_t m_scanned = 0;  // bytes of m_buffer known to hold no line feed
  std::string m_event;
  std::string m_data;
  std::optional<std::size_t> m_limit;
};

// The reconnection's back-off.
using rt::backoff;

// The code an error has in the stream's log lines.
std::string_view log_code(const error::Error& error);

// How one connection ended.
struct Ended {
  struct Closed {  // the stream was open for `open_for`
    std::chrono::steady_clock::duration open_for;
  };
  struct Failed {
    error::Error error;
  };
  struct Refused {
    std::uint16_t status;
    std::string token;  // the access token that was refused
  };
  std::variant<Closed, Failed, Refused> value;
};

// One connection: token, request, then the body until it ends or the client is rebuilt.
asio::awaitable<Ended> stream(session::Session session, bool reopened, rt::Broadcast<Signal> signals);

// The background task; returns only once the session is revoked or missing.
asio::awaitable<void> run(session::Session session, rt::Broadcast<Signal> signals,
                          std::chrono::milliseconds minimum, std::chrono::milliseconds maximum);

class Events {
 public:
  // Spawns the task on `executor` (the core's runtime).
  static Events start_with(const asio::any_io_executor& executor, session::Session session,
                           std::chrono::milliseconds minimum, std::chrono::milliseconds maximum);

  // Receives the signals sent after this call.
  rt::BroadcastReceiver<Signal> subscribe() const { return m_signals.subscribe(); }

 private:
  Events(rt::Broadcast<Signal> signals, rt::Task<void> task)
      : m_signals(std::move(signals)), m_task(std::move(task)) {}

  rt::Broadcast<Signal> m_signals;
  rt::Task<void> m_task;  // dropping the Events aborts it
};

}  // namespace quelt::events
