// The crash-report client's own HTTP transport: one background thread posts envelopes from a
// bounded queue, so that no caller ever waits on the network. It never uses the shared HTTP client
// nor any proxy: a report must get out even when the network settings are what failed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "crash/dsn.hpp"

namespace quelt::crash {

// What became of one envelope.
enum class Delivery {
  Sent,     // the collector took it
  Refused,  // the collector answered and will never take it (4xx other than 429)
  Failed,   // not delivered: network, timeout, collector busy, queue full or closed
};

class Transport {
 public:
  using Done = std::function<void(Delivery)>;

  static constexpr std::size_t kQueueCapacity = 32;
  static constexpr const char* kClientName = "quelt-desktop-crash/0.1";

  explicit Transport(Dsn dsn);
  // close(), then the worker is stopped and joined.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Queues an envelope; never blocks. False (and `done` called with Failed) when the queue is full
  // or the transport is closed. `done` runs on the worker thread, or on the caller's for a refusal.
  bool send(std::string envelope, Done done = {});
  // Waits until everything queued so far is delivered or has failed; false after `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Stops taking envelopes, waits up to `timeout` for the queue to drain, then abandons what is
  // left (each gets Failed) and interrupts a request in flight. Idempotent.
  void close(std::chrono::milliseconds timeout);

 private:
  struct Item {
    std::string envelope;
    Done done;
  };

  void run();
  Delivery post(const std::string& envelope);

  Dsn m_dsn;
  std::string m_url;
  std::string m_auth;

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Item> m_queue;
  bool m_busy = false;                      // an item is being posted
  bool m_closed = false;                    // no new items
  bool m_abandon = false;                   // the worker stops
  std::atomic<bool> m_stop_request{false};  // interrupts a request in flight
  std::thread m_worker;
};

}  // namespace quelt::crash
