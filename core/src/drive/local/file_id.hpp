// The identity of a local file or folder: the device it lives on and its index there (the inode
// number). Two values are the same file when both parts are equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::drive::local {

using Index = unsigned __int128;

struct FileId {
  std::uint64_t device = 0;
  Index index = 0;

  bool operator==(const FileId&) const = default;
};

// The index in decimal digits, as a link's row stores it.
std::string index_to_text(Index index);
// Decimal digits only, no sign, no space, at most 2^128 - 1; none for anything else.
std::optional<Index> index_from_text(std::string_view text);

// "FileId { device: 2049, index: 131 }", for log lines.
std::string debug(const FileId& id);

}  // namespace quelt::drive::local

template <>
struct std::hash<quelt::drive::local::FileId> {
  std::size_t operator()(const quelt::drive::local::FileId& id) const noexcept {
    const auto low = static_cast<std::uint64_t>(id.index);
    const auto high = static_cast<std::uint64_t>(id.index >> 64);
    std::size_t h = std::hash<std::uint64_t>{}(id.device);
    h ^= std::hash<std::uint64_t>{}(low) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint64_t>{}(high) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
