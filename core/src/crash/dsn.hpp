// The collector's endpoint in the DSN form of Sentry-compatible collectors:
// "{scheme}://{public key}@{host}[:port][/prefix]/{project}".
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace quelt::crash {

struct Dsn {
  std::string text;        // as given, for the envelope header
  std::string scheme;      // "https", or "http" (a collector on loopback in tests)
  std::string public_key;  // the URL's user part
  std::string authority;   // host, and port when not the scheme's default
  std::string prefix;      // path before the project, "" or "/a/b"
  std::string project;     // the project number

  // Where envelopes are posted: "{scheme}://{authority}{prefix}/api/{project}/envelope/".
  std::string envelope_url() const;
  // The value of the collector's auth header for a client name such as "quelt-desktop-crash/0.1".
  std::string auth_header(std::string_view client) const;

  bool operator==(const Dsn&) const = default;
};

// InvalidInput "adresse du collecteur illisible" for anything but an http(s) URL with a public key,
// a host and a project number as its last path piece, and no query or fragment.
Result<Dsn> parse_dsn(std::string_view text);

}  // namespace quelt::crash
