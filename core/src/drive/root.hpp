// The root marker and the root check of a linked folder. Every linked folder holds ".quelt-root"
// with its link's id; with the folder's identity recorded in the link, it tells that the folder is
// still the one that was linked before anything in it is touched.
//
//   auto id = TRY(root::link_root(folder, link_id));          // when a link is made
//   if (auto ok = root::check_root(folder, id, link_id); !ok)   // before and after each scan
//     stop(ok.error().display());
//
// Blocking file-system calls; callers run them on the blocking pool. No lock is held.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "drive/local/file_id.hpp"
#include "error.hpp"
#include "result.hpp"

namespace quelt::drive::root {

inline constexpr std::string_view kMarkerName = ".quelt-root";

// Why a linked root cannot be used.
class ScanError {
 public:
  struct Io {
    error::IoError error;
  };
  struct Changed {
    local::FileId expected;
    local::FileId found;
  };
  struct Lost {};
  struct Foreign {
    std::string found;  // the marker's trimmed text
  };
  using Variant = std::variant<Io, Changed, Lost, Foreign>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> ScanError(V&& v)
      : m_variant(std::forward<V>(v)) {}                        // NOLINT: implicit, like a tagged union
  ScanError(error::IoError e) : m_variant(Io{std::move(e)}) {}  // NOLINT

  const Variant& variant() const { return m_variant; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(m_variant);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&m_variant);
  }

  // The French text shown in the issue that stops the link.
  std::string display() const;
  std::string debug() const;

 private:
  Variant m_variant;
};

// The marker's text without surrounding white space; none when there is no marker. Content that
// is not UTF-8, a marker that is a link or not a regular file, and read failures are errors.
Result<std::optional<std::string>> read_marker(const std::filesystem::path& root);

// Puts a marker holding `id` in `root` (written beside it and renamed into place, with no line
// end) and answers the root's identity, read before the write. `root` may be a link to a folder.
Result<local::FileId> link_root(const std::filesystem::path& root, std::string_view id);

// Nothing when `root` is still the linked folder `identity` with the marker of link `id`.
std::expected<void, ScanError> check_root(const std::filesystem::path& root, const local::FileId& identity,
                                          std::string_view id);

}  // namespace quelt::drive::root
