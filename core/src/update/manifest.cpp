/*
 * Turns a feed body into a Manifest in two stages. read_raw settles JSON syntax and types and
 * copies the values out; parse_manifest then applies the rules on their content and builds the
 * result only once all of them hold, so a caller gets a complete Manifest or the first failure.
 * check_url is shared with Updater::create, which holds the feed's own address to the same rule.
 */
#include "update/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "util/json.hpp"

namespace quelt::update {
namespace {

// The document as read, before any rule beyond its types.
struct RawAppImage {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> signature;
};

struct RawManifest {
  std::uint32_t schema = 0;
  std::string version;
  std::optional<std::string> build;
  std::optional<std::string> published_at;
  RawAppImage appimage;
};

// Each TRY returns at the first failure. The appimage pointer refers into document, which
// therefore has to outlive the reads through it; raw holds its own copies.
Result<RawManifest> read_raw(std::string_view body) {
  auto document = TRY(util::parse_strict(body));
  RawManifest raw;
  raw.schema = TRY(util::require_u32(document, "schema"));
  raw.version = TRY(util::require_string(document, "version"));
  raw.build = TRY(util::get_string(document, "build"));
  raw.published_at = TRY(util::get_string(document, "published_at"));
  const nlohmann::json* appimage = TRY(util::require_object(document, "appimage"));
  raw.appimage.url = TRY(util::require_string(*appimage, "url"));
  raw.appimage.size = TRY(util::require_u64(*appimage, "size"));
  raw.appimage.sha256 = TRY(util::require_string(*appimage, "sha256"));
  // Looked up without TRY, so a signature of another type leaves the field empty instead of
  // failing the whole document.
  if (const auto found = appimage->find("signature"); found != appimage->end() && found->is_string())
    raw.appimage.signature = found->get<std::string>();
  return raw;
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The staged file is named after the version: a label that could leave the folder or cut the name
// is refused like any other unreadable version.
bool names_a_file(const Version& version) {
  // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
  // would end after the slash.
  return !version.pre || version.pre->find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

}  // namespace

UpdateResult<void> check_url(const url::Url& address) {
  if (address.scheme() == "https") return {};
  if (address.scheme() == "http") {
    // The whole host is compared, not a prefix, so a longer name that merely starts with
    // "localhost" is refused over http.
    const std::string host = address.host_str();
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return {};
  }
  return std::unexpected(UpdateError::manifest("adresse qui n'est pas https://"));
}

UpdateResult<Manifest> parse_manifest(std::string_view body, const url::Url& feed) {
  auto raw = read_raw(body);
  if (!raw) {
    const auto* json = raw.error().get<error::Json>();
    return std::unexpected(UpdateError::manifest(
        fmt::format("json : {}", json ? json->error.message() : raw.error().display())));
  }
  // Reached only when every required key was readable: a schema 2 body without "version" fails in
  // read_raw with a json message instead.
  if (raw->schema != 1)
    return std::unexpected(UpdateError::manifest(fmt::format("schema {} inconnu", raw->schema)));
  auto version = Version::parse(raw->version);
  if (!version || !names_a_file(*version))
    return std::unexpected(UpdateError::manifest("version qui n'est pas X.Y.Z"));
  if (raw->appimage.size == 0) return std::unexpected(UpdateError::manifest("taille nulle"));
  if (!is_hex_digest(raw->appimage.sha256))
    return std::unexpected(UpdateError::manifest("sha256 qui n'est pas 64 hex"));
  // A relative address takes the feed's folder: "a.AppImage" from a feed at /updates/feed.json
  // becomes /updates/a.AppImage.
  auto address = url::Url::parse(raw->appimage.url, feed);
  if (!address) return std::unexpected(UpdateError::manifest("adresse de l'AppImage"));
  // Checked after resolution, because an absolute address in the manifest brings its own scheme
  // and host in place of the feed's.
  if (auto checked = check_url(*address); !checked) return std::unexpected(std::move(checked).error());

  Manifest out;
  out.version = std::move(*version);
  out.url = address->serialize();
  out.sha256 = std::move(raw->appimage.sha256);
  // verify, the comparison with the staged update and signed_text all use this text as it is, so
  // one digest must have one spelling; 'B' becomes 'b'.
  std::transform(out.sha256.begin(), out.sha256.end(), out.sha256.begin(),
                 [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
  out.size = raw->appimage.size;
  out.build = raw->build.value_or("");
  out.published_at = raw->published_at.value_or("");
  out.signature = std::move(raw->appimage.signature);
  return out;
}

}  // namespace quelt::update
