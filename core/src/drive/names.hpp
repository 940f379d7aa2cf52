// The rules on the names of synchronised files and folders, shared by every part of the drive:
// names that are never synchronised (office lock files, temporaries, hidden files), names that
// cannot be synchronised and why, the case-insensitive key under which two names are the same,
// and the Unicode normal form every comparison uses. Pure functions, callable from any thread.
//
//   if (auto problem = names::check_path(rel, mode)) issue(problem->display());
//   if (names::key(a) == names::key(b)) ...  // same name but for case or composition
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quelt::drive::names {

// The longest name, in Unicode scalar values after NFC, and the deepest relative path, in pieces.
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::size_t kMaxDepth = 32;

// Why a name cannot be synchronised; one value per refusal.
class NameProblem {
 public:
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct DotName {
    bool operator==(const DotName&) const = default;
  };
  struct Separator {
    char32_t character;
    bool operator==(const Separator&) const = default;
  };
  struct TooLong {
    std::size_t count;  // characters
    bool operator==(const TooLong&) const = default;
  };
  struct TooDeep {
    std::size_t count;  // pieces
    bool operator==(const TooDeep&) const = default;
  };
  struct Forbidden {
    char32_t character;
    bool operator==(const Forbidden&) const = default;
  };
  struct Control {
    char32_t character;
    bool operator==(const Control&) const = default;
  };
  struct Reserved {
    std::string name;  // the whole name, NFC
    bool operator==(const Reserved&) const = default;
  };
  struct TrailingDotOrSpace {
    bool operator==(const TrailingDotOrSpace&) const = default;
  };
  using Variant =
      std::variant<Empty, DotName, Separator, TooLong, TooDeep, Forbidden, Control, Reserved, TrailingDotOrSpace>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  NameProblem(V&& v) : m_variant(std::forward<V>(v)) {}  // NOLINT: implicit, like a tagged union

  const Variant& variant() const { return m_variant; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(m_variant);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&m_variant);
  }

  // The one French sentence shown for it: "ne peut pas être synchronisé : " and the reason.
  std::string display() const;

  bool operator==(const NameProblem&) const = default;

 private:
  Variant m_variant;
};

// None when the name is acceptable, else its first problem. A mode of 0 applies every rule (names
// the program creates itself); any other mode only the portable ones (empty, dot names,
// separators, length).
std::optional<NameProblem> check(std::string_view name, std::uint8_t mode);

// The first problem of the "/"-separated pieces of a relative path (an empty piece is Empty), or
// TooDeep when they all pass but there are more than kMaxDepth of them.
std::optional<NameProblem> check_path(std::string_view rel, std::uint8_t mode);

// The case-insensitive key: NFC, full lower case in the root locale (whatever the user's locale),
// every final sigma as an ordinary one, NFC again.
std::string key(std::string_view name);

// The full Unicode lower case of a name in the root locale, without normalising it: the sort key of
// names shown in a list (ill-formed UTF-8 lowered as U+FFFD).
std::string lowered(std::string_view name);

// True for a name that is never synchronised ("~$*", ".~lock.*#", "*.tmp", ".DS_Store",
// "Thumbs.db", "desktop.ini", ".*", ".quelt-*", ASCII letters compared without case).
bool is_ignored(std::string_view name);

// True when any piece of a relative path is ignored.
bool is_ignored_path(std::string_view rel);

// The groups of two or more distinct names (by bytes) of one folder that share a key: groups in
// the order their keys first appear, names in the order of appearance.
std::vector<std::vector<std::string>> case_clashes(const std::vector<std::string>& names);

// The NFC form of a name. Ill-formed UTF-8 comes back with each bad sequence as U+FFFD.
std::string normalize(std::string_view name);

}  // namespace quelt::drive::names
