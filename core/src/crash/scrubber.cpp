#include "crash/scrubber.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "util/ascii.hpp"
#include "util/home.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace quelt::crash {

std::atomic<bool> ENABLED{false};

namespace {

// The patterns mean Unicode's classes: a word character is a letter, mark, decimal digit,
// connector or joiner (the engine's own \w leaves out combining marks, which would split a
// decomposed "é" and let a document name through), and white space is the White_Space property.
// Each \b in front of a word character is the lookbehind (?<![W]); the one \b that can stand in
// front of "." or "-" (in the key=value pattern) is written out in full.
#define QUELT_W "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}"
#define QUELT_S "\\p{White_Space}"
#define QUELT_BOUNDARY "(?:(?<=[" QUELT_W "])(?![" QUELT_W "])|(?<![" QUELT_W "])(?=[" QUELT_W "]))"

constexpr std::string_view kKeyPattern =
    "(?i)authorization|cookie|token|secret|password|passwd|refresh|credential|signature|bearer|e-?mail|"
    "^code$|_code$|verifier|message|^text$|content|^body$|question|answer|query|search";
constexpr std::string_view kPathKeyPattern = "(?i)path|root|file|dir|folder|^name$";

constexpr std::string_view kBearer = "(?i)(?<![" QUELT_W "])bearer[" QUELT_S "]+[^" QUELT_S "\"',;]+";
constexpr std::string_view kHeader =
    "(?i)(?<![" QUELT_W "])(authorization|proxy-authorization|cookie|set-cookie)[" QUELT_S "]*[:=][" QUELT_S
    "]*[^\\r\\n]*";
constexpr std::string_view kJwt =
    "(?<![" QUELT_W "])eyJ[A-Za-z0-9_-]{4,}\\.[A-Za-z0-9_-]{4,}\\.[A-Za-z0-9_-]*";
constexpr std::string_view kQueltKey = "(?<![" QUELT_W "])quelt(?:OrganizationKey|AccountKey)_[0-9A-Za-z_]+";
// A quoted member: the lookahead checks the whole shape (name, colon, closed value) once, so that a
// name holding many keywords is not retried against a value that never closes. The name may hold
// digits and dots ("oauth2Token"); the member may sit in JSON written inside a string (its quotes
// escaped); the value is a string or an array.
// clang-format off
constexpr std::string_view kJsonSecret =
    "(?i)(\\\\?\"(?=[a-z0-9_.-]*+\\\\?\"[" QUELT_S "]*+:[" QUELT_S "]*+"
    "(?:\"[^\"]*+\"|\\\\\"[^\"]*+(?<=\\\\)\"|\\[[^\\[\\]]*+\\]))"
    "[a-z0-9_.-]*(?:token|code|refresh|password|secret|signature|credential|authorization)[a-z0-9_.-]*"
    "\\\\?\"[" QUELT_S "]*:[" QUELT_S "]*)(?:(\"[^\"]*\")|(\\\\\"[^\"]*\\\\\")|(\\[[^\\[\\]]*\\]))";
// clang-format on
// key=value: a backtracking engine would retry every word boundary inside a long run of name
// characters and scan to its end each time. Only the first boundary of a run can start a match (a
// later one sees the same end, with fewer characters to hold a keyword), so the search starts at
// the run (or where the search resumes), checks the "=" with the value's first character and that
// the run holds a keyword at all, passes to that boundary atomically (group 1, copied back
// unchanged), and only then looks for the keyword after it.
#define QUELT_PAIR_KEYWORDS "(?:token|code|refresh|password|passwd|secret|signature|credential|session|key)"
constexpr std::string_view kPair =
    "(?i)(?:\\G|(?<![a-z_.-]))(?=[a-z_.-]*+=[^&" QUELT_S "\"',;)])(?=[a-z_.-]*?" QUELT_PAIR_KEYWORDS
    ")(?>([a-z_.-]*?)" QUELT_BOUNDARY ")([a-z_.-]*" QUELT_PAIR_KEYWORDS "[a-z_.-]*)=[^&" QUELT_S "\"',;)]+";
// The other shapes of a secret named before its value: "name: value", "name = value",
// "name='value'", "name%3Dvalue" (an encoded "="). Only the start of a run of name characters is
// tried, and each lookahead scans that run once, so the search stays linear. The colon form takes
// fewer names and no dot in them: "code: 42", "session: ouverte" or "token_store.cpp:42" hold no
// secret.
#define QUELT_NAME "[a-z0-9_.-]"
constexpr std::string_view kAssignment =
    "(?i)(?<!" QUELT_NAME ")"
    "(?:(?=[a-z0-9_-]*+'?[" QUELT_S "]*+:)(?=[a-z0-9_-]*?(?:token|password|passwd|secret|credential|"
    "signature|api[_-]?key))"
    "|(?=" QUELT_NAME "*+(?:[" QUELT_S "]++=|=[" QUELT_S "]++|=['\"]|%3d))(?=" QUELT_NAME
    "*?" QUELT_PAIR_KEYWORDS "))"
    "(" QUELT_NAME "++(?:'?[" QUELT_S "]*+:|[" QUELT_S "]*+=|%3d)[" QUELT_S "]*+)"
    "(?:'([^'\r\n]*+)'|\"([^\"\r\n]*+)\"|(?:[^&%" QUELT_S "\"',;)}]++|%(?!26))++)";
#undef QUELT_NAME
// What every key=value match holds. Searching for it alone lets the engine skip most positions,
// where the full pattern must examine every letter of a text.
constexpr std::string_view kPairHint = "(?i)" QUELT_PAIR_KEYWORDS;
#undef QUELT_PAIR_KEYWORDS
constexpr std::string_view kUrl =
    "(?i)(?<![" QUELT_W "])(https?|wss?|ftp|sftp|smb|file|socks4a?|socks5h?)://([^/" QUELT_S "?#\"'<>]*)([^" QUELT_S
    "?#\"'<>]*)(\\?[^" QUELT_S "#\"'<>]*)?(#[^" QUELT_S "\"'<>]*)?";
// Every start inside a run of address characters reaches the same "@", so only the run's first
// character (or where the search resumes) is tried: linear instead of quadratic on long runs.
constexpr std::string_view kEmail =
    "(?:\\G|(?<![A-Za-z0-9._%+-]))[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}";
constexpr std::string_view kQuotedPath =
    "\"((?:~|/|[A-Za-z]:\\\\|\\\\\\\\)[^\"]*)\"|'((?:~|/|[A-Za-z]:\\\\|\\\\\\\\)[^']*)'";
// clang-format off
constexpr std::string_view kDocument =
    "(?i)(^|[^" QUELT_W "*.\\-])[" QUELT_W "\\-][" QUELT_W ".\\-]*\\."
    "(pdf|docx?|odt|ods|odp|xlsx?|xlsm|csv|pptx?|txt|rtf|md|jpe?g|png|gif|heic|webp|tiff?|bmp|svg|mp4|mov|avi|"
    "mkv|mp3|wav|m4a|ogg|zip|rar|7z|tar|gz|eml|msg|json|xml|html?|sqlite|db|kdbx|pem|key|p12)(?![" QUELT_W "])";
// clang-format on
// What may follow an occurrence of the home directory without ending it: a letter or digit of any
// script, ".", "_" or "-".
constexpr std::string_view kHomeContinues = "^[\\p{Alphabetic}\\p{N}._-]";

#undef QUELT_BOUNDARY
#undef QUELT_S
#undef QUELT_W

constexpr std::string_view kRemoved = "[retiré]";
constexpr std::string_view kToken = "[jeton]";
constexpr std::string_view kEllipsis = "…";
constexpr std::size_t kMaxScalars = 1000;
constexpr std::size_t kMaxSentKeys = 30;
constexpr std::string_view kCannotUnwind = "panic in a function that cannot unwind";
// Without machine code, the interpreter's limits bound backtracking but not the rescanning of long
// runs by several patterns; longer texts are removed rather than risk a stalled report.
constexpr std::size_t kInterpreterMaxBytes = 16 * 1024;

// Our own sources and the toolchain's: their source locations stay readable in reports.
constexpr std::array<std::string_view, 7> kSourceExtensions = {".cpp", ".hpp", ".cc", ".h",
                                                               ".hh",  ".cxx", ".ipp"};
constexpr std::array<std::string_view, 15> kKeptPrefixes = {
    "/usr/", "/lib/",   "/lib64/",       "/proc/", "/sys/",      "/dev/",         "/etc/",         "/build/",
    "/v1/",  "/oauth/", "/.well-known/", "/api/",  "/run/user/", "/usr/include/", "/usr/lib/gcc/",
};
// The typed contexts of the event format; any other context is a free-form map.
constexpr std::array<std::string_view, 9> kTypedContexts = {"device", "os",  "runtime", "app",     "browser",
                                                            "trace",  "gpu", "otel",    "response"};

constexpr std::array<detail::Step, 12> kSteps = {
    detail::Step::Bearer,     detail::Step::Header,     detail::Step::Jwt,   detail::Step::QueltKey,
    detail::Step::JsonSecret, detail::Step::Pair,       detail::Step::Assignment, detail::Step::Url,
    detail::Step::Email,      detail::Step::QuotedPath, detail::Step::Path,  detail::Step::Document,
};

util::Regex compile_or_stop(std::string_view pattern, std::string_view what) {
  auto regex = util::Regex::compile(pattern);
  if (!regex) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
  return std::move(*regex);
}

// The steps' patterns, in step order; the path step has none (see find_path).
struct ScrubPatterns {
  std::array<std::optional<util::Regex>, 12> steps;
  bool jit;
};

const ScrubPatterns& scrub_patterns() {
  static const ScrubPatterns patterns = [] {
    constexpr std::string_view kWhat = "a scrubber pattern";
    ScrubPatterns built{
        {compile_or_stop(kBearer, kWhat), compile_or_stop(kHeader, kWhat), compile_or_stop(kJwt, kWhat),
         compile_or_stop(kQueltKey, kWhat), compile_or_stop(kJsonSecret, kWhat),
         compile_or_stop(kPair, kWhat), compile_or_stop(kAssignment, kWhat), compile_or_stop(kUrl, kWhat),
         compile_or_stop(kEmail, kWhat),
         compile_or_stop(kQuotedPath, kWhat), std::nullopt, compile_or_stop(kDocument, kWhat)},
        true};
    for (const auto& regex : built.steps) built.jit = built.jit && (!regex || regex->is_jit());
    return built;
  }();
  return patterns;
}

const util::Regex& key_pattern() {
  static const util::Regex regex = compile_or_stop(kKeyPattern, "the key pattern");
  return regex;
}

const util::Regex& path_key_pattern() {
  static const util::Regex regex = compile_or_stop(kPathKeyPattern, "the path key pattern");
  return regex;
}

const util::Regex& pair_hint_pattern() {
  static const util::Regex regex = compile_or_stop(kPairHint, "a scrubber pattern");
  return regex;
}

const util::Regex& home_continues_pattern() {
  static const util::Regex regex = compile_or_stop(kHomeContinues, "a scrubber pattern");
  return regex;
}

// The byte length of the scalar value (or stray byte) at `at`.
std::size_t scalar_length(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80 && end - at < 4) ++end;
  return end - at;
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The text in lower case scalar by scalar; a scalar whose lower case has another byte length is
// kept as it is and remembered. None when the text is not valid UTF-8.
struct Lowered {
  std::string text;
  std::size_t last_change = std::string::npos;  // start of the last scalar whose length changed
};

std::optional<Lowered> lower(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  Lowered lowered;
  lowered.text.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = scalar_length(text, at);
    gunichar c = g_unichar_tolower(g_utf8_get_char(text.data() + at));
    char buffer[6];
    int written = g_unichar_to_utf8(c, buffer);
    if (static_cast<std::size_t>(written) == length) {
      lowered.text.append(buffer, written);
    } else {
      lowered.text.append(text.substr(at, length));
      lowered.last_change = at;
    }
    at += length;
  }
  return lowered;
}

// Whether an occurrence of the home directory ending at `end` ends at a path boundary.
bool home_ends_at(std::string_view text, std::size_t end) {
  if (end >= text.size()) return true;
  if (text[end] == '/' || text[end] == '\\') return true;
  std::string_view next = text.substr(end, scalar_length(text, end));
  if (!util::is_valid_utf8(next)) return true;
  auto continues = home_continues_pattern().is_match(next);
  return !continues.value_or(false);
}

// The path step is this pattern, written out by hand:
//   (^|[\s(=\[,])(~(?:[/\\][^\s"'()\[\],]*)?|/[^\s"'()\[\],/][^\s"'()\[\],]*|[A-Za-z]:\\[^\s"'()\[\],]*
//   |\\\\[^\s"'()\[\],]+|[^\s"'()\[\],/\\:]+[/\\][^\s"'()\[\],]+)
// Every alternative is a fixed start followed by a scan that cannot fail, except the last, whose
// outcome is the same from every start inside one run of its characters. "=" both delimits and
// belongs to such runs, so a backtracking engine rescans a run after each "=" of it (and after each
// match of "=~" inside it); remembering the run's end makes the search linear.
struct Scalar {
  char32_t value;
  std::size_t length;
};

// A scalar of valid UTF-8.
Scalar decode(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xe0) return {static_cast<char32_t>(((lead & 0x1f) << 6) | (byte(1) & 0x3f)), 2};
  if (lead < 0xf0) {
    return {static_cast<char32_t>(((lead & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f)), 3};
  }
  return {static_cast<char32_t>(((lead & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) |
                                (byte(3) & 0x3f)),
          4};
}

// Ends a path: white space, quotes, parentheses, brackets and commas.
bool ends_path(char32_t c) {
  return is_white_space(c) || c == '"' || c == '\'' || c == '(' || c == ')' || c == '[' || c == ']' ||
         c == ',';
}

bool delimits_path(char32_t c) {
  return is_white_space(c) || c == '(' || c == '=' || c == '[' || c == ',';
}

struct PathMatch {
  std::size_t begin;  // the delimiter, or the path at the start of the text
  std::size_t path;   // where the path begins
  std::size_t end;
};

class PathFinder {
 public:
  explicit PathFinder(std::string_view text) : m_text(text) {}

  std::optional<PathMatch> find(std::size_t from) {
    for (std::size_t at = from; at < m_text.size();) {
      if (at == 0) {
        if (auto end = path_at(0)) return PathMatch{0, 0, *end};
      }
      Scalar c = decode(m_text, at);
      if (delimits_path(c.value)) {
        if (auto end = path_at(at + c.length)) return PathMatch{at, at + c.length, *end};
      }
      at += c.length;
    }
    return std::nullopt;
  }

 private:
  bool is_path_char(std::size_t at) const {
    return at < m_text.size() && !ends_path(decode(m_text, at).value);
  }
  bool is(std::size_t at, char c) const { return at < m_text.size() && m_text[at] == c; }
  bool is_slash(std::size_t at) const { return is(at, '/') || is(at, '\\'); }

  std::size_t scan_path(std::size_t at) const {
    while (at < m_text.size()) {
      Scalar c = decode(m_text, at);
      if (ends_path(c.value)) break;
      at += c.length;
    }
    return at;
  }

  // The end of the run of characters that may come before the first separator of a relative path.
  std::size_t run_end(std::size_t at) {
    if (at >= m_run_begin && at < m_run_end) return m_run_end;
    m_run_begin = at;
    while (at < m_text.size()) {
      Scalar c = decode(m_text, at);
      if (ends_path(c.value) || c.value == '/' || c.value == '\\' || c.value == ':') break;
      at += c.length;
    }
    m_run_end = at;
    return at;
  }

  // The end of the path that begins at `at`, trying the alternatives in their order.
  std::optional<std::size_t> path_at(std::size_t at) {
    if (at >= m_text.size()) return std::nullopt;
    if (is(at, '~')) return is_slash(at + 1) ? scan_path(at + 2) : at + 1;
    if (is(at, '/')) {
      if (is_path_char(at + 1) && !is(at + 1, '/')) return scan_path(at + 1);
      return std::nullopt;
    }
    char first = m_text[at];
    bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
    if (letter && is(at + 1, ':') && is(at + 2, '\\')) return scan_path(at + 3);
    if (is(at, '\\') && is(at + 1, '\\') && is_path_char(at + 2)) return scan_path(at + 2);
    std::size_t end = run_end(at);
    if (end > at && is_slash(end) && is_path_char(end + 1)) return scan_path(end + 1);
    return std::nullopt;
  }

  std::string_view m_text;
  std::size_t m_run_begin = 0;
  std::size_t m_run_end = 0;
};

std::string replace_paths(std::string_view text) {
  PathFinder finder(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (auto match = finder.find(copied)) {
    out.append(text.substr(copied, match->path - copied));
    out += scrub_path(text.substr(match->path, match->end - match->path));
    copied = match->end;
  }
  out.append(text.substr(copied));
  return out;
}

// Whether the text holds what every match of the step's pattern holds; a cheap test that spares
// most texts most steps.
bool may_match(detail::Step step, std::string_view text) {
  using detail::Step;
  switch (step) {
    case Step::Header:
      return text.find(':') != std::string_view::npos || text.find('=') != std::string_view::npos;
    case Step::Jwt:
      return text.find("eyJ") != std::string_view::npos;
    case Step::QueltKey:
      return text.find("quelt") != std::string_view::npos;
    case Step::JsonSecret:
      return text.find('"') != std::string_view::npos;
    case Step::Pair:
      // An engine failure here lets the step itself run, and fail closed if it must.
      return text.find('=') != std::string_view::npos && pair_hint_pattern().is_match(text).value_or(true);
    case Step::Assignment:
      return text.find(':') != std::string_view::npos || text.find('=') != std::string_view::npos ||
             text.find('%') != std::string_view::npos;
    case Step::Url:
      return text.find("://") != std::string_view::npos;
    case Step::Email:
      return text.find('@') != std::string_view::npos;
    case Step::QuotedPath:
      return text.find('"') != std::string_view::npos || text.find('\'') != std::string_view::npos;
    case Step::Document:
      return text.find('.') != std::string_view::npos;
    case Step::Bearer:
    case Step::Path:
      return true;
  }
  return true;
}

// The replacement of a URL's path: each piece with an extension becomes "*." and the extension.
void append_url_path(std::string_view path, std::string& out) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto ext = extension(piece)) {
      out += "*.";
      out += *ext;
    } else {
      out += piece;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
}

void replace_step(detail::Step step, const util::Match& m, std::string& out) {
  using detail::Step;
  switch (step) {
    case Step::Bearer:
      out += "Bearer ";
      out += kRemoved;
      return;
    case Step::Header:
      out += m.group(1);
      out += ": ";
      out += kRemoved;
      return;
    case Step::Jwt:
    case Step::QueltKey:
      out += kToken;
      return;
    case Step::JsonSecret:
      out += m.group(1);
      if (m.has(2)) {
        out += '"';
        out += kRemoved;
        out += '"';
      } else if (m.has(3)) {
        out += "\\\"";
        out += kRemoved;
        out += "\\\"";
      } else {
        out += kRemoved;
      }
      return;
    case Step::Assignment: {
      out += m.group(1);
      const char* quote = m.has(2) ? "'" : m.has(3) ? "\"" : "";
      out += quote;
      out += kRemoved;
      out += quote;
      return;
    }
    case Step::Pair:
      out += m.group(1);  // what came before the word boundary, unchanged
      out += m.group(2);
      out += '=';
      out += kRemoved;
      return;
    case Step::Url: {
      out += m.group(1);
      out += "://";
      std::string_view host = m.group(2);
      if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
      out += host;
      append_url_path(m.group(3), out);
      if (m.has(4) || m.has(5)) {
        out += '?';
        out += kRemoved;
      }
      return;
    }
    case Step::Email:
      out += "[e-mail]";
      return;
    case Step::QuotedPath: {
      char quote = m.has(1) ? '"' : '\'';
      out += quote;
      out += scrub_path(m.has(1) ? m.group(1) : m.group(2));
      out += quote;
      return;
    }
    case Step::Path:  // found by PathFinder
      return;
    case Step::Document:
      out += m.group(1);
      out += "*.";
      out += util::ascii_lowered(m.group(2));
      return;
  }
}

// The text with every ASCII digit written "#", as the report's key holds it.
void append_masked(std::string_view text, std::string& out) {
  for (char c : text) out += is_ascii_digit(c) ? '#' : c;
}

const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

nlohmann::json* find_member(nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A list member of the event: a plain array or {"values": [...]}.
template <class Json>
Json* list_of(Json* member) {
  if (member == nullptr) return nullptr;
  if (member->is_array()) return member;
  auto* values = find_member(*member, "values");
  return values != nullptr && values->is_array() ? values : nullptr;
}

const std::string* text_of(const nlohmann::json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

void scrub_value_at(nlohmann::json& value, std::size_t depth);

void scrub_map_at(nlohmann::json& map, std::size_t depth) {
  if (!map.is_object()) {
    scrub_value_at(map, depth);
    return;
  }
  for (auto& [key, value] : map.items()) {
    if (sensitive_key(key)) {
      value = kRemoved;
    } else if (path_key(key) && value.is_string()) {
      std::string text = util::to_valid_utf8(value.get_ref<const std::string&>());
      if (auto home = home_dir()) text = replace_home(text, *home);
      value = scrub(scrub_path(util::trim_white_space(text)));
    } else {
      scrub_value_at(value, depth + 1);
    }
  }
}

void scrub_value_at(nlohmann::json& value, std::size_t depth) {
  // Deeper than any report the client builds: removed rather than recursed into without end.
  if (depth > util::kJsonMaxDepth) {
    value = kRemoved;
    return;
  }
  if (value.is_string()) {
    value = scrub(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& element : value) scrub_value_at(element, depth + 1);
  } else if (value.is_object()) {
    scrub_map_at(value, depth);
  }
}

void scrub_if_present(nlohmann::json& object, std::string_view key) {
  if (auto* member = find_member(object, key); member != nullptr && !member->is_null()) scrub_value(*member);
}

bool is_typed_context(const nlohmann::json& context) {
  const std::string* type = text_of(find_member(context, "type"));
  if (type == nullptr) return false;
  for (auto typed : kTypedContexts) {
    if (*type == typed) return true;
  }
  return false;
}

bool cannot_unwind(const nlohmann::json& report) {
  const nlohmann::json* exceptions = list_of(find_member(report, "exception"));
  if (exceptions == nullptr) return false;
  for (const auto& exception : *exceptions) {
    const std::string* value = text_of(find_member(exception, "value"));
    if (value != nullptr && *value == kCannotUnwind) return true;
  }
  return false;
}

struct SentKeys {
  std::mutex mutex;
  std::set<std::string> keys;
};

SentKeys& sent_keys() {
  static SentKeys sent;
  return sent;
}

}  // namespace

namespace detail {

Result<std::string> apply_step(Step step, std::string_view text, const util::MatchOptions& options) {
  if (!may_match(step, text)) return std::string(text);
  if (step == Step::Path) return replace_paths(text);
  const auto& regex = *scrub_patterns().steps[static_cast<std::size_t>(step)];
  return regex.replace_all(
      text, [step](const util::Match& m, std::string& out) { replace_step(step, m, out); }, options);
}

std::string scrub(std::string_view text, const util::MatchOptions& options) {
  std::string current = util::to_valid_utf8(text);
  if (auto home = home_dir()) current = replace_home(current, *home);
  if ((!options.use_jit || !scrub_patterns().jit) && current.size() > kInterpreterMaxBytes) {
    return std::string(kRemoved);
  }
  for (Step step : kSteps) {
    auto next = apply_step(step, current, options);
    // The engine gave up (a search limit on a hostile text): nothing of the text is kept. No log
    // line here: log events become breadcrumbs, which come back through this scrubber.
    if (!next) return std::string(kRemoved);
    current = std::move(*next);
  }
  if (util::count_scalars(current) > kMaxScalars) {
    std::string cut(util::truncate_scalars(current, kMaxScalars));
    cut += kEllipsis;
    return cut;
  }
  return current;
}

}  // namespace detail

std::optional<nlohmann::json> before_send(nlohmann::json report) {
  if (!ENABLED.load()) return std::nullopt;
  try {
    if (cannot_unwind(report)) return std::nullopt;
    scrub_event(report);
    std::string key = fingerprint(report);
    auto& sent = sent_keys();
    std::lock_guard lock(sent.mutex);
    if (sent.keys.size() >= kMaxSentKeys) return std::nullopt;
    if (!sent.keys.insert(std::move(key)).second) return std::nullopt;
  } catch (const std::exception&) {
    // A report that could not be scrubbed in full is not sent.
    return std::nullopt;
  }
  return report;
}

std::optional<nlohmann::json> before_breadcrumb(nlohmann::json breadcrumb) {
  if (!ENABLED.load()) return std::nullopt;
  try {
    scrub_if_present(breadcrumb, "message");
    if (auto* data = find_member(breadcrumb, "data")) scrub_map(*data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return breadcrumb;
}

void scrub_event(nlohmann::json& report) {
  if (!report.is_object()) return;
  report.erase("server_name");
  report.erase("request");

  if (auto* user = find_member(report, "user")) {
    const nlohmann::json* id = find_member(*user, "id");
    if (id != nullptr && !id->is_null()) {
      nlohmann::json only_id = nlohmann::json::object();
      only_id["id"] = *id;
      *user = std::move(only_id);
    } else {
      report.erase("user");
    }
  }

  scrub_if_present(report, "message");
  scrub_if_present(report, "culprit");
  scrub_if_present(report, "transaction");

  if (auto* entry = find_member(report, "logentry")) {
    if (entry->is_object()) {
      // The message and each parameter; any other text of the entry (a formatted copy) likewise.
      for (auto& [name, member] : entry->items()) scrub_value(member);
    } else {
      scrub_value(*entry);
    }
  }

  if (auto* exceptions = list_of(find_member(report, "exception"))) {
    for (auto& exception : *exceptions) scrub_if_present(exception, "value");
  }

  if (auto* tags = find_member(report, "tags")) {
    if (tags->is_object()) {
      for (auto& [name, value] : tags->items()) scrub_value(value);
    } else {
      scrub_value(*tags);
    }
  }

  if (auto* extra = find_member(report, "extra")) scrub_map(*extra);

  if (auto* contexts = find_member(report, "contexts"); contexts != nullptr && contexts->is_object()) {
    for (auto& [name, context] : contexts->items()) {
      if (context.is_object() && !is_typed_context(context)) scrub_map(context);
    }
  }

  if (auto* breadcrumbs = list_of(find_member(report, "breadcrumbs"))) {
    for (auto& breadcrumb : *breadcrumbs) {
      scrub_if_present(breadcrumb, "message");
      if (auto* data = find_member(breadcrumb, "data")) scrub_map(*data);
    }
  }

  if (auto* prints = find_member(report, "fingerprint")) scrub_value(*prints);
}

void scrub_map(nlohmann::json& map) {
  scrub_map_at(map, 0);
}

void scrub_value(nlohmann::json& value) {
  scrub_value_at(value, 0);
}

std::string scrub(std::string_view text) {
  return detail::scrub(text, util::MatchOptions{});
}

std::string scrub_path(std::string_view path) {
  if (path.empty() || path == "~") return std::string(path);
  for (auto ext : kSourceExtensions) {
    if (path.ends_with(ext) || path.find(fmt::format("{}:", ext)) != std::string_view::npos) {
      return std::string(path);
    }
  }
  for (auto prefix : kKeptPrefixes) {
    if (path.starts_with(prefix)) return std::string(path);
  }
  bool number_like = true;
  for (char c : path) {
    if (!is_ascii_digit(c) && c != '.' && c != '/' && c != '\\') {
      number_like = false;
      break;
    }
  }
  if (number_like) return std::string(path);

  const char separator = path.find('\\') != std::string_view::npos && !path.starts_with('/') ? '\\' : '/';
  auto is_separator = [](char c) { return c == '/' || c == '\\'; };

  std::string root;
  std::string_view rest = path;
  if (path.starts_with('~')) {
    root = std::string("~") + separator;
    rest.remove_prefix(1);
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
  } else if (path.starts_with("\\\\")) {
    root = "\\\\";
    rest.remove_prefix(2);
  } else if (std::size_t first = scalar_length(path, 0);
             path.size() > first + 1 && path[first] == ':' && path[first + 1] == '\\') {
    root = std::string(path.substr(0, first + 2));
    rest.remove_prefix(first + 2);
  } else if (path.starts_with('/')) {
    root = "/";
    rest.remove_prefix(1);
  }

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_separator(rest[i])) {
      if (i > start) pieces.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.empty()) return root;

  std::string tail;
  if (auto ext = extension(pieces.back())) {
    tail = "*." + *ext;
  } else {
    tail = kEllipsis;
  }
  if (pieces.size() == 1) return root + tail;
  return root + std::string(kEllipsis) + separator + tail;
}

std::string replace_home(std::string_view text, std::string_view home) {
  if (home.empty()) return std::string(text);
  // A home with a backslash is a Windows-style one, whose case does not matter. Lowering scalar by
  // scalar keeps byte offsets wherever no scalar changes its length; elsewhere the plain text is
  // searched.
  std::optional<Lowered> lowered_text;
  std::optional<Lowered> lowered_home;
  if (home.find('\\') != std::string_view::npos) {
    lowered_home = lower(home);
    if (lowered_home && lowered_home->last_change == std::string::npos) {
      lowered_text = lower(text);
    }
  }

  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t found;
    if (lowered_text && (lowered_text->last_change == std::string::npos || lowered_text->last_change < at)) {
      found = lowered_text->text.find(lowered_home->text, at);
    } else {
      found = text.find(home, at);
    }
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    std::size_t end = found + home.size();
    if (home_ends_at(text, end)) {
      out += '~';
    } else {
      out.append(text.substr(found, home.size()));
    }
    at = end;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

std::optional<std::string> home_dir() {
  const auto found = util::home_dir();
  if (!found) return std::nullopt;
  std::string home = found->string();
  if (!util::is_valid_utf8(home)) return std::nullopt;
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
  if (home.size() < 4) return std::nullopt;
  return home;
}

std::optional<std::string> extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return std::nullopt;
  bool letter = false;
  for (char c : ext) {
    if (is_ascii_alpha(c)) {
      letter = true;
    } else if (!is_ascii_digit(c)) {
      return std::nullopt;
    }
  }
  if (!letter) return std::nullopt;
  return util::ascii_lowered(ext);
}

bool sensitive_key(std::string_view key) {
  // A key the engine cannot decide on counts as secret.
  return key_pattern().is_match(util::to_valid_utf8(key)).value_or(true);
}

bool path_key(std::string_view key) {
  return path_key_pattern().is_match(util::to_valid_utf8(key)).value_or(false);
}

std::string fingerprint(const nlohmann::json& report) {
  std::string key;
  if (const std::string* message = text_of(find_member(report, "message"))) append_masked(*message, key);
  if (const nlohmann::json* entry = find_member(report, "logentry")) {
    if (const std::string* message = text_of(find_member(*entry, "message"))) append_masked(*message, key);
  }
  if (const nlohmann::json* exceptions = list_of(find_member(report, "exception"))) {
    for (const auto& exception : *exceptions) {
      key += '|';
      if (const std::string* type = text_of(find_member(exception, "type"))) key += *type;
      key += ':';
      if (const std::string* value = text_of(find_member(exception, "value"))) append_masked(*value, key);
      const nlohmann::json* stacktrace = find_member(exception, "stacktrace");
      const nlohmann::json* frames = stacktrace != nullptr ? find_member(*stacktrace, "frames") : nullptr;
      if (frames == nullptr || !frames->is_array() || frames->empty()) continue;
      // The frame nearest the failure that is ours, else the nearest one.
      const nlohmann::json* chosen = &frames->back();
      for (auto it = frames->rbegin(); it != frames->rend(); ++it) {
        const nlohmann::json* in_app = find_member(*it, "in_app");
        if (in_app != nullptr && in_app->is_boolean() && in_app->get<bool>()) {
          chosen = &*it;
          break;
        }
      }
      key += '@';
      if (const std::string* filename = text_of(find_member(*chosen, "filename"))) key += *filename;
      key += ':';
      if (const nlohmann::json* lineno = find_member(*chosen, "lineno");
          lineno != nullptr && lineno->is_number_integer()) {
        key += lineno->dump();
      }
    }
  }
  if (const std::string* logger = text_of(find_member(report, "logger"))) {
    key += '|';
    key += *logger;
  }
  return key;
}

}  // namespace quelt::crash
