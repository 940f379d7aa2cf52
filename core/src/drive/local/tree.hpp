// The picture of a linked folder that a sync round works from: every file and folder under the
// root with its relative path, size, modification time and identity, and what was left out and
// why. Entries also answer the engine's later questions: their content's SHA-256 (computed once,
// on demand) and whether the file on disk is still the one that was scanned.
//
//   auto tree = LocalTree::scan_checked(link.local_root, link.root, link.id);   // blocking pool
//   for (auto& entry : tree->entries) if (!entry.is_folder()) TRY(entry.sha256(tree->root));
//
// Nothing here follows a symbolic link below the root: the walk opens each folder from its
// parent's descriptor with O_NOFOLLOW, and every later read goes through `Beneath`. The root itself
// may be reached through a link. Blocking calls; a tree belongs to its caller.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/local/beneath.hpp"
#include "drive/local/file_id.hpp"
#include "drive/root.hpp"
#include "error.hpp"
#include "result.hpp"

namespace quelt::drive::local {

using WallTime = std::chrono::system_clock::time_point;

// Why an entry was left out of a scan.
struct SkipReason {
  enum class Kind { Unreadable, Vanished, NotUtf8, Symlink, Reparse, OtherDevice };
  Kind kind = Kind::Unreadable;
  error::IoKind io = error::IoKind::Other;  // for Unreadable

  static SkipReason unreadable(error::IoKind io) { return {Kind::Unreadable, io}; }
  static SkipReason of(Kind kind) { return {kind, error::IoKind::Other}; }

  // The log form: "Unreadable(PermissionDenied)", "Vanished", "Symlink" …
  std::string debug() const;
  bool operator==(const SkipReason& other) const {
    return kind == other.kind && (kind != Kind::Unreadable || io == other.io);
  }
};

struct Skipped {
  std::filesystem::path path;  // absolute
  std::string rel_path;        // NFC; empty for the root itself
  SkipReason reason;
};

// One scanned file or folder.
class LocalEntry {
 public:
  LocalEntry(FileId file_id, WallTime seen_at, std::optional<WallTime> mtime, std::string disk_path,
             std::uint64_t size, bool is_folder);

  const FileId& file_id() const { return m_file_id; }
  WallTime seen_at() const { return m_seen_at; }
  const std::optional<WallTime>& mtime() const { return m_mtime; }
  // The relative path as found on disk, "/"-separated.
  const std::string& disk_path() const { return m_disk_path; }
  // The same with every piece in NFC: the key under which the engine knows the entry.
  const std::string& rel_path() const { return m_nfc.empty() ? m_disk_path : m_nfc; }
  std::uint64_t size() const { return m_size; }
  bool is_folder() const { return m_is_folder; }
  // 64 lowercase hexadecimal digits once `sha256` succeeded; empty before.
  std::string hash() const;

  // The root with each piece of the on-disk path appended.
  std::filesystem::path path(const std::filesystem::path& root) const;
  // The content's SHA-256, read once and kept. Refused: a folder, a special file, a link on the
  // way, and a file whose size or modification time moved since the scan.
  Result<std::string> sha256(const std::filesystem::path& root);
  // True when the file is still the scanned one: same kind, size and modification time, and
  // either last written at least 3 s before `reference` or holding the `expected` content. Every
  // doubt, a link on the way included, answers false.
  bool unchanged_on_disk(const std::filesystem::path& root, const std::optional<std::string>& expected,
                         WallTime reference) const;

  // The regular file at `rel` (as on disk, "/"-separated) read afresh: none for a missing path,
  // a path with an ignored piece (".." included), a folder, a link or a link on the way, a special
  // file. A NUL byte or an absolute path is refused (InvalidInput).
  static Result<std::optional<LocalEntry>> file_at(const std::filesystem::path& root, std::string_view rel);

 private:
  FileId m_file_id;
  WallTime m_seen_at;
  std::optional<WallTime> m_mtime;
  std::string m_disk_path;
  std::string m_nfc;  // empty when the NFC path is the on-disk one
  std::uint64_t m_size;
  bool m_is_folder;
  std::optional<std::array<std::uint8_t, 32>> m_hash;
};

struct LocalTree {
  std::filesystem::path root;
  std::vector<LocalEntry> entries;  // sorted by on-disk path, byte by byte
  std::vector<Skipped> skipped;     // in the order the walk met them

  // The whole folder; an error only when the root itself cannot be read or is not a folder.
  // `expected`: about how many entries an earlier scan of the folder found, given so that room for
  // them is made once (0 when unknown).
  static Result<LocalTree> scan(const std::filesystem::path& root, std::size_t expected = 0);
  // The scan between two root checks: a tree taken while the root changed is never answered.
  static std::expected<LocalTree, root::ScanError> scan_checked(const std::filesystem::path& root,
                                                                const FileId& identity,
                                                                std::string_view link_id,
                                                                std::size_t expected = 0);

  // Something vanished while the scan ran.
  bool needs_rescan() const;
  // `rel` (NFC) is a skipped entry's path or lies under one; a skipped root covers everything.
  bool is_under_skipped(std::string_view rel) const;
};

// Each "/" piece in NFC; empty pieces kept.
std::string rel_path_nfc(std::string_view rel);

struct Hashed {
  std::string sha256;  // 64 lowercase hexadecimal digits
  Meta meta;           // read from the open file after its content
};

// The SHA-256 of the regular file at `path` (a final link is not followed, a pipe never waited on).
Result<Hashed> sha256_with_meta(const std::filesystem::path& path);

}  // namespace quelt::drive::local
