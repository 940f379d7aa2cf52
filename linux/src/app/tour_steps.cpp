// The screenshot tour's screens, in order: the Drive page in each of its states, the discussions,
// notifications and assistant, the preferences, the keychain help and the session banners, then
// (inserted before the sign-in page) updates, install kinds, notification switches and pause, the
// main menu and logout, and last the sign-in page in each of its states. Steps change what later
// steps inherit (network settings, install kind, banners); nothing is put back.
#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "app/shell.hpp"
#include "app/tour.hpp"
#include "fixtures/names.hpp"
#include "system_keychain.hpp"
#include "ui/about/about.hpp"
#include "ui/assistant/page.hpp"
#include "ui/chat/page.hpp"
#include "ui/drive/page.hpp"
#include "ui/keychain.hpp"
#include "ui/kit.hpp"
#include "ui/link_dialog/dialog.hpp"
#include "ui/login.hpp"
#include "ui/notifications/page.hpp"
#include "ui/preferences/dialog.hpp"
#include "ui/sidebar.hpp"
#include "util/ascii.hpp"

namespace quelt::app {
namespace {

using Dialog = std::shared_ptr<ui::compat::Dialog>;
using Demo = std::shared_ptr<const fixtures::Fixtures>;
using ffi::drive::DriveActivity;
using ffi::drive::DriveIssueInfo;
using ffi::drive::DriveLinkInfo;
using system_keychain::KeychainProblem;
using system_keychain::KeychainState;

// The folder-linking dialog opened by one step and followed by the next, with its entry opener.
using LinkSlot = std::optional<std::pair<Dialog, std::shared_ptr<ui::link_dialog::Opener>>>;

constexpr const char* kRevoked =
    "Votre session a \u00e9t\u00e9 r\u00e9voqu\u00e9e (\u00ab Applications connect\u00e9es \u00bb ou mot de "
    "passe chang\u00e9). Reconnectez-vous : vos fichiers et vos envois en attente sont gard\u00e9s.";
// Shared by "drive-syncing" and "preferences-network", so both screens show the same limit.
// activity::limit_label writes a rate of this size as "2 Mo/s".
constexpr std::uint64_t kUploadLimit = 2'000'000;

// Both arguments are taken by value and moved on, so a step owns its name and its captures and can
// run long after the function that built it has returned.
SmokeStep step(std::string name, std::function<Dialog(Shell&)> action) {
  return SmokeStep{std::move(name), std::move(action)};
}

// ---- Shared moves ----

Dialog visible_dialog(Shell& s) {
  // Null when the window has no dialog host or no dialog is showing. A step can return that as it
  // is: null tells the tour there is nothing to close.
  auto host = ui::compat::DialogHost::of(GTK_WIDGET(s.window()));
  return host ? host->visible_dialog() : nullptr;
}

// The tour's stand-in for the network settings; the session is kept nowhere.
void set_network(Shell& s, std::optional<std::uint64_t> upload, ffi::ProxyChoice proxy, bool password_saved) {
  // Starts from fresh settings and replaces the whole pair, so nothing from an earlier call
  // survives. The limit set by "drive-syncing" is gone once "drive-big-sync" passes nullopt, and a
  // field not set here takes its default.
  ffi::NetworkSettings settings;
  settings.upload_limit = upload;
  settings.proxy = std::move(proxy);
  settings.proxy_password_saved = password_saved;
  s.ctx()->network.set(std::pair{ffi::SessionPersistence::Memory, std::move(settings)});
}

// Replaces links, issues and activity together. A step that wants to change one of them still
// passes all three, as "drive-exploring" does when it repeats the links of "drive-big-sync".
void draw_drive(Shell& s, const std::vector<DriveLinkInfo>& links, const std::vector<DriveIssueInfo>& issues,
                const DriveActivity& activity) {
  s.drive()->render(links, issues, activity);
}

// No link, no issue and a default activity, for which activity::summary gives no card as long as
// its counters default to zero.
void draw_drive_empty(Shell& s) {
  draw_drive(s, {}, {}, DriveActivity{});
}

// Draws the part of the page that depends on the stage, apart from the links and activity given to
// draw_drive. Steps that need both call this one first. The stage stays in force for later steps
// until another one is drawn.
void draw_everything(Shell& s, std::string_view stage) {
  s.drive()->render_everything(fixtures::everything(stage));
}

// Scrolls what the Drive page shows now. Rows added by the same step are not laid out yet, so the
// end reached is the one of the page as last drawn; a second scroll after the next frame would race
// the step's image, which is taken at an idle callback after a frame too.
void scroll_drive(Shell& s, bool to_bottom) {
  // Acts on whichever child the stack shows at the time of the call, so it comes after the drawing
  // calls that may switch the child.
  ui::drive::DrivePage::scroll(gtk_stack_get_visible_child(s.drive()->stack()), to_bottom);
}

// Takes null for a row that does not exist, so a step can pass a row's expander without testing
// it.
void expand(GtkWidget* expander_row) {
  if (expander_row != nullptr) adw_expander_row_set_expanded(ADW_EXPANDER_ROW(expander_row), true);
}

// The empty callback means that this dialog has nothing to call back into. "preferences-logout"
// needs a working logout row and therefore goes through Shell::open_preferences instead.
Dialog open_preferences_at(Shell& s, ui::preferences::Page page) {
  return ui::preferences::open_at(s.ctx(), [] {}, page);
}

// Opens the General page, so `name` has to be a widget of that page; the tour passes "pause" and
// "notifications". The dialog is returned for the tour to close.
Dialog preferences_scrolled_to(Shell& s, const char* name) {
  auto dialog = open_preferences_at(s, ui::preferences::Page::General);
  ui::preferences::scroll_to(dialog->widget(), name);
  return dialog;
}

// Shared by the steps that open the menu and the ones after them that close it, so both act on the
// same button.
GtkMenuButton* main_menu(Shell& s) {
  return GTK_MENU_BUTTON(s.sidebar()->menu_button());
}

// Answers the picker's browsing from the fixtures, without waiting on anything. The parameters are
// taken by value because a coroutine keeps its own copies in its frame, while a reference could
// outlive what it refers to.
ui::Task<ui::link_dialog::Browsed> demo_place(std::string, std::optional<ffi::drive::DriveNode> node) {
  co_return fixtures::drive_place(node);
}

// ---- Steps 1 to 16: the Drive page ----

void add_drive_steps(std::vector<SmokeStep>& steps, const Demo& demo) {
  // Draws nothing itself: the image shows the Drive page as it stood before the tour touched it.
  steps.push_back(step("drive", [](Shell& s) -> Dialog {
    s.show_page("drive");
    return nullptr;
  }));
  // The shared pointer is captured by value, here and in the later steps, so the fixtures live as
  // long as a step that uses them.
  steps.push_back(step("drive-syncing", [demo](Shell& s) -> Dialog {
    set_network(s, kUploadLimit, {ffi::ProxyChoice::System{}}, false);
    // Issues without an action_id are left out here; "chat" later draws the full list again.
    std::vector<DriveIssueInfo> refused;
    for (const auto& issue : demo->issues)
      if (issue.action_id) refused.push_back(issue);
    draw_drive(s, demo->activity_links, refused, demo->activity);
    return nullptr;
  }));
  // Works on the page left by "drive-syncing" and draws nothing, so it has to follow that step
  // directly. Redrawing in between could take away the lists it opens.
  steps.push_back(step("drive-syncing-lists", [](Shell& s) -> Dialog {
    const auto& page = *s.drive();
    expand(page.queued().expander());
    expand(page.finished().expander());
    scroll_drive(s, true);
    return nullptr;
  }));
  // Goes through the button's own click handler rather than opening the dialog directly. The
  // signal is emitted synchronously, so a dialog opened by the handler is already there when
  // visible_dialog looks for it.
  steps.push_back(step("drive-limits", [](Shell& s) -> Dialog {
    g_signal_emit_by_name(s.drive()->card().limits_button(), "clicked");
    return visible_dialog(s);
  }));
  // Clears the upload limit of "drive-syncing" and scrolls back up, since "drive-syncing-lists"
  // left the page at its bottom.
  steps.push_back(step("drive-big-sync", [demo](Shell& s) -> Dialog {
    set_network(s, std::nullopt, {ffi::ProxyChoice::System{}}, false);
    draw_drive(s, demo->big_sync_links, {}, demo->big_sync);
    scroll_drive(s, false);
    return nullptr;
  }));
  steps.push_back(step("drive-exploring", [demo](Shell& s) -> Dialog {
    draw_drive(s, demo->big_sync_links, {}, demo->exploring);
    return nullptr;
  }));
  // Both halves of the page are redrawn: the stage becomes "chosen" and the activity is emptied.
  steps.push_back(step("drive-uptodate", [demo](Shell& s) -> Dialog {
    draw_everything(s, "chosen");
    // A copy, because the fixtures are const and shared with other steps. Zeroing both counters
    // keeps the same folders but leaves them with nothing waiting and nothing to settle.
    auto settled = demo->activity_links;
    for (auto& link : settled) {
      link.issues = 0;
      link.pending = 0;
    }
    draw_drive(s, settled, {}, DriveActivity{});
    return nullptr;
  }));
  // Opens the first folder's row as drawn by "drive-uptodate". The test for an empty list matters
  // because front() on one is undefined.
  steps.push_back(step("drive-unlink", [](Shell& s) -> Dialog {
    const auto& rows = s.drive()->link_widgets();
    if (!rows.empty()) expand(rows.front().expander);
    scroll_drive(s, true);
    return nullptr;
  }));
  // Removes the links but keeps the stage "chosen" drawn by "drive-uptodate", whereas the next
  // step removes both.
  steps.push_back(step("drive-empty", [](Shell& s) -> Dialog {
    draw_drive_empty(s);
    return nullptr;
  }));
  steps.push_back(step("drive-choice", [](Shell& s) -> Dialog {
    draw_everything(s, "undecided");
    draw_drive_empty(s);
    return nullptr;
  }));
  // Two steps that differ by their stage alone. std::pair decays the literals to const char*,
  // which gives both pairs the same type, and the lambda copies that pointer. The literal it
  // points to outlives the temporary list.
  for (const auto& [name, stage] : {std::pair{"drive-preparing", "preparing"}, std::pair{"drive-room-short", "short"}}) {
    steps.push_back(step(name, [stage](Shell& s) -> Dialog {
      draw_everything(s, stage);
      draw_drive_empty(s);
      scroll_drive(s, false);
      return nullptr;
    }));
  }
  // Brings back the folders after the empty screens, with the stage "paused" and no transfer
  // running.
  steps.push_back(step("drive-paused", [demo](Shell& s) -> Dialog {
    draw_everything(s, "paused");
    draw_drive(s, demo->activity_links, {}, DriveActivity{});
    scroll_drive(s, false);
    return nullptr;
  }));
  // The lower end of the page drawn by "drive-paused"; nothing is redrawn, so it must stay right
  // behind that step.
  steps.push_back(step("drive-mode-everything", [](Shell& s) -> Dialog {
    scroll_drive(s, true);
    return nullptr;
  }));

  // The dialog opened here stays open into the next step, which follows its first entry.
  auto slot = std::make_shared<LinkSlot>();
  // Returns null although a dialog is open: returning it would have the tour close it before
  // "link-picker-folder" can go on with it. The slot carries it across, and both lambdas share
  // that slot.
  steps.push_back(step("link-picker", [slot](Shell& s) -> Dialog {
    draw_everything(s, "chosen");
    std::vector<ffi::OrganisationInfo> farm{{"org_1", std::string(fixtures::names::kFarm)}};
    // Browsing is answered by demo_place, so the dialog's content comes from the fixtures.
    auto browse = std::make_shared<ui::link_dialog::Browse>(&demo_place);
    *slot = ui::link_dialog::open_with(s.ctx(), std::move(farm), std::move(browse));
    return nullptr;
  }));
  // With an empty slot there is no dialog to continue, and the step leaves the screen as it is.
  steps.push_back(step("link-picker-folder", [slot](Shell&) -> Dialog {
    if (!*slot) return nullptr;
    // Takes both out of the slot and then empties it, so the slot keeps no hold on the dialog.
    // This time it is returned, and the tour closes it after the image.
    auto [dialog, opener] = std::move(**slot);
    slot->reset();
    (*opener)(0);
    return dialog;
  }));
}

// ---- Steps 17 to 27: discussions, notifications and the assistant ----

void add_page_steps(std::vector<SmokeStep>& steps, const Demo& demo) {
  // Redraws the Drive page although the discussions are on screen. The later steps that go back to
  // "drive" ("preferences", "banner-unsaved") then find the usual folders and issues, not what the
  // picker steps left.
  steps.push_back(step("chat", [demo](Shell& s) -> Dialog {
    draw_drive(s, demo->links, demo->issues, DriveActivity{});
    s.show_page("chat");
    s.chat()->split()->set_show_content(true);
    return nullptr;
  }));
  // Turns the content pane off for the channel list; "chat-search" turns it back on before it
  // searches.
  steps.push_back(step("chat-channels", [](Shell& s) -> Dialog {
    s.chat()->split()->set_show_content(false);
    return nullptr;
  }));
  // The results are handed over together with the query, so the image does not wait for a search
  // to run.
  steps.push_back(step("chat-search", [demo](Shell& s) -> Dialog {
    s.chat()->split()->set_show_content(true);
    s.chat()->search_for("herse", demo->found);
    return nullptr;
  }));
  // Resets the search of "chat-search" before leaving the page, so that it does not linger in the
  // discussions.
  steps.push_back(step("notifications", [](Shell& s) -> Dialog {
    s.chat()->search_for("", {});
    s.show_page("notifications");
    return nullptr;
  }));
  // Activates the widget as a user would, so the page's own handler applies the filter.
  steps.push_back(step("notifications-unread", [](Shell& s) -> Dialog {
    gtk_widget_activate(s.notifications()->show_unread());
    return nullptr;
  }));
  // Goes back to the full list first, since "notifications-unread" left the unread filter on; the
  // empty page is then drawn under the "all" view.
  steps.push_back(step("notifications-empty", [](Shell& s) -> Dialog {
    gtk_widget_activate(s.notifications()->show_all());
    s.notifications()->render(ffi::NotificationPage{}, 0);
    return nullptr;
  }));
  steps.push_back(step("assistant", [](Shell& s) -> Dialog {
    s.chat()->split()->set_show_content(true);
    s.show_page("assistant");
    return nullptr;
  }));
  // Same conversation as "assistant-writing"; the live state passed second is what tells the two
  // images apart.
  steps.push_back(step("assistant-thinking", [demo](Shell& s) -> Dialog {
    s.assistant()->render_with(demo->conversation, demo->thinking);
    return nullptr;
  }));
  steps.push_back(step("assistant-writing", [demo](Shell& s) -> Dialog {
    s.assistant()->render_with(demo->conversation, demo->writing);
    return nullptr;
  }));
  // An empty conversation together with the core's own live state, which replaces the "writing"
  // state of the step before.
  steps.push_back(step("assistant-empty", [](Shell& s) -> Dialog {
    s.assistant()->render_with({}, s.ctx()->core()->assistant_live());
    return nullptr;
  }));
  // Puts the conversation back, then hides the content of the main split. "preferences" turns that
  // content on again.
  steps.push_back(step("sidebar", [demo](Shell& s) -> Dialog {
    s.assistant()->render_with(demo->conversation, s.ctx()->core()->assistant_live());
    s.split()->set_show_content(false);
    return nullptr;
  }));
}

// ---- Steps 28 to 32: preferences, keychain help and session banners ----

void add_settings_steps(std::vector<SmokeStep>& steps, const Demo& demo) {
  steps.push_back(step("preferences", [](Shell& s) -> Dialog {
    s.split()->set_show_content(true);
    s.show_page("drive");
    return open_preferences_at(s, ui::preferences::Page::General);
  }));
  // Sets a limit, a manual proxy and a saved password, so the network page has all three to show.
  // The proxy user is the demo account's first name with its ASCII letters lowered.
  steps.push_back(step("preferences-network", [demo](Shell& s) -> Dialog {
    ffi::ProxyChoice proxy{ffi::ProxyChoice::Manual{"http://proxy.ferme-vernoux.fr:3128",
                                                    util::ascii_lowered(demo->account.first_name)}};
    set_network(s, kUploadLimit, std::move(proxy), true);
    // Runs before the dialog opens, so the dialog is built after the keychain notice has been
    // refreshed.
    s.ctx()->notices()->refresh_keychain(*s.ctx());
    return open_preferences_at(s, ui::preferences::Page::Network);
  }));
  steps.push_back(step("keychain", [](Shell& s) -> Dialog { return ui::keychain::show_help(s.window()); }));
  // Writes the notice's fields directly and then calls draw_all, which puts the banner up whatever
  // the real keychain's state is. Setting the fields alone would not redraw it.
  steps.push_back(step("banner-unsaved", [](Shell& s) -> Dialog {
    const auto& notices = s.ctx()->notices();
    notices->state = KeychainState::NoDefault;
    notices->shown = true;
    notices->draw_all();
    s.show_page("drive");
    return nullptr;
  }));
  // Adds a problem to the banner raised by "banner-unsaved" and relies on the state set there.
  steps.push_back(step("banner-unsaved-failed", [](Shell& s) -> Dialog {
    s.ctx()->notices()->set_problem(fixtures::keychain_problem());
    return nullptr;
  }));
}

// ---- Steps 55 to 63: the sign-in page ----

void add_login_steps(std::vector<SmokeStep>& steps) {
  // The state is set before the page becomes visible. The name "login" is also what
  // insert_before_login looks for: rename this step and the update steps land at the end of the
  // tour.
  steps.push_back(step("login", [](Shell& s) -> Dialog {
    s.login()->set_state(ui::login::Idle{});
    gtk_stack_set_visible_child_name(s.top(), "login");
    return nullptr;
  }));
  steps.push_back(step("login-waiting", [](Shell& s) -> Dialog {
    s.login()->set_state(ui::login::Waiting{});
    return nullptr;
  }));
  // The service set here stays in force for the keychain steps that follow, which do not set it
  // again.
  steps.push_back(step("login-keychain-create", [](Shell& s) -> Dialog {
    s.set_keychain_service(system_keychain::KeychainService::KWallet);
    s.offer_keychain(KeychainState::NoDefault, std::nullopt);
    return nullptr;
  }));
  steps.push_back(step("login-keychain-unlock", [](Shell& s) -> Dialog {
    s.offer_keychain(KeychainState::Locked, std::nullopt);
    return nullptr;
  }));
  steps.push_back(step("login-keychain-failed", [](Shell& s) -> Dialog {
    s.show_keychain_failure(fixtures::keychain_problem(), KeychainState::NoDefault);
    return nullptr;
  }));
  // Needs the failure drawn by the step before: it opens that failure's expander and shows the
  // support text as copied.
  steps.push_back(step("login-keychain-failed-detail", [](Shell& s) -> Dialog {
    gtk_expander_set_expanded(GTK_EXPANDER(s.login()->expander()), true);
    s.login()->support_copied();
    return nullptr;
  }));
  // Builds its problem through the same calls a real dismissal would use, instead of taking the
  // fixture of "login-keychain-failed". Without a problem, the previous screen stays.
  steps.push_back(step("login-keychain-failed-gpg", [](Shell& s) -> Dialog {
    // A dismissed prompt always leaves a problem behind.
    auto dismissed = system_keychain::problem_after(system_keychain::KeychainAction::Create, KeychainState::Denied);
    if (!dismissed) return nullptr;
    auto problem = dismissed->diagnosed(system_keychain::KeychainService::KWallet, system_keychain::WalletFile::Empty);
    s.show_keychain_failure(problem, KeychainState::NoDefault);
    return nullptr;
  }));
  steps.push_back(step("login-keychain-waiting", [](Shell& s) -> Dialog {
    s.login()->set_state(ui::login::Prompt{});
    return nullptr;
  }));
  // Returns from the prompt to the idle page, this time with a message. The plain Idle of "login"
  // carries none.
  steps.push_back(step("login-revoked", [](Shell& s) -> Dialog {
    s.login()->set_state(ui::login::Idle{kRevoked});
    return nullptr;
  }));
}

// ---- Steps 33 to 54: updates, install kinds, notifications, the main menu and logout ----

struct UpdateCase {
  // The ending of the step's name, and so of its image's name; it must be unique among the cases.
  const char* word;
  model::update::UpdateState state;
};

// One case per screen, seven in all. add_update_states uses every one for the about dialog and
// three of them again for the preferences.
std::vector<UpdateCase> update_cases() {
  namespace u = model::update;
  return {
      {"idle", u::Idle{}},
      {"checking", u::Checking{}},
      {"downloading", u::Downloading{"0.2.0", 45}},
      {"uptodate", u::UpToDate{"0.1.3"}},
      {"failed", u::Failed{"Impossible de joindre le serveur des mises \u00e0 jour : v\u00e9rifiez la connexion, ou "
                           "le proxy dans Pr\u00e9f\u00e9rences \u203a Synchronisation et r\u00e9seau."}},
      {"ready", u::Ready{"0.2.0"}},
      {"blocked", u::Blocked{"Mise \u00e0 jour impossible : le dossier de l'application n'est pas modifiable"}},
  };
}

// Adds ten steps: seven about dialogs, then three preferences dialogs. Both loops set the install
// kind and the state themselves, so these steps do not depend on one another.
void add_update_states(std::vector<SmokeStep>& steps) {
  const auto cases = update_cases();
  for (const auto& c : cases) {
    // Copies the state into the lambda, because `cases` is gone by the time the step runs. The
    // word is joined into a new string at once.
    steps.push_back(step(std::string("about-") + c.word, [state = c.state](Shell& s) -> Dialog {
      // Install kind first, then state, then the dialog, which is thus built with both in place.
      s.ctx()->set_install(install::Install::AppImage);
      s.update_changed(state);
      return ui::about::open(s.ctx());
    }));
  }
  for (const auto& c : cases) {
    const std::string_view word = c.word;
    // Compared as a string_view: on the raw const char* the != would compare addresses, not
    // letters.
    if (word != "idle" && word != "failed" && word != "ready") continue;
    steps.push_back(step(std::string("preferences-update-") + c.word, [state = c.state](Shell& s) -> Dialog {
      s.ctx()->set_install(install::Install::AppImage);
      s.update_changed(state);
      return preferences_scrolled_to(s, "pause");
    }));
  }
}

// AppImage is missing here because the update steps already show it. The kind set last, Dev, stays
// until "preferences-notifications" changes it.
void add_install_kinds(std::vector<SmokeStep>& steps) {
  const std::array<std::pair<const char*, install::Install::Kind>, 4> kinds{{
      {"deb", install::Install::Deb},
      {"aur", install::Install::Aur},
      {"flatpak", install::Install::Flatpak},
      {"dev", install::Install::Dev},
  }};
  for (const auto& [word, kind] : kinds) {
    steps.push_back(step(std::string("about-") + word, [kind](Shell& s) -> Dialog {
      s.ctx()->set_install(kind);
      // The update steps end on "ready", and without this that state would carry over into these
      // dialogs.
      s.update_changed(model::update::Idle{});
      return ui::about::open(s.ctx());
    }));
  }
}

void add_notification_steps(std::vector<SmokeStep>& steps) {
  // Replaces the Dev kind left by "about-dev"; the steps after it inherit Aur.
  steps.push_back(step("preferences-notifications", [](Shell& s) -> Dialog {
    s.ctx()->set_install(install::Install::Aur);
    return preferences_scrolled_to(s, "notifications");
  }));
  steps.push_back(step("preferences-notifications-off", [](Shell& s) -> Dialog {
    // Only the dialog is built with the switch off.
    s.ctx()->settings.update([](model::settings::Settings& settings) { settings.notifications = false; });
    auto dialog = open_preferences_at(s, ui::preferences::Page::General);
    // Writes true rather than a saved value, so notifications are on after this step whatever they
    // were before it.
    s.ctx()->settings.update([](model::settings::Settings& settings) { settings.notifications = true; });
    ui::preferences::scroll_to(dialog->widget(), "notifications");
    return dialog;
  }));
  // The pause lasts beyond this step: "menu-paused" shows its menu under it, and
  // "preferences-resumed" ends it.
  steps.push_back(step("preferences-paused", [](Shell& s) -> Dialog {
    s.pause_notifications(pause::PauseChoice::UntilMorning);
    return preferences_scrolled_to(s, "pause");
  }));
  // The menu is a popover and not a Dialog, so it cannot be handed back for closing. The next step
  // has to pop it down itself, and the same goes for "menu-resumed".
  steps.push_back(step("menu-paused", [](Shell& s) -> Dialog {
    gtk_menu_button_popup(main_menu(s));
    return nullptr;
  }));
  // Closes the menu before opening a dialog, then lifts the pause so that both this dialog and the
  // next menu show the resumed state.
  steps.push_back(step("preferences-resumed", [](Shell& s) -> Dialog {
    gtk_menu_button_popdown(main_menu(s));
    s.resume_notifications();
    s.update_changed(model::update::Idle{});
    return preferences_scrolled_to(s, "pause");
  }));
  steps.push_back(step("menu-resumed", [](Shell& s) -> Dialog {
    gtk_menu_button_popup(main_menu(s));
    return nullptr;
  }));
  // Returns null so that the logout question stays open for "logout-question", which photographs
  // it.
  steps.push_back(step("preferences-logout", [](Shell& s) -> Dialog {
    gtk_menu_button_popdown(main_menu(s));
    // The row closes its dialog, then asks the logout question.
    if (auto dialog = s.open_preferences(false)) {
      if (GtkWidget* logout = ui::find_named(dialog->widget(), "logout")) g_signal_emit_by_name(logout, "activate");
    }
    return nullptr;
  }));
  // Picks up the question asked by the step before and returns it, so the tour closes it without
  // an answer before the sign-in steps begin.
  steps.push_back(step("logout-question", [](Shell& s) -> Dialog { return visible_dialog(s); }));
}

}  // namespace

// The order of these calls is the order of the images, and later groups rely on what earlier ones
// left. 16, 11, 5 and 9 steps make the 41.
std::vector<SmokeStep> fixed_steps(Demo demo) {
  std::vector<SmokeStep> steps;
  add_drive_steps(steps, demo);
  add_page_steps(steps, demo);
  add_settings_steps(steps, demo);
  add_login_steps(steps);
  return steps;
}

// Gives 10, 4 and 8 steps, 22 in all. None of them needs the fixtures, so no demo is passed.
std::vector<SmokeStep> update_steps() {
  std::vector<SmokeStep> steps;
  add_update_states(steps);
  add_install_kinds(steps);
  add_notification_steps(steps);
  return steps;
}

// With no "login" step find_if returns end(), and inserting there appends. `inserted` is a vector
// of its own, as insert requires: its source range may not lie inside the vector being changed.
std::vector<SmokeStep> insert_before_login(std::vector<SmokeStep> steps, std::vector<SmokeStep> inserted) {
  auto at = std::find_if(steps.begin(), steps.end(), [](const SmokeStep& s) { return s.name == "login"; });
  steps.insert(at, std::make_move_iterator(inserted.begin()), std::make_move_iterator(inserted.end()));
  return steps;
}

// "login" is the 33rd fixed step; with 22 steps put before it, it becomes the 55th of 63.
std::vector<SmokeStep> tour_steps(Demo demo) {
  return insert_before_login(fixed_steps(std::move(demo)), update_steps());
}

}  // namespace quelt::app
