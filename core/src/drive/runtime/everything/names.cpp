/*
 * Makes folder names out of arbitrary text and compares paths component by component. A name from
 * the service goes through folder_name, which cleans it, then through unique_name, which tells it
 * apart from the keys in a set that the caller owns. The path questions share one walker,
 * Components, and look at the text alone, never at the disk.
 */
#include "drive/runtime/everything/names.hpp"

#include <fmt/format.h>

#include <vector>

#include "drive/names.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::everything {
namespace {

bool is_forbidden(char c) {
  static constexpr std::string_view kForbidden = "\"*/:<>?\\|";
  return kForbidden.find(c) != std::string_view::npos;
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, and so
  // pass for a control character.
  return byte < 0x20 || byte == 0x7F;
}

bool is_dot_or_space(char c) {
  return c == '.' || c == ' ';
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_dot_or_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_dot_or_space(text.front())) text.remove_prefix(1);
  return trim_end(text);
}

// The components of a path that name something, one after another: without the empty pieces of
// repeated or trailing separators and without ".". Reads the text in place: a pass compares
// hundreds of paths.
class Components {
 public:
  // Only views are kept, so the text must outlive the walker. "/a//./b/" yields "a", then "b",
  // then none.
  explicit Components(std::string_view text) : m_rest(text), m_absolute(text.starts_with('/')) {}

  bool absolute() const { return m_absolute; }

  // The next component, or none after the last.
  std::optional<std::string_view> next() {
    while (!m_rest.empty()) {
      const std::size_t slash = m_rest.find('/');
      const std::string_view piece = m_rest.substr(0, slash);
      m_rest.remove_prefix(slash == std::string_view::npos ? m_rest.size() : slash + 1);
      if (!piece.empty() && piece != ".") return piece;
    }
    return std::nullopt;
  }

 private:
  std::string_view m_rest;
  bool m_absolute;
};

// Whether `base`'s components lead `path`'s, leaving `path` at the first component below `base`.
bool skip_base(Components& path, Components base) {
  // `base` is a copy used up here, while `path` is the caller's and moves on. "/a" and "a" never
  // match; a base without components, such as "/", leads every absolute path.
  if (path.absolute() != base.absolute()) return false;
  while (const auto piece = base.next()) {
    const auto own = path.next();
    if (!own || *own != *piece) return false;
  }
  return true;
}

}  // namespace

std::string folder_name(std::string_view name) {
  const std::string text = names::normalize(name);
  std::string out;
  out.reserve(text.size());
  auto add_space = [&out] {
    if (!out.ends_with(' ')) out += ' ';
  };
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = util::unit_length(text, at);
    const char lead = text[at];
    if (length == 1 && is_forbidden(lead)) {
      out += '-';
    } else if ((length == 1 && is_control(lead)) || util::white_space_length(text, at) > 0) {
      add_space();
    } else {
      out.append(text, at, length);
    }
    at += length;
  }

  // Trimming before the cuts keeps leading dots and spaces from using up the allowance.
  std::string_view kept = trim(out);
  kept = util::truncate_scalars(kept, kMaxFolderChars);
  kept = util::truncate_bytes(kept, kMaxFolderBytes);
  // A cut can leave a space or a dot at the end, hence the second trim. A name such as ".." is
  // empty by now.
  std::string folder(trim_end(kept));
  if (folder.empty()) return "Organisation";
  if (auto problem = names::check(folder, 0); problem && problem->is<names::NameProblem::Reserved>()) {
    folder += " (organisation)";
  }
  return folder;
}

std::string unique_name(std::string_view name, Keys& taken) {
  std::string candidate(name);
  for (std::uint64_t n = 2;; ++n) {
    // The insertion is both the test and the claim: with "Ferme" and "Ferme (2)" taken, "Ferme"
    // comes back as "Ferme (3)".
    if (auto [_, added] = taken.insert(names::key(candidate)); added) return candidate;
    candidate = fmt::format("{} ({})", name, n);
  }
}

std::filesystem::path default_base() {
  const std::optional<std::filesystem::path> home = util::home_dir();
  return (home ? *home : std::filesystem::path(".")) / "Quelt";
}

bool lies_under(PathText path, PathText base) {
  Components inside(path.text);
  return skip_base(inside, Components(base.text));
}

std::optional<std::string> first_name_under(PathText base, PathText path) {
  Components inside(path.text);
  if (!skip_base(inside, Components(base.text))) return std::nullopt;
  const auto first = inside.next();
  if (!first) return std::nullopt;
  return std::string(*first);
}

}  // namespace quelt::drive::everything
