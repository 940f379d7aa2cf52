// The state every copy of a Queue shares (internal to the queue's sources).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "queue/store.hpp"
#include "rt/broadcast.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "sqlite.hpp"

namespace quelt::queue {

struct Queue::Inner {
  Inner(std::filesystem::path d, sqlite::Connection c) : dir(std::move(d)), conn(std::move(c)) {}

  const std::filesystem::path dir;
  rt::Broadcast<Event> events{kEventCapacity};

  // Never two of these three at once.
  std::mutex conn_mutex;
  sqlite::Connection conn;
  std::mutex lanes_mutex;
  std::unordered_map<std::string, std::shared_ptr<LaneWake>> lanes;
  std::mutex handlers_mutex;
  std::unordered_map<std::string, std::shared_ptr<LaneHandler>> handlers;

  rt::Mutex replay_lock;
  rt::Notify wake;
};

}  // namespace quelt::queue
