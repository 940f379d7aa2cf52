// Sync-everything's start guard and the state the interface shows.
#include <glib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <utility>

#include "drive/runtime/everything/all.hpp"
#include "drive/link.hpp"
#include "drive/runtime/everything.hpp"
#include "ffi/drive_convert.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::runtime::everything {

namespace store = quelt::drive::everything;
namespace gate = quelt::drive::gate;
namespace activity = quelt::drive::activity;

namespace {

// Also the figure info reports when the disk cannot be measured. It decides for disks below 40 GB,
// where five percent comes to less than this.
constexpr std::uint64_t kMinimumReserve = 2'000'000'000;
// Free space moving within one step is no change worth telling.
constexpr std::uint64_t kFreeStep = 100'000'000;

// Stops at the largest value instead of wrapping. A wrapped sum would be small, and try_start
// would then take a huge need for one that fits.
std::uint64_t add64(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint32_t add32(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// What one managed link will receive, and whether that figure is final.
struct Count {
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;
  bool counted = false;
};

// Final when the gate published a finished round's figures and no listing of the link is under way;
// a listing's finds count when they are more than the held figures.
Count count_of(const gate::ReceiveGate& receive, const activity::Snapshot& snapshot, const std::string& link) {
  const std::optional<gate::Held> held = receive.held(link);
  const auto explored = snapshot.left.find(link);
  const bool exploring = explored != snapshot.left.end();
  Count out;
  out.counted = held && held->settled && !exploring;
  out.bytes = held ? held->bytes : 0;
  out.files = held ? held->count : 0;
  if (exploring) {
    // The larger figure is taken, not the sum, as both may cover the same files: 300 bytes held
    // and 500 found give 500, while 100 found leave 300.
    out.bytes = std::max(out.bytes, explored->second.bytes);
    out.files = std::max(out.files, explored->second.count);
  }
  return out;
}

struct Stored {
  store::Settings settings;
  std::vector<store::OrgRow> orgs;
  std::vector<store::Managed> managed;
};

Result<Stored> read_stored(quelt::drive::engine::Engine& engine) {
  // Kept for the three reads, so that settings, organisations and links come from the same moment.
  auto db = engine.state();
  Stored out;
  out.settings = TRY(store::settings(*db));
  out.orgs = TRY(store::orgs(*db));
  out.managed = TRY(store::managed(*db));
  return out;
}

std::string path_text(const std::filesystem::path& path) { return util::to_valid_utf8(path.native()); }

// Why downloads are paused for lack of room, from the first link whose gate held some back for it.
Result<std::optional<std::string>> paused_text(const Shared& shared) {
  // Asked at every turn: the links are read only when some link's gate held a download for room.
  if (!shared.gate().any_no_room()) return std::optional<std::string>();
  // The ids and roots alone, by a statement kept prepared.
  std::vector<std::pair<std::string, std::string>> links;
  {
    // Released at the end of this block, before the gate is asked and the disk measured. The order
    // by created_at settles which link speaks when several are held.
    auto db = shared.engine()->state();
    auto read = TRY(db->cached("SELECT id, local_root FROM drive_link ORDER BY created_at"));
    while (TRY(read->step())) {
      std::string id = TRY(read->column<std::string>(0));
      links.emplace_back(std::move(id), TRY(read->column<std::string>(1)));
    }
  }
  for (const auto& [id, local_root] : links) {
    const std::optional<gate::Held> held = shared.gate().held(id);
    if (!held || !held->no_room) continue;
    const Result<quelt::drive::disk::Room> room = shared.gate().room(std::filesystem::path(local_root));
    if (!room)
      return std::optional<std::string>(
          "Réceptions en pause : ce disque est presque plein. Elles reprendront d'elles-mêmes dès qu'il y aura "
          "de la place. Les envois continuent.");
    return std::optional<std::string>(fmt::format(
        "Réceptions en pause : il reste {} sur ce disque et Quelt en garde {} libres. Elles reprendront "
        "d'elles-mêmes dès qu'il y aura de la place. Les envois continuent.",
        size_fr(room->free), size_fr(reserve_of(room->total))));
  }
  return std::optional<std::string>();
}

}  // namespace

// Five percent of the disk, or the minimum if that is more. 500 GB gives 25 GB, while 30 GB gives
// 1.5 GB and so is raised to 2 GB. Dividing first keeps the product from overflowing.
std::uint64_t reserve_of(std::uint64_t total) { return std::max(total / 100 * 5, kMinimumReserve); }

// Holds the managed links back, retiring ones included, until try_start opens the active ones.
// Once the start is stored it does nothing, so a later call cannot close links that already
// receive.
Result<void> close_gates(quelt::drive::engine::Engine& engine, const gate::ReceiveGate& receive) {
  std::vector<store::Managed> managed;
  {
    auto db = engine.state();
    const store::Settings now = TRY(store::settings(*db));
    if (now.mode != store::Mode::All || now.started) return {};
    managed = TRY(store::managed(*db));
  }
  for (const store::Managed& link : managed) receive.close(link.link_id);
  return {};
}

// Success says only that nothing failed: an unmet condition also returns it, with nothing stored
// and no gate touched, so the call can be repeated until the counts are final and the room
// suffices.
Result<void> try_start(const Shared& shared) {
  const auto& engine = shared.engine();
  store::Settings now;
  {
    auto db = engine->state();
    now = TRY(store::settings(*db));
  }
  if (now.mode != store::Mode::All || !now.base || now.started) return {};
  std::vector<store::Managed> active;
  {
    auto db = engine->state();
    active = TRY(store::managed(*db));
  }
  std::erase_if(active, [](const store::Managed& link) { return link.retiring; });
  // With no link the need would be zero, and the start would be stored before there is anything to
  // receive.
  if (active.empty()) return {};

  const activity::Snapshot snapshot = shared.activity().snapshot();
  std::uint64_t needed = 0;
  for (const store::Managed& link : active) {
    const Count count = count_of(shared.gate(), snapshot, link.link_id);
    // A single unfinished count puts the start off, since the sum would be too low to compare with
    // the room.
    if (!count.counted) return {};
    needed = add64(needed, count.bytes);
  }
  // A disk that cannot be measured does not hold the start back.
  if (const auto room = shared.gate().room(std::filesystem::path(*now.base))) {
    const std::uint64_t reserve = reserve_of(room->total);
    // Unsigned, so a disk already below its reserve must give zero rather than a huge number. With
    // 100 GB in total and 12 GB free, 5 GB are reserved and 7 GB left: a need of 7 GB starts, 8 GB
    // waits.
    const std::uint64_t left = room->free > reserve ? room->free - reserve : 0;
    if (needed > left) return {};
  }
  {
    // Stored before any gate opens: if the write fails, the gates are left as they were and a
    // later call can try again. Once stored, close_gates leaves them alone.
    auto db = engine->state();
    TRY_VOID(store::set_started(*db));
  }
  for (const store::Managed& link : active) {
    // Opened before the wake, so that the woken link finds its gate open.
    shared.gate().open(link.link_id);
    shared.wake(link.link_id);
  }
  spdlog::info("drive: « tout synchroniser » started ({} links)", active.size());
  return {};
}

Result<ffi::drive::everything::DriveEverythingInfo> info(const Shared& shared) {
  const Stored stored = TRY(read_stored(*shared.engine()));
  ffi::drive::everything::DriveEverythingInfo out;
  out.mode = ffi::drive::sync_mode_of(stored.settings.mode);
  out.started = stored.settings.started;
  const std::filesystem::path base =
      stored.settings.base ? std::filesystem::path(*stored.settings.base) : store::default_base();
  out.base = path_text(base);

  if (out.mode == ffi::drive::everything::DriveSyncMode::All) {
    const auto heard = shared.heard_organisation_names();
    const Shared::Problems problems = shared.everything_problems();
    const activity::Snapshot snapshot = shared.activity().snapshot();
    bool some_preparing = false;
    for (const store::OrgRow& row : stored.orgs) {
      ffi::drive::everything::DriveEverythingOrg org;
      org.org_id = row.org_id;
      org.name = row.name;
      org.path = path_text(base / row.folder);
      if (auto found = heard.find(row.org_id); found != heard.end()) org.heard_name = found->second;
      if (auto found = problems.find(row.org_id); found != problems.end()) org.problem = found->second;
      org.included = !row.excluded;
      org.gone = row.gone;
      for (const store::Managed& link : stored.managed) {
        if (link.retiring || link.org_id != row.org_id) continue;
        // The organisation stays in the list, but its links add nothing to the totals and cannot
        // hold the state at preparing.
        if (row.excluded || row.gone) continue;
        const Count count = count_of(shared.gate(), snapshot, link.link_id);
        org.bytes = add64(org.bytes, count.bytes);
        org.files = add32(org.files, count.files);
        org.preparing = org.preparing || !count.counted;
      }
      out.bytes = add64(out.bytes, org.bytes);
      out.files = add32(out.files, org.files);
      some_preparing = some_preparing || org.preparing;
      if (row.gone && !row.gone_told) out.gone.push_back(row.name);
      out.organisations.push_back(std::move(org));
    }
    const bool any_active = std::any_of(stored.managed.begin(), stored.managed.end(),
                                           [](const store::Managed& link) { return !link.retiring; });
    // A zero total with no active link does not mean there is enough room, so it counts as
    // preparing.
    out.preparing = !any_active || some_preparing;
  }

  const Result<quelt::drive::disk::Room> room = shared.gate().room(base);
  if (room) out.free = room->free;
  out.reserve = room ? reserve_of(room->total) : kMinimumReserve;

  // Shortage is tested ahead of preparing, because a partial count that already exceeds the room
  // is enough to tell it. With 10 GB free, 5 GB reserved and 6 GB to receive, 6 is more than the 5
  // left, so the need told is 11 GB against 10 GB free.
  if (out.mode != ffi::drive::everything::DriveSyncMode::All || out.started) {
    out.room.value = ffi::drive::everything::DriveEverythingRoom::Clear{};
  } else if (out.free && out.bytes > (*out.free > out.reserve ? *out.free - out.reserve : 0)) {
    const std::uint64_t needed = add64(out.bytes, out.reserve);
    out.room.value = ffi::drive::everything::DriveEverythingRoom::Short{needed, *out.free};
    out.shortage = fmt::format("Il faut {}{}, il reste {} sur ce disque.", out.preparing ? "au moins " : "",
                               size_fr(needed), size_fr(*out.free));
    out.detail = fmt::format("{} à recevoir, et {} gardés libres pour votre ordinateur.",
                             capitalized(size_fr(out.bytes)), size_fr(out.reserve));
  } else if (out.preparing) {
    out.room.value = ffi::drive::everything::DriveEverythingRoom::Preparing{};
  } else {
    out.room.value = ffi::drive::everything::DriveEverythingRoom::Clear{};
  }

  out.paused = TRY(paused_text(shared));
  out.receiving_paused = out.paused.has_value();
  return out;
}

void tell_if_changed(const Shared& shared) {
  Result<ffi::drive::everything::DriveEverythingInfo> now = info(shared);
  if (!now) return;
  if (now->free) *now->free = *now->free / kFreeStep * kFreeStep;
  if (shared.everything_told(std::move(*now)))
    shared.note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Everything{}});
}

// Decimal units with a French comma: 999 gives "999 o", 1500 gives "1,5 ko" and 25600000000 gives
// "26 Go".
std::string size_fr(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} o", bytes);
  static constexpr const char* kUnits[] = {"ko", "Mo", "Go", "To"};
  std::size_t unit = 0;
  double value = static_cast<double>(bytes) / 1000.0;
  while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  if (value >= 10.0) return fmt::format("{} {}", static_cast<std::uint64_t>(std::round(value)), kUnits[unit]);
  // Rounded to whole tenths before the split, so that the carry is right: 9960000 is 9.96 Mo,
  // gives 100 tenths and shows as "10 Mo".
  const auto tenths = static_cast<std::uint64_t>(std::round(value * 10.0));
  if (tenths % 10 == 0) return fmt::format("{} {}", tenths / 10, kUnits[unit]);
  return fmt::format("{},{} {}", tenths / 10, tenths % 10, kUnits[unit]);
}

std::string capitalized(std::string_view text) {
  if (text.empty()) return {};
  // The step to the next character trusts the first byte, and a broken sequence could carry it
  // past the end of the text.
  if (!util::is_valid_utf8(text)) return std::string(text);
  const char* start = text.data();
  const auto first = static_cast<std::size_t>(g_utf8_next_char(start) - start);
  // Only the first character is passed, and its capital may take more bytes than it does, so the
  // result is built anew rather than written in place. GLib allocates the text, so g_free releases
  // it.
  std::unique_ptr<gchar, decltype(&g_free)> upper(g_utf8_strup(start, static_cast<gssize>(first)), &g_free);
  std::string out = upper ? std::string(upper.get()) : std::string(text.substr(0, first));
  out.append(text.substr(first));
  return out;
}

}  // namespace quelt::drive::runtime::everything
