/*
 * Turns the collector's address into a Dsn and builds from its parts the URL and auth header used
 * to post envelopes. parse_dsn refuses every unfit address with the same error, then copies the
 * pieces into strings the Dsn owns.
 */
#include "crash/dsn.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "url.hpp"

namespace quelt::crash {
namespace {

error::Error unreadable() {
  return error::Error::invalid_input("adresse du collecteur illisible");
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string Dsn::envelope_url() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, authority, prefix, project);
}

std::string Dsn::auth_header(std::string_view client) const {
  return fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client={}", public_key, client);
}

Result<Dsn> parse_dsn(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::unexpected(unreadable());
  const url::Url& url = *parsed;
  if (url.scheme() != "https" && url.scheme() != "http") return std::unexpected(unreadable());
  if (url.username().empty() || !url.host() || url.host_str().empty()) return std::unexpected(unreadable());
  if (url.query() || url.fragment()) return std::unexpected(unreadable());

  std::string_view path = url.path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  // A path that was empty or held only slashes has no slash left here and is refused.
  if (slash == std::string_view::npos) return std::unexpected(unreadable());
  std::string_view project = path.substr(slash + 1);
  if (!all_digits(project)) return std::unexpected(unreadable());

  Dsn dsn;
  dsn.text = std::string(text);
  dsn.scheme = url.scheme();
  dsn.public_key = url.username();
  dsn.authority = url.host_str();
  if (url.port()) dsn.authority += fmt::format(":{}", *url.port());
  dsn.prefix = std::string(path.substr(0, slash));
  dsn.project = std::string(project);
  return dsn;
}

}  // namespace quelt::crash
