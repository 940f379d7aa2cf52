// The keychain area: where the session is kept, the system keychain's state, its diagnosis and
// repair.
#include <spdlog/spdlog.h>

#include <utility>

#include "ffi/facade.hpp"

namespace quelt::ffi {
namespace {

using system_keychain::KeychainAction;
using system_keychain::KeychainProblem;
using system_keychain::KeychainService;
using system_keychain::KeychainState;

// Starts in lower case on purpose: set_session_file sends it through QueltError::from, where
// sentence() raises the first letter and adds the full stop, giving "Garder la session dans un
// fichier n'est pas proposé ici."
constexpr std::string_view kNotOffered = "garder la session dans un fichier n'est pas proposé ici";
// Goes straight into the QueltError constructor, without sentence(), so it has to be a finished
// sentence already.
constexpr std::string_view kKeychainSilent = "Le trousseau du système n'a pas répondu : réessayez.";

// Both the keychain and the problem are taken by value: diagnosed() returns as soon as this is
// spawned, so the coroutine has to own what it reads later.
asio::awaitable<void> run_diagnosed(std::shared_ptr<system_keychain::SystemKeychain> keychain,
                                    KeychainProblem problem, detail::Delivery<KeychainProblem> delivery) {
  auto completed = co_await diagnose(std::move(keychain), std::move(problem));
  delivery.deliver(std::move(completed));
}

// The repair shared by create and unlock; the remembered problem always matches its outcome.
asio::awaitable<void> repair(std::shared_ptr<detail::Shared> shared, KeychainAction action,
                             std::string window, detail::Delivery<KeychainState> delivery) {
  const auto keychain = shared->options.session.system_keychain;
  // Without a system keychain nothing can be locked, so the answer is Ready, as in
  // keychain_status. No search or save is tried on this path.
  if (!keychain) {
    delivery.deliver(KeychainState::Ready);
    co_return;
  }
  // The result comes back in two layers: the outer one tells whether the blocking job gave an
  // answer, the inner one is the keychain's own Result. Hence `acted`, then `*acted`, then
  // `**acted` for the state.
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
    // The diagnosed problem is stored before the reply is delivered, so an interface that reads
    // keychain_last_problem() from its reply finds the problem of this very attempt.
    auto op = diagnose(keychain, system_keychain::problem_of_error(action, error));
    auto completed = co_await std::move(op);
    shared->set_problem(std::move(completed));
    delivery.deliver(std::unexpected(QueltError(ErrorKind::Keychain, std::string(kKeychainSilent))));
    co_return;
  }
  const KeychainState state = **acted;
  // An answer without an error can still mean a problem, depending on the action and the state
  // reached. When there is none, the remembered problem is cleared, so an earlier failure does not
  // outlive a repair that worked.
  auto problem = system_keychain::problem_after(action, state);
  if (problem) {
    auto op = diagnose(keychain, std::move(*problem));
    auto completed = co_await std::move(op);
    shared->set_problem(std::move(completed));
  } else {
    shared->set_problem(std::nullopt);
  }
  // Searching and saving below need an open keychain, so any other state ends here. It is
  // delivered as a value, not as an error.
  if (state != KeychainState::Ready) {
    delivery.deliver(state);
    co_return;
  }
  // The store looks again now that the keychain is open. A failure here is logged at most and does
  // not stop the repair: the save below is still tried and decides the outcome.
  if (auto store = shared->options.session.keychain) {
    auto search = [store] { return store->search_again(); };
    auto op = rt::blocking(std::move(search));
    auto searched = co_await std::move(op);
    if (searched && !*searched) spdlog::warn("ffi: keychain searched again ({})", searched->error().debug());
  }
  // With nobody signed in there is no session to save, and the repair ends as Ready.
  if (auto signed_state = shared->current()) {
    // The optional carries the result out of the try block, because the failure branch below
    // awaits diagnose and co_await is not allowed inside a catch handler.
    std::optional<Result<void>> saved;
    try {
      auto op = signed_state->session().save_pending();
      saved.emplace(co_await std::move(op));
    } catch (...) {
      delivery.deliver(std::unexpected(QueltError::internal()));
      co_return;
    }
    // An open keychain is not enough: if the session still cannot be saved, the reply is an error
    // and a Save problem replaces whatever was remembered above. For example, an unlock that
    // clears the problem and then fails to save leaves a Save problem.
    if (!*saved) {
      error::Error error = std::move(*saved).error();
      spdlog::warn("ffi: the session is still not saved ({})", error.debug());
      auto op = diagnose(keychain, system_keychain::problem_of_error(KeychainAction::Save, error));
      auto completed = co_await std::move(op);
      shared->set_problem(std::move(completed));
      // The error is moved only here, after the log line and problem_of_error have read it.
      delivery.deliver(std::unexpected(QueltError::from(std::move(error))));
      co_return;
    }
  }
  delivery.deliver(KeychainState::Ready);
}

}  // namespace

// Adds the service and the wallet file's state to a problem. The caller gets a problem back in
// every case: without a keychain, or when the look itself fails, it is the one passed in,
// unchanged.
asio::awaitable<system_keychain::KeychainProblem> diagnose(
    std::shared_ptr<system_keychain::SystemKeychain> keychain, system_keychain::KeychainProblem problem) {
  if (!keychain) co_return problem;
  // Both questions are asked in one blocking job, so the executor does not wait on the keychain.
  // The wallet file is looked up for KWallet alone; other services report None.
  auto look = [keychain] {
    auto service = keychain->service();
    auto wallet = service == system_keychain::KeychainService::KWallet ? keychain->wallet()
                                                                       : system_keychain::WalletFile::None;
    return std::pair(service, wallet);
  };
  auto found = co_await rt::blocking(std::move(look));
  if (!found) co_return problem;
  co_return problem.diagnosed(found->first, found->second);
}

// ---- Where the session is kept ----

SessionPersistence QueltDesktop::session_persistence() const {
  const auto& store = m_inside->shared->options.session.store;
  return store ? store->persistence() : SessionPersistence::Memory;
}

// False also when nobody is signed in: there is then no session that could be unsaved.
bool QueltDesktop::session_unsaved() const {
  auto state = m_inside->shared->current();
  return state && state->session().unsaved();
}

// Tests the same pointer as set_session_file, so where this is true that call is not refused as
// not offered. It is a separate option from `system_keychain`, which the status and repair methods
// use.
bool QueltDesktop::session_file_offered() const {
  return m_inside->shared->options.session.keychain != nullptr;
}

void QueltDesktop::set_session_file(bool keep_in_file, Reply<void> reply) {
  auto store = m_inside->shared->options.session.keychain;
  if (!store) {
    // Even this immediate refusal goes through a Delivery built on main_thread, so the interface
    // receives it in the same way as the other replies.
    detail::Delivery<void> delivery(m_inside->shared->main_thread, std::move(reply));
    return delivery.deliver(
        std::unexpected(QueltError::from(error::Error::invalid_input(std::string(kNotOffered)))));
  }
  auto work = [store, network = m_inside->shared->options.session.network, keep_in_file]() -> Outcome<void> {
    // The store moves first. If that fails the job returns at once, and the network side is not
    // told of a choice that did not take effect.
    if (auto moved = store->choose_file(keep_in_file); !moved) return detail::converted(std::move(moved));
    return detail::converted(network->set_session_file(keep_in_file));
  };
  unsigned_blocking<void>(std::move(work), std::unexpected(QueltError::internal()), std::move(reply));
}

// ---- System keychain ----

void QueltDesktop::keychain_status(Reply<KeychainState> reply) {
  auto keychain = m_inside->shared->options.session.system_keychain;
  auto work = [keychain]() -> Outcome<KeychainState> {
    return keychain ? keychain->state() : KeychainState::Ready;
  };
  unsigned_blocking<KeychainState>(std::move(work), KeychainState::Denied, std::move(reply));
}

void QueltDesktop::detect_keychain_service(Reply<KeychainService> reply) {
  auto keychain = m_inside->shared->options.session.system_keychain;
  auto work = [keychain]() -> Outcome<KeychainService> {
    return keychain ? keychain->service() : KeychainService::Unidentified;
  };
  unsigned_blocking<KeychainService>(std::move(work), KeychainService::Unidentified, std::move(reply));
}

// Returns at once; the reply comes later through the Delivery. The result is not remembered: a
// caller that wants it kept passes it to set_keychain_problem.
void QueltDesktop::diagnosed(KeychainProblem problem, Reply<KeychainProblem> reply) {
  detail::Delivery<KeychainProblem> delivery(m_inside->shared->main_thread, std::move(reply));
  rt::spawn_detached(m_inside->shared->executor, run_diagnosed(m_inside->shared->options.session.system_keychain,
                                                       std::move(problem), std::move(delivery)));
}

void QueltDesktop::keychain_create(std::string window, Reply<KeychainState> reply) {
  detail::Delivery<KeychainState> delivery(m_inside->shared->main_thread, std::move(reply));
  // The coroutine gets its own hold on the shared state, so it does not depend on this object
  // while it runs.
  rt::spawn_detached(m_inside->shared->executor,
                     repair(m_inside->shared, KeychainAction::Create, std::move(window), std::move(delivery)));
}

void QueltDesktop::keychain_unlock(std::string window, Reply<KeychainState> reply) {
  detail::Delivery<KeychainState> delivery(m_inside->shared->main_thread, std::move(reply));
  rt::spawn_detached(m_inside->shared->executor,
                     repair(m_inside->shared, KeychainAction::Unlock, std::move(window), std::move(delivery)));
}

std::optional<KeychainProblem> QueltDesktop::keychain_last_problem() const {
  // The repair coroutines replace the problem from the executor, hence the lock. The returned copy
  // is made before the lock is released.
  std::lock_guard lock(m_inside->shared->problem_mutex);
  return m_inside->shared->problem;
}

void QueltDesktop::set_keychain_problem(std::optional<KeychainProblem> problem) {
  m_inside->shared->set_problem(std::move(problem));
}

}  // namespace quelt::ffi
