// The receive gate: whether a link may download a remote file now. A download is held back when
// the link's gate is closed, or when the volume of the link's folder would keep less free space
// than its margin afterwards; the gate counts the held downloads per link and per sync round.
//
//   gate.begin(link);                                      // the follow task, before a round
//   switch (gate.admit(link, root, size)) { ... }          // the reconciliation, per download
//   gate.end(link);                                        // after a good round (abandon: a failed one)
//   std::optional<gate::Held> held = gate.held(link);      // the last finished round's count
//
// One gate per signed-in core, a handle: copies share it. Every call may come from any thread; the
// state's mutex is never held while the room is measured, so a slow volume holds up no other link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "drive/disk.hpp"
#include "result.hpp"

namespace quelt::drive::gate {

// Downloads held back for one link.
struct Held {
  std::uint64_t bytes = 0;  // saturating
  std::uint32_t count = 0;  // saturating
  bool no_room = false;     // at least one was held for lack of room (not for a closed gate)
  bool settled = false;     // the figures of a finished round

  bool operator==(const Held&) const = default;
};

enum class Admission {
  Closed,    // held: the link's gate is closed
  NoRoom,    // held: not enough room
  Admitted,  // the download may run
};

// How the gate measures a volume; callable from any thread.
using RoomQuery = std::function<Result<disk::Room>(const std::filesystem::path&)>;

class ReceiveGate {
 public:
  // Every link open, no counts, measured by disk::room_of.
  ReceiveGate();
  // The same, measured by `room`.
  static ReceiveGate measured_by(RoomQuery room);

  // The room query itself; takes no lock.
  Result<disk::Room> room(const std::filesystem::path& path) const;
  // Closed when the link's gate is; NoRoom when the usable room of `root`'s volume is below
  // `size`; Admitted otherwise, and whenever the room cannot be measured. A held download is
  // counted into the link's round. Nothing is reserved for admitted ones.
  Admission admit(std::string_view link, const std::filesystem::path& root, std::uint64_t size) const;

  // A round starts counting from zero.
  void begin(std::string_view link) const;
  // The round's count is published (settled), zero without a begin.
  void end(std::string_view link) const;
  // A failed round: dropped when an earlier round was published, else kept visible.
  void abandon(std::string_view link) const;
  // The published count, else the one in progress, else none.
  std::optional<Held> held(std::string_view link) const;
  // Whether some link's count (as `held` gives it) held a download for lack of room.
  bool any_no_room() const;

  void close(std::string_view link) const;
  void open(std::string_view link) const;
  bool is_closed(std::string_view link) const;
  // The link opens again and its counts go.
  void forget(std::string_view link) const;

 private:
  struct Inner;
  explicit ReceiveGate(RoomQuery room);

  std::shared_ptr<Inner> m_inner;
};

}  // namespace quelt::drive::gate
