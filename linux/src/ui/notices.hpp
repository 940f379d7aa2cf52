// The session-storage and offline banners that every page shows under its header bar. One shared
// instance lives in the interface context; `ui::page` attaches each page's banners, the shell sets
// the callbacks once and tells it when the session or the network changes. Main thread only.
//
//   ctx->notices()->on_fix = [shell](model::keychain::Fix fix) { shell->fix_keychain(fix); };
//   ctx->notices()->refresh_keychain(*ctx);   // on sign-in, sign-out, before every refresh
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "model/keychain.hpp"
#include "system_keychain/problem.hpp"
#include "ui/compat/banner.hpp"
#include "ui/compat/toolbar_view.hpp"
#include "util/glib.hpp"

namespace quelt::ui {

class Ctx;

// One page's session banner. The widgets live as long as their page.
struct KeychainBanner {
  util::GRef<GtkWidget> revealer;
  GtkWidget* label;
  GtkWidget* keep;
  GtkWidget* install;
  GtkWidget* fix;
  GtkWidget* support;
};

class Notices : public std::enable_shared_from_this<Notices> {
 public:
  static constexpr const char* kOffline =
      "Hors ligne : vos changements et vos messages partiront au retour du réseau.";

  // The last keychain problem the core remembers.
  std::optional<system_keychain::KeychainProblem> problem;
  std::vector<std::shared_ptr<compat::Banner>> offline_banners;
  std::vector<std::shared_ptr<KeychainBanner>> keychain_banners;
  // Set once by the shell; a button whose callback is not set does nothing.
  std::function<void()> on_keep;
  std::function<void(model::keychain::Fix)> on_fix;
  std::function<void()> on_support;
  bool offline = false;
  bool shown = false;  // session banners revealed
  bool keep_offered = false;
  // The keychain state last asked for; none: not known.
  std::optional<system_keychain::KeychainState> state;
  bool asked = false;  // a keychain-state question is running

  // Adds one page's session banner and offline banner as top bars, under its header bar.
  void attach(compat::ToolbarView& view);
  // Re-reads the session from the core and redraws every session banner; asks the core for the
  // keychain state in an interface task when an unsaved session needs it, one question at a time.
  void refresh_keychain(Ctx& ctx);
  // Keeps `problem` when it differs from the one held, and redraws the session banners.
  void set_problem(std::optional<system_keychain::KeychainProblem> problem);
  void set_offline(bool offline);
  // The next refresh_keychain asks the core again.
  void forget_keychain_state() { state.reset(); }
  void draw_keychain(KeychainBanner& banner);
  void draw_all();

  // The repair the current state asks for, if any.
  std::optional<model::keychain::Fix> repair() const;
};

}  // namespace quelt::ui
