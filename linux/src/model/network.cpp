/*
 * Converts between what the network page shows and what the core's settings hold, both ways: a
 * proxy choice to its row position and back, a stored limit to a spin value and back. System and
 * none can be sent as soon as they are picked, whereas a manual choice comes only from
 * `manual_proxy`, once the core accepts the address. Rates pass through whole tenths of a
 * megabyte, so a limit that is no multiple of 100,000 comes back rounded. No state is kept between
 * calls.
 */
#include "model/network.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

namespace quelt::model::network {
namespace {

constexpr std::uint64_t kStep = 100'000;  // one tenth of a megabyte per second

constexpr SessionRow kMemoryRow{
    "Session non mémorisée",
    "Pas de trousseau sur ce bureau : il faudra vous reconnecter au prochain démarrage, même hors ligne."};
constexpr SessionRow kFileRow{
    "Session gardée dans un fichier",
    "N'importe quel programme lancé sous votre compte peut la lire. Un trousseau, s'il est installé plus "
    "tard, la reprend et le fichier est supprimé."};
constexpr SessionRow kForgottenRow{
    "Session non mémorisée",
    "Le fichier est supprimé : vous resterez connecté jusqu'à la fermeture de Quelt Desktop."};

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

std::uint32_t proxy_index(const ffi::ProxyChoice& choice) {
  return std::visit(
      [](const auto& value) -> std::uint32_t {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, ffi::ProxyChoice::System>) return kSystemIndex;
        if constexpr (std::is_same_v<T, ffi::ProxyChoice::None>) return kNoneIndex;
        // Whatever is neither System nor None lands here, so a new alternative of the variant
        // would show as manual without a compile error.
        return kManualIndex;
      },
      choice.value);
}

std::string_view proxy_subtitle(std::uint32_t index) {
  return kProxyOptions[index < kProxyOptions.size() ? index : kManualIndex].subtitle;
}

std::optional<ffi::ProxyChoice> immediate_choice(std::uint32_t index) {
  if (index == kSystemIndex) return ffi::ProxyChoice{ffi::ProxyChoice::System{}};
  if (index == kNoneIndex) return ffi::ProxyChoice{ffi::ProxyChoice::None{}};
  return std::nullopt;
}

double limit_value(std::optional<std::uint64_t> limit) {
  // Only a starting value for the spin button: `limit_of` sends nothing while the switch is off.
  if (!limit) return 2.0;
  // std::round rounds half-way values away from zero.
  return std::round(static_cast<double>(*limit) / static_cast<double>(kStep)) / 10.0;
}

std::uint64_t limit_bytes(double value) {
  // The floor applies before rounding, so 0 gives one tenth, 100,000 bytes, and 1.25 gives 13
  // tenths, 1,300,000. Not a number compares false in std::max and passes through to the test
  // below.
  const double tenths = std::round(std::max(value, 0.1) * 10.0);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Not a number and negatives give 0; the conversion is only defined below 2^64.
  if (!(tenths >= 0)) return 0;
  // 2^64 is exact as a double, while kMax would round up to it.
  if (tenths >= 18446744073709551616.0) return kMax;
  const auto count = static_cast<std::uint64_t>(tenths);
  // Dividing the maximum tests the product without computing it, since an unsigned overflow would
  // wrap to a small limit.
  if (count > kMax / kStep) return kMax;
  return count * kStep;
}

std::optional<std::uint64_t> limit_of(bool on, double value) {
  if (!on) return std::nullopt;
  return limit_bytes(value);
}

std::optional<std::string> typing_problem(std::string_view address) {
  // A field not filled in yet shows no error; `manual_proxy` still submits an empty address to the
  // core's check.
  if (address.empty()) return std::nullopt;
  return ffi::proxy_url_problem(address);
}

std::expected<ManualProxy, std::string> manual_proxy(std::string_view address, std::string_view user,
                                                     std::string_view password) {
  if (auto problem = ffi::proxy_url_problem(address)) return std::unexpected(std::move(*problem));
  ffi::ProxyChoice::Manual manual{std::string(address), std::nullopt};
  // Blankness only decides whether the name is kept: surrounding spaces stay in it. A password
  // made of spaces counts as one.
  if (!blank(user)) manual.username = std::string(user);
  ManualProxy out{ffi::ProxyChoice{std::move(manual)}, std::nullopt};
  if (!password.empty()) out.password = std::string(password);
  return out;
}

bool session_group_shown(bool signed_in, bool file_offered, ffi::SessionPersistence persistence) {
  return signed_in && file_offered && persistence != ffi::SessionPersistence::Keychain;
}

SessionRow session_row(ffi::SessionPersistence persistence) {
  return persistence == ffi::SessionPersistence::File ? kFileRow : kMemoryRow;
}

SessionRow session_row_after(bool kept_in_file) {
  return kept_in_file ? kFileRow : kForgottenRow;
}

}  // namespace quelt::model::network
