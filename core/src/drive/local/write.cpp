#include "drive/local/write.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quelt::drive::local {
namespace {

using error::IoError;
using error::IoKind;

std::unexpected<error::Error> os_error(int err) {
  return std::unexpected(error::Error(IoError::from_errno(err)));
}

std::unexpected<error::Error> refused(std::string_view text) {
  return std::unexpected(error::Error(IoError::of_kind(IoKind::InvalidInput, text)));
}

// The folder holding the last piece, opened beneath the root, and that piece's name.
struct Place {
  util::Fd holder;  // empty: the root itself
  std::string name;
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

Result<Place> place_of(const Beneath& root, std::string_view rel) {
  const auto pieces = TRY(name_pieces(rel));
  Place place;
  place.name = std::string(pieces.back());
  if (pieces.size() > 1) {
    place.holder = TRY(root.open(joined(pieces, pieces.size() - 1), O_PATH | O_DIRECTORY));
  }
  return place;
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  int done;
  do {
    done = ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
  } while (done < 0 && errno == EINTR);
  if (done == 0 || errno != EINVAL) return done;
  // A file system without RENAME_NOREPLACE: check, then rename (the narrow race is the OS's).
  struct stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return {};
}

Result<void> copy_fd(int in, int out) {
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    TRY_VOID(write_all(out, buffer.data(), static_cast<std::size_t>(got)));
  }
  if (::fsync(out) < 0) return os_error(errno);
  return {};
}

}  // namespace

Result<std::vector<std::string_view>> name_pieces(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return refused("chemin relatif avec un octet nul");
  if (rel.empty()) return refused("chemin relatif vide");
  if (rel.front() == '/') return refused("chemin absolu au lieu d'un chemin relatif");
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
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
  if (rename_noreplace(source.dir(root), source.name.c_str(), target.dir(root), target.name.c_str()) < 0) {
    return os_error(errno);
  }
  return {};
}

Result<void> create_folders(const Beneath& root, std::string_view rel) {
  const auto pieces = TRY(name_pieces(rel));
  util::Fd current;
  for (const std::string_view piece : pieces) {
    const std::string name(piece);
    const int dir = current.get() >= 0 ? current.get() : root.fd();
    if (::mkdirat(dir, name.c_str(), 0777) < 0 && errno != EEXIST) return os_error(errno);
    current = TRY(open_folder_at(dir, name));  // a link or a file in the way stops here
  }
  return {};
}

Result<void> copy_new(const Beneath& root, const std::filesystem::path& source, std::string_view to) {
  const Place target = TRY(place_of(root, to));
  util::Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) < 0) return os_error(errno);
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        error::Error(IoError::of_kind(IoKind::InvalidInput, "la copie n'est pas un fichier")));
  const int dir = target.dir(root);
  util::Fd out(
      ::openat(dir, target.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return os_error(errno);
  auto copied = copy_fd(in.get(), out.get());
  if (copied && ::close(out.release()) < 0) copied = os_error(errno);
  if (!copied) {
    ::unlinkat(dir, target.name.c_str(), 0);  // only the file this call created
    return copied;
  }
  return {};
}

Result<std::filesystem::path> checked_path(const Beneath& root, std::string_view rel) {
  const auto pieces = TRY(name_pieces(rel));
  if (pieces.size() > 1) TRY_VOID(root.open(joined(pieces, pieces.size() - 1), O_PATH | O_DIRECTORY));
  std::filesystem::path path = root.path();
  for (const std::string_view piece : pieces) path /= std::filesystem::path(std::string(piece));
  return path;
}

}  // namespace quelt::drive::local
