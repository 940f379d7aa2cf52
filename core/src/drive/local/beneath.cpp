#include "drive/local/beneath.hpp"

#include <linux/openat2.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <span>

#include "util/sys.hpp"

namespace quelt::drive::local {
namespace {

using error::IoError;
using error::IoKind;
namespace sys = util::sys;

std::atomic<bool> g_piecewise{false};   // a test asked for the fallback
std::atomic<bool> g_no_openat2{false};  // the kernel has no openat2

constexpr std::uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

std::unexpected<error::Error> os_error(int err) { return std::unexpected(sys::error_of(err)); }

Meta meta_from(const struct statx& st) {
  Meta meta;
  meta.id = FileId{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
  meta.mode = st.stx_mode;
  meta.size = S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
  if ((st.stx_mask & STATX_MTIME) != 0) {
    meta.mtime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.stx_mtime.tv_sec) + std::chrono::nanoseconds(st.stx_mtime.tv_nsec)));
  }
  return meta;
}

bool use_openat2() {
  return !g_piecewise.load(std::memory_order_relaxed) && !g_no_openat2.load(std::memory_order_relaxed);
}

using Pieces = std::span<const std::string_view>;

std::string joined(Pieces pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out += '/';
    out += pieces[i];
  }
  return out;
}

// How many of the pieces one path given to the system takes: their joined length and its NUL
// within PATH_MAX, one piece at least (a piece too long fails in the call itself).
std::size_t one_call(Pieces pieces) {
  std::size_t length = pieces.front().size();
  std::size_t count = 1;
  while (count < pieces.size() && length + 1 + pieces[count].size() < PATH_MAX) {
    length += 1 + pieces[count].size();
    ++count;
  }
  return count;
}

// The pieces opened beneath `root` with openat2 and `flags`, as many per call as one path takes:
// a path too long for one call goes on from the deepest folder reached, each call still refusing
// links and leaving nothing. ENOSYS as the kernel gives it.
Result<util::Fd> openat2_beneath(int root, Pieces pieces, std::uint64_t flags) {
  util::Fd folder;
  for (;;) {
    const std::size_t count = one_call(pieces);
    const bool last = count == pieces.size();
    const std::string path = joined(pieces.first(count));
    auto fd = sys::openat2(folder.get() >= 0 ? folder.get() : root, path.c_str(),
                           last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC, kResolve);
    if (!fd || last) return fd;
    folder = std::move(*fd);
    pieces = pieces.subspan(count);
  }
}

// One folder piece opened from `dir` without following a link; a link is ELOOP whatever the
// kernel makes of O_PATH | O_NOFOLLOW on it.
Result<util::Fd> open_folder_piece(int dir, const std::string& piece) {
  auto fd = sys::openat(dir, piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) {
    const int err = sys::os_error_of(fd.error());
    if (err == ENOTDIR || err == ELOOP) {
      auto st = sys::fstatat(dir, piece.c_str(), AT_SYMLINK_NOFOLLOW);
      if (st && S_ISLNK(st->st_mode)) return os_error(ELOOP);
    }
    return fd;
  }
  const struct stat st = TRY(sys::fstat(fd->get()));
  if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  return fd;
}

// The folder holding the first `count` pieces, as an O_PATH descriptor; an empty holder for the
// root itself.
Result<util::Fd> open_parent(int root, const std::vector<std::string_view>& pieces, std::size_t count) {
  if (count == 0) return util::Fd();
  if (use_openat2()) {
    auto fd = openat2_beneath(root, Pieces(pieces).first(count), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd || sys::os_error_of(fd.error()) != ENOSYS) return fd;
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  util::Fd current;
  for (std::size_t i = 0; i < count; ++i) {
    auto next = open_folder_piece(current.get() >= 0 ? current.get() : root, std::string(pieces[i]));
    if (!next) return std::unexpected(std::move(next).error());
    current = std::move(*next);
  }
  return current;
}

}  // namespace

namespace detail {
void resolve_piecewise(bool on) {
  g_piecewise.store(on, std::memory_order_relaxed);
}
}  // namespace detail

Result<Meta> meta_of(int fd) {
  return meta_from(TRY(sys::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS)));
}

Result<Meta> meta_at(int dir, const char* name, bool follow) {
  const int flags = AT_STATX_SYNC_AS_STAT | AT_NO_AUTOMOUNT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  return meta_from(TRY(sys::statx(dir, name, flags, STATX_BASIC_STATS)));
}

Result<std::vector<std::string_view>> split_relative(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "chemin relatif avec un octet nul"));
  }
  if (!rel.empty() && rel.front() == '/') {
    return std::unexpected(
        IoError::of_kind(IoKind::InvalidInput, "chemin absolu au lieu d'un chemin relatif"));
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view piece = rel.substr(start, end - start);
    if (piece == "..") {
      return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "chemin relatif qui remonte (« .. »)"));
    }
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
    start = end + 1;
  }
  return pieces;
}

Result<util::Fd> open_folder_at(int dir, std::string_view name) {
  return open_folder_piece(dir, std::string(name));
}

bool is_link_on_the_way(const error::Error& error) {
  const auto* io = error.get<error::Io>();
  return io != nullptr && io->error.raw_os_error() == ELOOP;
}

Result<Beneath> Beneath::open(const std::filesystem::path& root) {
  auto fd = sys::openat(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!fd) {
    if (sys::os_error_of(fd.error()) == ENOTDIR)
      return std::unexpected(IoError::of_kind(IoKind::NotADirectory, "la racine n'est pas un dossier"));
    return std::unexpected(std::move(fd).error());
  }
  return Beneath(std::move(*fd), root);
}

Result<Meta> Beneath::stat(std::string_view rel) const {
  auto pieces = TRY(split_relative(rel));
  if (pieces.empty()) return meta_of(fd());
  const util::Fd parent = TRY(open_parent(fd(), pieces, pieces.size() - 1));
  const std::string last(pieces.back());
  return meta_at(parent.get() >= 0 ? parent.get() : fd(), last.c_str(), false);
}

Result<util::Fd> Beneath::open(std::string_view rel, int flags) const {
  auto pieces = TRY(split_relative(rel));
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (pieces.empty()) {
    return sys::openat(this->fd(), ".", flags);
  }
  if (use_openat2()) {
    auto fd = openat2_beneath(this->fd(), pieces, static_cast<std::uint64_t>(flags));
    if (fd || sys::os_error_of(fd.error()) != ENOSYS) return fd;
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  const util::Fd parent = TRY(open_parent(fd(), pieces, pieces.size() - 1));
  const std::string last(pieces.back());
  return sys::openat(parent.get() >= 0 ? parent.get() : this->fd(), last.c_str(), flags);
}

}  // namespace quelt::drive::local
