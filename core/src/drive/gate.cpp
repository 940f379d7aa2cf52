/*
 * Decides per link whether a download may run and counts the ones it holds back. A refusal by
 * admit goes into the link's entry in counting; end moves that entry to held, where readers look
 * first, and abandon drops it once an earlier round is published. Closing a link is separate state
 * that outlasts rounds until open or forget. Copies of the gate share one Inner, whose mutex
 * guards the three containers.
 */
#include "drive/gate.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace quelt::drive::gate {

namespace {

// Sums stop at the top of their type instead of wrapping. The test subtracts first because bytes +
// size could itself overflow: with bytes at max - 10 and size 20, bytes > max - 20 holds and the
// sum becomes max.
void add_held(Held& held, std::uint64_t size, Admission answer) {
  constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();
  if (held.count < std::numeric_limits<std::uint32_t>::max()) ++held.count;
  held.bytes = held.bytes > kMaxBytes - size ? kMaxBytes : held.bytes + size;
  if (answer == Admission::NoRoom) held.no_room = true;
}

}  // namespace

struct ReceiveGate::Inner {
  explicit Inner(RoomQuery q) : room(std::move(q)) {}

  // Const after construction, so admit and room call it without the mutex.
  const RoomQuery room;
  std::mutex mutex;
  std::set<std::string, std::less<>> closed;
  std::map<std::string, Held, std::less<>> counting;  // the round in progress, or a failed first one
  std::map<std::string, Held, std::less<>> held;      // each link's last finished round
};

ReceiveGate::ReceiveGate() : ReceiveGate(RoomQuery(&disk::room_of)) {}

ReceiveGate::ReceiveGate(RoomQuery room) : m_inner(std::make_shared<Inner>(std::move(room))) {}

ReceiveGate ReceiveGate::measured_by(RoomQuery room) { return ReceiveGate(std::move(room)); }

Result<disk::Room> ReceiveGate::room(const std::filesystem::path& path) const { return m_inner->room(path); }

Admission ReceiveGate::admit(std::string_view link, const std::filesystem::path& root, std::uint64_t size) const {
  Admission answer = Admission::Admitted;
  // is_closed takes and releases the mutex itself. It is not recursive, so admit must not hold it
  // here.
  if (is_closed(link)) {
    answer = Admission::Closed;
  } else {
    // An unknown room never holds a download back.
    Result<disk::Room> measured = room(root);
    // Exactly enough is enough: 100 usable bytes admit a size of 100 and refuse 101.
    if (measured && disk::usable(*measured) < size) answer = Admission::NoRoom;
  }
  if (answer == Admission::Admitted) return answer;
  std::lock_guard lock(m_inner->mutex);
  // Keeps the running count if there is one, and starts one from zero when no begin came before.
  auto [it, inserted] = m_inner->counting.try_emplace(std::string(link));
  add_held(it->second, size, answer);
  return answer;
}

void ReceiveGate::begin(std::string_view link) const {
  std::lock_guard lock(m_inner->mutex);
  m_inner->counting.insert_or_assign(std::string(link), Held{});
}

void ReceiveGate::end(std::string_view link) const {
  std::lock_guard lock(m_inner->mutex);
  Held round;
  if (auto it = m_inner->counting.find(link); it != m_inner->counting.end()) {
    round = it->second;
    m_inner->counting.erase(it);
  }
  round.settled = true;
  m_inner->held.insert_or_assign(std::string(link), round);
}

void ReceiveGate::abandon(std::string_view link) const {
  std::lock_guard lock(m_inner->mutex);
  // With nothing published, the failed count stays readable through held until the next begin
  // replaces it.
  if (!m_inner->held.contains(link)) return;
  if (auto it = m_inner->counting.find(link); it != m_inner->counting.end()) m_inner->counting.erase(it);
}

std::optional<Held> ReceiveGate::held(std::string_view link) const {
  std::lock_guard lock(m_inner->mutex);
  if (auto it = m_inner->held.find(link); it != m_inner->held.end()) return it->second;
  if (auto it = m_inner->counting.find(link); it != m_inner->counting.end()) return it->second;
  return std::nullopt;
}

bool ReceiveGate::any_no_room() const {
  std::lock_guard lock(m_inner->mutex);
  for (const auto& [link, count] : m_inner->held)
    if (count.no_room) return true;
  // A published round hides the one in progress, as in held, so an unfinished count matters here
  // just for links without one.
  for (const auto& [link, count] : m_inner->counting)
    if (count.no_room && !m_inner->held.contains(link)) return true;
  return false;
}

void ReceiveGate::close(std::string_view link) const {
  std::lock_guard lock(m_inner->mutex);
  m_inner->closed.emplace(link);
}

void ReceiveGate::open(std::string_view link) const {
  std::lock_guard lock(m_inner->mutex);
  if (auto it = m_inner->closed.find(link); it != m_inner->closed.end()) m_inner->closed.erase(it);
}

bool ReceiveGate::is_closed(std::string_view link) const {
  std::lock_guard lock(m_inner->mutex);
  return m_inner->closed.contains(link);
}

void ReceiveGate::forget(std::string_view link) const {
  std::lock_guard lock(m_inner->mutex);
  if (auto it = m_inner->closed.find(link); it != m_inner->closed.end()) m_inner->closed.erase(it);
  if (auto it = m_inner->counting.find(link); it != m_inner->counting.end()) m_inner->counting.erase(it);
  if (auto it = m_inner->held.find(link); it != m_inner->held.end()) m_inner->held.erase(it);
}

}  // namespace quelt::drive::gate
