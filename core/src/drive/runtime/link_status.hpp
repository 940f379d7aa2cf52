// A linked folder's in-memory status, as the interface shows it: the state of its last round, when
// it last synced, the paths its last round left out or could not read, whether receiving is
// suspended, and whether the user paused it. Never stored: rebuilt from the rounds of each sign-in.
//
//   LinkStatus status;                              // Waiting, never synced, not paused
//   settle(status, co_await engine->round(link), std::chrono::system_clock::now());
//
// Copies copy the state's texts and share the two path lists.
//
// Each link's status is kept in its own `LinkSlot`, with the link's wake signal: its follow task
// holds the slot and reads and settles the status there; the facade's calls reach the slot by the
// link's id (Shared::set, Shared::status).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/engine/issues.hpp"
#include "drive/engine/report.hpp"
#include "error.hpp"
#include "ffi/drive_records.hpp"
#include "ffi/records.hpp"
#include "result.hpp"
#include "rt/notify.hpp"

namespace quelt::drive::runtime {

// The runtime's moments; the interface is given them as UnixMillis.
using Time = std::chrono::system_clock::time_point;

using PathList = std::shared_ptr<const std::vector<std::string>>;

struct LinkStatus {
  ffi::drive::DriveLinkState state{ffi::drive::DriveLinkState::Waiting{}};
  // When the last round without a stop code ended; kept across later failures and stops.
  std::optional<Time> synced_at;
  PathList left_out = std::make_shared<const std::vector<std::string>>();
  PathList unreadable = std::make_shared<const std::vector<std::string>>();
  // The last finished round did not receive: an action of the link's lane was refused with 403.
  bool receive_suspended = false;
  bool paused = false;
};

// One link's wake signal and status. The status sits behind the slot's own mutex, held for one read
// or one update only. Slots are shared: the follow task, the drive's table of links and a caller
// reading the status each hold it.
class LinkSlot {
 public:
  explicit LinkSlot(std::string id) : m_id(std::move(id)) {}
  LinkSlot(const LinkSlot&) = delete;
  LinkSlot& operator=(const LinkSlot&) = delete;

  const std::string& id() const { return m_id; }
  // Wakes the link's follow task (a permit is kept while it runs a round).
  const rt::Notify& wake() const { return m_wake; }

  // Applies `update` to the status, a default one made first.
  template <class Update>
  void update(Update&& update) const {
    std::lock_guard lock(m_mutex);
    if (!m_status) m_status.emplace();
    std::forward<Update>(update)(*m_status);
  }
  // A copy of the status; none before anything set it.
  std::optional<LinkStatus> status() const {
    std::lock_guard lock(m_mutex);
    return m_status;
  }
  // Drops the status, as before anything set it.
  void clear() const {
    std::lock_guard lock(m_mutex);
    m_status.reset();
  }
  // Whether the status says paused; false without one.
  bool paused() const {
    std::lock_guard lock(m_mutex);
    return m_status && m_status->paused;
  }

 private:
  const std::string m_id;
  rt::Notify m_wake;
  mutable std::mutex m_mutex;
  mutable std::optional<LinkStatus> m_status;  // under m_mutex
};

// The stop text of a link stopped with that kind.
std::string_view stop_text(quelt::drive::engine::IssueKind kind);

// The link's state once its round stopped with `code`; a code no kind names counts as
// "ROOT_UNAVAILABLE".
ffi::drive::DriveLinkState stopped_state(std::string_view code);

// Applies a round's outcome to the status. A network failure only makes it Offline; another
// failure is logged by its facade code and shown with its facade text.
void settle(LinkStatus& status, const Result<quelt::drive::engine::SyncReport>& result, Time now);

}  // namespace quelt::drive::runtime
