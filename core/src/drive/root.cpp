#include "drive/root.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>

#include <algorithm>

#include "drive/local/beneath.hpp"
#include "util/atomic_file.hpp"
#include "util/fd.hpp"
#include "util/read_file.hpp"
#include "util/sys.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quelt::drive::root {
namespace {

using error::IoError;
using error::IoKind;

constexpr std::size_t kMarkerLimit = 64 * 1024;
// A marker holds a link's id: this many bytes take one read.
constexpr std::size_t kShortMarker = 256;

IoError not_a_folder() {
  return IoError::of_kind(IoKind::NotADirectory, "la racine n'est pas un dossier");
}

IoError io_of(const error::Error& e) {
  if (const auto* io = e.get<error::Io>()) return io->error;
  return IoError::other(e.display());
}

std::filesystem::path marker_of(const std::filesystem::path& root) {
  return root / std::string(kMarkerName);
}

IoError not_utf8() {
  return IoError::of_kind(IoKind::InvalidData, "le repère n'est pas du texte UTF-8");
}

// `marker_of(root)` as a C string, on the stack for any path short enough to be opened.
class MarkerPath {
 public:
  explicit MarkerPath(const std::filesystem::path& root) {
    const std::string& top = root.native();
    const bool separator = !top.empty() && top.back() != '/';
    const std::size_t size = top.size() + (separator ? 1 : 0) + kMarkerName.size();
    if (size >= sizeof m_short) {
      m_long = marker_of(root).native();
      m_path = m_long.c_str();
      return;
    }
    char* at = std::copy(top.begin(), top.end(), m_short);
    if (separator) *at++ = '/';
    at = std::copy(kMarkerName.begin(), kMarkerName.end(), at);
    *at = '\0';
    m_path = m_short;
  }
  MarkerPath(const MarkerPath&) = delete;
  MarkerPath& operator=(const MarkerPath&) = delete;

  const char* c_str() const { return m_path; }

 private:
  char m_short[PATH_MAX];
  std::string m_long;
  const char* m_path = nullptr;
};

// The marker's check when it could not be opened: its own metadata first (missing, a link or
// anything but a regular file is Lost), then the reading's own error.
std::expected<void, ScanError> check_marker_by_path(const std::filesystem::path& root, const char* marker,
                                                    std::string_view id) {
  auto marker_meta = local::meta_at(AT_FDCWD, marker, false);
  if (!marker_meta) {
    const IoError io = io_of(marker_meta.error());
    if (io.kind() == IoKind::NotFound) return std::unexpected(ScanError(ScanError::Lost{}));
    return std::unexpected(ScanError(io));
  }
  if (!marker_meta->is_regular()) return std::unexpected(ScanError(ScanError::Lost{}));

  auto text = read_marker(root);
  if (!text) return std::unexpected(ScanError(io_of(text.error())));
  if (!*text) return std::unexpected(ScanError(ScanError::Lost{}));
  if (**text != id) return std::unexpected(ScanError(ScanError::Foreign{std::move(**text)}));
  return {};
}

}  // namespace

std::string ScanError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Io>) {
          return fmt::format("dossier lié inaccessible : {}", v.error.message());
        } else if constexpr (std::is_same_v<V, Changed>) {
          return "le dossier lié n'est plus le même (disque changé ou dossier recréé)";
        } else if constexpr (std::is_same_v<V, Lost>) {
          return fmt::format("le dossier lié a perdu son repère {} (disque débranché ?)", kMarkerName);
        } else {
          return "le dossier lié porte le repère d'une autre liaison";
        }
      },
      m_variant);
}

std::string ScanError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Io>) {
          return fmt::format("Io({})", v.error.debug());
        } else if constexpr (std::is_same_v<V, Changed>) {
          return fmt::format("Changed {{ expected: {}, found: {} }}", local::debug(v.expected),
                             local::debug(v.found));
        } else if constexpr (std::is_same_v<V, Lost>) {
          return "Lost";
        } else {
          return fmt::format("Foreign({})", error::debug_quote(v.found));
        }
      },
      m_variant);
}

Result<std::optional<std::string>> read_marker(const std::filesystem::path& root) {
  auto bytes = util::read_file(marker_of(root), kMarkerLimit);
  if (!bytes) {
    const auto* io = bytes.error().get<error::Io>();
    if (io != nullptr && io->error.kind() == IoKind::NotFound) return std::optional<std::string>{};
    return std::unexpected(std::move(bytes).error());
  }
  if (!util::is_valid_utf8(*bytes)) {
    return std::unexpected(not_utf8());
  }
  return std::optional<std::string>(std::string(util::trim_white_space(*bytes)));
}

Result<local::FileId> link_root(const std::filesystem::path& root, std::string_view id) {
  const local::Meta meta = TRY(local::meta_at(AT_FDCWD, root.c_str(), true));
  if (!meta.is_folder()) return std::unexpected(not_a_folder());
  const std::string temp = fmt::format("{}.{}.tmp", kMarkerName, util::uuid_v4());
  TRY_VOID(util::replace_file(marker_of(root), id, temp, 0666));
  return meta.id;
}

std::expected<void, ScanError> check_root(const std::filesystem::path& root, const local::FileId& identity,
                                          std::string_view id) {
  auto meta = local::meta_at(AT_FDCWD, root.c_str(), true);
  if (!meta) return std::unexpected(ScanError(io_of(meta.error())));
  if (!meta->is_folder()) return std::unexpected(ScanError(not_a_folder()));
  if (meta->id != identity) return std::unexpected(ScanError(ScanError::Changed{identity, meta->id}));

  // The marker is opened first and judged on the open file: its kind and size from one statx of
  // the descriptor, its text from one read when it is as short as the statx said. A marker that
  // cannot be opened is judged the slower way, which tells a missing, linked or special marker
  // (Lost) from one that cannot be read.
  const MarkerPath marker(root);
  auto fd =
      util::sys::openat(AT_FDCWD, marker.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (!fd) return check_marker_by_path(root, marker.c_str(), id);
  auto marker_meta = local::meta_of(fd->get());
  if (!marker_meta) return std::unexpected(ScanError(io_of(marker_meta.error())));
  if (!marker_meta->is_regular()) return std::unexpected(ScanError(ScanError::Lost{}));
  if (marker_meta->size > kMarkerLimit) return std::unexpected(ScanError(util::file_too_large()));

  char buffer[kShortMarker];
  auto got = util::sys::read(fd->get(), buffer, sizeof buffer);
  if (!got) return std::unexpected(ScanError(io_of(got.error())));
  std::string_view bytes(buffer, *got);
  std::string longer;
  if (*got != marker_meta->size || *got == sizeof buffer) {
    // Longer than any marker written here, or read short: the rest, up to the limit.
    auto rest = util::read_to_end(fd->get(), kMarkerLimit - *got,
                                  marker_meta->size - std::min(marker_meta->size, *got));
    if (!rest) return std::unexpected(ScanError(io_of(rest.error())));
    longer.reserve(*got + rest->size());
    longer.append(bytes).append(*rest);
    bytes = longer;
  }
  if (!util::is_valid_utf8(bytes)) return std::unexpected(ScanError(not_utf8()));
  const std::string_view text = util::trim_white_space(bytes);
  if (text != id) return std::unexpected(ScanError(ScanError::Foreign{std::string(text)}));
  return {};
}

}  // namespace quelt::drive::root
