/*
 * Works out where a notification leads, as a web address and as a place inside the application.
 * web_base chooses the base address from the environment or the API address, and web_url joins a
 * base to the path that web_path picks, trying the document id, then the link, then the
 * organisation alone. target_of decides separately from the same record and gives none when no
 * place inside fits. Nothing is kept between calls; web_base reads the environment anew each time.
 */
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

std::string_view without_leading_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text;
}

// Document id prefixes of the business documents and their web collections.
struct Collection {
  std::string_view prefix;
  std::string_view path;
};
// No prefix here begins another, so the order of the rows does not matter: "einvoice_" does not
// start with "invoice_".
constexpr Collection kCollections[] = {
    {"quotation_", "quotations"},     {"order_", "orders"},
    {"deliveryForm_", "deliveryForms"}, {"invoice_", "invoices"},
    {"company_", "companies"},        {"einvoice_", "invoices/incoming"},
    {"rdf_", "deliveryForms/received"},
};

// The caller must have checked that document_id is set. None means an unknown prefix, and web_path
// then tries the link.
std::optional<std::string> document_path(const Notification& n, const std::string& organisation_path) {
  const std::string& id = *n.document_id;
  if (id.starts_with("chan_")) {
    // Encoded here and once more with the whole path in web_url: "a&b" becomes "a%26b", then
    // "a%2526b", so decoding "to" once leaves this query intact.
    if (n.message_id) return "chat/" + id + "?message=" + url::form_urlencode(*n.message_id);
    return "chat/" + id;
  }
  if (id.starts_with("note_"))
    return "chat/__journal__" + n.organisation_id + "?note=" + url::form_urlencode(id);
  for (const auto& collection : kCollections)
    if (id.starts_with(collection.prefix))
      return organisation_path + "/" + std::string(collection.path) + "/" + id;
  return std::nullopt;
}

// "/drive" and "drive?x=1" pass; "drive/x" and "drive?tab=x" do not.
bool is_drive_link(std::string_view link) {
  link = without_leading_slashes(link);
  return link == "drive" || (link.starts_with("drive?") && link.find("tab=") == std::string_view::npos);
}

}  // namespace

std::string web_path(const Notification& notification) {
  const std::string organisation_path = "organisations/" + notification.organisation_id;
  if (notification.document_id)
    if (auto path = document_path(notification, organisation_path)) return *path;
  if (notification.link) return organisation_path + "/" + std::string(without_leading_slashes(*notification.link));
  return organisation_path;
}

std::string web_url(std::string_view web_base, const Notification& notification) {
  return std::string(without_trailing_slashes(web_base)) + "/n?org=" +
         url::form_urlencode(notification.organisation_id) + "&to=" + url::form_urlencode(web_path(notification));
}

std::optional<Target> target_of(const Notification& notification) {
  const auto& document = notification.document_id;
  if (document && document->size() > 4 && document->starts_with("chan_"))
    return Target{Target::Channel{notification.organisation_id, *document, notification.message_id}};
  if (!document && notification.link && is_drive_link(*notification.link))
    return Target{Target::Drive{notification.organisation_id}};
  // Unlike the drive link above, this also applies when there is a document id that is no channel.
  // An absent kind compares unequal.
  if (notification.kind == "DRIVE_FOLDER_ACCESS") return Target{Target::Drive{notification.organisation_id}};
  return std::nullopt;
}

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
