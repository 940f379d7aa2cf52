// The sign-in page: the "login" child of the window's top-level stack while nobody is signed in. The
// shell decides every state and supplies the actions behind the buttons. Main thread only.
//
//   auto login = ui::login::LoginPage::create({.sign_in = ..., .fix = ..., .support = ...,
//                                              .cancel = [core] { core->cancel_login(); },
//                                              .keychain_again = ...});
//   login->set_state(ui::login::Browser{});
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "model/keychain.hpp"
#include "ui/compat/toolbar_view.hpp"

namespace quelt::ui::login {

// A stored session is being restored; the first state.
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
// Waiting for the user; `error` is the last sign-in failure.
struct Idle {
  std::optional<std::string> error;
  bool operator==(const Idle&) const = default;
};
// The sign-in goes on in the web browser.
struct Browser {
  bool operator==(const Browser&) const = default;
};
// The session cannot be kept until the keychain is created or unlocked, or a keychain step failed.
struct Keychain {
  model::keychain::Card card;
  std::optional<std::string> lead;
  std::optional<std::string> hint;
  model::keychain::Fix fix = model::keychain::Fix::Create;
  bool operator==(const Keychain&) const = default;
};
// The system's keychain prompt is open.
struct Prompt {
  bool operator==(const Prompt&) const = default;
};

using LoginState = std::variant<Connecting, Idle, Browser, Keychain, Prompt>;
// The shell's name for the browser step.
using Waiting = Browser;

// What the buttons do; an action not set does nothing.
struct Actions {
  std::function<void()> sign_in;
  std::function<void(model::keychain::Fix)> fix;
  std::function<void()> support;
  // "Annuler" outside the keychain prompt: stops the sign-in under way.
  std::function<void()> cancel;
  // "Annuler" of the keychain prompt: back to the keychain page (cancelled: false).
  std::function<void(bool cancelled)> keychain_again;
};

class LoginPage : public std::enable_shared_from_this<LoginPage> {
 public:
  static std::shared_ptr<LoginPage> create(Actions actions);
  LoginPage(const LoginPage&) = delete;
  LoginPage& operator=(const LoginPage&) = delete;

  GtkWidget* widget() const { return m_view.widget(); }
  void set_state(const LoginState& state);
  const LoginState& state() const { return m_state; }
  // Shows "Résumé copié…" while the support button shows.
  void support_copied();

  GtkWidget* status() const { return m_status; }
  GtkWidget* error_label() const { return m_error; }
  GtkWidget* card() const { return m_card; }
  GtkWidget* card_label() const { return m_card_label; }
  GtkWidget* expander() const { return m_expander; }
  GtkWidget* details_label() const { return m_details; }
  GtkWidget* lead_label() const { return m_lead; }
  GtkWidget* repair_button() const { return m_repair; }
  GtkWidget* hint_label() const { return m_hint; }
  GtkWidget* support_button() const { return m_support; }
  GtkWidget* copied_label() const { return m_copied; }
  GtkWidget* sign_in_button() const { return m_sign_in; }
  GtkWidget* spinner() const { return m_spinner; }
  GtkWidget* cancel_button() const { return m_cancel; }
  GtkWidget* browser_hint() const { return m_browser_hint; }

 private:
  explicit LoginPage(Actions actions);
  void build();
  void cancel_clicked();

  Actions m_actions;
  compat::ToolbarView m_view;
  LoginState m_state = Connecting{};
  model::keychain::Fix m_fix = model::keychain::Fix::Create;
  GtkWidget* m_status = nullptr;
  GtkWidget* m_error = nullptr;
  GtkWidget* m_card = nullptr;
  GtkWidget* m_card_label = nullptr;
  GtkWidget* m_expander = nullptr;
  GtkWidget* m_details = nullptr;
  GtkWidget* m_lead = nullptr;
  GtkWidget* m_repair = nullptr;
  GtkWidget* m_hint = nullptr;
  GtkWidget* m_support = nullptr;
  GtkWidget* m_copied = nullptr;
  GtkWidget* m_sign_in = nullptr;
  GtkWidget* m_spinner = nullptr;
  GtkWidget* m_cancel = nullptr;
  GtkWidget* m_browser_hint = nullptr;
};

}  // namespace quelt::ui::login
