#include "notifications.hpp"

#include <cstdlib>
#include <optional>
#include <variant>

#include "url.hpp"
#include "util/utf8.hpp"

namespace quelt::notifications {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::optional<std::string> from_environment() {
  const char* raw = std::getenv("QUELT_DESKTOP_WEB");
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (!util::is_valid_utf8(value)) return std::nullopt;
  const auto first = value.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  value = value.substr(first, value.find_last_not_of(kBlanks) - first + 1);
  return std::string(without_trailing_slashes(value));
}

bool is_local(const url::Host& host) {
  if (const auto* domain = std::get_if<url::Domain>(&host)) return domain->name == "localhost";
  if (const auto* v4 = std::get_if<url::Ipv4>(&host)) return v4->address == 0x7f000001u;
  if (const auto* v6 = std::get_if<url::Ipv6>(&host))
    return v6->pieces == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

}  // namespace

std::string web_base(std::string_view api_base) {
  if (auto configured = from_environment()) return *configured;
  auto parsed = url::Url::parse(api_base);
  if (!parsed || !parsed->host()) return std::string(kPublicWebBase);
  const auto& host = *parsed->host();
  if (is_local(host)) return std::string(kLocalWebBase);
  if (const auto* domain = std::get_if<url::Domain>(&host); domain && domain->name.starts_with("api."))
    return "https://app." + domain->name.substr(4);
  return std::string(kPublicWebBase);
}

std::string profile_url(std::string_view web_base, std::string_view user_id) {
  return std::string(without_trailing_slashes(web_base)) + "/users/" + url::form_urlencode(user_id) +
         "#notifications";
}

}  // namespace quelt::notifications
