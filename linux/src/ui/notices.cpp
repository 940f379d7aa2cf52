/*
 * Keeps an unsaved-session banner and an offline banner on each attached view, all drawn from one
 * shared set of fields. refresh_keychain() works out from the core whether the session is kept
 * and, when the keychain's state is unknown, spawns ask_keychain(), which stores the answer and
 * redraws. attach() draws a new view from the current fields, so a page opened late agrees with
 * the others. Views are not detached explicitly: a banner without a parent is pruned at the next
 * attach or redraw.
 */
#include "ui/notices.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "ui/compat/banner_box.hpp"
#include "ui/compat/widget.hpp"
#include "ui/ctx.hpp"
#include "ui/keychain.hpp"
#include "ui/task.hpp"

namespace quelt::ui {
namespace {

using system_keychain::KeychainState;

// These are the states for which repair() returns a fix. The two have to agree: a state revealed
// here without a fix there would show the text for a desktop with no keychain.
bool reveals(KeychainState state) {
  return state == KeychainState::NoDefault || state == KeychainState::Locked ||
         state == KeychainState::Denied;
}

// A banner whose page is gone has lost its parent; it is dropped at the next redraw.
template <class T, class Widget>
void prune(std::vector<std::shared_ptr<T>>& banners, Widget widget_of) {
  std::erase_if(banners, [&](const auto& b) { return gtk_widget_get_parent(widget_of(*b)) == nullptr; });
}

// Runs the callback the shell set, if any, on a copy: it may change the notices.
template <class Callback, class... Args>
void run(const Callback& callback, Args... args) {
  auto copy = callback;
  if (copy) copy(args...);
}

// Both pointers are taken by value, so the notices and the core outlive the wait.
Task<void> ask_keychain(std::shared_ptr<Notices> notices, std::shared_ptr<ffi::QueltDesktop> core) {
  auto answer = co_await call(core, &ffi::QueltDesktop::keychain_status);
  // Cleared before the result is looked at, so that after a failure the next refresh can ask
  // again.
  notices->asked = false;
  if (!answer) {
    spdlog::info("keychain status: {}", answer.error().debug());
    co_return;
  }
  // The session may have been saved during the wait; the answer is then dropped.
  if (!core->session_unsaved()) co_return;
  notices->state = *answer;
  notices->shown = reveals(*answer);
  notices->draw_all();
}

GtkWidget* banner_button(const char* label, const char* style) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_widget_set_valign(b, GTK_ALIGN_CENTER);
  if (style) gtk_widget_add_css_class(b, style);
  return b;
}

}  // namespace

// A banner made here starts from the current fields, and its buttons hold the notices weakly.
void Notices::attach(compat::ToolbarView& view) {
  auto self = shared_from_this();
  auto banner = std::make_shared<KeychainBanner>();
  GtkWidget* label = gtk_label_new("Session non mémorisée : pas de trousseau sur ce bureau");
  gtk_label_set_wrap(GTK_LABEL(label), true);
  gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(label), 0.5f);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_widget_set_hexpand(label, true);
  banner->label = label;
  banner->keep = banner_button("Garder sur cet ordinateur", "suggested-action");
  gtk_widget_set_visible(banner->keep, keep_offered);
  banner->install = banner_button("Installer un trousseau", nullptr);
  banner->fix = banner_button("Déverrouiller", "suggested-action");
  gtk_widget_set_visible(banner->fix, false);
  banner->support = banner_button("Contacter le support", nullptr);
  gtk_widget_set_visible(banner->support, false);

  compat::connect_weak(banner->keep, "clicked", self, [](GtkButton*, gpointer data) {
    if (auto n = compat::lock<Notices>(data)) run(n->on_keep);
  });
  compat::connect_weak(banner->install, "clicked", self, [](GtkButton* button, gpointer data) {
    if (!compat::lock<Notices>(data)) return;
    // The help needs a parent window, looked up at the click because the button has none yet when
    // it is made.
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(button));
    if (root && GTK_IS_WINDOW(root)) (void)keychain::show_help(GTK_WINDOW(root));
  });
  compat::connect_weak(banner->fix, "clicked", self, [](GtkButton*, gpointer data) {
    auto n = compat::lock<Notices>(data);
    if (!n) return;
    // Worked out at the click, so it follows the present state rather than the one last drawn.
    if (auto fix = n->repair()) run(n->on_fix, *fix);
  });
  compat::connect_weak(banner->support, "clicked", self, [](GtkButton*, gpointer data) {
    if (auto n = compat::lock<Notices>(data)) run(n->on_support);
  });

  GtkWidget* box = compat::banner_box(label, {banner->keep, banner->install, banner->fix, banner->support});
  banner->revealer = compat::hold(gtk_revealer_new());
  gtk_revealer_set_child(GTK_REVEALER(banner->revealer.get()), box);
  gtk_revealer_set_reveal_child(GTK_REVEALER(banner->revealer.get()), shown);

  auto offline_banner = compat::Banner::create(kOffline);
  offline_banner->set_revealed(offline);

  view.add_top_bar(banner->revealer.get());
  view.add_top_bar(offline_banner->widget());
  // Replaces the first texts and visibilities set above with those the current state calls for.
  draw_keychain(*banner);
  prune(keychain_banners, [](const KeychainBanner& b) { return b.revealer.get(); });
  prune(offline_banners, [](const compat::Banner& b) { return b.widget(); });
  keychain_banners.push_back(std::move(banner));
  offline_banners.push_back(std::move(offline_banner));
}

// Empty both when the state is unknown and when it has no repair; draw_keychain() then offers the
// installation help instead.
std::optional<model::keychain::Fix> Notices::repair() const {
  if (!state) return std::nullopt;
  switch (*state) {
    case KeychainState::NoDefault:
      return model::keychain::Fix::Create;
    case KeychainState::Locked:
    case KeychainState::Denied:
      return model::keychain::Fix::Unlock;
    default:
      return std::nullopt;
  }
}

void Notices::draw_keychain(KeychainBanner& banner) {
  const auto fix = repair();
  if (fix) {
    std::string base = *fix == model::keychain::Fix::Create
                           ? "Session non mémorisée : aucun trousseau n'est encore créé"
                           : "Session non mémorisée : le trousseau est verrouillé";
    // A known problem is added as a second sentence: "…est verrouillé" with the message "Refusé"
    // reads "…est verrouillé. Refusé".
    std::string text = problem ? base + ". " + problem->message : base;
    gtk_label_set_text(GTK_LABEL(banner.label), text.c_str());
    // A recorded problem means an attempt has already failed, so "Réessayer" replaces the name of
    // the fix and the support button appears.
    const char* fix_label = problem                                ? "Réessayer"
                            : *fix == model::keychain::Fix::Create ? "Créer le trousseau"
                                                                   : "Déverrouiller";
    gtk_button_set_label(GTK_BUTTON(banner.fix), fix_label);
    gtk_widget_set_visible(banner.fix, true);
    gtk_widget_set_visible(banner.support, problem.has_value());
    gtk_widget_set_visible(banner.install, false);
    gtk_widget_set_visible(banner.keep, false);
  } else {
    gtk_label_set_text(GTK_LABEL(banner.label), "Session non mémorisée : pas de trousseau sur ce bureau");
    gtk_widget_set_visible(banner.fix, false);
    gtk_widget_set_visible(banner.support, false);
    gtk_widget_set_visible(banner.install, true);
    gtk_widget_set_visible(banner.keep, keep_offered);
  }
  gtk_revealer_set_reveal_child(GTK_REVEALER(banner.revealer.get()), shown);
}

void Notices::draw_all() {
  prune(keychain_banners, [](const KeychainBanner& b) { return b.revealer.get(); });
  // The copied pointers also keep each banner alive through the loop.
  auto banners = keychain_banners;  // a redraw may run a handler that attaches a page
  for (const auto& banner : banners) draw_keychain(*banner);
}

// Four cases: no account hides the banner; a session kept in memory shows it with the installation
// help; an unsaved session depends on the keychain's state; otherwise it is hidden.
void Notices::refresh_keychain(Ctx& ctx) {
  const auto& core = ctx.core();
  keep_offered = core->session_file_offered();
  problem = core->keychain_last_problem();
  // A value set in ctx.network takes precedence over the persistence the core reports.
  auto override_ = ctx.network.get();
  const auto persistence = override_ ? override_->first : core->session_persistence();

  if (!ctx.account.get()) {
    state.reset();
    shown = false;
  } else if (persistence == ffi::SessionPersistence::Memory) {
    state.reset();
    shown = true;
  } else if (core->session_unsaved()) {
    if (!state) {
      // Refreshes may come in quick succession; the flag lets one query run at a time.
      if (!asked) {
        asked = true;
        spawn(ask_keychain(shared_from_this(), core));
      }
      // Leaves the banners as they were until the answer arrives, when ask_keychain() redraws them
      // with the fields updated above.
      return;
    }
    // Reuses the state from an earlier answer. It is asked for again once another case has reset
    // it.
    shown = reveals(*state);
  } else {
    state.reset();
    shown = false;
  }
  draw_all();
}

void Notices::set_problem(std::optional<system_keychain::KeychainProblem> problem_) {
  // An unchanged problem causes no redraw.
  if (problem == problem_) return;
  problem = std::move(problem_);
  draw_all();
}

void Notices::set_offline(bool offline_) {
  // Stored as well as drawn, because attach() reads it for views added later.
  offline = offline_;
  prune(offline_banners, [](const compat::Banner& b) { return b.widget(); });
  auto banners = offline_banners;
  for (const auto& banner : banners) banner->set_revealed(offline);
}

}  // namespace quelt::ui
