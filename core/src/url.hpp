// The core's one URL parser. It reads addresses the way browsers do (the WHATWG URL Standard), so
// that an address typed by the user, sent by the server or handed over as a deep link is compared,
// stored and keyed the same way everywhere. Components come back as the parser writes them
// (scheme and domains in lower case, a scheme's default port dropped, percent-encoded as stored).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.hpp"

namespace quelt::url {

// ---- Hosts ----

// A domain in its ASCII form (non-ASCII names go through IDNA), lower-case.
struct Domain {
  std::string name;
  bool operator==(const Domain&) const = default;
};

// An IPv4 address as one number: 127.0.0.1 is 0x7f000001, whatever form it was written in.
struct Ipv4 {
  std::uint32_t address;
  bool operator==(const Ipv4&) const = default;
};

// An IPv6 address as its eight 16-bit pieces.
struct Ipv6 {
  std::array<std::uint16_t, 8> pieces;
  bool operator==(const Ipv6&) const = default;
};

// The host of a non-special scheme ("socks5://Proxy:1080"), kept as written, percent-encoded.
struct OpaqueHost {
  std::string text;
  bool operator==(const OpaqueHost&) const = default;
};

// The empty host of "file:///…" or "foo://".
struct EmptyHost {
  bool operator==(const EmptyHost&) const = default;
};

using Host = std::variant<Domain, Ipv4, Ipv6, OpaqueHost, EmptyHost>;

// The host as it appears in a URL: "example.org", "127.0.0.1", "[::1]", "" for the empty host.
std::string serialize_host(const Host& host);

// ---- Percent-encoding and forms ----

// Which bytes percent_encode escapes. Each set escapes the C0 controls, DEL and every non-ASCII
// byte, and adds its own ASCII characters.
enum class EncodeSet {
  Fragment,      // space " < > `
  Query,         // space " # < >
  SpecialQuery,  // Query and '
  Path,          // Query and ? ^ ` { }
  Userinfo,      // Path and / : ; = @ [ \ ] |
  Component,     // Userinfo and $ % & + ,
  Unreserved,    // everything but ASCII letters, digits and - . _ ~
};

// Escapes each byte of `text` in `set` as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, EncodeSet set);

// Replaces each "%" followed by two hexadecimal digits by that byte; other bytes stay. The result
// is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// One name and value of a query or form, decoded.
using QueryPair = std::pair<std::string, std::string>;

// The application/x-www-form-urlencoded byte serializer: ASCII letters, digits and * - . _ stay,
// a space becomes "+", every other byte "%XX". Used alone for ids placed in paths and queries.
std::string form_urlencode(std::string_view text);

// "name=value" pairs joined with "&", each name and value through form_urlencode.
std::string form_urlencode(std::span<const QueryPair> pairs);

// Reads an application/x-www-form-urlencoded text: "&"-separated pairs, "+" as space, escapes
// decoded, invalid UTF-8 replaced by U+FFFD. Empty pieces are skipped; repeated names are kept
// in order.
std::vector<QueryPair> form_urldecode(std::string_view text);

// ---- URLs ----

class Url {
 public:
  // Parses an absolute URL. Failure: InvalidInput "adresse illisible" (callers give their own text).
  static Result<Url> parse(std::string_view text);
  // Parses `text` relative to `base` ("manifest.json", "/a", "//host/x", "?q" or an absolute URL).
  static Result<Url> parse(std::string_view text, const Url& base);

  // The port a scheme uses when none is written: http 80, https 443, ws 80, wss 443, ftp 21.
  static std::optional<std::uint16_t> default_port(std::string_view scheme);

  // Lower-case, without ":".
  const std::string& scheme() const { return m_scheme; }
  // http, https, ws, wss, ftp and file: the schemes with hierarchical rules of their own.
  bool is_special() const;
  // Percent-encoded as stored; empty when absent.
  const std::string& username() const { return m_username; }
  const std::string& password() const { return m_password; }
  // None for a URL without host ("mailto:x", "fr.queltapp.desktop:/callback").
  const std::optional<Host>& host() const { return m_host; }
  // The host's text (IPv6 in brackets); empty when there is none.
  std::string host_str() const;
  // The port written in the URL unless it is the scheme's default.
  std::optional<std::uint16_t> port() const { return m_port; }
  std::optional<std::uint16_t> port_or_known_default() const;
  // "/a/b" for a hierarchical path ("" when empty); the whole text after "scheme:" for an opaque path.
  const std::string& path() const { return m_path; }
  // True for URLs such as "mailto:x" whose path is one opaque text and cannot resolve relative URLs.
  bool has_opaque_path() const { return m_opaque_path; }
  // Without "?" / "#"; none when absent, empty when the URL ends with a bare "?" / "#".
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // The query decoded as a form; empty when there is no query.
  std::vector<QueryPair> query_pairs() const;

  // The canonical text of the URL.
  std::string serialize() const;

  // Replaces the query (none removes it); characters a query may not hold are percent-encoded.
  void set_query(std::optional<std::string_view> query);
  // Replaces the path, read as a path relative to nothing ("." and ".." applied, escaped as needed).
  // A URL with an opaque path keeps it.
  void set_path(std::string_view path);
  // Appends form-encoded pairs after the query already there, joined to it by "&".
  void append_query_pairs(std::span<const QueryPair> pairs);

  bool operator==(const Url& other) const { return serialize() == other.serialize(); }

 private:
  friend class Parser;
  Url() = default;
  static Result<Url> parse_against(std::string_view text, const Url* base);

  std::string m_scheme;
  std::string m_username;
  std::string m_password;
  std::optional<Host> m_host;
  std::optional<std::uint16_t> m_port;
  std::string m_path;
  bool m_opaque_path = false;
  std::optional<std::string> m_query;
  std::optional<std::string> m_fragment;
};

}  // namespace quelt::url
