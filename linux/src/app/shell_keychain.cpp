// Keychain offer, repair and failure on the sign-in page and through the session banners; keeping
// the session in a file; logout; the support contact. Everything runs on the main thread: the
// keychain work itself is the facade's, on the core's blocking pool, so the window keeps working
// while the system's dialog is open. Each task holds the shell through its first parameter until it
// ends. Tasks are never cancelled: each checks the page or the signed-in account again before it
// shows its outcome.
#include <fmt/format.h>

#include <cstdlib>
#include <utility>
#include <variant>

#include "app/shell.hpp"
#include "platform/window_handle.hpp"
#include "support.hpp"
#include "ui/confirm.hpp"
#include "ui/keychain.hpp"
#include "ui/launch.hpp"
#include "ui/login.hpp"
#include "util/utf8.hpp"

namespace quelt::app {
namespace {

using model::keychain::Fix;
using system_keychain::KeychainAction;
using system_keychain::KeychainProblem;
using system_keychain::KeychainProblemCause;
using system_keychain::KeychainProblemKind;
using system_keychain::KeychainService;
using system_keychain::KeychainState;

constexpr const char* kReadySentence = "Trousseau prêt : votre session y est gardée.";
constexpr const char* kNotReady = "Le trousseau n'est pas prêt : réessayez.";
constexpr const char* kKept =
    "Session gardée sur cet ordinateur : vous resterez connecté au prochain démarrage, même hors ligne. "
    "Préférences › Synchronisation et réseau pour l'oublier.";
constexpr const char* kLogoutHeading = "Se déconnecter ?";
constexpr const char* kLogoutBody =
    "Vos dossiers liés restent sur cet ordinateur et dans le Drive, mais ne sont plus synchronisés. Les "
    "envois en attente partiront à la prochaine connexion.";
constexpr const char* kLogoutButton = "Se déconnecter";
constexpr const char* kCopied = "Résumé copié, collez-le dans la discussion.";

ui::login::Keychain page_state(model::keychain::PageCard shown) {
  return ui::login::Keychain{
      .card = std::move(shown.card),
      .lead = std::move(shown.tip),
      .hint = std::move(shown.hint),
      .fix = shown.create ? Fix::Create : Fix::Unlock,
  };
}

bool signed_in_now(const ui::Ctx& ctx) {
  return ctx.account.get().has_value();
}

// A variable of the session, when set and valid text.
std::optional<std::string> session_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

// ---- Keychain ----

ui::Task<KeychainState> Shell::keychain_now() {
  auto self = shared_from_this();
  auto core = m_ctx->core();
  auto detect = ui::call(core, &ffi::QueltDesktop::detect_keychain_service);
  auto service = co_await detect;
  if (service) m_keychain_service = *service;
  auto read = ui::call(core, &ffi::QueltDesktop::keychain_status);
  auto state = co_await read;
  co_return state.value_or(KeychainState::Absent);
}

void Shell::offer_keychain(KeychainState state, std::optional<std::string> error) {
  if (auto offer = model::keychain::card(state, m_keychain_service)) {
    m_login->set_state(page_state(std::move(*offer)));
    return;
  }
  if (error) {
    if (auto problem = m_ctx->core()->keychain_last_problem()) {
      m_login->set_state(page_state(model::keychain::failed_card(*problem, state, m_keychain_service)));
      return;
    }
  }
  m_login->set_state(ui::login::Idle{std::move(error)});
}

void Shell::keychain_page_again(bool) {
  ui::spawn(offer_again(shared_from_this()));
}

ui::Task<void> Shell::offer_again(std::shared_ptr<Shell> /*alive*/) {
  auto now = keychain_now();
  const KeychainState state = co_await now;
  offer_keychain(state, std::nullopt);
}

void Shell::fix_keychain(Fix fix) {
  // The system's dialog is about to open.
  if (!signed_in_now(*m_ctx)) m_login->set_state(ui::login::Prompt{});
  ui::spawn(repair(shared_from_this(), fix));
}

ui::Task<void> Shell::repair(std::shared_ptr<Shell> /*alive*/, Fix fix) {
  auto core = m_ctx->core();
  std::string window = platform::window_handle(m_window.get());
  auto method = fix == Fix::Create ? &ffi::QueltDesktop::keychain_create : &ffi::QueltDesktop::keychain_unlock;
  auto act = ui::call(core, method, window);
  auto outcome = co_await act;
  m_ctx->notices()->forget_keychain_state();

  if (!signed_in_now(*m_ctx)) {
    // "Annuler" was pressed meanwhile: the page shows something else now.
    if (!std::holds_alternative<ui::login::Prompt>(m_login->state())) co_return;
    if (!outcome) {
      keychain_failed(fix, outcome.error());
    } else if (*outcome == KeychainState::Ready) {
      restore_saying(std::string(kReadySentence));
    } else {
      keychain_failed(fix, std::nullopt);
    }
    co_return;
  }

  // Signed in: the problem the facade remembered says more than the state or the error.
  if (auto problem = core->keychain_last_problem()) {
    m_ctx->toast(problem->message);
  } else if (!outcome) {
    m_ctx->error(outcome.error());
  } else if (auto text = model::keychain::after_fix(*outcome)) {
    m_ctx->toast(std::string(*text));
  }
  update_keychain_banner();
}

void Shell::keychain_failed(Fix fix, std::optional<ffi::QueltError> error) {
  ui::spawn(show_failure(shared_from_this(), fix, std::move(error)));
}

ui::Task<void> Shell::show_failure(std::shared_ptr<Shell> /*alive*/, Fix fix, std::optional<ffi::QueltError> error) {
  auto now = keychain_now();
  const KeychainState state = co_await now;
  if (signed_in_now(*m_ctx)) co_return;
  auto problem = m_ctx->core()->keychain_last_problem();
  if (!problem) {
    // Shown only: the facade keeps its own memory of problems.
    problem = KeychainProblem{
        .message = error ? error->display() : std::string(kNotReady),
        .detail = fmt::format("state after: {}", system_keychain::to_string(state)),
        .action = fix == Fix::Create ? KeychainAction::Create : KeychainAction::Unlock,
        .kind = KeychainProblemKind::Failed,
        .cause = KeychainProblemCause::Unknown,
    };
  }
  show_keychain_failure(*problem, state);
}

void Shell::show_keychain_failure(const KeychainProblem& problem, KeychainState state) {
  m_login->set_state(page_state(model::keychain::failed_card(problem, state, m_keychain_service)));
}

void Shell::keep_session() {
  ui::spawn(keep_in_file(shared_from_this()));
}

ui::Task<void> Shell::keep_in_file(std::shared_ptr<Shell> /*alive*/) {
  auto keep = ui::call(m_ctx->core(), &ffi::QueltDesktop::set_session_file, true);
  auto kept = co_await keep;
  if (kept) {
    m_ctx->toast(kKept);
  } else {
    m_ctx->error(kept.error());
  }
  update_keychain_banner();
}

// ---- Logout ----

void Shell::ask_logout() {
  if (!signed_in_now(*m_ctx)) return;
  ui::spawn(log_out(shared_from_this()));
}

ui::Task<void> Shell::log_out(std::shared_ptr<Shell> /*alive*/) {
  auto ask = ui::confirm(m_window.get(), kLogoutHeading, kLogoutBody, kLogoutButton, true);
  const bool confirmed = co_await ask;
  if (!confirmed) co_return;
  auto leave = ui::call(m_ctx->core(), &ffi::QueltDesktop::logout);
  auto left = co_await leave;
  if (!left) m_ctx->error(left.error());
  // The core has ended its session whatever it answered.
  signed_out(std::nullopt);
}

// ---- Support ----

void Shell::contact_support() {
  ui::spawn(copy_support_summary(shared_from_this()));
}

ui::Task<void> Shell::copy_support_summary(std::shared_ptr<Shell> /*alive*/) {
  std::string line = model::keychain::platform(ui::keychain::read_os_release({m_os_release}),
                                               session_variable("XDG_CURRENT_DESKTOP"),
                                               session_variable("XDG_SESSION_TYPE"));
  auto gather = ui::call(m_ctx->core(), &ffi::QueltDesktop::support_contact, std::move(line));
  auto request = co_await gather;
  if (!request) co_return;  // never happens: the facade always answers a summary
  gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(m_window.get())), request->summary.c_str());
  ui::open_uri(m_window.get(), request->url);
  if (signed_in_now(*m_ctx)) {
    m_ctx->toast(kCopied);
  } else {
    m_login->support_copied();
  }
}

}  // namespace quelt::app
