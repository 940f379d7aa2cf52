// The texts and numbers of the preferences' network page: the proxy choices, the rate limits as the
// page shows them (megabytes per second, one decimal) and as the core takes them (bytes per second),
// the manual proxy the user applies, and the session row. Pure functions, no widget.
//
//   spin_value = model::network::limit_value(settings.upload_limit);          // 1.3 for 1,250,000
//   upload = model::network::limit_of(switch_on, spin_value);                   // none when off
//   auto manual = model::network::manual_proxy(address, user, password);        // or the sentence
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ffi.hpp"

namespace quelt::model::network {

// One entry of the proxy row, by its position.
struct ProxyOption {
  std::string_view title;
  std::string_view subtitle;
};

inline constexpr std::array<ProxyOption, 3> kProxyOptions{{
    {"Système", "Celui de votre système (HTTPS_PROXY, HTTP_PROXY, NO_PROXY)"},
    {"Aucun", "Connexion directe, sans proxy"},
    {"Manuel", "Un proxy http(s) ou socks5 que vous indiquez"},
}};
inline constexpr std::uint32_t kSystemIndex = 0;
inline constexpr std::uint32_t kNoneIndex = 1;
inline constexpr std::uint32_t kManualIndex = 2;

inline constexpr std::string_view kPasswordSavedTitle =
    "Mot de passe (enregistré, laissez vide pour le garder)";
inline constexpr std::string_view kPasswordTitle = "Mot de passe (facultatif)";

// The proxy row's position of a choice: system 0, none 1, manual 2.
std::uint32_t proxy_index(const ffi::ProxyChoice& choice);
// The subtitle of a position; the manual one past the table.
std::string_view proxy_subtitle(std::uint32_t index);
// The choice a position sends at once: system or none; none for manual, which waits for "Appliquer".
std::optional<ffi::ProxyChoice> immediate_choice(std::uint32_t index);

// The spin button's value of a stored limit: round(limit / 100,000) / 10, half away from zero; 2.0
// without a limit.
double limit_value(std::optional<std::uint64_t> limit);
// Bytes per second of a shown value: round(max(value, 0.1) × 10) × 100,000, saturating at the
// largest unsigned 64-bit value.
std::uint64_t limit_bytes(double value);
// What a row sends: none when its switch is off.
std::optional<std::uint64_t> limit_of(bool on, double value);

// What the address shows while typed: the core's refusal of a non-empty address.
std::optional<std::string> typing_problem(std::string_view address);

// A manual proxy ready to send: the address as typed, the user name unless blank, the password
// unless empty (none keeps the stored one).
struct ManualProxy {
  ffi::ProxyChoice choice;
  std::optional<std::string> password;
};
// The core's refusal of the address (an empty one included) as its sentence.
std::expected<ManualProxy, std::string> manual_proxy(std::string_view address, std::string_view user,
                                                     std::string_view password);

// ---- Where the session is kept ----

struct SessionRow {
  std::string_view title;
  std::string_view subtitle;

  bool operator==(const SessionRow&) const = default;
};

// Whether the "Session" group shows: someone signed in, a session file offered, the session not in
// the system keychain.
bool session_group_shown(bool signed_in, bool file_offered, ffi::SessionPersistence persistence);
// The row as built for memory or file.
SessionRow session_row(ffi::SessionPersistence persistence);
// The row once the session file was kept (true) or forgotten (false).
SessionRow session_row_after(bool kept_in_file);

}  // namespace quelt::model::network
