/*
 * Measures what may still be written on a volume. `room_of` climbs to a path the system can read
 * and hands it to `volume_room`, which turns block counts into bytes; `usable` then takes `margin`
 * off the free part.
 */
#include "drive/disk.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <string>

#include "util/sys.hpp"

namespace quelt::drive::disk {

namespace {

constexpr std::uint64_t kMinimumMargin = 2'000'000'000;

// Pins an overflowing product at the largest value, since a wrapped one could make a huge volume
// look full.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// Whether the path's metadata can be read, following symbolic links.
bool can_read_metadata(const std::filesystem::path& path) {
  // `c_str()` would end at the NUL and `stat` would examine another, shorter path.
  if (has_nul(path)) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Result<Room> room_of(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  while (!can_read_metadata(at)) {
    std::filesystem::path parent = at.parent_path();
    // A relative path that ran out of components, or a root that cannot be read.
    if (parent.empty() || parent == at) return volume_room(".");
    at = std::move(parent);
  }
  return volume_room(at);
}

Result<Room> volume_room(const std::filesystem::path& path) {
  if (has_nul(path))
    return std::unexpected(error::IoError::of_kind(error::IoKind::InvalidInput, "chemin invalide"));
  const struct statvfs info = TRY(util::sys::statvfs(path.c_str()));
  // Both block counts are in units of `f_frsize`, not `f_bsize`.
  return Room{.free = saturating_product(info.f_bavail, info.f_frsize),
              .total = saturating_product(info.f_blocks, info.f_frsize)};
}

// Dividing first keeps the product from overflowing. 100 GB gives 5 GB; 20 GB gives 1 GB, raised
// to the 2 GB floor.
std::uint64_t margin(std::uint64_t total) { return std::max(total / 100 * 5, kMinimumMargin); }

std::uint64_t usable(const Room& room) {
  const std::uint64_t kept = margin(room.total);
  return room.free > kept ? room.free - kept : 0;
}

}  // namespace quelt::drive::disk
