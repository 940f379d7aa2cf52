/*
 * Sends desktop notifications and carries each one's destination as plain text. send() writes the
 * target with target_to_string() and attaches it to the default action; target_from_string() turns
 * such a string back into a target. The two conversions must agree on every spelling, so a new
 * kind of target needs a change in both.
 */
#include "platform/notify.hpp"

#include <fmt/format.h>

#include <variant>

#include "util/glib.hpp"
#include "util/utf8.hpp"

namespace quelt::platform::notify {
namespace {

using model::events::Target;

// Lets std::visit select a lambda by target kind; a kind without one does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// These prefixes must match the format strings in target_to_string().
constexpr std::string_view kNotification = "notification:";
constexpr std::string_view kChannel = "channel:";

}  // namespace

std::string target_to_string(const Target& target) {
  return std::visit(Overloaded{
                        [](const Target::Channel& t) {
                          return fmt::format("channel:{}:{}", t.organisation_id, t.channel_id);
                        },
                        [](const Target::Assistant&) { return std::string("assistant"); },
                        [](const Target::Drive&) { return std::string("drive"); },
                        [](const Target::SignIn&) { return std::string("signin"); },
                        [](const Target::Home&) { return std::string("home"); },
                        [](const Target::Notification& t) { return fmt::format("notification:{}", t.id); },
                    },
                    target.value);
}

std::optional<Target> target_from_string(std::string_view text) {
  if (text == "assistant") return Target{Target::Assistant{}};
  if (text == "drive") return Target{Target::Drive{}};
  if (text == "signin") return Target{Target::SignIn{}};
  if (text == "home") return Target{Target::Home{}};
  // The prefix alone is rejected, so an id is never empty. Everything after it is the id, colons
  // included.
  if (text.size() > kNotification.size() && text.starts_with(kNotification)) {
    return Target{Target::Notification{std::string(text.substr(kNotification.size()))}};
  }
  if (text.starts_with(kChannel)) {
    const std::string_view rest = text.substr(kChannel.size());
    // Splits at the first colon after the prefix: "channel:o1:c:2" gives organisation "o1" and
    // channel "c:2". Without that colon the text is no target.
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return Target{Target::Channel{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))}};
  }
  return std::nullopt;
}

void send(GApplication* application, const model::events::Notice& notice) {
  // D-Bus strings must be UTF-8; a notice built from odd bytes still shows, repaired.
  const std::string title = util::to_valid_utf8(notice.title);
  const std::string body = util::to_valid_utf8(notice.body);
  // Repaired as well, since g_variant_new_string requires valid UTF-8 and the ids come from the
  // notice.
  const std::string target = util::to_valid_utf8(target_to_string(notice.target));
  auto notification = util::GRef<GNotification>::adopt(g_notification_new(title.c_str()));
  g_notification_set_body(notification.get(), body.c_str());
  // The new variant has a floating reference that the notification takes over, so nothing releases
  // it here. GNotification actions must carry the "app." prefix.
  g_notification_set_default_action_and_target_value(notification.get(), "app.open-target",
                                                     g_variant_new_string(target.c_str()));
  g_application_send_notification(application, notice.id.c_str(), notification.get());
}

}  // namespace quelt::platform::notify
