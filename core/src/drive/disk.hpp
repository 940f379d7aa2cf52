// The room a volume offers, and the margin of free space the drive leaves on it.
//
//   Result<disk::Room> room = disk::room_of(link_root);   // the nearest existing ancestor's volume
//   if (room && disk::usable(*room) < size) ...          // not without eating into the margin
//
// Every call is a blocking system call made on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "result.hpp"

namespace quelt::drive::disk {

// What a volume offers: bytes available to an unprivileged writer, and its size.
struct Room {
  std::uint64_t free = 0;
  std::uint64_t total = 0;

  bool operator==(const Room&) const = default;
};

// The room of the volume holding `path` or, when it does not exist, its nearest existing ancestor
// (the current directory's volume for a relative path none of whose ancestors exist).
Result<Room> room_of(const std::filesystem::path& path);
// The room of the volume holding an existing path. A path with a NUL byte is InvalidInput
// "chemin invalide"; a failed statvfs is its system error.
Result<Room> volume_room(const std::filesystem::path& path);
// The bytes that must stay free on a volume of `total` bytes: 5 % of it (counted in whole
// hundredths), at least 2,000,000,000.
std::uint64_t margin(std::uint64_t total);
// The free bytes above the margin; 0 when there are none.
std::uint64_t usable(const Room& room);

}  // namespace quelt::drive::disk
