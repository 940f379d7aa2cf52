/*
 * Reads text into a Url, edits its path and query, and writes it back as text. Url::parse cleans
 * the input, then Parser walks it byte by byte through a state machine that fills the Url's
 * fields, already percent-encoded; parse_host sorts a host into domain, IPv4, IPv6, opaque or
 * empty. set_path runs the same Parser from a later state, with '?' and '#' as plain path content.
 * serialize joins the stored fields without escaping them again, so whatever writes a field must
 * have encoded it first. The form functions handle query pairs under escaping rules of their own.
 */
#include "url.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "util/ascii.hpp"

namespace quelt::url {
namespace {

constexpr std::string_view kUnreadable = "adresse illisible";
constexpr char kHex[] = "0123456789ABCDEF";

// A refused parse ends in this one error, so the caller learns that the address is unreadable but
// not which part of it.
error::Error unreadable() {
  return error::Error::invalid_input(std::string(kUnreadable));
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Call it only for a byte that is_hex accepts; another byte gives a meaningless number. 'F' is
// lowered to 'f', which gives 5 + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return util::ascii_lower(c) - 'a' + 10;
}

// ---- Percent-encoding ----

bool in_c0_set(unsigned char c) {
  // Covers controls, DEL and every byte from 0x80 up, so each byte of a multi-byte character is
  // escaped on its own: "é" becomes "%C3%A9".
  return c < 0x20 || c > 0x7e;
}

// Tells whether a byte must be escaped in the given place. Only Component and Unreserved escape
// '%'; the other sets let it through, so text that already holds "%20" keeps it instead of
// becoming "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  if (in_c0_set(c)) return true;
  auto any = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
  };
  switch (set) {
    case EncodeSet::Fragment:
      return any(" \"<>`");
    case EncodeSet::Query:
      return any(" \"#<>");
    case EncodeSet::SpecialQuery:
      return any(" \"#<>'");
    case EncodeSet::Path:
      return any(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
      return any(" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::Component:
      return any(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    case EncodeSet::Unreserved:
      // Written the other way round from the sets above: it names what stays, and the rest is
      // escaped.
      return !(is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || any("-._~"));
  }
  return true;
}

// The high four bits give the first digit and the low four the second, in upper case: 0x2f becomes
// "%2F".
void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (unsigned char c : text) {
    if (in_set(c, set)) {
      append_escaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// The mildest escaping, for opaque hosts and opaque paths: printable ASCII passes unchanged,
// including spaces, quotes and '%'.
void append_c0_encoded(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (in_c0_set(c)) {
      append_escaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// ---- UTF-8 ----

// Length of the valid UTF-8 sequence starting at `at`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // These bounds apply to the second byte only. They are narrowed for the leads that could
  // otherwise begin an overlong form, a surrogate or a value above U+10FFFF: E0 80 80 is refused
  // because 80 is below A0.
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    // A continuation byte with no lead, or C0, C1 and F5 upwards, which begin no valid sequence.
    return 0;
  }
  // Must come before the reads below, or a character cut off at the end of the text would be read
  // past its end.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  }
  return length;
}

// Invalid sequences become U+FFFD, one per maximal ill-formed subpart, as a UTF-8 decoder does.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = utf8_sequence(text, at);
    if (length > 0) {
      out.append(text.substr(at, length));
      at += length;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the lead byte and the continuation bytes that were still acceptable after it.
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t needed = (lead >= 0xc2 && lead <= 0xdf)   ? 2
                         : (lead >= 0xe0 && lead <= 0xef) ? 3
                         : (lead >= 0xf0 && lead <= 0xf4) ? 4
                                                          : 1;
    unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    std::size_t skip = 1;
    // The second byte is held to the lead's narrowed range, later ones to 80..BF. For E2 82 41 the
    // 82 is skipped together with E2 and 41 is not, so the result is one U+FFFD followed by "A".
    while (skip < needed && at + skip < text.size()) {
      auto next = static_cast<unsigned char>(text[at + skip]);
      if (next < (skip == 1 ? low : 0x80) || next > (skip == 1 ? high : 0xbf)) break;
      ++skip;
    }
    at += skip;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = utf8_sequence(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// ---- Hosts ----

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the host set because it is applied after percent-decoding. A '%' still present
// then is refused: "%2541" decodes once to "%41" and goes no further.
bool is_forbidden_domain_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7f;
}

// Gives one part more than there are separators, so the list is never empty and callers may use
// back() directly: "a..b" gives "a", "" and "b", and empty text gives one empty part. The parts
// are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// One dotted part of an IPv4 address: decimal, octal with a leading 0, hexadecimal after 0x.
// Saturates instead of overflowing; any value that large is refused by the caller.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // The size tests keep a lone "0" decimal. "0x" with no digits after it is accepted as 0, while
  // "08" turns octal and is refused at the 8.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : (c >= '0' && c <= '7');
    if (!ok) return std::nullopt;
    // Below 2^40 one more step gives less than 2^44, so the value can't wrap, and once it has
    // reached 2^40 it stays above every limit parse_ipv4 allows. Later digits are still checked
    // for validity.
    if (value < (std::uint64_t{1} << 40)) value = value * static_cast<std::uint64_t>(radix) + hex_value(c);
  }
  return value;
}

// Decides whether a domain has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts, and "example.1" counts too, which makes parse_host refuse it instead of keeping it as a
// name.
bool ends_in_a_number(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Plain digits count even where ipv4_number would refuse them, as it does "09", which is no
  // octal number.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts the last one has 5 - n bytes to fill: with four parts it must be below 2^8, with
  // one part below 2^32. The shift stays at 32 or less because there is at least one part and at
  // most four.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Fills the eight pieces from the left and notes in `compress` the index that follows "::". The
// pieces read after that point are moved to the right end once the whole text is read. The
// brackets must already be gone.
std::optional<Ipv6> parse_ipv6(std::string_view text) {
  Ipv6 result{};
  auto& address = result.pieces;
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t at = 0;
  auto c = [&]() -> char { return at < text.size() ? text[at] : '\0'; };
  auto eof = [&] { return at >= text.size(); };

  if (c() == ':') {
    // A leading colon is valid only as the first half of "::".
    if (at + 1 >= text.size() || text[at + 1] != ':') return std::nullopt;
    at += 2;
    ++piece;
    compress = piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    if (c() == ':') {
      // A second "::" would leave it open how many zeros each one stands for.
      if (compress) return std::nullopt;
      ++at;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && is_hex(c())) {
      value = value * 16 + static_cast<unsigned>(hex_value(c()));
      ++at;
      ++length;
    }
    if (!eof() && c() == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // These digits were read as hexadecimal, so go back and read them again as decimal.
      at -= length;
      // The dotted form fills two pieces, so it can begin at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++at;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !is_digit(c())) return std::nullopt;
        while (!eof() && is_digit(c())) {
          unsigned number = static_cast<unsigned>(c() - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A number that starts with 0 may have no further digit: "0" is accepted, "01" and
            // "00" are not.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          // Checked after every digit, so the value can't pass 2559 before it is refused.
          if (*ipv4_piece > 255) return std::nullopt;
          ++at;
        }
        // Two numbers share a piece: for "192.168" it holds 192 after the first and 192 * 256 +
        // 168 = 0xC0A8 after the second.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!eof() && c() == ':') {
      ++at;
      // A single colon at the end is refused; in "1::" a second colon still follows here, and the
      // next pass handles it as the compression.
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // For "1::2" the loop ends with the 2 at index 2, compress 2 and piece 3. That makes one swap,
    // which moves the 2 to index 7 and brings a zero back to index 2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces have to be written out.
    return std::nullopt;
  }
  return result;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift > 0) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const Ipv6& ip) {
  const auto& pieces = ip.pieces;
  // The first longest run of two or more zero pieces is written "::".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    // The comparison is strict, so of two equally long runs the earlier one is kept.
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && pieces[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before has already written its colon, so one more completes "::"; at index 0
      // there is none and both are needed. 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1", its
      // second run of zeros written out.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char buffer[8];
    int written = std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(pieces[i]));
    out.append(buffer, static_cast<std::size_t>(written));
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The string comes from libidn2's allocator, so it has to be released through idn2_free rather
// than delete.
struct IdnFree {
  void operator()(char* p) const { idn2_free(p); }
};

// Domain to ASCII. A pure ASCII name without punycode labels only needs lower-casing; anything
// else goes through UTS #46 non-transitional processing.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lower;
    lower.reserve(domain.size());
    for (char c : domain) lower += util::ascii_lower(c);
    bool punycode = false;
    for (auto label : split(lower, '.')) punycode = punycode || label.starts_with("xn--");
    if (!punycode) return lower;
  }
  // The library takes a C string and would stop at the NUL, converting only the part before it.
  if (domain.find('\0') != std::string::npos) return std::nullopt;
  char* raw = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &raw, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // Takes ownership before the result code is looked at, so that every return below frees the
  // string.
  std::unique_ptr<char, IdnFree> out(raw);
  if (rc != IDN2_OK || !out) return std::nullopt;
  std::string result(out.get());
  for (char& c : result) c = util::ascii_lower(c);
  return result;
}

std::optional<Host> parse_opaque_host(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), is_forbidden_host_char)) return std::nullopt;
  if (text.empty()) return EmptyHost{};
  std::string encoded;
  append_c0_encoded(encoded, text);
  return OpaqueHost{std::move(encoded)};
}

// Brackets mean IPv6 whatever the scheme. Otherwise `special` chooses between an opaque host and a
// domain, and a domain that ends in a number has to be a valid IPv4 address.
std::optional<Host> parse_host(std::string_view text, bool special) {
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    auto ip = parse_ipv6(text.substr(1, text.size() - 2));
    if (!ip) return std::nullopt;
    return *ip;
  }
  if (!special) return parse_opaque_host(text);
  // Decoding comes first so that "ex%61mple" and "example" give the same host, and so that the
  // checks below see the real characters: "a%2Fb" is refused for its slash.
  std::string domain = utf8_lossy(percent_decode(text));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_char)) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto ip = parse_ipv4(*ascii);
    if (!ip) return std::nullopt;
    return Ipv4{*ip};
  }
  return Domain{std::move(*ascii)};
}

// ---- Paths ----

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || util::ascii_iequal(segment, "%2e");
}

// The escaped spellings have to count as well, because the path keeps "%2e" as written:
// "/a/%2E%2e/b" climbs just as "/a/../b" does.
bool is_double_dot(std::string_view segment) {
  return segment == ".." || util::ascii_iequal(segment, ".%2e") || util::ascii_iequal(segment, "%2e.") ||
         util::ascii_iequal(segment, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

// The letter has to stand alone as a segment: "C:" and "C|/x" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  char c = text[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The inverse of join_segments. The first byte is dropped unseen, so a non-empty path must begin
// with '/'. "/a/" gives "a" and "", "/" gives one empty segment, and an empty path gives none.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  for (auto segment : split(path.substr(1), '/')) segments.emplace_back(segment);
  return segments;
}

std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

}  // namespace

// The basic URL parser: one pass over the input through the standard's states. Works on UTF-8
// bytes; every decision is on ASCII bytes, and a non-ASCII byte is always ordinary content.
class Parser {
 public:
  // Relative and RelativeSlash read m_base without testing it, so they may be entered only with a
  // base; Scheme and NoScheme see to that.
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // Writes straight into `url`, so a failed run leaves it half filled and parse_against returns
  // the error in its place. `base` may be null. With `path_only`, '?' and '#' do not end the path.
  Parser(Url& url, const Url* base, bool path_only) : m_url(url), m_base(base), m_path_only(path_only) {}

  // Runs from `state` to the end of `input`; false when the input is no URL.
  bool run(std::string_view input, State state) {
    m_input = input;
    m_state = state;
    if (!m_url.m_opaque_path) m_segments = path_segments(m_url.m_path);
    // The end of the input gets a step of its own, in which a state finishes its buffer. The break
    // test comes after the step, so a state that steps back at the end is followed by another
    // pass, and the next state sees the end too.
    for (m_at = 0;; ++m_at) {
      if (!step()) return false;
      if (m_at >= size()) break;
    }
    if (!m_url.m_opaque_path) m_url.m_path = join_segments(m_segments);
    return true;
  }

 private:
  static constexpr char kEof = '\0';

  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(m_input.size()); }
  bool eof() const { return m_at >= size(); }
  // A NUL byte inside the input reads the same as the end, so the end has to be tested with eof()
  // and not by this value.
  char c() const { return eof() ? kEof : m_input[static_cast<std::size_t>(m_at)]; }
  // The input after the current byte, and from it.
  std::string_view remaining() const {
    return m_at + 1 < size() ? m_input.substr(static_cast<std::size_t>(m_at + 1)) : "";
  }
  std::string_view rest() const {
    return m_at < size() ? m_input.substr(static_cast<std::size_t>(m_at)) : "";
  }
  // Needs m_at between 0 and size(); substr throws beyond the end.
  std::string_view current() const { return m_input.substr(static_cast<std::size_t>(m_at), 1); }
  bool special() const { return is_special_scheme(m_url.m_scheme); }
  bool is_slash() const { return c() == '/' || (special() && c() == '\\'); }
  bool ends_authority() const {
    return eof() || c() == '/' || c() == '?' || c() == '#' || (special() && c() == '\\');
  }
  // Steps back one byte; the loop's increment brings the same byte again in the new state.
  void back() { --m_at; }

  void shorten_path() {
    if (m_url.m_scheme == "file" && m_segments.size() == 1 &&
        is_normalized_windows_drive_letter(m_segments[0])) {
      return;
    }
    if (!m_segments.empty()) m_segments.pop_back();
  }

  void start_query() {
    // The query is present from here on, even if nothing follows: "/a?" has an empty query, which
    // serialize writes out, while "/a" has none.
    m_url.m_query = std::string();
    m_state = State::Query;
  }
  void start_fragment() {
    m_url.m_fragment = std::string();
    m_state = State::Fragment;
  }
  void copy_authority_from_base() {
    m_url.m_username = m_base->m_username;
    m_url.m_password = m_base->m_password;
    m_url.m_host = m_base->m_host;
    m_url.m_port = m_base->m_port;
  }

  // Handles the byte at m_at in the current state; false refuses the input. run() adds one after
  // every step, so an extra ++m_at skips a byte and back() hands the same byte to the next state.
  bool step() {
    switch (m_state) {
      case State::SchemeStart:
        if (is_alpha(c())) {
          m_buffer += util::ascii_lower(c());
          m_state = State::Scheme;
        } else {
          m_state = State::NoScheme;
          back();
        }
        return true;

      case State::Scheme:
        if (is_alpha(c()) || is_digit(c()) || c() == '+' || c() == '-' || c() == '.') {
          m_buffer += util::ascii_lower(c());
        } else if (c() == ':' && !eof()) {
          // The scheme has to be stored before the tests below, since special() reads it from the
          // Url. The clear() puts the moved-from buffer into a known state.
          m_url.m_scheme = std::move(m_buffer);
          m_buffer.clear();
          if (m_url.m_scheme == "file") {
            m_state = State::File;
          } else if (special() && m_base && m_base->m_scheme == m_url.m_scheme) {
            // With a base of the same special scheme, "https:page" is read relative to the base;
            // without one, "page" is taken as the host.
            m_state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            m_state = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            m_state = State::PathOrAuthority;
            ++m_at;
          } else {
            m_url.m_opaque_path = true;
            m_url.m_path.clear();
            m_state = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: read the whole input again as a relative URL.
          m_buffer.clear();
          m_state = State::NoScheme;
          // The loop's increment turns this into 0.
          m_at = -1;
        }
        return true;

      case State::NoScheme:
        // Without a base nothing can supply the scheme. A base with an opaque path has no segments
        // to resolve against, so only a bare fragment such as "#x" is accepted there.
        if (!m_base || (m_base->m_opaque_path && c() != '#')) return false;
        if (m_base->m_opaque_path) {
          m_url.m_scheme = m_base->m_scheme;
          m_url.m_opaque_path = true;
          m_url.m_path = m_base->m_path;
          m_url.m_query = m_base->m_query;
          start_fragment();
        } else {
          m_state = m_base->m_scheme == "file" ? State::File : State::Relative;
          back();
        }
        return true;

      case State::SpecialRelativeOrAuthority:
        if (c() == '/' && remaining().starts_with('/')) {
          m_state = State::SpecialAuthorityIgnoreSlashes;
          ++m_at;
        } else {
          m_state = State::Relative;
          back();
        }
        return true;

      case State::PathOrAuthority:
        if (c() == '/') {
          m_state = State::Authority;
        } else {
          m_state = State::Path;
          back();
        }
        return true;

      case State::Relative:
        // Must precede is_slash(), which counts a backslash only when the Url's own scheme is
        // special.
        m_url.m_scheme = m_base->m_scheme;
        if (is_slash()) {
          m_state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          m_segments = path_segments(m_base->m_path);
          // The base's query survives only if the text is empty or a bare fragment. "?x" replaces
          // it, and a path drops it along with the last segment: "c" against "/a/b?q" gives
          // "/a/c".
          m_url.m_query = m_base->m_query;
          if (c() == '?') {
            start_query();
          } else if (c() == '#') {
            start_fragment();
          } else if (!eof()) {
            m_url.m_query.reset();
            shorten_path();
            m_state = State::Path;
            back();
          }
        }
        return true;

      case State::RelativeSlash:
        if (special() && is_slash()) {
          m_state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c() == '/') {
          m_state = State::Authority;
        } else {
          copy_authority_from_base();
          m_state = State::Path;
          back();
        }
        return true;

      case State::SpecialAuthoritySlashes:
        m_state = State::SpecialAuthorityIgnoreSlashes;
        if (c() == '/' && remaining().starts_with('/')) {
          ++m_at;
        } else {
          back();
        }
        return true;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c() != '/' && c() != '\\') {
          m_state = State::Authority;
          back();
        }
        return true;

      case State::Authority:
        if (c() == '@' && !eof()) {
          // The previous '@' turned out to be part of the credentials, so it is put back in
          // escaped form. In "a@b@host" the buffer becomes "%40b" and the username "a%40b";
          // Userinfo leaves the '%' alone.
          if (m_at_sign_seen) m_buffer.insert(0, "%40");
          m_at_sign_seen = true;
          for (char ch : m_buffer) {
            // Only the first colon separates name and password, even across several '@'. Later
            // ones are content: "u:p:q@" gives the password "p%3Aq".
            if (ch == ':' && !m_password_token_seen) {
              m_password_token_seen = true;
              continue;
            }
            append_encoded(m_password_token_seen ? m_url.m_password : m_url.m_username,
                           std::string_view(&ch, 1), EncodeSet::Userinfo);
          }
          m_buffer.clear();
        } else if (ends_authority()) {
          if (m_at_sign_seen && m_buffer.empty()) return false;
          m_at -= static_cast<std::ptrdiff_t>(m_buffer.size()) + 1;
          m_buffer.clear();
          m_state = State::Host;
        } else {
          m_buffer += c();
        }
        return true;

      case State::Host:
        // Inside brackets a colon belongs to the IPv6 address and does not begin a port.
        if (c() == ':' && !eof() && !m_inside_brackets) {
          if (m_buffer.empty()) return false;
          auto host = parse_host(m_buffer, special());
          if (!host) return false;
          m_url.m_host = std::move(*host);
          m_buffer.clear();
          m_state = State::Port;
        } else if (ends_authority()) {
          back();
          if (special() && m_buffer.empty()) return false;
          auto host = parse_host(m_buffer, special());
          if (!host) return false;
          m_url.m_host = std::move(*host);
          m_buffer.clear();
          m_state = State::PathStart;
        } else {
          if (c() == '[') m_inside_brackets = true;
          if (c() == ']') m_inside_brackets = false;
          m_buffer += c();
        }
        return true;

      case State::Port:
        if (is_digit(c()) && !eof()) {
          m_buffer += c();
        } else if (ends_authority()) {
          if (!m_buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : m_buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long run of digits can't overflow the 32-bit value.
              if (port > 65535) return false;
            }
            auto port16 = static_cast<std::uint16_t>(port);
            if (Url::default_port(m_url.m_scheme) == port16) {
              m_url.m_port.reset();
            } else {
              m_url.m_port = port16;
            }
            m_buffer.clear();
          }
          m_state = State::PathStart;
          back();
        } else {
          return false;
        }
        return true;

      case State::File:
        m_url.m_scheme = "file";
        m_url.m_host = EmptyHost{};
        if (c() == '/' || c() == '\\') {
          m_state = State::FileSlash;
        } else if (m_base && m_base->m_scheme == "file") {
          m_url.m_host = m_base->m_host;
          m_segments = path_segments(m_base->m_path);
          m_url.m_query = m_base->m_query;
          if (c() == '?') {
            start_query();
          } else if (c() == '#') {
            start_fragment();
          } else if (!eof()) {
            m_url.m_query.reset();
            // A drive letter in the reference replaces the base's whole path; otherwise only the
            // last segment goes.
            if (!starts_with_windows_drive_letter(rest())) {
              shorten_path();
            } else {
              m_segments.clear();
            }
            m_state = State::Path;
            back();
          }
        } else {
          m_state = State::Path;
          back();
        }
        return true;

      case State::FileSlash:
        if (c() == '/' || c() == '\\') {
          m_state = State::FileHost;
        } else {
          if (m_base && m_base->m_scheme == "file") {
            m_url.m_host = m_base->m_host;
            auto base_segments = path_segments(m_base->m_path);
            if (!starts_with_windows_drive_letter(rest()) && !base_segments.empty() &&
                is_normalized_windows_drive_letter(base_segments[0])) {
              m_segments.push_back(base_segments[0]);
            }
          }
          m_state = State::Path;
          back();
        }
        return true;

      case State::FileHost:
        if (eof() || c() == '/' || c() == '\\' || c() == '?' || c() == '#') {
          back();
          if (is_windows_drive_letter(m_buffer)) {
            m_state = State::Path;  // the buffer is the path's first segment
          } else if (m_buffer.empty()) {
            m_url.m_host = EmptyHost{};
            m_state = State::PathStart;
          } else {
            auto host = parse_host(m_buffer, true);
            if (!host) return false;
            if (auto* domain = std::get_if<Domain>(&*host); domain && domain->name == "localhost") {
              host = EmptyHost{};
            }
            m_url.m_host = std::move(*host);
            m_buffer.clear();
            m_state = State::PathStart;
          }
        } else {
          m_buffer += c();
        }
        return true;

      case State::PathStart:
        if (special()) {
          m_state = State::Path;
          if (c() != '/' && c() != '\\') back();
        } else if (!m_path_only && c() == '?') {
          start_query();
        } else if (!m_path_only && c() == '#') {
          start_fragment();
        } else if (!eof()) {
          m_state = State::Path;
          if (c() != '/') back();
        } else if (m_path_only && !m_url.m_host) {
          // Reached by set_path with empty text on a Url without a host; the one empty segment
          // makes the path "/".
          m_segments.emplace_back();
        }
        return true;

      case State::Path:
        if (eof() || is_slash() || (!m_path_only && (c() == '?' || c() == '#'))) {
          bool slash = !eof() && is_slash();
          if (is_double_dot(m_buffer)) {
            shorten_path();
            // Dots at the end still name a folder, so an empty segment keeps the closing slash:
            // "/a/b/.." gives "/a/". After a slash the next segment follows by itself.
            if (!slash) m_segments.emplace_back();
          } else if (is_single_dot(m_buffer) && !slash) {
            m_segments.emplace_back();
          } else if (!is_single_dot(m_buffer)) {
            // Only the first segment of a file path can be a drive, and there "C|" is stored as
            // "C:", the form shorten_path recognises.
            if (m_url.m_scheme == "file" && m_segments.empty() && is_windows_drive_letter(m_buffer)) {
              m_buffer[1] = ':';
            }
            m_segments.push_back(std::move(m_buffer));
          }
          m_buffer.clear();
          if (!eof() && c() == '?' && !m_path_only) start_query();
          if (!eof() && c() == '#' && !m_path_only) start_fragment();
        } else {
          // The segment is escaped while it is collected, so the dot tests above see encoded text;
          // '%' passes unchanged, which keeps "%2e" recognisable to them.
          append_encoded(m_buffer, current(), EncodeSet::Path);
        }
        return true;

      case State::OpaquePath:
        if (eof()) return true;
        if (c() == '?') {
          start_query();
        } else if (c() == '#') {
          start_fragment();
        } else if (c() == ' ') {
          // A space before "?" or "#" is escaped so the path never ends in a bare space.
          auto next = remaining();
          m_url.m_path += (next.starts_with('?') || next.starts_with('#')) ? "%20" : " ";
        } else {
          append_c0_encoded(m_url.m_path, current());
        }
        return true;

      case State::Query:
        if (eof() || c() == '#') {
          // The set depends on the scheme: "it's" becomes "it%27s" in an http query and stays as
          // it is in a non-special one.
          append_encoded(*m_url.m_query, m_buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          m_buffer.clear();
          if (!eof()) start_fragment();
        } else {
          m_buffer += c();
        }
        return true;

      case State::Fragment:
        if (!eof()) append_encoded(*m_url.m_fragment, current(), EncodeSet::Fragment);
        return true;
    }
    return false;
  }

  Url& m_url;
  const Url* m_base;
  bool m_path_only;
  std::string_view m_input;
  // Signed because back() on the first byte, like the restart in Scheme, leaves it at -1 until the
  // loop adds one.
  std::ptrdiff_t m_at = 0;
  State m_state = State::SchemeStart;
  // The part being read. A state empties it when it hands over, except where the next one carries
  // on with the text: the first letter of a scheme, and a drive letter that FileHost leaves to
  // Path.
  std::string m_buffer;
  // The path while the run lasts; m_url.m_path is only brought up to date at the end of a
  // successful run. Opaque paths bypass it.
  std::vector<std::string> m_segments;
  bool m_at_sign_seen = false;
  bool m_inside_brackets = false;
  bool m_password_token_seen = false;
};

namespace {

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere; invalid UTF-8
// becomes U+FFFD so the parser only sees well-formed text.
std::string clean_input(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  if (!is_valid_utf8(out)) out = utf8_lossy(out);
  return out;
}

}  // namespace

std::string serialize_host(const Host& host) {
  // One overload for each kind of host; std::visit will not compile if a kind is added to Host
  // without one here.
  struct Visitor {
    std::string operator()(const Domain& d) const { return d.name; }
    std::string operator()(const Ipv4& ip) const { return serialize_ipv4(ip.address); }
    std::string operator()(const Ipv6& ip) const { return serialize_ipv6(ip); }
    std::string operator()(const OpaqueHost& h) const { return h.text; }
    std::string operator()(const EmptyHost&) const { return {}; }
  };
  return std::visit(Visitor{}, host);
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  append_encoded(out, text, set);
  return out;
}

// Decodes in a single pass, so "%2541" gives "%41". A '%' without two hex digits after it stays as
// it is, as in "100%" or "%zz". The result can hold any bytes, NUL and invalid UTF-8 included,
// which is why this file's callers pass it through utf8_lossy.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Differs from percent_encode with Unreserved in three characters: a space becomes '+', '*' stays
// and '~' is escaped.
std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    char ch = static_cast<char>(c);
    if (c == ' ') {
      out += '+';
    } else if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string form_urlencode(std::span<const QueryPair> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A written pair leaves at least its '=' in `out`, so the separator is not lost after a pair
    // with an empty name and value.
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

// Empty pieces are skipped, a piece without '=' gets an empty value, and only the first '='
// separates: "a&&b=1=2" gives ("a", "") and ("b", "1=2").
std::vector<QueryPair> form_urldecode(std::string_view text) {
  std::vector<QueryPair> pairs;
  for (auto piece : split(text, '&')) {
    if (piece.empty()) continue;
    std::size_t equals = piece.find('=');
    std::string_view name = piece.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    auto decode = [](std::string_view part) {
      std::string plus_free(part);
      // Has to happen before the percent-decoding, or an escaped plus would turn into a space as
      // well: "1%2B1+2" must give "1+1 2".
      std::replace(plus_free.begin(), plus_free.end(), '+', ' ');
      return utf8_lossy(percent_decode(plus_free));
    };
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

Result<Url> Url::parse(std::string_view text) {
  return parse_against(text, nullptr);
}

Result<Url> Url::parse(std::string_view text, const Url& base) {
  return parse_against(text, &base);
}

Result<Url> Url::parse_against(std::string_view text, const Url* base) {
  Url url;
  // The parser keeps a view of this string, so it has to live until run() returns.
  std::string input = clean_input(text);
  Parser parser(url, base, false);
  if (!parser.run(input, Parser::State::SchemeStart)) return std::unexpected(unreadable());
  return url;
}

std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // "file" ends up here too: it is a special scheme but has no port.
  return std::nullopt;
}

bool Url::is_special() const {
  return is_special_scheme(m_scheme);
}

std::string Url::host_str() const {
  return m_host ? serialize_host(*m_host) : std::string();
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  return m_port ? m_port : default_port(m_scheme);
}

std::optional<std::string_view> Url::query() const {
  // An absent query and an empty one are told apart, as they serialize differently.
  if (!m_query) return std::nullopt;
  return std::string_view(*m_query);
}

std::optional<std::string_view> Url::fragment() const {
  if (!m_fragment) return std::nullopt;
  return std::string_view(*m_fragment);
}

std::vector<QueryPair> Url::query_pairs() const {
  return m_query ? form_urldecode(*m_query) : std::vector<QueryPair>{};
}

std::string Url::serialize() const {
  std::string out = m_scheme;
  out += ':';
  if (m_host) {
    out += "//";
    if (!m_username.empty() || !m_password.empty()) {
      out += m_username;
      if (!m_password.empty()) {
        out += ':';
        out += m_password;
      }
      out += '@';
    }
    out += serialize_host(*m_host);
    if (m_port) {
      out += ':';
      out += std::to_string(*m_port);
    }
  } else if (!m_opaque_path && m_path.starts_with("//")) {
    // Without the "/." a path beginning with an empty segment would read back as a host.
    out += "/.";
  }
  out += m_path;
  if (m_query) {
    out += '?';
    out += *m_query;
  }
  if (m_fragment) {
    out += '#';
    out += *m_fragment;
  }
  return out;
}

// Takes the query without its '?'. A '#' is escaped and so can't begin a fragment, while existing
// percent escapes are kept. No value removes the query; an empty one leaves a bare '?'.
void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    m_query.reset();
    return;
  }
  std::string input;
  for (char c : *query) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  if (!is_valid_utf8(input)) input = utf8_lossy(input);
  m_query = percent_encode(input, is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

void Url::set_path(std::string_view path) {
  // An opaque path has no segments to replace, so the call leaves the Url unchanged.
  if (m_opaque_path) return;
  std::string input;
  for (char c : path) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  if (!is_valid_utf8(input)) input = utf8_lossy(input);
  // run() starts from the segments of the current path, so without this the new path would be
  // added to the old one.
  m_path.clear();
  Parser parser(*this, nullptr, true);
  // The result can be ignored: in this mode the parser stays in PathStart and Path, and neither
  // refuses input.
  parser.run(input, Parser::State::PathStart);
}

// Adds to the query that is there: "a=1" with the pair ("b", "x y") becomes "a=1&b=x+y". With no
// pairs an absent query stays absent.
void Url::append_query_pairs(std::span<const QueryPair> pairs) {
  if (pairs.empty()) return;
  if (!m_query) m_query = std::string();
  if (!m_query->empty()) *m_query += '&';
  *m_query += form_urlencode(pairs);
}

}  // namespace quelt::url
