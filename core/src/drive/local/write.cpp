/*
 * Moves, creates and copies entries beneath a root by way of an open folder descriptor and a bare
 * last name, so the final system call has no folders left to resolve. A relative path first goes
 * through `name_pieces`; `place_of` then opens the parent folder through `Beneath` and keeps it in
 * a `Place` for as long as the step runs. `create_folders` instead walks down one descriptor at a
 * time, and `checked_path` hands back a path rather than acting itself. Nothing is kept between
 * calls.
 */
#include "drive/local/write.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/sys.hpp"

namespace quelt::drive::local {
namespace {

using error::IoError;
using error::IoKind;
namespace sys = util::sys;

std::unexpected<error::Error> os_error(int err) { return std::unexpected(sys::error_of(err)); }

std::unexpected<error::Error> refused(std::string_view text) {
  return std::unexpected(error::Error(IoError::of_kind(IoKind::InvalidInput, text)));
}

// The folder holding the last piece, opened beneath the root, and that piece's name.
struct Place {
  util::Fd holder;  // empty: the root itself
  std::string name;
  // The descriptor is borrowed from this `Place` or from the root, so both must outlive the system
  // call that uses it.
  int dir(const Beneath& root) const { return holder.get() >= 0 ? holder.get() : root.fd(); }
};

std::string joined(const std::vector<std::string_view>& pieces, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += '/';
    out += pieces[i];
  }
  return out;
}

// For "a/b/c.txt" this opens "a/b" and keeps "c.txt"; for "c.txt" alone it opens nothing and the
// holder stays empty.
Result<Place> place_of(const Beneath& root, std::string_view rel) {
  const auto pieces = TRY(name_pieces(rel));
  Place place;
  place.name = std::string(pieces.back());
  if (pieces.size() > 1) {
    place.holder = TRY(root.open(joined(pieces, pieces.size() - 1), O_PATH | O_DIRECTORY));
  }
  return place;
}

Result<void> rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  auto done = sys::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
  // EINVAL alone leads to the fallback; success and other failures, EEXIST included, go back as
  // they are.
  if (done || sys::os_error_of(done.error()) != EINVAL) return done;
  // A file system without RENAME_NOREPLACE: check, then rename (the narrow race is the OS's).
  if (sys::fstatat(to_dir, to, AT_SYMLINK_NOFOLLOW)) return os_error(EEXIST);
  return sys::renameat2(from_dir, from, to_dir, to, 0);
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A write may take fewer bytes than asked, so the pointer and the remaining size move on by
    // what was really written.
    const std::size_t wrote = TRY(sys::write(fd, data, size));
    data += wrote;
    size -= wrote;
  }
  return {};
}

Result<void> copy_fd(int in, int out) {
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const std::size_t got = TRY(sys::read(in, buffer.data(), buffer.size()));
    if (got == 0) break;
    TRY_VOID(write_all(out, buffer.data(), got));
  }
  // Flushed before success is reported, so an error in reaching the disk still counts as a failed
  // copy.
  return sys::fsync(out);
}

}  // namespace

Result<std::vector<std::string_view>> name_pieces(std::string_view rel) {
  // The names later reach system calls as C strings, which end at the first NUL: "a\0b" would act
  // on "a".
  if (rel.find('\0') != std::string_view::npos) return refused("chemin relatif avec un octet nul");
  if (rel.empty()) return refused("chemin relatif vide");
  if (rel.front() == '/') return refused("chemin absolu au lieu d'un chemin relatif");
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing slash is seen: "a/" gives "a", then an empty piece
  // at start 2, which is refused. The pieces are views into `rel`, whose text must outlive them.
  while (start <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view piece = rel.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") {
      return refused("chemin relatif avec un élément vide, « . » ou « .. »");
    }
    pieces.push_back(piece);
    start = end + 1;
  }
  return pieces;
}

bool is_taken(const error::Error& error) {
  const auto* io = error.get<error::Io>();
  return io != nullptr && io->error.raw_os_error() == EEXIST;
}

Result<void> rename_new(const Beneath& root, std::string_view from, std::string_view to) {
  const Place source = TRY(place_of(root, from));
  const Place target = TRY(place_of(root, to));
  return rename_noreplace(source.dir(root), source.name.c_str(), target.dir(root), target.name.c_str());
}

Result<void> create_folders(const Beneath& root, std::string_view rel) {
  const auto pieces = TRY(name_pieces(rel));
  util::Fd current;
  for (const std::string_view piece : pieces) {
    const std::string name(piece);
    const int dir = current.get() >= 0 ? current.get() : root.fd();
    auto made = sys::mkdirat(dir, name.c_str(), 0777);
    // EEXIST is not yet a success: the open below decides whether the entry in place is a folder
    // to go on from.
    if (!made && sys::os_error_of(made.error()) != EEXIST) return made;
    current = TRY(open_folder_at(dir, name));  // a link or a file in the way stops here
  }
  return {};
}

Result<void> copy_new(const Beneath& root, const std::filesystem::path& source, std::string_view to) {
  const Place target = TRY(place_of(root, to));
  const util::Fd in = TRY(sys::openat(AT_FDCWD, source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // The type is read from the open descriptor, so it is that of the very file copied, even if the
  // path changes meanwhile.
  const struct stat st = TRY(sys::fstat(in.get()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        error::Error(IoError::of_kind(IoKind::InvalidInput, "la copie n'est pas un fichier")));
  const int dir = target.dir(root);
  // With O_EXCL a taken name fails here, before the clean-up below can be reached, so an existing
  // entry is not unlinked by it.
  util::Fd out =
      TRY(sys::openat(dir, target.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  auto copied = copy_fd(in.get(), out.get());
  // Some file systems report a write error only at close, so its result counts as part of the
  // copy.
  if (copied) copied = sys::close(std::move(out));
  if (!copied) {
    // Only the file this call created; the copy's own failure is the one to report.
    (void)sys::unlinkat(dir, target.name.c_str(), 0);
    return copied;
  }
  return {};
}

Result<std::filesystem::path> checked_path(const Beneath& root, std::string_view rel) {
  const auto pieces = TRY(name_pieces(rel));
  // Only the success of the open matters; the descriptor is dropped at once. The last piece is not
  // looked at, so it may be absent.
  if (pieces.size() > 1) TRY_VOID(root.open(joined(pieces, pieces.size() - 1), O_PATH | O_DIRECTORY));
  std::filesystem::path path = root.path();
  for (const std::string_view piece : pieces) path /= std::filesystem::path(std::string(piece));
  return path;
}

}  // namespace quelt::drive::local
