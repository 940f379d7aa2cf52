/*
 * Decides whether a name can be synchronised, whether it is to be ignored, and when two names
 * count as the same. `check` works on the NFC form and returns the first rule broken; `check_path`
 * and `is_ignored_path` apply the rules for single names to the pieces of a path through
 * `any_piece`. `key` gives the form under which `case_clashes` groups names. ASCII and Latin-1
 * names take short ways that must give the same result as the ICU one, or equal names would get
 * different keys.
 */
#include "drive/names.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "util/ascii.hpp"

namespace quelt::drive::names {
namespace {

constexpr std::string_view kPrefix = "ne peut pas être synchronisé : ";

bool is_ascii(std::string_view text) {
  // Where `char` is signed, bytes from 0x80 up are negative and would pass for ASCII without the
  // cast.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  // The NFC data is built into libicudata; without it no name could be compared at all.
  if (U_FAILURE(status) || instance == nullptr) std::abort();
  return *instance;
}

icu::UnicodeString nfc_of(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = nfc().normalize(text, status);
  // If ICU fails, the text goes on as it was rather than being lost.
  if (U_FAILURE(status)) return text;
  return out;
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The scalar values of well-formed UTF-8 (ill-formed sequences read as U+FFFD).
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT itself moves `i` past the sequence and gives a negative value for an ill-formed one,
    // so the loop always advances.
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8_of(char32_t c) {
  std::array<std::uint8_t, 4> buffer{};
  std::int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer.data(), length, 4, static_cast<UChar32>(c), error);
  // A surrogate or a value above 0x10FFFF has no UTF-8 form; the bytes returned instead are those
  // of U+FFFD.
  if (error) return "\xEF\xBF\xBD";
  return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

// Only what stands before the first dot counts, without its trailing spaces and whatever its case:
// "nul.tar.gz" and "aux .txt" are reserved. "com1.txt" becomes "COM1" and leaves the digit "1", so
// it is too; "COM10" and a bare "COM" are not.
bool is_reserved_stem(std::string_view name) {
  std::string_view stem = name.substr(0, std::min(name.find('.'), name.size()));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  static constexpr std::array<std::string_view, 6> kWhole = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kWhole.begin(), kWhole.end(), upper) != kWhole.end()) return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  std::string_view rest = std::string_view(upper).substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  // The superscripts ¹, ² and ³ take two bytes each in UTF-8, so the one-byte test above cannot
  // catch them.
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

// Wildcard match of a whole name against a whole pattern, "*" being the only wildcard, with
// backtracking to the last "*". Bytes are compared: pattern characters other than "*" are whole
// UTF-8 sequences, so a match never ends inside a character of the name.
bool wildcard(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::optional<std::size_t> star;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star) {
      // The last "*" takes one more byte and the rest of the pattern is tried again. With
      // ".~lock.*#" and ".~lock.a#b#", the "#" first matches after "a"; as "b#" is left over, the
      // star grows to "a#b" and the final "#" matches.
      p = *star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Calls `f` on the pieces in order and stops at the first true. Empty pieces are passed too:
// "a//b" gives "a", "" and "b", and an empty path gives one empty piece.
template <class F>
bool any_piece(std::string_view rel, F&& f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    if (f(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start))) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

std::string NameProblem::display() const {
  struct Reason {
    std::string operator()(const Empty&) const { return "le nom est vide"; }
    std::string operator()(const DotName&) const { return "« . » et « .. » ne sont pas des noms"; }
    std::string operator()(const Separator& p) const {
      return fmt::format("le nom contient « {} »", utf8_of(p.character));
    }
    std::string operator()(const TooLong& p) const {
      return fmt::format("le nom fait {} caractères (au plus {})", p.count, kMaxNameLength);
    }
    std::string operator()(const TooDeep& p) const {
      return fmt::format("le chemin a {} niveaux de dossiers (au plus {})", p.count, kMaxDepth);
    }
    std::string operator()(const Forbidden& p) const {
      return fmt::format("Windows refuse le caractère « {} » dans un nom", utf8_of(p.character));
    }
    std::string operator()(const Control&) const { return "Windows refuse les caractères de contrôle dans un nom"; }
    std::string operator()(const Reserved& p) const { return fmt::format("« {} » est un nom réservé par Windows", p.name); }
    std::string operator()(const TrailingDotOrSpace&) const {
      return "Windows refuse un nom qui finit par un point ou une espace";
    }
  };
  // The visit needs an overload of `Reason` for every alternative, so a new kind of problem does
  // not compile until it has its sentence.
  return std::string(kPrefix) + std::visit(Reason{}, m_variant);
}

std::string normalize(std::string_view name) {
  if (is_ascii(name)) return std::string(name);
  const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  return to_utf8(nfc_of(text));
}

// The order of the tests decides which problem is reported when a name has several: "CON." is
// Reserved, not TrailingDotOrSpace.
std::optional<NameProblem> check(std::string_view name, std::uint8_t mode) {
  const std::string n = normalize(name);
  if (n.empty()) return NameProblem::Empty{};
  if (n == "." || n == "..") return NameProblem::DotName{};
  const std::vector<char32_t> chars = scalars(n);
  for (char32_t c : chars) {
    if (c == U'/' || c == U'\\') return NameProblem::Separator{c};
  }
  // Counted in scalar values after NFC, not bytes: "e" followed by U+0301 composes to "é" and
  // counts as one.
  if (chars.size() > kMaxNameLength) return NameProblem::TooLong{chars.size()};
  if (mode != 0) return std::nullopt;

  static constexpr std::u32string_view kForbidden = U"\"*:<>?|";
  for (char32_t c : chars) {
    if (kForbidden.find(c) != std::u32string_view::npos) return NameProblem::Forbidden{c};
  }
  // A separate pass, so a forbidden character anywhere wins over a control character, even one
  // that stands before it.
  for (char32_t c : chars) {
    if (c < 0x20) return NameProblem::Control{c};
  }
  if (is_reserved_stem(n)) return NameProblem::Reserved{n};
  // `back` is defined here because an empty name has already returned above.
  if (n.back() == '.' || n.back() == ' ') return NameProblem::TrailingDotOrSpace{};
  return std::nullopt;
}

std::optional<NameProblem> check_path(std::string_view rel, std::uint8_t mode) {
  std::optional<NameProblem> problem;
  std::size_t pieces = 0;
  // The walk stops at the first bad piece, so the count is complete only when they all pass; 33
  // good pieces then give TooDeep with a count of 33.
  any_piece(rel, [&](std::string_view piece) {
    ++pieces;
    problem = check(piece, mode);
    return problem.has_value();
  });
  if (problem) return problem;
  if (pieces > kMaxDepth) return NameProblem::TooDeep{pieces};
  return std::nullopt;
}

namespace {

// The lower case of a text made only of ASCII and Latin-1 letters and signs (lead bytes C2 and C3),
// which ICU's root mapping lowers one for one: U+00C0 to U+00DE but U+00D7 move up by 0x20, the
// others stay. Such a text is in NFC already. None for any other text.
std::optional<std::string> latin1_lowered(std::string_view name) {
  std::string out(name);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto byte = static_cast<unsigned char>(out[i]);
    if (byte < 0x80) {
      out[i] = util::ascii_lower(out[i]);
      continue;
    }
    // A lead byte with nothing after it also gives none, which leaves ill-formed text to the ICU
    // path and its U+FFFD.
    if ((byte != 0xC2 && byte != 0xC3) || i + 1 >= out.size()) return std::nullopt;
    const auto next = static_cast<unsigned char>(out[i + 1]);
    if (next < 0x80 || next > 0xBF) return std::nullopt;
    // "É" is C3 89, and 0x89 + 0x20 = 0xA9 gives C3 A9, "é". The skipped 0x97 is the
    // multiplication sign, which has no lower case.
    if (byte == 0xC3 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
    ++i;
  }
  return out;
}

}  // namespace

std::string key(std::string_view name) {
  if (is_ascii(name)) return util::ascii_lowered(name);
  if (auto simple = latin1_lowered(name)) return std::move(*simple);
  // A decomposed "É" (E and U+0301) comes this way, is composed and then lowered to "é", the same
  // key the composed one gets from the Latin-1 path.
  const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  icu::UnicodeString lowered = nfc_of(text);
  // The root locale: the same key under a Turkish or Lithuanian user locale.
  lowered.toLower(icu::Locale::getRoot());
  // Lowering a capital sigma depends on its place in the word: "ΣΑΣ" becomes "σας" while "σασ"
  // stays as it is. With the final form replaced, both give "σασ".
  lowered.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x03C2)), icu::UnicodeString(static_cast<UChar32>(0x03C3)));
  return to_utf8(nfc_of(lowered));
}

// Composed and decomposed spellings stay different here, and a final sigma is kept, so `key` is
// the one to use for telling whether two names are the same.
std::string lowered(std::string_view name) {
  if (is_ascii(name)) return util::ascii_lowered(name);
  if (auto simple = latin1_lowered(name)) return std::move(*simple);
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot());
  return to_utf8(text);
}

bool is_ignored(std::string_view name) {
  // The patterns must be in lower case, since the name is lowered before the bytes are compared.
  static constexpr std::array<std::string_view, 8> kPatterns = {
      "~$*", ".~lock.*#", "*.tmp", ".ds_store", "thumbs.db", "desktop.ini", ".*", ".quelt-*"};
  // Lowered on the stack for the usual lengths: the status board asks this of every piece of
  // every path it is queried for.
  std::array<char, 128> buffer;
  std::string heap;
  // Views either the stack buffer or `heap`; both are declared outside the branches so that they
  // outlive the matching.
  std::string_view lowered;
  if (name.size() <= buffer.size()) {
    std::transform(name.begin(), name.end(), buffer.begin(), [](char c) { return util::ascii_lower(c); });
    lowered = std::string_view(buffer.data(), name.size());
  } else {
    heap = util::ascii_lowered(name);
    lowered = heap;
  }
  // A pattern's first literal character, or a lone leading "*" before a literal tail, settles most
  // names without the general match.
  auto matches = [&lowered](std::string_view pattern) {
    if (pattern.front() != '*') {
      if (lowered.empty() || lowered.front() != pattern.front()) return false;
    } else if (pattern.find('*', 1) == std::string_view::npos) {
      // "*.tmp" is tested as the ending ".tmp", so "Report.TMP", once lowered, matches here.
      return lowered.ends_with(pattern.substr(1));
    }
    return wildcard(pattern, lowered);
  };
  return std::any_of(kPatterns.begin(), kPatterns.end(), matches);
}

// One ignored folder is enough for everything below it: ".cache/a.txt" is ignored by its first
// piece.
bool is_ignored_path(std::string_view rel) { return any_piece(rel, [](std::string_view piece) { return is_ignored(piece); }); }

std::vector<std::vector<std::string>> case_clashes(const std::vector<std::string>& names) {
  std::unordered_map<std::string, std::size_t> group_of;  // key -> index in groups
  std::vector<std::vector<std::string>> groups;
  for (const auto& name : names) {
    // A new key gets the index its group is about to take in `groups`; a known key keeps the index
    // it has. Names "A.txt", "b", "a.TXT", "A.txt" give the groups {"A.txt", "a.TXT"} and {"b"},
    // and only the first is returned.
    const auto [at, fresh] = group_of.try_emplace(key(name), groups.size());
    if (fresh) {
      groups.push_back({name});
      continue;
    }
    auto& group = groups[at->second];
    if (std::find(group.begin(), group.end(), name) == group.end()) group.push_back(name);
  }
  std::vector<std::vector<std::string>> clashes;
  for (auto& group : groups) {
    if (group.size() >= 2) clashes.push_back(std::move(group));
  }
  return clashes;
}

}  // namespace quelt::drive::names
