// Reaching files beneath a linked root and nowhere else. The root itself is opened once, following
// links (a linked folder may be reached through one); every relative path below it is then resolved
// from that descriptor without following any symbolic link, neither on the way nor at the end, and
// without leaving it. Relative paths that come from outside are checked before any system call: a
// NUL byte, an absolute path or a ".." piece is refused (InvalidInput), never resolved.
//
//   auto root = TRY(Beneath::open(link.local_root));
//   auto meta = TRY(root.stat("Docs/facture.pdf"));       // the entry itself, never a link's target
//   auto file = TRY(root.open("Docs/facture.pdf", O_RDONLY | O_NONBLOCK));
//
// A symbolic link met on the way is the error ELOOP (`is_link_on_the_way`). Blocking calls; one
// Beneath may be used from several threads at once.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/local/file_id.hpp"
#include "result.hpp"
#include "util/fd.hpp"

namespace quelt::drive::local {

// What one metadata read tells of a file: its own, never a link target's.
struct Meta {
  FileId id;
  std::uint32_t mode = 0;  // st_mode: type and permission bits
  std::uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> mtime;  // none when the file system gives none

  bool is_regular() const { return S_ISREG(mode); }
  bool is_folder() const { return S_ISDIR(mode); }
  bool is_symlink() const { return S_ISLNK(mode); }
};

// Metadata of an open descriptor.
Result<Meta> meta_of(int fd);
// Metadata of `name` in the folder `dir` (a plain name or a path from outside: links not followed
// at the end when `follow` is false).
Result<Meta> meta_at(int dir, const char* name, bool follow);

// The pieces of a relative path, empty and "." pieces dropped; refused (Io of kind InvalidInput):
// a NUL byte, a leading "/", a ".." piece.
Result<std::vector<std::string_view>> split_relative(std::string_view rel);

// The folder `name` in the folder `dir`, opened (O_PATH) without following a link: ELOOP for a link.
Result<util::Fd> open_folder_at(int dir, std::string_view name);

// True for the error a link on the way, or at the end, of a path resolved beneath a root gives.
bool is_link_on_the_way(const error::Error& error);

class Beneath {
 public:
  // Opens `root`, following symbolic links to it; a root that is not a folder is NotADirectory.
  static Result<Beneath> open(const std::filesystem::path& root);

  int fd() const { return m_root.get(); }
  const std::filesystem::path& path() const { return m_path; }

  // The metadata of `rel` itself: a final link is reported as a link, not followed; a link on
  // the way is ELOOP. An empty `rel` is the root.
  Result<Meta> stat(std::string_view rel) const;
  // `rel` opened with `flags` (O_CLOEXEC and O_NOFOLLOW added): ELOOP for a link anywhere on it.
  Result<util::Fd> open(std::string_view rel, int flags) const;

 private:
  Beneath(util::Fd root, std::filesystem::path path) : m_root(std::move(root)), m_path(std::move(path)) {}
  util::Fd m_root;
  std::filesystem::path m_path;
};

namespace detail {
// Tests only: resolve piece by piece with openat and O_NOFOLLOW, as on kernels without openat2.
void resolve_piecewise(bool on);
}  // namespace detail

}  // namespace quelt::drive::local
