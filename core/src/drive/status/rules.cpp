/*
 * Turns local paths into text keys that can be compared for equality, and puts a relative path
 * under a root. A full path is first brought to one separator form, then goes through the same
 * last step as a relative one.
 */
#include "drive/status/rules.hpp"

#include <algorithm>

#include "drive/names.hpp"

namespace quelt::drive::status {

std::string PathRules::key(std::string_view path) const {
  std::string text(path);
  std::size_t prefix = 0;
  if (windows) {
    // The longer prefix is tested first because the shorter one begins it: "\\?\UNC\srv\a" must
    // end as "//srv/a", not "UNC/srv/a".
    if (text.starts_with(R"(\\?\UNC\)")) {
      text = R"(\\)" + text.substr(8);
    } else if (text.starts_with(R"(\\?\)")) {
      text.erase(0, 4);
    }
    std::replace(text.begin(), text.end(), '\\', '/');
    // A UNC path's two leading separators are not a run to collapse.
    if (text.starts_with("//")) prefix = 2;
  }
  std::string out;
  out.reserve(text.size());
  out.append(text, 0, prefix);
  bool slash = false;
  for (std::size_t i = prefix; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/') {
      if (slash) continue;
      slash = true;
    } else {
      slash = false;
    }
    out.push_back(c);
  }
  while (out.size() >= 2 && out.size() > prefix && out.back() == '/') out.pop_back();
  return piece_key(out);
}

std::string PathRules::piece_key(std::string_view path) const {
  return fold_case ? names::key(path) : names::normalize(path);
}

std::string PathRules::join(bool windows, std::string_view root, std::string_view rest) {
  if (rest.empty()) return std::string(root);
  const std::string_view trailing = windows ? "\\/" : "/";
  // A root of separators alone gives npos and an empty start, so join(false, "/", "x") is "/x",
  // not "//x".
  const auto end = root.find_last_not_of(trailing);
  std::string out(root.substr(0, end == std::string_view::npos ? 0 : end + 1));
  if (windows) {
    out.push_back('\\');
    for (char c : rest) out.push_back(c == '/' ? '\\' : c);
  } else {
    out.push_back('/');
    out.append(rest);
  }
  return out;
}

}  // namespace quelt::drive::status
