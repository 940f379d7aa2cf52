/*
 * Turns an organisation's display name into a folder name that can be used on disk, and answers
 * questions about where a path lies relative to a base folder. Names are cleaned by folder_name,
 * then unique_name separates those that collide, through a key set the caller keeps between calls.
 * The path questions share one component-by-component comparison of the text alone, without asking
 * the file system.
 */
#include "drive/everything/names.hpp"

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
  // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
  // the < 0x20 test without this cast.
  const auto byte = static_cast<unsigned char>(c);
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

// The components of a path that name something: without the empty pieces of repeated or trailing
// separators and without ".".
struct Components {
  bool absolute = false;
  std::vector<std::string_view> pieces;
};

// The pieces are views into `text`, which must outlive the result. "/a//./b/" gives absolute with
// the pieces "a" and "b".
Components components_of(const std::string& text) {
  Components out;
  std::string_view rest(text);
  out.absolute = rest.starts_with('/');
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty() && piece != ".") out.pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// How many leading components of `path` are `base`'s; none when `base` is not a prefix.
std::optional<std::size_t> depth_under(const Components& path, const Components& base) {
  // The size test also keeps the loop from indexing past the end of path.pieces.
  if (path.absolute != base.absolute || base.pieces.size() > path.pieces.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.pieces.size(); ++i) {
    if (path.pieces[i] != base.pieces[i]) return std::nullopt;
  }
  return base.pieces.size();
}

}  // namespace

// "A/B: C." becomes "A-B- C": each forbidden character turns into "-", a run of white space or
// control characters into one space, and dots and spaces at the ends go.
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

  std::string_view kept = trim(out);
  kept = util::truncate_scalars(kept, kMaxFolderChars);
  kept = util::truncate_bytes(kept, kMaxFolderBytes);
  // Either cut may have left a dot or a space at the end, so the end is trimmed again.
  std::string folder(trim_end(kept));
  if (folder.empty()) return "Organisation";
  if (auto problem = names::check(folder, 0); problem && problem->is<names::NameProblem::Reserved>()) {
    folder += " (organisation)";
  }
  return folder;
}

// The number is added to `name`, not to the last candidate: "A", "A (2)", "A (3)". Uniqueness is
// judged on names::key, and the key of the returned name stays in `taken`.
std::string unique_name(std::string_view name, Keys& taken) {
  std::string candidate(name);
  for (std::uint64_t n = 2;; ++n) {
    if (auto [_, added] = taken.insert(names::key(candidate)); added) return candidate;
    candidate = fmt::format("{} ({})", name, n);
  }
}

std::filesystem::path default_base() {
  const std::optional<std::filesystem::path> home = util::home_dir();
  return (home ? *home : std::filesystem::path(".")) / "Quelt";
}

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& base) {
  return depth_under(components_of(path.native()), components_of(base.native())).has_value();
}

// For base "/x/Quelt" and path "/x/Quelt/Org/Docs" the depth is 2, so piece 2, "Org", is returned;
// the base itself gives none.
std::optional<std::string> first_name_under(const std::filesystem::path& base,
                                            const std::filesystem::path& path) {
  const Components inside = components_of(path.native());
  const auto depth = depth_under(inside, components_of(base.native()));
  if (!depth || *depth >= inside.pieces.size()) return std::nullopt;
  return std::string(inside.pieces[*depth]);
}

}  // namespace quelt::drive::everything
