// test-label: gui
#include "ui/notices.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "support/dbus_session.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "support/temp_dir.hpp"
#include "ui/ctx.hpp"
#include "ui/keychain.hpp"
#include "ui/kit.hpp"
#include "support/needs.hpp"

namespace quelt::ui {
namespace {

using namespace std::chrono_literals;
using system_keychain::KeychainAction;
using system_keychain::KeychainProblem;
using system_keychain::KeychainProblemKind;
using system_keychain::KeychainState;

// Checks the keychain and offline banners that one shared Notices object keeps for the pages built
// on a context. Building a page adds its pair of banners, dropping its frame takes them away, and
// a change in Notices is drawn on every page at once. Some tests set the fields by hand and call
// draw_all, others go through refresh_keychain after a sign-in. The last test uses a real keyring
// daemon on a private bus, with a store that can refuse to save, to follow an unsaved session from
// the first question to its repair.
class NoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
    world.emplace();
  }
  void TearDown() override {
    // The frames were built on the world's context, so they go first.
    frames.clear();
    world.reset();
  }

  // A page as the pages build theirs; shown in the window when `show`.
  GtkWidget* add_page(const std::string& title, bool show) {
    GtkWidget* content = gtk_label_new(("Contenu : " + title).c_str());
    gtk_widget_set_vexpand(content, true);
    auto frame = page(*world->ctx(), gtk_label_new(title.c_str()), content);
    // Read before the move below, after which the local frame is no longer to be used.
    GtkWidget* root = frame.view.widget();
    frames.push_back(std::move(frame));
    if (show) world->show(root);
    return root;
  }
  // Usable only between SetUp and TearDown, while the world exists.
  Notices& notices() { return *world->ctx()->notices(); }

  std::optional<test::PageWorld> world;
  std::vector<PageFrame> frames;
};

std::string label_of(GtkWidget* w) {
  if (GTK_IS_BUTTON(w)) return gtk_button_get_label(GTK_BUTTON(w));
  return gtk_label_get_text(GTK_LABEL(w));
}

// The state the revealer is heading for, true as soon as it is asked to open. A test needn't wait
// for the animation to end.
bool revealed(const KeychainBanner& b) {
  return gtk_revealer_get_reveal_child(GTK_REVEALER(b.revealer.get()));
}

TEST_F(NoticesTest, ASessionInMemoryOnlyOffersAKeychainOnEveryPage) {
  add_page("Drive", false);
  add_page("Discussions", false);
  add_page("Notifications", true);
  // Two of the three pages were never shown: a page counts from the moment it is built.
  ASSERT_EQ(notices().keychain_banners.size(), 3u);
  ASSERT_EQ(notices().offline_banners.size(), 3u);
  for (const auto& b : notices().keychain_banners) EXPECT_FALSE(revealed(*b));

  // Nobody signed in: nothing shown, whatever the store.
  notices().refresh_keychain(*world->ctx());
  EXPECT_FALSE(notices().shown);

  ASSERT_TRUE(world->sign_in());
  // The precondition of this test: the session is held in memory, so the banner comes up without
  // any keychain state.
  ASSERT_EQ(world->ctx()->core()->session_persistence(), ffi::SessionPersistence::Memory);
  notices().refresh_keychain(*world->ctx());
  EXPECT_TRUE(notices().shown);
  EXPECT_FALSE(notices().state.has_value());
  for (const auto& b : notices().keychain_banners) {
    EXPECT_TRUE(revealed(*b));
    EXPECT_EQ(label_of(b->label), "Session non mémorisée : pas de trousseau sur ce bureau");
    EXPECT_TRUE(gtk_widget_get_visible(b->install));
    EXPECT_EQ(label_of(b->install), "Installer un trousseau");
    EXPECT_FALSE(gtk_widget_get_visible(b->keep));  // this facade offers no session file
    EXPECT_FALSE(gtk_widget_get_visible(b->fix));
    EXPECT_FALSE(gtk_widget_get_visible(b->support));
  }
  test::spin_frames();
  EXPECT_FALSE(world->shot("notices-memory-only").empty());

  // A field set by hand reaches the banners only through draw_all.
  notices().keep_offered = true;
  notices().draw_all();
  for (const auto& b : notices().keychain_banners) {
    EXPECT_TRUE(gtk_widget_get_visible(b->keep));
    EXPECT_EQ(label_of(b->keep), "Garder sur cet ordinateur");
    EXPECT_TRUE(gtk_widget_has_css_class(b->keep, "suggested-action"));
  }
  int kept = 0;
  notices().on_keep = [&] { ++kept; };
  // The second page isn't in the window, yet its button works: the signal is emitted directly and
  // all banners share one callback.
  g_signal_emit_by_name(notices().keychain_banners[1]->keep, "clicked");
  EXPECT_EQ(kept, 1);
  test::spin_frames();
  EXPECT_FALSE(world->shot("notices-memory-only-keep").empty());

  // Kept in the keychain and saved: no banner, and the state is forgotten.
  notices().state = KeychainState::Locked;
  world->ctx()->network.set(std::pair{ffi::SessionPersistence::Keychain, ffi::NetworkSettings{}});
  notices().refresh_keychain(*world->ctx());
  EXPECT_FALSE(notices().shown);
  EXPECT_FALSE(notices().state.has_value());
  for (const auto& b : notices().keychain_banners) EXPECT_FALSE(revealed(*b));
}

// The state picks the sentence and the repair. A problem adds its message and turns the button
// into "Réessayer" without changing the repair, but only where there is one. Ready, Absent and no
// state at all share the sentence about a missing keychain and offer the installation instead.
TEST_F(NoticesTest, EachKeychainStateGivesItsTextAndRepair) {
  add_page("Drive", true);
  auto problem =
      KeychainProblem::make(KeychainAction::Create, KeychainProblemKind::Failed, "dbus: <refus> & co");
  // Replaces the message built by make, so the expected text is fixed here and holds characters
  // that markup would swallow.
  problem.message = "Le trousseau a refusé <la> session & rien d'autre";
  struct Case {
    std::optional<KeychainState> state;
    bool with_problem;
    const char* text;
    std::optional<const char*> fix;  // none: the fix button hidden
    std::optional<model::keychain::Fix> repair;
  };
  // With a problem, NoDefault reads "Session non mémorisée : aucun trousseau n'est encore créé. Le
  // trousseau a refusé <la> session & rien d'autre".
  const std::string with_message = std::string(". ") + problem.message;
  const Case cases[] = {
      {KeychainState::NoDefault, false, "Session non mémorisée : aucun trousseau n'est encore créé",
       "Créer le trousseau", model::keychain::Fix::Create},
      {KeychainState::Locked, false, "Session non mémorisée : le trousseau est verrouillé", "Déverrouiller",
       model::keychain::Fix::Unlock},
      {KeychainState::Denied, false, "Session non mémorisée : le trousseau est verrouillé", "Déverrouiller",
       model::keychain::Fix::Unlock},
      {KeychainState::Ready, false, "Session non mémorisée : pas de trousseau sur ce bureau", std::nullopt,
       std::nullopt},
      {KeychainState::Absent, true, "Session non mémorisée : pas de trousseau sur ce bureau", std::nullopt,
       std::nullopt},
      {std::nullopt, true, "Session non mémorisée : pas de trousseau sur ce bureau", std::nullopt,
       std::nullopt},
      {KeychainState::NoDefault, true, "Session non mémorisée : aucun trousseau n'est encore créé",
       "Réessayer", model::keychain::Fix::Create},
      {KeychainState::Locked, true, "Session non mémorisée : le trousseau est verrouillé", "Réessayer",
       model::keychain::Fix::Unlock},
  };
  std::vector<model::keychain::Fix> asked;
  int support = 0;
  for (const auto& c : cases) {
    auto& n = notices();
    n.state = c.state;
    n.shown = true;
    // The row before left its callbacks set; without clearing them the first clicks below would
    // count.
    n.on_fix = nullptr;
    n.on_support = nullptr;
    n.set_problem(c.with_problem ? std::optional(problem) : std::nullopt);
    // Needed besides set_problem: state and shown were assigned directly, and a problem equal to
    // the one held changes nothing.
    n.draw_all();
    const auto& b = *n.keychain_banners.front();
    std::string text = c.text;
    if (c.with_problem && c.fix) text += with_message;
    EXPECT_EQ(label_of(b.label), text);
    EXPECT_EQ(gtk_widget_get_visible(b.fix), c.fix.has_value());
    EXPECT_EQ(gtk_widget_get_visible(b.install), !c.fix.has_value());
    // Support needs both a repair and a problem: the Absent row has a problem but no repair, so
    // its button stays hidden.
    EXPECT_EQ(gtk_widget_get_visible(b.support), c.fix.has_value() && c.with_problem);
    if (c.fix) {
      EXPECT_EQ(label_of(b.fix), *c.fix);
    }
    EXPECT_EQ(n.repair(), c.repair);
    // Callbacks not set: the buttons do nothing.
    g_signal_emit_by_name(b.fix, "clicked");
    g_signal_emit_by_name(b.support, "clicked");
    n.on_fix = [&](model::keychain::Fix fix) { asked.push_back(fix); };
    n.on_support = [&] { ++support; };
    // The click goes out even where the button is hidden, so rows without a repair check that
    // on_fix isn't called at all. For the others exactly one more entry is expected.
    const auto before = asked.size();
    g_signal_emit_by_name(b.fix, "clicked");
    EXPECT_EQ(asked.size(), before + (c.repair ? 1 : 0));
    // A failed EXPECT doesn't stop the test, so the size is checked again before reading the last
    // entry; otherwise an earlier row's entry could be compared.
    if (c.repair && asked.size() > before) {
      EXPECT_EQ(asked.back(), *c.repair);
    }
    // The only row that clicks support with its callback set, which is why the count is exactly 1.
    if (c.state == KeychainState::NoDefault && c.with_problem) {
      test::spin_frames();
      EXPECT_FALSE(world->shot("notices-no-default-problem").empty());
      g_signal_emit_by_name(b.support, "clicked");
      EXPECT_EQ(support, 1);
    }
    if (c.state == KeychainState::Locked && !c.with_problem) {
      test::spin_frames();
      EXPECT_FALSE(world->shot("notices-locked").empty());
    }
  }
  // The same problem again changes nothing; a different one (another field) is kept.
  auto other = problem;
  // Only the cause differs, with the message and kind as before, so a comparison that skipped it
  // would keep the old problem.
  other.cause = system_keychain::KeychainProblemCause::GpgPinentry;
  // The last row of the table had already set this problem, so this is the repeat.
  notices().set_problem(problem);
  EXPECT_EQ(notices().problem, problem);
  notices().set_problem(other);
  EXPECT_EQ(notices().problem, other);
}

// One set_offline call reaches every page, shown or not, and the same call with false hides the
// banners again.
TEST_F(NoticesTest, OfflineBannersFollowTheNetworkOnEveryPage) {
  add_page("Drive", false);
  add_page("Discussions", true);
  notices().set_offline(true);
  for (const auto& b : notices().offline_banners) {
    EXPECT_TRUE(b->revealed());
    EXPECT_EQ(b->title(), "Hors ligne : vos changements et vos messages partiront au retour du réseau.");
  }
  // A page built while offline starts with its banner shown.
  add_page("QueltAI", false);
  EXPECT_TRUE(notices().offline_banners.back()->revealed());
  test::spin_frames();
  EXPECT_FALSE(world->shot("notices-offline").empty());
  notices().set_offline(false);
  for (const auto& b : notices().offline_banners) EXPECT_FALSE(b->revealed());
}

TEST_F(NoticesTest, AGonePageLosesItsBanners) {
  add_page("Drive", true);
  add_page("Discussions", false);
  // Destroys the frame and its widgets. Both banner kinds are then drawn before the counts are
  // read, so a leftover entry for the gone page would be touched or counted.
  frames.pop_back();  // the second page goes
  notices().draw_all();
  notices().set_offline(true);
  EXPECT_EQ(notices().keychain_banners.size(), 1u);
  EXPECT_EQ(notices().offline_banners.size(), 1u);
}

// Turns GTK's asynchronous read into a plain call by running the main loop until the callback has
// written. The callback writes through a pointer to the local variable. "(nothing)" means that no
// answer came, while a clipboard without text gives an empty string.
std::string read_clipboard(GtkWidget* widget) {
  std::optional<std::string> text;
  gdk_clipboard_read_text_async(
      gtk_widget_get_clipboard(widget), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        char* got = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
        *static_cast<std::optional<std::string>*>(data) = got ? got : "";
        // The finish call hands over ownership of the string. g_free accepts null, so no check is
        // needed when there was no text.
        g_free(got);
      },
      &text);
  test::spin_until([&] { return text.has_value(); });
  return text.value_or("(nothing)");
}

// The help's headings and commands as shown, in order.
std::vector<std::string> texts_of(GtkWidget* body) {
  std::vector<std::string> out;
  // Direct children only: a label is a heading or a text, anything else is a command row.
  for (GtkWidget* c = gtk_widget_get_first_child(body); c; c = gtk_widget_get_next_sibling(c)) {
    if (GTK_IS_LABEL(c)) {
      out.emplace_back(gtk_label_get_text(GTK_LABEL(c)));
    } else {
      // A command row begins with the label of its command and ends with its copy button.
      out.emplace_back(gtk_label_get_text(GTK_LABEL(gtk_widget_get_first_child(c))));
    }
  }
  return out;
}

TEST_F(NoticesTest, TheHelpOpensFromABannerAndCopiesItsCommands) {
  add_page("Drive", true);
  ASSERT_TRUE(world->sign_in());
  notices().refresh_keychain(*world->ctx());
  ASSERT_TRUE(notices().shown);
  GtkWidget* install = notices().keychain_banners.front()->install;
  // The banner must be on screen first, as a user could only click it there.
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(install); }));
  g_signal_emit_by_name(install, "clicked");
  auto dialog = world->host()->visible_dialog();
  ASSERT_NE(dialog, nullptr);
  // The only dialog this page opens is the help's alert.
  auto alert = std::static_pointer_cast<compat::AlertDialog>(dialog);
  EXPECT_EQ(alert->heading(), "Rester connecté");
  GtkWidget* close = alert->response_button("close");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(close))), "Fermer");
  alert->close();
  // Closing takes some main loop turns. Waiting here keeps this dialog apart from the help opened
  // next.
  ASSERT_TRUE(test::spin_until([&] { return world->host()->visible_dialog() == nullptr; }));

  // An os-release of its own: CRLF lines, a quoted upper-case ID of a derivative.
  auto etc = world->root() / "os-release";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // show_help reads it.
  std::ofstream(etc) << "NAME=\"Fedora Linux\"\r\nID=\"Nobara\"\r\nID_LIKE=\"fedora\"\r\n";
  // The first path doesn't exist, so the second is read. Its ID names none of the families listed,
  // but ID_LIKE says fedora, which puts Fedora at the top of the expected list.
  auto shown = keychain::show_help(world->window(), {world->root() / "missing", etc});
  ASSERT_NE(shown, nullptr);
  test::spin_frames();
  EXPECT_FALSE(world->shot("keychain-help").empty());
  // The extra child: the vertical box of spacing 10 that starts with a heading label.
  GtkWidget* body = nullptr;
  // A depth-first search with its own stack, which ends at the first match. It relies on the box's
  // spacing and first child, so a change of the help's layout must be followed here.
  std::vector<GtkWidget*> stack{shown->widget()};
  while (!stack.empty() && !body) {
    GtkWidget* x = stack.back();
    stack.pop_back();
    if (GTK_IS_BOX(x) && gtk_box_get_spacing(GTK_BOX(x)) == 10 && gtk_widget_get_first_child(x) &&
        GTK_IS_LABEL(gtk_widget_get_first_child(x)))
      body = x;
    for (GtkWidget* c = gtk_widget_get_first_child(x); c; c = gtk_widget_get_next_sibling(c))
      stack.push_back(c);
  }
  ASSERT_NE(body, nullptr);
  // Three headings with their commands come first, then the restart text with its command, then
  // the GPG heading with its text and two commands: 6 + 2 + 4 = 12 entries. The two longer texts
  // are taken from the model, as they are the same for any system.
  const std::vector<std::string> expected = {
      "Fedora",
      "sudo dnf install gnome-keyring",
      "Arch Linux, Manjaro, EndeavourOS",
      "sudo pacman -S gnome-keyring",
      "Debian, Ubuntu, Linux Mint",
      "sudo apt install gnome-keyring",
      model::keychain::help(std::nullopt).restart,
      "exec gnome-keyring-daemon --start --components=secrets",
      "Avec votre clé GPG (YubiKey…), sous Arch",
      model::keychain::help(std::nullopt).gpg_text,
      "yay -S pass-secret-service-bin",
      "pass init <votre-clé>",
  };
  EXPECT_EQ(texts_of(body), expected);

  // The first command row: copy, read the clipboard back, the button keeps its new look.
  GtkWidget* row = gtk_widget_get_next_sibling(gtk_widget_get_first_child(body));
  GtkWidget* copy = gtk_widget_get_last_child(row);
  EXPECT_EQ(std::string(gtk_widget_get_tooltip_text(copy)), "Copier la commande");
  g_signal_emit_by_name(copy, "clicked");
  EXPECT_EQ(read_clipboard(copy), "sudo dnf install gnome-keyring");
  EXPECT_EQ(std::string(gtk_button_get_icon_name(GTK_BUTTON(copy))), "object-select-symbolic");
  EXPECT_EQ(std::string(gtk_widget_get_tooltip_text(copy)), "Copié");
  // More frames pass to see that the icon isn't put back by a redraw.
  test::spin_frames();
  EXPECT_EQ(std::string(gtk_button_get_icon_name(GTK_BUTTON(copy))), "object-select-symbolic");
  EXPECT_FALSE(world->shot("keychain-help-copied").empty());
  shown->close();
  ASSERT_TRUE(test::spin_until([&] { return world->host()->visible_dialog() == nullptr; }));

  // Neither file readable: the three families in their order.
  auto none = keychain::read_os_release({world->root() / "missing", world->root() / "missing-too"});
  EXPECT_FALSE(none.has_value());
}

// Loads what it holds; refuses to save once told to, as a keychain without a default collection does.
class RefusingStore final : public quelt::keychain::SecretStore {
 public:
  Result<std::optional<quelt::keychain::StoredSession>> load(std::string_view entry) override {
    return m_held.load(entry);
  }
  Result<void> save(std::string_view entry, const quelt::keychain::StoredSession& session) override {
    // Refused before the held store is touched, so a session saved earlier stays as it was. Only
    // save is affected; texts and wipes still go through.
    if (refuse) return std::unexpected(error::Error(error::Keychain{"no default collection"}));
    return m_held.save(entry, session);
  }
  Result<void> wipe(std::string_view entry) override { return m_held.wipe(entry); }
  Result<std::optional<std::string>> load_text(std::string_view entry) override {
    return m_held.load_text(entry);
  }
  Result<void> save_text(std::string_view entry, std::string_view text) override {
    return m_held.save_text(entry, text);
  }

  // Atomic, since the test flips it while the core holds the same store and may use it from
  // another thread.
  std::atomic<bool> refuse{false};

 private:
  quelt::keychain::MemoryKeychain m_held;
};

// The real keychain of a private bus, counting the state questions (asked on the core's pool).
class CountingKeychain final : public system_keychain::SystemKeychain {
 public:
  explicit CountingKeychain(GDBusConnection* connection) : m_real(connection) {}
  // Counted before the real question is put, so a slow or failing answer counts too. Unlock and
  // create aren't counted.
  KeychainState state() override {
    ++asked;
    return m_real.state();
  }
  Result<KeychainState> unlock(std::string_view window) override { return m_real.unlock(window); }
  Result<KeychainState> create(std::string_view window) override { return m_real.create(window); }
  system_keychain::KeychainService service() override { return m_real.service(); }
  system_keychain::WalletFile wallet() override { return m_real.wallet(); }

  // Raised on the pool's thread and read on the test's.
  std::atomic<int> asked{0};

 private:
  system_keychain::DBusKeychain m_real;
};

// Follows one session through a keychain without a default collection, a locked one, a ready one
// and the repair. The store refuses throughout, up to the repair, so the session stays unsaved and
// each change on screen comes from the keychain's state or a problem set by the test.
TEST(NoticesKeychain, AnUnsavedSessionAsksTheKeychainOnceAndShowsItsState) {
  QUELT_NEED(test::start_gui(), "no Xvfb");
  // The bus, the directory and the daemon are declared before the world, so they outlive it when
  // the test ends.
  test::PrivateBus bus;
  test::TempDir home;
  // Optional, so that one daemon can be replaced by the next on the same bus.
  std::optional<test::GnomeKeyring> daemon;
  daemon.emplace(bus, home.path() / "first", std::nullopt);  // no default collection
  ASSERT_TRUE(daemon->ready());
  // Shared with the world, which leaves the test a handle to change refuse and read the count
  // later.
  auto store = std::make_shared<RefusingStore>();
  auto keychain_ = std::make_shared<CountingKeychain>(bus.connection());
  test::PageWorld world(1000, 700, test::PageWorldParts{store, keychain_, {}});
  auto& n = *world.ctx()->notices();
  std::vector<PageFrame> frames;
  for (const char* title : {"Drive", "Discussions", "Notifications"}) {
    frames.push_back(page(*world.ctx(), gtk_label_new(title), gtk_label_new(title)));
  }
  world.show(frames.back().view.widget());

  // The restore's new tokens find no keychain to take them.
  store->refuse = true;
  ASSERT_TRUE(world.sign_in());
  ASSERT_TRUE(world.ctx()->core()->session_unsaved());

  // Three quick refreshes: one question.
  n.refresh_keychain(*world.ctx());
  n.refresh_keychain(*world.ctx());
  n.refresh_keychain(*world.ctx());
  EXPECT_TRUE(n.asked);
  // The flag asked is up while a question is under way and drops with the answer. The long limit
  // leaves time for a real daemon on a busy machine.
  ASSERT_TRUE(test::spin_until([&] { return !n.asked; }, std::chrono::seconds(60)));
  // The second and third refresh found the question already under way and didn't add their own.
  EXPECT_EQ(keychain_->asked.load(), 1);
  EXPECT_EQ(n.state, KeychainState::NoDefault);
  EXPECT_TRUE(n.shown);
  for (const auto& b : n.keychain_banners) {
    EXPECT_TRUE(revealed(*b));
    EXPECT_EQ(label_of(b->label), "Session non mémorisée : aucun trousseau n'est encore créé");
    EXPECT_EQ(label_of(b->fix), "Créer le trousseau");
    EXPECT_FALSE(gtk_widget_get_visible(b->install));
  }
  // Known now: a refresh asks nothing more.
  n.refresh_keychain(*world.ctx());
  EXPECT_FALSE(n.asked);
  test::spin_frames();
  EXPECT_FALSE(world.shot("notices-unsaved-no-default").empty());

  // A problem set: its message and "Réessayer".
  auto problem = KeychainProblem::make(KeychainAction::Create, KeychainProblemKind::Refused, "refused");
  // Redraws by itself, so no draw_all follows.
  n.set_problem(problem);
  for (const auto& b : n.keychain_banners) {
    EXPECT_EQ(label_of(b->label),
              "Session non mémorisée : aucun trousseau n'est encore créé. " + problem.message);
    EXPECT_EQ(label_of(b->fix), "Réessayer");
    EXPECT_TRUE(gtk_widget_get_visible(b->support));
  }
  test::spin_frames();
  EXPECT_FALSE(world.shot("notices-unsaved-problem").empty());

  // A locked keychain, asked again once the state is forgotten.
  daemon.reset();
  // A directory of its own for each daemon, so it doesn't find the keyrings of the one before.
  daemon.emplace(bus, home.path() / "second", std::optional<std::string>("test-password"));
  ASSERT_TRUE(daemon->ready());
  daemon->lock_login();
  // Without this the refresh would keep NoDefault and ask nothing, as seen above.
  n.forget_keychain_state();
  n.refresh_keychain(*world.ctx());
  ASSERT_TRUE(test::spin_until([&] { return !n.asked; }, std::chrono::seconds(60)));
  EXPECT_EQ(keychain_->asked.load(), 2);
  EXPECT_EQ(n.state, KeychainState::Locked);
  for (const auto& b : n.keychain_banners) {
    EXPECT_TRUE(revealed(*b));
    // No problem message at the end, though the test hasn't cleared the problem yet: it was
    // dropped along with the forgotten state.
    EXPECT_EQ(label_of(b->label), "Session non mémorisée : le trousseau est verrouillé");
  }
  n.set_problem(std::nullopt);
  for (const auto& b : n.keychain_banners) EXPECT_EQ(label_of(b->fix), "Déverrouiller");
  test::spin_frames();
  EXPECT_FALSE(world.shot("notices-unsaved-locked").empty());

  // A ready keychain: no session banner.
  daemon.reset();
  daemon.emplace(bus, home.path() / "third", std::optional<std::string>("test-password"));
  ASSERT_TRUE(daemon->ready());
  n.forget_keychain_state();
  n.refresh_keychain(*world.ctx());
  ASSERT_TRUE(test::spin_until([&] { return !n.asked; }, std::chrono::seconds(60)));
  // Still unsaved, but a ready keychain hides the banner here. The table test draws a sentence for
  // Ready only because it sets shown by hand.
  EXPECT_EQ(n.state, KeychainState::Ready);
  EXPECT_FALSE(n.shown);
  for (const auto& b : n.keychain_banners) EXPECT_FALSE(revealed(*b));

  // The repair saves the session; the next refresh forgets the state. (A session still unsaved when
  // the facade goes is saved on a thread of its own that may outlive the test program.)
  store->refuse = false;
  // The outer optional tells that the callback has run; the outcome inside tells whether it
  // worked. The error is read only when it didn't.
  std::optional<ffi::Outcome<KeychainState>> created;
  world.ctx()->core()->keychain_create("",
                                       [&](ffi::Outcome<KeychainState> out) { created = std::move(out); });
  ASSERT_TRUE(test::spin_until([&] { return created.has_value(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(*created) << created->error().debug();
  EXPECT_FALSE(world.ctx()->core()->session_unsaved());
  n.refresh_keychain(*world.ctx());
  EXPECT_FALSE(n.state.has_value());
  EXPECT_FALSE(n.shown);
  // The pages are dropped while the world they were built on is still there.
  frames.clear();
}

}  // namespace
}  // namespace quelt::ui
