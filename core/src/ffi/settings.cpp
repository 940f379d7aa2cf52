// The facade's own small operations: network settings, where the session is kept, the system
// keychain's state and repair, the notification pause, web addresses, texts and switches.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "api.hpp"
#include "crash/crash.hpp"
#include "ffi.hpp"
#include "loopback.hpp"
#include "net/network.hpp"
#include "notifications.hpp"
#include "util/glib.hpp"

namespace quelt::ffi {
namespace {

using system_keychain::KeychainAction;
using system_keychain::KeychainProblem;
using system_keychain::KeychainService;
using system_keychain::KeychainState;

constexpr std::string_view kNotOffered = "garder la session dans un fichier n'est pas proposé ici";
constexpr std::string_view kKeychainSilent = "Le trousseau du système n'a pas répondu : réessayez.";

Outcome<void> outcome_of(Result<void> result) {
  return detail::converted(std::move(result));
}

asio::awaitable<void> run_diagnosed(std::shared_ptr<system_keychain::SystemKeychain> keychain,
                                    KeychainProblem problem, detail::Delivery<KeychainProblem> delivery) {
  auto completed = co_await diagnose(std::move(keychain), std::move(problem));
  delivery.deliver(std::move(completed));
}

// The repair shared by create and unlock; the remembered problem always matches its outcome.
asio::awaitable<void> repair(std::shared_ptr<detail::Shared> shared, KeychainAction action,
                             std::string window, detail::Delivery<KeychainState> delivery) {
  const auto keychain = shared->options.session.system_keychain;
  if (!keychain) {
    delivery.deliver(KeychainState::Ready);
    co_return;
  }
  auto act = [keychain, action, window = std::move(window)]() -> Result<KeychainState> {
    return action == KeychainAction::Create ? keychain->create(window) : keychain->unlock(window);
  };
  auto act_op = rt::blocking(std::move(act));
  auto acted = co_await std::move(act_op);
  if (!acted) {
    delivery.deliver(std::unexpected(QueltError::internal()));
    co_return;
  }
  if (!*acted) {
    const auto& error = acted->error();
    spdlog::warn("ffi: system keychain ({})", error.debug());
    auto op = diagnose(keychain, system_keychain::problem_of_error(action, error));
    auto completed = co_await std::move(op);
    shared->set_problem(std::move(completed));
    delivery.deliver(std::unexpected(QueltError(ErrorKind::Keychain, std::string(kKeychainSilent))));
    co_return;
  }
  const KeychainState state = **acted;
  auto problem = system_keychain::problem_after(action, state);
  if (problem) {
    auto op = diagnose(keychain, std::move(*problem));
    auto completed = co_await std::move(op);
    shared->set_problem(std::move(completed));
  } else {
    shared->set_problem(std::nullopt);
  }
  if (state != KeychainState::Ready) {
    delivery.deliver(state);
    co_return;
  }
  if (auto store = shared->options.session.keychain) {
    auto search = [store] { return store->search_again(); };
    auto op = rt::blocking(std::move(search));
    auto searched = co_await std::move(op);
    if (searched && !*searched) spdlog::warn("ffi: keychain searched again ({})", searched->error().debug());
  }
  if (auto signed_state = shared->current()) {
    std::optional<Result<void>> saved;
    try {
      auto op = signed_state->session().save_pending();
      saved.emplace(co_await std::move(op));
    } catch (...) {
      delivery.deliver(std::unexpected(QueltError::internal()));
      co_return;
    }
    if (!*saved) {
      error::Error error = std::move(*saved).error();
      spdlog::warn("ffi: the session is still not saved ({})", error.debug());
      auto op = diagnose(keychain, system_keychain::problem_of_error(KeychainAction::Save, error));
      auto completed = co_await std::move(op);
      shared->set_problem(std::move(completed));
      delivery.deliver(std::unexpected(QueltError::from(std::move(error))));
      co_return;
    }
  }
  delivery.deliver(KeychainState::Ready);
}

asio::awaitable<void> gather_support(std::shared_ptr<detail::Shared> shared, std::string platform,
                                     detail::Delivery<support::Request> delivery) {
  support::Facts facts;
  facts.system = std::move(platform);
  const auto state = shared->current();
  if (state) {
    const auto& account = state->session().account();
    std::string name = account.first_name + " " + account.last_name;
    const auto first = name.find_first_not_of(" \t\n\r\f\v");
    name = first == std::string::npos ? std::string()
                                      : name.substr(first, name.find_last_not_of(" \t\n\r\f\v") - first + 1);
    facts.person = support::Person{account.email, std::move(name)};
  }
  const auto keychain = shared->options.session.system_keychain;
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
  facts.version = api::client_header();
  facts.persistence = shared->options.session.store ? shared->options.session.store->persistence()
                                                    : keychain::Persistence::Memory;
  facts.unsaved = state && state->session().unsaved();
  {
    std::lock_guard lock(shared->problem_mutex);
    facts.problem = shared->problem;
  }
  delivery.deliver(support::request(facts));
}

std::int64_t seconds_now(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

}  // namespace

// ---- Network settings ----

NetworkSettings QueltDesktop::network_settings() const {
  return network_settings_of(m_shared->options.session.network->snapshot());
}

void QueltDesktop::set_proxy(ProxyChoice choice, std::optional<std::string> password, Reply<void> reply) {
  auto work = [network = m_shared->options.session.network, mode = proxy_mode_of(std::move(choice)),
               password = std::move(password)]() mutable {
    return outcome_of(network->set_proxy(mode, password));
  };
  unsigned_blocking<void>(std::move(work), std::unexpected(QueltError::internal()), std::move(reply));
}

void QueltDesktop::set_transfer_limits(std::optional<std::uint64_t> upload,
                                       std::optional<std::uint64_t> download, Reply<void> reply) {
  auto work = [network = m_shared->options.session.network, upload, download] {
    return outcome_of(network->set_limits(upload, download));
  };
  unsigned_blocking<void>(std::move(work), std::unexpected(QueltError::internal()), std::move(reply));
}

// ---- Where the session is kept ----

SessionPersistence QueltDesktop::session_persistence() const {
  const auto& store = m_shared->options.session.store;
  return store ? store->persistence() : SessionPersistence::Memory;
}

bool QueltDesktop::session_unsaved() const {
  auto state = m_shared->current();
  return state && state->session().unsaved();
}

bool QueltDesktop::session_file_offered() const {
  return m_shared->options.session.keychain != nullptr;
}

void QueltDesktop::set_session_file(bool keep_in_file, Reply<void> reply) {
  auto store = m_shared->options.session.keychain;
  if (!store) {
    detail::Delivery<void> delivery(m_shared->main_thread, std::move(reply));
    return delivery.deliver(
        std::unexpected(QueltError::from(error::Error::invalid_input(std::string(kNotOffered)))));
  }
  auto work = [store, network = m_shared->options.session.network, keep_in_file]() -> Outcome<void> {
    if (auto moved = store->choose_file(keep_in_file); !moved) return outcome_of(std::move(moved));
    return outcome_of(network->set_session_file(keep_in_file));
  };
  unsigned_blocking<void>(std::move(work), std::unexpected(QueltError::internal()), std::move(reply));
}

// ---- System keychain ----

void QueltDesktop::keychain_status(Reply<KeychainState> reply) {
  auto keychain = m_shared->options.session.system_keychain;
  auto work = [keychain]() -> Outcome<KeychainState> {
    return keychain ? keychain->state() : KeychainState::Ready;
  };
  unsigned_blocking<KeychainState>(std::move(work), KeychainState::Denied, std::move(reply));
}

void QueltDesktop::detect_keychain_service(Reply<KeychainService> reply) {
  auto keychain = m_shared->options.session.system_keychain;
  auto work = [keychain]() -> Outcome<KeychainService> {
    return keychain ? keychain->service() : KeychainService::Unidentified;
  };
  unsigned_blocking<KeychainService>(std::move(work), KeychainService::Unidentified, std::move(reply));
}

void QueltDesktop::diagnosed(KeychainProblem problem, Reply<KeychainProblem> reply) {
  detail::Delivery<KeychainProblem> delivery(m_shared->main_thread, std::move(reply));
  rt::spawn_detached(m_shared->executor, run_diagnosed(m_shared->options.session.system_keychain,
                                                       std::move(problem), std::move(delivery)));
}

void QueltDesktop::keychain_create(std::string window, Reply<KeychainState> reply) {
  detail::Delivery<KeychainState> delivery(m_shared->main_thread, std::move(reply));
  rt::spawn_detached(m_shared->executor,
                     repair(m_shared, KeychainAction::Create, std::move(window), std::move(delivery)));
}

void QueltDesktop::keychain_unlock(std::string window, Reply<KeychainState> reply) {
  detail::Delivery<KeychainState> delivery(m_shared->main_thread, std::move(reply));
  rt::spawn_detached(m_shared->executor,
                     repair(m_shared, KeychainAction::Unlock, std::move(window), std::move(delivery)));
}

std::optional<KeychainProblem> QueltDesktop::keychain_last_problem() const {
  std::lock_guard lock(m_shared->problem_mutex);
  return m_shared->problem;
}

void QueltDesktop::set_keychain_problem(std::optional<KeychainProblem> problem) {
  m_shared->set_problem(std::move(problem));
}

// ---- Notification pause and web addresses ----

Outcome<NotificationPause> QueltDesktop::notifications_pause(pause::PauseChoice choice) {
  const auto now = std::chrono::system_clock::now();
  const auto zone = util::TimeZone::local();
  auto started = pause::Pause::start(choice, now, zone);
  if (auto saved = m_shared->options.session.network->set_notifications_pause(started); !saved)
    return std::unexpected(QueltError::from(std::move(saved).error()));
  return NotificationPause{started.until, started.label(now, zone)};
}

std::optional<NotificationPause> QueltDesktop::notifications_paused() {
  const auto& network = m_shared->options.session.network;
  auto paused = network->settings().notifications_pause;
  if (!paused) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t t = seconds_now(now);
  const bool over = (paused->until && t >= *paused->until) || t < paused->since - pause::kClockSlack;
  if (over) {
    if (auto forgot = network->set_notifications_pause(std::nullopt); !forgot)
      spdlog::warn("notifications' pause not forgotten: {}", forgot.error().debug());
    return std::nullopt;
  }
  return NotificationPause{paused->until, paused->label(now, util::TimeZone::local())};
}

Outcome<void> QueltDesktop::notifications_resume() {
  return outcome_of(m_shared->options.session.network->set_notifications_pause(std::nullopt));
}

std::string QueltDesktop::web_base() const {
  if (auto state = m_shared->current()) return state->web_base();
  return notifications::web_base(kDefaultApiBase);
}

std::optional<std::string> QueltDesktop::notification_settings_url() const {
  auto state = m_shared->current();
  if (!state) return std::nullopt;
  return notifications::profile_url(state->web_base(), state->session().account().id);
}

void QueltDesktop::support_contact(std::string platform, Reply<support::Request> reply) {
  detail::Delivery<support::Request> delivery(m_shared->main_thread, std::move(reply));
  rt::spawn_detached(m_shared->executor, gather_support(m_shared, std::move(platform), std::move(delivery)));
}

// ---- Free functions ----

std::optional<std::string> proxy_url_problem(std::string_view address) {
  auto checked = net::check_proxy_url(address);
  if (checked) return std::nullopt;
  return QueltError::from(std::move(checked).error()).message();
}

std::string core_version() {
  return api::client_header();
}

void crash_reports_set_enabled(bool enabled) {
  crash::ENABLED.store(enabled);
}

bool deliver_deep_link(std::string_view url) {
  return loopback::deliver_deep_link(url);
}

}  // namespace quelt::ffi
