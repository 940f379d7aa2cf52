#include "drive/local/tree.hpp"

#include <dirent.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "drive/log_fields.hpp"
#include "drive/names.hpp"
#include "util/sys.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::local {
namespace {

using error::IoError;
using error::IoKind;

constexpr std::size_t kHashBlock = 64 * 1024;
constexpr auto kTrustedAge = std::chrono::seconds(3);

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

IoKind kind_of(const error::Error& e) {
  if (const auto* io = e.get<error::Io>()) return io->error.kind();
  return IoKind::Other;
}

std::string to_hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return out;
}

struct Digest {
  std::array<std::uint8_t, 32> bytes{};
  Meta meta;
};

// Reads the whole open file into SHA-256 with one 64 KiB buffer; the metadata are those read after
// the content.
Result<Digest> hash_fd(int fd) {
  const Meta before = TRY(meta_of(fd));
  if (!before.is_regular())
    return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "pas un fichier ordinaire"));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(IoError::other("SHA-256 indisponible"));
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBlock);
  for (;;) {
    const std::size_t n = TRY(util::sys::read(fd, buffer.get(), kHashBlock));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), n);
  }
  Digest out;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.bytes.data(), &length) != 1 || length != out.bytes.size()) {
    return std::unexpected(IoError::other("SHA-256 indisponible"));
  }
  out.meta = TRY(meta_of(fd));
  return out;
}

std::filesystem::path joined_path(const std::filesystem::path& root, std::string_view rel) {
  std::filesystem::path out = root;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    if (end > start) out /= std::string(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A listing read of the size fdopendir() takes: a few hundred entries in one getdents64().
constexpr std::size_t kListingBlock = 32 * 1024;

class Walker {
 public:
  Walker(LocalTree& tree, std::uint64_t device) : m_tree(tree), m_device(device) {}

  // Walks the open folder `dir` whose on-disk relative path is `prefix` ("" or ending "/"). Its
  // entries are read straight from the descriptor, which the walk has just checked: a listing
  // through fdopendir() would stat it once more.
  void walk(const util::Fd& dir, std::string& prefix) {
    // One buffer per depth, kept for the whole walk: a folder's listing stays readable while its
    // sub-folders are walked.
    if (m_depth == m_buffers.size())
      m_buffers.push_back(std::make_unique_for_overwrite<char[]>(kListingBlock));
    char* const buffer = m_buffers[m_depth].get();
    ++m_depth;
    struct Leave {
      std::size_t& depth;
      ~Leave() { --depth; }
    } leave{m_depth};
    for (;;) {
      auto got = util::sys::getdents64(dir.get(), buffer, kListingBlock);
      if (!got) {
        skip_folder(prefix, SkipReason::unreadable(kind_of(got.error())));
        return;
      }
      if (*got == 0) return;
      for (std::size_t at = 0; at < *got;) {
        const char* record = buffer + at;
        std::uint64_t inode = 0;
        unsigned short length = 0;
        std::memcpy(&inode, record + offsetof(dirent64, d_ino), sizeof inode);
        std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
        at += length;
        if (inode == 0) continue;  // a deleted entry, which readdir() skips too
        const char* name = record + offsetof(dirent64, d_name);
        const std::string_view view(name);
        if (view == "." || view == "..") continue;
        visit(dir.get(), name, view, prefix);
      }
    }
  }

 private:
  // `c_name` is `name` ending in its NUL byte.
  void visit(int dir, const char* c_name, std::string_view name, std::string& prefix) {
    if (!util::is_valid_utf8(name)) {
      skip(m_tree.root / (prefix + std::string(name)), prefix + util::to_valid_utf8(name),
           SkipReason::of(SkipReason::Kind::NotUtf8));
      return;
    }
    if (names::is_ignored(name)) return;
    std::string disk;
    disk.reserve(prefix.size() + name.size() + 1);  // room for the "/" a folder's prefix adds
    disk.append(prefix).append(name);
    const WallTime seen_at = std::chrono::system_clock::now();
    auto meta = meta_at(dir, c_name, false);
    if (!meta) {
      const IoKind kind = kind_of(meta.error());
      skip(joined_path(m_tree.root, disk), disk, vanished_or_unreadable(kind));
      return;
    }
    if (meta->is_symlink()) {
      skip(joined_path(m_tree.root, disk), disk, SkipReason::of(SkipReason::Kind::Symlink));
      return;
    }
    if (!meta->is_regular() && !meta->is_folder()) return;
    if (meta->is_folder() && meta->id.device != m_device) {
      skip(joined_path(m_tree.root, disk), disk, SkipReason::of(SkipReason::Kind::OtherDevice));
      return;
    }
    const FileId id = meta->id;
    const bool folder = meta->is_folder();
    if (!folder) {
      m_tree.entries.emplace_back(id, seen_at, meta->mtime, std::move(disk), meta->size, false);
      return;
    }
    m_tree.entries.emplace_back(id, seen_at, meta->mtime, disk, meta->size, true);

    // From the parent's descriptor and never through a link: a folder swapped for a link since its
    // metadata were read is not entered.
    auto opened_sub =
        util::sys::openat(dir, c_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (!opened_sub) {
      skip(joined_path(m_tree.root, disk), disk, vanished_or_unreadable(kind_of(opened_sub.error())));
      return;
    }
    auto opened = meta_of(opened_sub->get());
    if (!opened || opened->id != id) {
      skip(joined_path(m_tree.root, disk), disk, SkipReason::of(SkipReason::Kind::Vanished));
      return;
    }
    disk += '/';
    walk(*opened_sub, disk);
  }

  static SkipReason vanished_or_unreadable(IoKind kind) {
    if (kind == IoKind::NotFound || kind == IoKind::NotADirectory)
      return SkipReason::of(SkipReason::Kind::Vanished);
    return SkipReason::unreadable(kind);
  }

  void skip_folder(const std::string& prefix, SkipReason reason) {
    std::string_view rel = prefix;
    if (!rel.empty()) rel.remove_suffix(1);
    skip(joined_path(m_tree.root, rel), std::string(rel), reason);
  }

  void skip(std::filesystem::path path, std::string_view rel, SkipReason reason) {
    spdlog::warn("{}", log_fields::line("left out of the scan",
                                        {{"path", log_fields::quoted(path)}, {"reason", reason.debug()}}));
    m_tree.skipped.push_back(Skipped{std::move(path), rel_path_nfc(rel), reason});
  }

  LocalTree& m_tree;
  std::uint64_t m_device;
  std::vector<std::unique_ptr<char[]>> m_buffers;
  std::size_t m_depth = 0;
};

// Sorts the entries by on-disk path, byte by byte. Small keys are sorted, not the entries: each
// entry then moves once, straight to its place. No two entries share a path (a folder holds a name
// once), so no order is left to keep and an unstable sort does.
void sort_by_disk_path(std::vector<LocalEntry>& entries) {
  struct Key {
    std::string_view path;
    std::size_t at;  // the entry's index before the sort
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.push_back({entries[i].disk_path(), i});
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.path < b.path; });
  // The keys' paths may point into the entries: from here only their indices are read. Each cycle
  // of the permutation is followed once; a key that is placed points at itself.
  for (std::size_t start = 0; start < keys.size(); ++start) {
    if (keys[start].at == start) continue;
    LocalEntry held = std::move(entries[start]);
    std::size_t to = start;
    while (keys[to].at != start) {
      const std::size_t from = keys[to].at;
      entries[to] = std::move(entries[from]);
      keys[to].at = to;
      to = from;
    }
    entries[to] = std::move(held);
    keys[to].at = to;
  }
}

}  // namespace

std::string SkipReason::debug() const {
  switch (kind) {
    case Kind::Unreadable:
      return "Unreadable(" + std::string(error::io_kind_name(io)) + ")";
    case Kind::Vanished:
      return "Vanished";
    case Kind::NotUtf8:
      return "NotUtf8";
    case Kind::Symlink:
      return "Symlink";
    case Kind::Reparse:
      return "Reparse";
    case Kind::OtherDevice:
      return "OtherDevice";
  }
  return "Unreadable(Other)";
}

std::string rel_path_nfc(std::string_view rel) {
  if (is_ascii(rel)) return std::string(rel);
  std::string out;
  out.reserve(rel.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rel.find('/', start);
    const std::string_view piece =
        rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += is_ascii(piece) ? std::string(piece) : names::normalize(piece);
    if (end == std::string_view::npos) return out;
    out += '/';
    start = end + 1;
  }
}

LocalEntry::LocalEntry(FileId file_id, WallTime seen_at, std::optional<WallTime> mtime, std::string disk_path,
                       std::uint64_t size, bool is_folder)
    : m_file_id(file_id),
      m_seen_at(seen_at),
      m_mtime(mtime),
      m_disk_path(std::move(disk_path)),
      m_size(is_folder ? 0 : size),
      m_is_folder(is_folder) {
  if (!is_ascii(m_disk_path)) {
    std::string nfc = rel_path_nfc(m_disk_path);
    if (nfc != m_disk_path) m_nfc = std::move(nfc);
  }
}

std::string LocalEntry::hash() const {
  return m_hash ? to_hex(*m_hash) : std::string();
}

std::filesystem::path LocalEntry::path(const std::filesystem::path& root) const {
  return joined_path(root, m_disk_path);
}

Result<std::string> LocalEntry::sha256(const std::filesystem::path& root) {
  if (m_hash) return to_hex(*m_hash);
  if (m_is_folder)
    return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "un dossier n'a pas d'empreinte"));
  const Beneath beneath = TRY(Beneath::open(root));
  const util::Fd fd = TRY(beneath.open(m_disk_path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  const Digest digest = TRY(hash_fd(fd.get()));
  if (digest.meta.size != m_size || digest.meta.mtime != m_mtime) {
    return std::unexpected(IoError::of_kind(IoKind::Other, "le fichier a changé depuis le parcours"));
  }
  m_hash = digest.bytes;
  return to_hex(digest.bytes);
}

bool LocalEntry::unchanged_on_disk(const std::filesystem::path& root,
                                   const std::optional<std::string>& expected, WallTime reference) const {
  auto beneath = Beneath::open(root);
  if (!beneath) return false;
  auto meta = beneath->stat(m_disk_path);
  if (!meta || !meta->is_regular() || meta->size != m_size) return false;
  if (meta->mtime) {
    if (!m_mtime || *meta->mtime != *m_mtime) return false;
    if (reference - *meta->mtime >= kTrustedAge) return true;
  } else if (m_mtime) {
    return false;
  }
  if (!expected) return false;
  auto fd = beneath->open(m_disk_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return false;
  auto digest = hash_fd(fd->get());
  if (!digest) return false;
  return to_hex(digest->bytes) == *expected && digest->meta.size == m_size && digest->meta.mtime == m_mtime;
}

Result<std::optional<LocalEntry>> LocalEntry::file_at(const std::filesystem::path& root,
                                                      std::string_view rel) {
  // A NUL byte would cut the path short at the system call: refused before anything else.
  if (rel.find('\0') != std::string_view::npos) TRY_VOID(split_relative(rel));
  if (names::is_ignored_path(rel)) return std::optional<LocalEntry>{};
  TRY_VOID(split_relative(rel));
  auto beneath = Beneath::open(root);
  if (!beneath) {
    if (kind_of(beneath.error()) == IoKind::NotFound) return std::optional<LocalEntry>{};
    return std::unexpected(std::move(beneath).error());
  }
  const WallTime seen_at = std::chrono::system_clock::now();
  auto meta = beneath->stat(rel);
  if (!meta) {
    if (kind_of(meta.error()) == IoKind::NotFound || is_link_on_the_way(meta.error())) {
      return std::optional<LocalEntry>{};
    }
    return std::unexpected(std::move(meta).error());
  }
  if (!meta->is_regular()) return std::optional<LocalEntry>{};
  return std::optional<LocalEntry>(
      LocalEntry(meta->id, seen_at, meta->mtime, std::string(rel), meta->size, false));
}

Result<LocalTree> LocalTree::scan(const std::filesystem::path& root, std::size_t expected) {
  // Opened as a folder at once (O_DIRECTORY refuses anything else); the root's metadata are read
  // only when it cannot be opened, to give the error that reading them first always gave.
  auto dir = util::sys::openat(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (!dir) {
    const Meta root_meta = TRY(meta_at(AT_FDCWD, root.c_str(), true));
    if (!root_meta.is_folder()) {
      return std::unexpected(IoError::of_kind(IoKind::NotADirectory, "la racine n'est pas un dossier"));
    }
    return std::unexpected(std::move(dir).error());
  }
  // The device of the folder actually opened, should the path have moved since it was named.
  const Meta opened = TRY(meta_of(dir->get()));

  LocalTree tree;
  tree.root = root;
  // Room for what the folder held last time and a little growth, so the entries are not moved
  // while the walk adds them; what is left over is kept rather than paid for with a copy.
  if (expected > 0) tree.entries.reserve(expected + expected / 16 + 16);
  Walker walker(tree, opened.id.device);
  std::string prefix;
  walker.walk(*dir, prefix);
  sort_by_disk_path(tree.entries);
  return tree;
}

std::expected<LocalTree, root::ScanError> LocalTree::scan_checked(const std::filesystem::path& root,
                                                                  const FileId& identity,
                                                                  std::string_view link_id,
                                                                  std::size_t expected) {
  if (auto ok = root::check_root(root, identity, link_id); !ok) return std::unexpected(std::move(ok).error());
  auto tree = scan(root, expected);
  if (!tree) {
    if (const auto* io = tree.error().get<error::Io>()) return std::unexpected(root::ScanError(io->error));
    return std::unexpected(root::ScanError(IoError::other(tree.error().display())));
  }
  if (auto ok = root::check_root(root, identity, link_id); !ok) return std::unexpected(std::move(ok).error());
  return std::move(*tree);
}

bool LocalTree::needs_rescan() const {
  return std::any_of(skipped.begin(), skipped.end(),
                     [](const Skipped& s) { return s.reason.kind == SkipReason::Kind::Vanished; });
}

bool LocalTree::is_under_skipped(std::string_view rel) const {
  return std::any_of(skipped.begin(), skipped.end(), [rel](const Skipped& s) {
    if (s.rel_path.empty() || rel == s.rel_path) return true;
    return rel.size() > s.rel_path.size() && rel.starts_with(s.rel_path) && rel[s.rel_path.size()] == '/';
  });
}

Result<Hashed> sha256_with_meta(const std::filesystem::path& path) {
  const util::Fd fd = TRY(util::open_without_blocking(path));
  const Digest digest = TRY(hash_fd(fd.get()));
  return Hashed{to_hex(digest.bytes), digest.meta};
}

}  // namespace quelt::drive::local
