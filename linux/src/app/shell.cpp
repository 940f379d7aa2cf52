/*
 * Builds the main window as nested GTK containers and wires them to the core. Shell::create starts
 * the core, puts the pages in one stack inside a split view, and puts that beside the sign-in page
 * in a top stack, under the dialog host and the toasts. Callbacks reach the shell through weak
 * pointers, some of them through a shared cell that stays empty until create fills it. Core events
 * come through the channel, and the pump hands them to on_core. Page switches are followed through
 * the stack's notify signal, and other handlers react to closing, focus and folding.
 */
#include "app/shell.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/forward.hpp"
#include "model/notifications.hpp"
#include "model/settings.hpp"
#include "platform/notify.hpp"
#include "ui/assistant/page.hpp"
#include "ui/chat/page.hpp"
#include "ui/drive/page.hpp"
#include "ui/login.hpp"
#include "ui/notifications/page.hpp"
#include "ui/sidebar.hpp"
#include "ui/task.hpp"
#include "util/utf8.hpp"

namespace quelt::app {
namespace {

using SelfCell = std::shared_ptr<std::weak_ptr<Shell>>;

// The name is the key of the child in the pages stack and must match the one create adds it under;
// the title goes to the content page when that child is shown.
struct PageSpec {
  const char* name;
  const char* title;
};
constexpr PageSpec kPages[] = {
    {"drive", "Drive"},
    {"chat", "Discussions"},
    {"assistant", "QueltAI"},
    {"notifications", "Notifications"},
};

// Null for a name outside the table; page_changed then leaves the previous title in place.
const char* title_of(const std::string& name) {
  for (const auto& page : kPages) {
    if (name == page.name) return page.title;
  }
  return nullptr;
}

// Runs `act` on the shell when it still exists.
template <class Act>
void with_shell(const SelfCell& self, Act&& act) {
  // The lock keeps the shell alive for the whole call, even if `act` drops the last other
  // reference. Before create fills the cell the lock fails and `act` is skipped.
  if (auto shell = self->lock()) act(*shell);
}

std::shared_ptr<ffi::QueltDesktop> start_core(platform::channel::Sender<model::events::CoreEvent> events) {
  auto core = ffi::QueltDesktop::create(ffi::make_owned<Forward>(std::move(events)), ui::main_thread());
  if (!core) {
    // Nothing works without the core: the program ends here.
    std::fprintf(stderr, "the core's runtime starts: %s\n", core.error().debug().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  return std::make_shared<ffi::QueltDesktop>(std::move(*core));
}

GtkWindow* main_window(AdwApplication* app) {
  GtkWidget* window = adw_application_window_new(GTK_APPLICATION(app));
  gtk_window_set_title(GTK_WINDOW(window), "Quelt Desktop");
  gtk_window_set_icon_name(GTK_WINDOW(window), kAppId);
  gtk_window_set_default_size(GTK_WINDOW(window), 1040, 720);
  // The minimum width of 360 lies under both breakpoints set in create, 1040 and 600, so the
  // window can be narrowed into either fold.
  gtk_widget_set_size_request(window, 360, 480);
  return GTK_WINDOW(window);
}

// A stack sized by every child measures them all on each layout: hidden pages filling with data
// would cost the main loop their text layout while another page is shown.
void measure_shown_child_only(GtkStack* stack) {
  gtk_stack_set_hhomogeneous(stack, false);
  gtk_stack_set_vhomogeneous(stack, false);
}

// The shell owns this page, so the actions reach it through the weak cell: a strong pointer kept
// in them would form a cycle. The core is captured weakly too, so the page's cancel action does
// not prolong its life.
std::shared_ptr<ui::login::LoginPage> login_page(const SelfCell& self, std::shared_ptr<ffi::QueltDesktop> core) {
  ui::login::Actions actions;
  actions.sign_in = [self] { with_shell(self, [](Shell& s) { s.sign_in(); }); };
  actions.fix = [self](model::keychain::Fix fix) { with_shell(self, [fix](Shell& s) { s.fix_keychain(fix); }); };
  actions.support = [self] { with_shell(self, [](Shell& s) { s.contact_support(); }); };
  // The prompt's "Annuler" goes back to the keychain page; any other stops the sign-in under way.
  actions.keychain_again = [self](bool cancelled) {
    with_shell(self, [cancelled](Shell& s) { s.keychain_page_again(cancelled); });
  };
  std::weak_ptr<ffi::QueltDesktop> weak_core = core;
  actions.cancel = [self, weak_core] {
    if (self->expired()) return;
    if (auto c = weak_core.lock()) c->cancel_login();
  };
  return ui::login::LoginPage::create(std::move(actions));
}

AdwHeaderBar* first_header(GtkWidget* root) {
  GtkWidget* found = ui::compat::find_descendant(root, ADW_TYPE_HEADER_BAR);
  return found != nullptr ? ADW_HEADER_BAR(found) : nullptr;
}

void show_start_buttons(GtkWidget* root, bool show) {
  if (AdwHeaderBar* header = first_header(root)) adw_header_bar_set_show_start_title_buttons(header, show);
}

util::GRef<GMenu> item_section(std::initializer_list<std::pair<const char*, const char*>> items) {
  auto section = util::GRef<GMenu>::adopt(g_menu_new());
  for (const auto& [label, action] : items) g_menu_append(section.get(), label, action);
  return section;
}

}  // namespace

std::string api_base(const char* variable_value) {
  if (variable_value != nullptr && util::is_valid_utf8(variable_value)) return variable_value;
  return std::string(ffi::kDefaultApiBase);
}

// The setup is done here and not in the constructor because weak_from_this gives a usable pointer
// only once a shared_ptr owns the object. The cell handed to the early callbacks is filled after
// the widgets are in place, so one that fires during the building finds no shell and does nothing.
std::shared_ptr<Shell> Shell::create(AdwApplication* app) {
  // Core link.
  auto [events, receiver] = platform::channel::unbounded<model::events::CoreEvent>();
  auto core = start_core(std::move(events));

  // Main window and the interface context (which reads the desktop settings).
  GtkWindow* window = main_window(app);
  GtkWidget* toasts = adw_toast_overlay_new();
  auto ctx = ui::Ctx::create(app, core, window, ADW_TOAST_OVERLAY(toasts), model::settings::config_dir());
  auto self = std::make_shared<std::weak_ptr<Shell>>();

  auto shell = std::make_shared<Shell>(Private{});
  shell->m_app = util::GRef<AdwApplication>::share(app);
  shell->m_window = util::GRef<GtkWindow>::share(window);
  shell->m_ctx = ctx;
  shell->m_login = login_page(self, core);

  // Pages, in this order.
  shell->m_drive = ui::drive::DrivePage::create(ctx);
  shell->m_chat = ui::chat::ChatPage::create(ctx);
  shell->m_assistant = ui::assistant::AssistantPage::create(ctx);
  shell->m_notifications = ui::notifications::NotificationsPage::create(ctx);
  GtkWidget* pages = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(pages), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
  measure_shown_child_only(GTK_STACK(pages));
  gtk_stack_add_named(GTK_STACK(pages), shell->m_drive->widget(), "drive");
  gtk_stack_add_named(GTK_STACK(pages), shell->m_chat->widget(), "chat");
  gtk_stack_add_named(GTK_STACK(pages), shell->m_assistant->widget(), "assistant");
  gtk_stack_add_named(GTK_STACK(pages), shell->m_notifications->widget(), "notifications");
  gtk_stack_set_visible_child_name(GTK_STACK(pages), "drive");
  shell->m_pages = GTK_STACK(pages);

  // Main menu: the pause and update sections start empty and are rebuilt as things change.
  shell->m_menu = util::GRef<GMenu>::adopt(g_menu_new());
  shell->m_pause_section = util::GRef<GMenu>::adopt(g_menu_new());
  shell->m_update_section = util::GRef<GMenu>::adopt(g_menu_new());
  auto sync = item_section({{"Synchroniser maintenant", "app.sync"}});
  auto general = item_section({{"Préférences", "app.preferences"},
                               {"Se déconnecter…", "app.logout"},
                               {"À propos de Quelt Desktop", "app.about"}});
  auto quit = item_section({{"Quitter", "app.quit"}});
  // The menu takes its own reference to each section, so the local ones may go at the end of
  // create. The pause and update sections are also kept as members: changing their items later
  // updates this menu in place, without rebuilding it.
  g_menu_append_section(shell->m_menu.get(), nullptr, G_MENU_MODEL(sync.get()));
  g_menu_append_section(shell->m_menu.get(), nullptr, G_MENU_MODEL(general.get()));
  g_menu_append_section(shell->m_menu.get(), nullptr, G_MENU_MODEL(shell->m_pause_section.get()));
  g_menu_append_section(shell->m_menu.get(), nullptr, G_MENU_MODEL(shell->m_update_section.get()));
  g_menu_append_section(shell->m_menu.get(), nullptr, G_MENU_MODEL(quit.get()));

  // Sidebar beside the content.
  shell->m_sidebar = ui::sidebar::Sidebar::create(GTK_STACK(pages), shell->menu());
  shell->m_sidebar->on_activated = [self](const std::string& name) {
    with_shell(self, [&name](Shell& s) { s.show_page(name); });
  };
  shell->m_content = ui::compat::NavigationPage::create(pages, "Drive", "page");
  shell->m_split = ui::compat::NavigationSplitView::create(shell->m_sidebar->page(), shell->m_content);
  shell->m_split->set_sidebar_width(200, 260);
  shell->m_split->set_show_content(true);
  shell->m_sidebar->set_split_view(shell->m_split);

  // Breakpoints: the discussions fold their channel list first, then the sidebar folds too.
  shell->m_breakpoints = ui::compat::Breakpoints::attach(window);
  auto chat_split = shell->m_chat->split();
  auto chat_collapsed = [chat_split] { return chat_split->collapsed(); };
  auto collapse_chat = [chat_split](bool collapsed) { chat_split->set_collapsed(collapsed); };
  // Weak, so the closures kept by the breakpoints do not hold the split view; once it is gone it
  // reads as not collapsed and folding is skipped.
  std::weak_ptr<ui::compat::NavigationSplitView> main_split = shell->m_split;
  auto main_collapsed = [main_split] {
    auto split = main_split.lock();
    return split && split->collapsed();
  };
  auto collapse_main = [main_split](bool collapsed) {
    if (auto split = main_split.lock()) split->set_collapsed(collapsed);
  };
  // The window's buttons follow the folds, once both are done.
  auto decorate = [self] { with_shell(self, [](Shell& s) { s.place_window_buttons(); }); };
  // A window 800 wide comes under the first breakpoint alone and folds only the discussions; one
  // 500 wide folds the sidebar too. The chat setter is in both groups, so the channel list is
  // folded at 500 whether or not the first group still applies.
  const std::size_t narrow = shell->m_breakpoints->add(1040);
  shell->m_breakpoints->add_bool_setter(narrow, chat_collapsed, collapse_chat, true);
  shell->m_breakpoints->add_setter(narrow, decorate, [] {});
  const std::size_t phone = shell->m_breakpoints->add(600);
  shell->m_breakpoints->add_bool_setter(phone, chat_collapsed, collapse_chat, true);
  shell->m_breakpoints->add_bool_setter(phone, main_collapsed, collapse_main, true);
  shell->m_breakpoints->add_setter(phone, decorate, [] {});
  shell->m_split->collapsed_changed.connect([decorate](bool) { decorate(); });

  // Top: the sign-in page until someone is signed in, then the split view.
  GtkWidget* top = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(top), GTK_STACK_TRANSITION_TYPE_CROSSFADE);
  measure_shown_child_only(GTK_STACK(top));
  gtk_stack_add_named(GTK_STACK(top), shell->m_login->widget(), "login");
  gtk_stack_add_named(GTK_STACK(top), shell->m_split->widget(), "main");
  gtk_stack_set_visible_child_name(GTK_STACK(top), "login");
  shell->m_top = GTK_STACK(top);
  // Dialogs are drawn inside the window, under its toasts.
  shell->m_host = ui::compat::DialogHost::install(window, top);
  adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(toasts), shell->m_host->widget());
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), toasts);

  shell->m_api = api_base(std::getenv(kApiVariable));
  // m_held pairs this hold with the one release in the destructor. A Shell constructed without
  // create has taken no hold and releases none.
  g_application_hold(G_APPLICATION(app));
  shell->m_held = true;
  *self = shell;

  shell->connect_pages();
  shell->place_window_buttons();
  shell->m_sidebar->select("drive");
  shell->connect_window();
  shell->install_actions();
  // Connected after the first choice of "drive", so building the window does not itself run
  // page_changed. The handler gets its own allocated weak pointer, and the release function frees
  // it when the handler is disconnected or the stack is destroyed.
  g_signal_connect_data(pages, "notify::visible-child", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                          if (auto s = util::GUserData<std::weak_ptr<Shell>>::of(data).lock()) s->page_changed();
                        }),
                        util::GUserData<std::weak_ptr<Shell>>::make(shell),
                        util::GUserData<std::weak_ptr<Shell>>::release_closure, GConnectFlags(0));
  // The pump comes last, so on_core is not called before the pages, the window and the actions are
  // ready.
  shell->start_pump(std::move(receiver));
  return shell;
}

Shell::~Shell() {
  if (m_held && m_app) g_application_release(G_APPLICATION(m_app.get()));
}

// These callbacks sit in objects the shell owns or shares, so they capture it weakly. A strong
// pointer would make a cycle, and the destructor, which releases the application, would not run.
void Shell::connect_pages() {
  std::weak_ptr<Shell> weak = weak_from_this();
  m_drive->set_on_read([weak](const std::vector<ui::drive::DriveLinkInfo>& links,
                              const std::vector<ui::drive::DriveIssueInfo>& issues) {
    auto s = weak.lock();
    if (!s) return;
    s->keep_links(links);
    s->drive_issues_counted(issues.size());
  });
  m_drive->set_on_files([weak](std::uint32_t files) {
    auto s = weak.lock();
    if (!s) return;
    // No files clears the badge instead of showing a zero; 3 files show "3".
    s->m_sidebar->set_badge("drive", files > 0 ? std::optional(std::to_string(files)) : std::nullopt);
  });
  m_notifications->set_on_count([weak](std::int64_t count) {
    if (auto s = weak.lock()) s->m_sidebar->set_badge("notifications", model::notifications::badge(count));
  });
  m_notifications->set_on_open([weak](const ffi::NotificationInfo& notification) {
    if (auto s = weak.lock()) s->open_notification(notification);
  });
  auto notices = m_ctx->notices();
  notices->on_keep = [weak] {
    if (auto s = weak.lock()) s->keep_session();
  };
  notices->on_fix = [weak](model::keychain::Fix fix) {
    if (auto s = weak.lock()) s->fix_keychain(fix);
  };
  notices->on_support = [weak] {
    if (auto s = weak.lock()) s->contact_support();
  };
}

void Shell::connect_window() {
  using Weak = util::GUserData<std::weak_ptr<Shell>>;
  g_signal_connect_data(m_window.get(), "close-request", G_CALLBACK(+[](GtkWindow* window, gpointer data) -> gboolean {
                          // Closing only hides: the program keeps running.
                          gtk_widget_set_visible(GTK_WIDGET(window), false);
                          // Called after the window is hidden, because tell_background gives up
                          // while the window is still visible.
                          if (auto s = Weak::of(data).lock()) s->window_closing();
                          // True stops GTK's default handling, which would destroy the window; the
                          // same widgets can then be presented again.
                          return true;
                        }),
                        Weak::make(weak_from_this()), Weak::release_closure, GConnectFlags(0));
  g_signal_connect_data(m_window.get(), "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                          if (auto s = Weak::of(data).lock()) s->window_activated();
                        }),
                        Weak::make(weak_from_this()), Weak::release_closure, GConnectFlags(0));
}

void Shell::place_window_buttons() {
  // Side by side, the window's buttons sit at the outer edges of the sidebar and the page;
  // folded, each side has them all. The discussions' own halves follow their own fold too.
  const bool folded = m_split->collapsed();
  if (AdwHeaderBar* header = first_header(m_sidebar->page()->widget()))
    adw_header_bar_set_show_end_title_buttons(header, folded);
  show_start_buttons(m_drive->widget(), folded);
  show_start_buttons(m_assistant->widget(), folded);
  show_start_buttons(m_notifications->widget(), folded);
  show_start_buttons(m_chat->split()->sidebar()->widget(), folded);
  // The message side has the channel list on its left until the discussions fold, so it needs both
  // folds. With the sidebar alone folded, the channel list has the start buttons and this side has
  // none; with both folded, each has them.
  show_start_buttons(m_chat->content()->widget(), folded && m_chat->split()->collapsed());
}

void Shell::window_closing() {
  m_hidden_by_close = true;
  tell_background();
}

void Shell::tell_background() {
  // The close flag alone is not enough: present does not clear it, so a window shown again since
  // the close is caught by the visibility test.
  if (m_tray || m_background_told || !m_hidden_by_close || gtk_widget_get_visible(GTK_WIDGET(m_window.get())))
    return;
  // Set before the sending, so a later call sends nothing more, whatever becomes of this notice.
  m_background_told = true;
  // Sent directly: neither the notification switches nor the pause hold this one back.
  platform::notify::send(G_APPLICATION(m_app.get()),
                         model::events::Notice{
                             .id = "background",
                             .title = "Quelt Desktop continue en arrière-plan",
                             .body = "Vos dossiers restent à jour. Relancez Quelt Desktop pour rouvrir la fenêtre.",
                             .target = model::events::Target{model::events::Target::Drive{}},
                             .kind = model::events::NoticeKind::SignedIn,
                         });
}

void Shell::window_activated() {
  // The signal fires when focus is lost as well as gained, hence the first test. Pages other than
  // the chat are not read again on focus, only when page_changed sees them shown.
  if (gtk_window_is_active(m_window.get()) && visible_page() == "chat") m_chat->refresh_messages();
}

std::string Shell::visible_page() const {
  const char* name = gtk_stack_get_visible_child_name(m_pages);
  return name != nullptr ? name : "";
}

// Driven by the stack's signal, so a switch made elsewhere than in show_page is followed too. The
// page just shown reads its data again; asking for the page already visible gives no signal, hence
// no refresh.
void Shell::page_changed() {
  const std::string name = visible_page();
  if (const char* title = title_of(name)) m_content->set_title(title);
  if (name == "drive") {
    m_drive->refresh();
  } else if (name == "chat") {
    m_chat->refresh_messages();
  } else if (name == "assistant") {
    m_assistant->refresh_conversation();
  } else if (name == "notifications") {
    m_notifications->refresh();
  }
}

void Shell::show_page(const std::string& name) {
  // GTK warns about a child name it does not know, so the stack is asked first; the visible page
  // then stays as it was.
  if (gtk_stack_get_child_by_name(m_pages, name.c_str()) != nullptr)
    gtk_stack_set_visible_child_name(m_pages, name.c_str());
  m_sidebar->select(name);
  // This matters when the split view is folded and shows one side at a time: without it the
  // sidebar could stay in front of the page asked for.
  m_split->set_show_content(true);
}

void Shell::present() {
  gtk_window_present(m_window.get());
}

void Shell::start_pump(platform::channel::Receiver<model::events::CoreEvent> events) {
  std::weak_ptr<Shell> weak = weak_from_this();
  std::move(events).listen(nullptr, [weak](model::events::CoreEvent event) {
    // Locked anew for each event, so the shell cannot go away in the middle of on_core.
    auto shell = weak.lock();
    if (!shell) return platform::channel::Flow::Stop;
    shell->on_core(std::move(event));
    return platform::channel::Flow::Continue;
  });
}

}  // namespace quelt::app
