// The settings area: network settings, the notification pause, web addresses, the support request,
// texts and switches.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "api.hpp"
#include "crash/crash.hpp"
#include "ffi/facade.hpp"
#include "loopback.hpp"
#include "net/network.hpp"
#include "notifications.hpp"
#include "util/glib.hpp"

namespace quelt::ffi {
namespace {

using system_keychain::KeychainService;
using system_keychain::KeychainState;

// The parameters are taken by value because the coroutine runs detached and outlives its caller.
asio::awaitable<void> gather_support(std::shared_ptr<detail::Shared> shared, std::string platform,
                                     detail::Delivery<support::Request> delivery) {
  support::Facts facts;
  facts.system = std::move(platform);
  const auto state = shared->current();
  // Signed out, the request is still built, only without a person.
  if (state) {
    const auto& account = state->session().account();
    std::string name = account.first_name + " " + account.last_name;
    // Trims the joined name, since either half may be empty: "" and "Roy" give " Roy", then "Roy".
    // Two empty halves give a lone space, where the search finds nothing; substr would throw on
    // that position, hence the separate case.
    const auto first = name.find_first_not_of(" \t\n\r\f\v");
    name = first == std::string::npos ? std::string()
                                      : name.substr(first, name.find_last_not_of(" \t\n\r\f\v") - first + 1);
    facts.person = support::Person{account.email, std::move(name)};
  }
  const auto keychain = shared->options.session.system_keychain;
  // These two values stand when there is no keychain, and each also stands when its own read
  // fails, so a keychain error never stops the request.
  facts.keychain_state = KeychainState::Denied;
  facts.keychain_service = KeychainService::Unidentified;
  if (keychain) {
    auto read_state = [keychain] { return keychain->state(); };
    auto state_op = rt::blocking(std::move(read_state));
    auto got_state = co_await std::move(state_op);
    if (got_state) facts.keychain_state = *got_state;
    auto read_service = [keychain] { return keychain->service(); };
    auto service_op = rt::blocking(std::move(read_service));
    auto got_service = co_await std::move(service_op);
    if (got_service) facts.keychain_service = *got_service;
  }
  facts.version = session::client_header();
  // With no store configured, the session is reported as kept in memory.
  facts.persistence = shared->options.session.store ? shared->options.session.store->persistence()
                                                    : keychain::Persistence::Memory;
  // state is tested first: signed out, nothing counts as unsaved.
  facts.unsaved = state && state->session().unsaved();
  {
    // The lock covers the copy alone. No co_await may come inside this block, or the mutex would
    // stay held while the coroutine is suspended and might be released on another thread.
    std::lock_guard lock(shared->problem_mutex);
    facts.problem = shared->problem;
  }
  delivery.deliver(support::request(facts));
}

std::int64_t seconds_now(std::chrono::system_clock::time_point now) {
  // Drops the fraction: 1,500 ms after the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

}  // namespace

// ---- Network settings ----

NetworkSettings QueltDesktop::network_settings() const {
  return network_settings_of(m_inside->shared->options.session.network->snapshot());
}

void QueltDesktop::set_proxy(ProxyChoice choice, std::optional<std::string> password, Reply<void> reply) {
  // The choice is converted and the password moved in before the work is handed over, so nothing
  // in it refers to the caller's arguments. Unlike the queue's jobs it takes no signed-in state,
  // only the shared network.
  auto work = [network = m_inside->shared->options.session.network, mode = proxy_mode_of(std::move(choice)),
               password = std::move(password)]() mutable {
    return detail::converted(network->set_proxy(mode, password));
  };
  unsigned_blocking<void>(std::move(work), std::unexpected(QueltError::internal()), std::move(reply));
}

void QueltDesktop::set_transfer_limits(std::optional<std::uint64_t> upload,
                                       std::optional<std::uint64_t> download, Reply<void> reply) {
  // Both limits go over in one call, an absent one included.
  auto work = [network = m_inside->shared->options.session.network, upload, download] {
    return detail::converted(network->set_limits(upload, download));
  };
  unsigned_blocking<void>(std::move(work), std::unexpected(QueltError::internal()), std::move(reply));
}

// ---- Notification pause and web addresses ----

Outcome<NotificationPause> QueltDesktop::notifications_pause(pause::PauseChoice choice) {
  // The same moment and zone serve the start and the label, so the label cannot disagree with the
  // pause it describes.
  const auto now = std::chrono::system_clock::now();
  const auto zone = util::TimeZone::local();
  auto started = pause::Pause::start(choice, now, zone);
  // The pause is saved before it is reported: if saving fails, the caller gets the error and no
  // pause.
  if (auto saved = m_inside->shared->options.session.network->set_notifications_pause(started); !saved)
    return std::unexpected(QueltError::from(std::move(saved).error()));
  return NotificationPause{started.until, started.label(now, zone)};
}

std::optional<NotificationPause> QueltDesktop::notifications_paused() {
  const auto& network = m_inside->shared->options.session.network;
  auto paused = network->settings().notifications_pause;
  if (!paused) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t t = seconds_now(now);
  // The end is exclusive: with until at 1000, the pause runs at 999 and is over at 1000. The
  // second test catches a clock set back to before the start by more than the slack, which would
  // otherwise stretch the pause. For a pause without until it is the only test that can end it.
  const bool over = (paused->until && t >= *paused->until) || t < paused->since - pause::kClockSlack;
  if (over) {
    // An expired pause is cleared on reading. A failure is only logged, as the answer is none
    // either way, and a later call that still finds the pause tries again.
    if (auto forgot = network->set_notifications_pause(std::nullopt); !forgot)
      spdlog::warn("notifications' pause not forgotten: {}", forgot.error().debug());
    return std::nullopt;
  }
  return NotificationPause{paused->until, paused->label(now, util::TimeZone::local())};
}

Outcome<void> QueltDesktop::notifications_resume() {
  return detail::converted(m_inside->shared->options.session.network->set_notifications_pause(std::nullopt));
}

std::string QueltDesktop::web_base() const {
  // The signed-in state's own address comes first; signed out, it is derived from the default API
  // base.
  if (auto state = m_inside->shared->current()) return state->web_base();
  return notifications::web_base(kDefaultApiBase);
}

std::optional<std::string> QueltDesktop::notification_settings_url() const {
  auto state = m_inside->shared->current();
  // The address needs the account's id, so there is none when signed out.
  if (!state) return std::nullopt;
  return notifications::profile_url(state->web_base(), state->session().account().id);
}

void QueltDesktop::support_contact(std::string platform, Reply<support::Request> reply) {
  // The reply is bound to the main thread before the coroutine starts on the executor;
  // gather_support sees only the delivery.
  detail::Delivery<support::Request> delivery(m_inside->shared->main_thread, std::move(reply));
  rt::spawn_detached(m_inside->shared->executor, gather_support(m_inside->shared, std::move(platform), std::move(delivery)));
}

// ---- Free functions ----

std::optional<std::string> proxy_url_problem(std::string_view address) {
  // The result is turned round: a valid address gives none, a refused one gives the sentence to
  // show, without its error kind.
  auto checked = net::check_proxy_url(address);
  if (checked) return std::nullopt;
  return QueltError::from(std::move(checked).error()).message();
}

std::string core_version() {
  return session::client_header();
}

void crash_reports_set_enabled(bool enabled) {
  crash::ENABLED.store(enabled);
}

bool deliver_deep_link(std::string_view url) {
  return loopback::deliver_deep_link(url);
}

}  // namespace quelt::ffi
