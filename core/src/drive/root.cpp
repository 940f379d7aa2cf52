#include "drive/root.hpp"

#include <fmt/format.h>

#include "drive/local/beneath.hpp"
#include "util/atomic_file.hpp"
#include "util/read_file.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quelt::drive::root {
namespace {

using error::IoError;
using error::IoKind;

constexpr std::size_t kMarkerLimit = 64 * 1024;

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
    return std::unexpected(IoError::of_kind(IoKind::InvalidData, "le repère n'est pas du texte UTF-8"));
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

  const std::filesystem::path marker = marker_of(root);
  auto marker_meta = local::meta_at(AT_FDCWD, marker.c_str(), false);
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

}  // namespace quelt::drive::root
