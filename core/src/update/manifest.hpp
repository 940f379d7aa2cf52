// The update feed's JSON manifest: which version it offers, where its AppImage is, and the size
// and SHA-256 digest that file must have.
//
//   {"schema": 1, "version": "0.2.0", "build": "412", "published_at": "…",
//    "appimage": {"url": "Quelt_Desktop-0.2.0.AppImage", "size": 123, "sha256": "…64 hex…"}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_error.hpp"
#include "update/version.hpp"
#include "url.hpp"

namespace quelt::update {

// A feed body larger than this is refused unread.
inline constexpr std::size_t kManifestMaxBytes = 65'536;

// The validated feed content.
struct Manifest {
  Version version;
  std::string url;           // absolute address of the AppImage
  std::string sha256;        // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;    // never 0
  std::string build;         // informational
  std::string published_at;  // informational
  // "appimage"."signature" when it is a text (update/signature.hpp); otherwise ignored like any
  // key not listed.
  std::optional<std::string> signature;

  bool operator==(const Manifest&) const = default;
};

// Accepts https, and http to exactly "localhost", "127.0.0.1" or "[::1]" (any port); anything else
// is Manifest "adresse qui n'est pas https://".
UpdateResult<void> check_url(const url::Url& address);

// Reads and checks a feed body, in this order: the strict JSON reading (a repeated key, a missing
// key or a wrong type included: "json : {}"), "schema" 1, the version, a non-zero size, a 64-hex
// digest, the AppImage address resolved against `feed`, that address's scheme; the digest is then
// lower-cased. Every failure is UpdateError::Manifest.
UpdateResult<Manifest> parse_manifest(std::string_view body, const url::Url& feed);

}  // namespace quelt::update
