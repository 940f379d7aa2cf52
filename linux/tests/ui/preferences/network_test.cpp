// test-label: gui
// The preferences' network page in the compatibility layer's preferences dialog, in a real window
// under Xvfb, over the real facade: the limits as the core's settings file receives them (its writes
// counted with inotify), the proxy with the keychain daemon of a private bus, the session file, and
// the Drive's mode against the real sync-everything runner.
#include "ui/preferences/network.hpp"

#include <adwaita.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ffi.hpp"
#include "keychain.hpp"
#include "keychain/secret_service.hpp"
#include "support/dbus_session.hpp"
#include "support/fake_drive.hpp"
#include "support/gui.hpp"
#include "support/log_capture.hpp"
#include "support/page_world.hpp"
#include "support/temp_dir.hpp"
#include "ui/compat/dialog.hpp"
#include "ui/ctx.hpp"
#include "support/needs.hpp"

namespace quelt::ui::preferences {
namespace {

using test::find_label;
using test::children;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ffi::drive::everything::DriveSyncMode;

constexpr const char* kProxySaved = "Proxy enregistré : il s'applique dès maintenant.";
constexpr const char* kSavedTitle = "Mot de passe (enregistré, laissez vide pour le garder)";
const std::string kFileSubtitle =
    "N'importe quel programme lancé sous votre compte peut la lire. Un trousseau, s'il est installé plus "
    "tard, "
    "la reprend et le fichier est supprimé.";

GtkWidget* find_if(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (match(root)) return root;
  for (GtkWidget* c : children(root))
    if (GtkWidget* found = find_if(c, match)) return found;
  return nullptr;
}

GtkWidget* row_titled(GtkWidget* root, const std::string& title) {
  return find_if(root, [&](GtkWidget* w) {
    return ADW_IS_PREFERENCES_ROW(w) && title == adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w));
  });
}

GtkWidget* button_labelled(GtkWidget* root, const std::string& label) {
  return find_if(root, [&](GtkWidget* w) {
    const char* text = GTK_IS_BUTTON(w) ? gtk_button_get_label(GTK_BUTTON(w)) : nullptr;
    return text && label == text;
  });
}

template <class T>
T* descendant(GtkWidget* root, GType type) {
  return reinterpret_cast<T*>(
      find_if(root, [&](GtkWidget* w) { return G_TYPE_CHECK_INSTANCE_TYPE(w, type); }));
}

std::vector<std::string> group_titles(GtkWidget* page) {
  std::vector<std::string> out;
  find_if(page, [&](GtkWidget* w) {
    if (ADW_IS_PREFERENCES_GROUP(w))
      out.emplace_back(adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(w)));
    return false;
  });
  return out;
}

std::string subtitle(GtkWidget* row) {
  const char* text = adw_action_row_get_subtitle(ADW_ACTION_ROW(row));
  return text ? text : "";
}

std::string text_of(GtkWidget* editable) {
  return gtk_editable_get_text(GTK_EDITABLE(editable));
}

// The core's settings file renamed into place in `dir` (each save is one rename), counted as the
// main loop hears of it.
class SettingsWrites {
 public:
  explicit SettingsWrites(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(dir);
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(m_fd, 0);
    EXPECT_GE(inotify_add_watch(m_fd, dir.c_str(), IN_MOVED_TO), 0);
    m_source = g_unix_fd_add(m_fd, G_IO_IN, &SettingsWrites::readable, this);
  }
  ~SettingsWrites() {
    g_source_remove(m_source);
    close(m_fd);
  }
  SettingsWrites(const SettingsWrites&) = delete;
  SettingsWrites& operator=(const SettingsWrites&) = delete;

  int count() const { return m_count; }
  bool reach(int n) {
    return test::spin_until([&] { return m_count >= n; }, 30s);
  }
  nlohmann::json content() const {
    std::ifstream in(m_dir / "settings.json");
    return nlohmann::json::parse(in, nullptr, false);
  }

 private:
  static gboolean readable(int fd, GIOCondition, gpointer data) {
    auto* self = static_cast<SettingsWrites*>(data);
    alignas(inotify_event) char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0 && std::string(event->name) == "settings.json") ++self->m_count;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return G_SOURCE_CONTINUE;
  }

  fs::path m_dir;
  int m_fd = -1;
  guint m_source = 0;
  int m_count = 0;
};

class NetworkPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no Xvfb");
  }
  void TearDown() override {
    if (world) world->close_dialogs();
    dialog.reset();
    world.reset();
  }

  void begin(test::PageWorldParts parts = {}) {
    world.emplace(1000, 900, std::move(parts));
    ASSERT_TRUE(world->sign_in());
  }
  // The page in a preferences dialog over the main window, tall enough to show every group.
  void open() {
    dialog = compat::PreferencesDialog::create("Préférences");
    page = network_page(world->ctx());
    dialog->add_page(page, "network", "Synchronisation et réseau", "network-transmit-receive-symbolic");
    dialog->set_content_size(680, 860);
    ASSERT_TRUE(dialog->present(GTK_WIDGET(world->window())));
    test::spin_frames(4);
  }
  void close() {
    dialog->force_close();
    dialog.reset();
    page = nullptr;
    test::spin_frames(2);
  }
  void shot(const std::string& name) {
    test::spin_frames(4);
    EXPECT_FALSE(world->shot(name).empty());
  }
  bool toast_shown(const std::string& text) {
    return test::spin_until([&] { return find_label(GTK_WIDGET(world->toasts()), text) != nullptr; }, 30s);
  }
  ffi::NetworkSettings settings() const { return world->ctx()->core()->network_settings(); }
  void limits(std::optional<std::uint64_t> upload, std::optional<std::uint64_t> download) {
    std::optional<ffi::Outcome<void>> out;
    world->ctx()->core()->set_transfer_limits(upload, download, [&](ffi::Outcome<void> got) { out = got; });
    ASSERT_TRUE(test::spin_until([&] { return out.has_value(); }));
    ASSERT_TRUE(out->has_value());
  }
  GtkWidget* row(const std::string& title) {
    GtkWidget* found = row_titled(page, title);
    EXPECT_NE(found, nullptr) << title;
    return found;
  }
  GtkSwitch* toggle_of(GtkWidget* limit_row) { return descendant<GtkSwitch>(limit_row, GTK_TYPE_SWITCH); }
  GtkSpinButton* spin_of(GtkWidget* limit_row) {
    return descendant<GtkSpinButton>(limit_row, GTK_TYPE_SPIN_BUTTON);
  }
  std::shared_ptr<compat::AlertDialog> alert() {
    std::shared_ptr<compat::AlertDialog> found;
    test::spin_until([&] {
      auto top = world->host()->visible_dialog();
      if (!top || top == dialog) return false;
      found = std::static_pointer_cast<compat::AlertDialog>(top);
      return true;
    });
    return found;
  }
  std::string data_dir() const { return (world->root() / "data").string(); }

  std::optional<test::PageWorld> world;
  std::shared_ptr<compat::PreferencesDialog> dialog;
  GtkWidget* page = nullptr;
};

TEST_F(NetworkPageTest, TheLimitsShowTheStoredValuesAndASwitchSendsBothAtOnce) {
  begin();
  ASSERT_NO_FATAL_FAILURE(limits(std::nullopt, 1'250'000));
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(std::string(adw_preferences_page_get_title(ADW_PREFERENCES_PAGE(page))),
            "Synchronisation et réseau");
  EXPECT_EQ(std::string(adw_preferences_page_get_icon_name(ADW_PREFERENCES_PAGE(page))),
            "network-transmit-receive-symbolic");
  EXPECT_EQ(group_titles(page), (std::vector<std::string>{"Synchronisation", "Réseau"}))
      << "no Drive state drawn yet, and no session file offered";

  GtkWidget* upload = row("Limiter l'envoi");
  GtkWidget* download = row("Limiter la réception");
  ASSERT_TRUE(upload && download);
  EXPECT_DOUBLE_EQ(gtk_spin_button_get_value(spin_of(upload)), 2.0);
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(spin_of(upload))));
  EXPECT_FALSE(gtk_switch_get_active(toggle_of(upload)));
  EXPECT_EQ(subtitle(upload), "Désactivé");
  EXPECT_DOUBLE_EQ(gtk_spin_button_get_value(spin_of(download)), 1.3);
  EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(spin_of(download))));
  EXPECT_TRUE(gtk_switch_get_active(toggle_of(download)));
  EXPECT_EQ(subtitle(download), "Activé");
  EXPECT_NE(find_label(upload, "Mo/s"), nullptr);
  EXPECT_STREQ(gtk_widget_get_tooltip_text(GTK_WIDGET(spin_of(upload))),
               "Débit maximal en mégaoctets par seconde");
  shot("preferences-network-limits");

  // The upload switch on: 2 Mo/s at once, with the download limit as shown.
  gtk_switch_set_active(toggle_of(upload), true);
  EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(spin_of(upload))));
  EXPECT_EQ(subtitle(upload), "Activé");
  ASSERT_TRUE(test::spin_until([&] { return settings().upload_limit == 2'000'000u; }));
  EXPECT_EQ(settings().download_limit, 1'300'000u);

  // The download switch off: no download limit, the upload one kept.
  gtk_switch_set_active(toggle_of(download), false);
  EXPECT_EQ(subtitle(download), "Désactivé");
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(spin_of(download))));
  ASSERT_TRUE(test::spin_until([&] { return !settings().download_limit.has_value(); }));
  EXPECT_EQ(settings().upload_limit, 2'000'000u);
  shot("preferences-network-limits-changed");
}

TEST_F(NetworkPageTest, FiveSpinChangesWithinHalfASecondWriteTheSettingsOnce) {
  begin();
  ASSERT_NO_FATAL_FAILURE(limits(2'000'000, std::nullopt));
  ASSERT_NO_FATAL_FAILURE(open());
  SettingsWrites writes(data_dir());
  GtkWidget* upload = row("Limiter l'envoi");
  GtkWidget* download = row("Limiter la réception");
  ASSERT_TRUE(upload && download);

  // One step after another, as the arrow held or typing would make them: well within 500 ms.
  for (double value : {2.1, 2.2, 2.3, 2.4, 2.5}) gtk_spin_button_set_value(spin_of(upload), value);
  ASSERT_TRUE(writes.reach(1));
  EXPECT_EQ(writes.content()["uploadLimit"], 2'500'000);
  EXPECT_EQ(settings().upload_limit, 2'500'000u);

  // A switch writes at once; it comes second, so nothing else was written in between.
  gtk_switch_set_active(toggle_of(download), true);
  ASSERT_TRUE(writes.reach(2));
  test::spin_frames(3);
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(writes.content()["uploadLimit"], 2'500'000);
  EXPECT_EQ(writes.content()["downloadLimit"], 2'000'000);

  // A change still waiting when the dialog closes is sent all the same, with the rows' last values.
  gtk_spin_button_set_value(spin_of(upload), 3.0);
  GtkSpinButton* kept = spin_of(upload);
  g_object_ref(kept);
  close();
  EXPECT_FALSE(gtk_widget_get_parent(GTK_WIDGET(kept)) && gtk_widget_get_mapped(GTK_WIDGET(kept)));
  g_object_unref(kept);
  ASSERT_TRUE(writes.reach(3));
  EXPECT_EQ(writes.content()["uploadLimit"], 3'000'000);
  EXPECT_EQ(writes.content()["downloadLimit"], 2'000'000);
}

TEST_F(NetworkPageTest, NoProxyIsSentAtOnceAndARefusedAddressNeverLeavesThePage) {
  begin();
  ASSERT_NO_FATAL_FAILURE(open());
  SettingsWrites writes(data_dir());
  GtkWidget* choice = row("Proxy");
  GtkWidget* address = row("Adresse du proxy (http://, https:// ou socks5://)");
  GtkWidget* user = row("Identifiant (facultatif)");
  GtkWidget* password = row("Mot de passe (facultatif)");
  GtkWidget* apply = row("Appliquer le proxy");
  ASSERT_TRUE(choice && address && user && password && apply);
  GtkWidget* error =
      find_if(page, [](GtkWidget* w) { return GTK_IS_LABEL(w) && gtk_widget_has_css_class(w, "error"); });
  ASSERT_NE(error, nullptr);
  auto fields_shown = [&](bool shown) {
    for (GtkWidget* w : {address, user, password, apply}) EXPECT_EQ(gtk_widget_get_visible(w), shown);
  };

  EXPECT_EQ(adw_combo_row_get_selected(ADW_COMBO_ROW(choice)), 1u) << "no proxy stored";
  EXPECT_EQ(subtitle(choice), "Connexion directe, sans proxy");
  fields_shown(false);
  EXPECT_FALSE(gtk_widget_get_visible(error));

  // "Manuel": the fields, nothing sent.
  adw_combo_row_set_selected(ADW_COMBO_ROW(choice), 2);
  EXPECT_EQ(subtitle(choice), "Un proxy http(s) ou socks5 que vous indiquez");
  fields_shown(true);
  EXPECT_TRUE(gtk_widget_has_css_class(apply, "suggested-action"));

  // An address with credentials in it: the core's sentence while typing; cleared, it goes.
  const std::string with_credentials = "http://ana:secret@proxy.local:3128";
  gtk_editable_set_text(GTK_EDITABLE(address), with_credentials.c_str());
  ASSERT_TRUE(gtk_widget_get_visible(error));
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(error))),
            ffi::proxy_url_problem(with_credentials).value());
  shot("preferences-network-proxy-refused");
  gtk_editable_set_text(GTK_EDITABLE(address), "");
  EXPECT_FALSE(gtk_widget_get_visible(error));

  // Applying an empty address shows why, and sends nothing.
  g_signal_emit_by_name(apply, "activate");
  ASSERT_TRUE(gtk_widget_get_visible(error));
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(error))), ffi::proxy_url_problem("").value());
  for (const char* refused :
       {"proxy.local:3128", "http://proxy.local:3128/chemin", "http://proxy local:3128"}) {
    gtk_editable_set_text(GTK_EDITABLE(address), refused);
    g_signal_emit_by_name(apply, "activate");
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(error))), ffi::proxy_url_problem(refused).value())
        << refused;
  }

  // "Aucun": sent at once, the fields and the error hidden.
  adw_combo_row_set_selected(ADW_COMBO_ROW(choice), 1);
  fields_shown(false);
  EXPECT_FALSE(gtk_widget_get_visible(error));
  ASSERT_TRUE(toast_shown(kProxySaved));
  ASSERT_TRUE(writes.reach(1));
  test::spin_frames(3);
  EXPECT_EQ(writes.count(), 1) << "only the choice of no proxy was written";
  EXPECT_EQ(settings().proxy, ffi::ProxyChoice{ffi::ProxyChoice::None{}});

  // "Système" likewise.
  world->dismiss_toast();
  adw_combo_row_set_selected(ADW_COMBO_ROW(choice), 0);
  EXPECT_EQ(subtitle(choice), "Celui de votre système (HTTPS_PROXY, HTTP_PROXY, NO_PROXY)");
  ASSERT_TRUE(toast_shown(kProxySaved));
  ASSERT_TRUE(
      test::spin_until([&] { return settings().proxy == ffi::ProxyChoice{ffi::ProxyChoice::System{}}; }));
}

TEST_F(NetworkPageTest, AManualProxysPasswordGoesToTheKeychainAndAnEmptyFieldKeepsIt) {
  test::PrivateBus bus;
  test::TempDir home;
  test::GnomeKeyring daemon(bus, home.path(), std::optional<std::string>("test-password"));
  ASSERT_TRUE(daemon.ready());
  auto store = std::make_shared<quelt::keychain::KeychainOrMemory>(
      std::vector<std::shared_ptr<quelt::keychain::SecretStore>>{
          std::make_shared<quelt::keychain::OsKeychain>(bus.address())},
      home.path() / "session-file", false);
  begin(test::PageWorldParts{store, {}, {}});
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(group_titles(page), (std::vector<std::string>{"Synchronisation", "Réseau"}))
      << "the session is in the keychain";

  GtkWidget* choice = row("Proxy");
  GtkWidget* address = row("Adresse du proxy (http://, https:// ou socks5://)");
  GtkWidget* user = row("Identifiant (facultatif)");
  GtkWidget* password = row("Mot de passe (facultatif)");
  GtkWidget* apply = row("Appliquer le proxy");
  ASSERT_TRUE(choice && address && user && password && apply);
  adw_combo_row_set_selected(ADW_COMBO_ROW(choice), 2);
  gtk_editable_set_text(GTK_EDITABLE(address), "http://proxy.local:3128");
  gtk_editable_set_text(GTK_EDITABLE(user), "ana");
  gtk_editable_set_text(GTK_EDITABLE(password), "s3 cret");
  shot("preferences-network-proxy-manual");

  test::LogCapture logs(1024, spdlog::level::trace);
  g_signal_emit_by_name(apply, "activate");
  ASSERT_TRUE(toast_shown(kProxySaved));
  EXPECT_EQ(text_of(password), "") << "emptied once stored";
  EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(password)), kSavedTitle);
  EXPECT_EQ(settings().proxy,
            (ffi::ProxyChoice{ffi::ProxyChoice::Manual{"http://proxy.local:3128", std::string("ana")}}));
  EXPECT_TRUE(settings().proxy_password_saved);
  quelt::keychain::OsKeychain reader(bus.address());
  auto held = reader.load_text("proxy@proxy.local:3128");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held, std::optional<std::string>("s3 cret")) << "as typed, in the daemon of the private bus";
  EXPECT_EQ(logs.text().find("s3 cret"), std::string::npos) << "never logged";
  shot("preferences-network-proxy-saved");

  // Applied again with the field empty: the stored password stays.
  world->dismiss_toast();
  g_signal_emit_by_name(apply, "activate");
  ASSERT_TRUE(toast_shown(kProxySaved));
  EXPECT_EQ(text_of(password), "");
  EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(password)), kSavedTitle);
  EXPECT_TRUE(settings().proxy_password_saved);
  EXPECT_EQ(reader.load_text("proxy@proxy.local:3128").value(), std::optional<std::string>("s3 cret"));

  // Opened again: the manual proxy's fields filled, the password row "enregistré" and empty.
  close();
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(adw_combo_row_get_selected(ADW_COMBO_ROW(row("Proxy"))), 2u);
  EXPECT_EQ(text_of(row("Adresse du proxy (http://, https:// ou socks5://)")), "http://proxy.local:3128");
  EXPECT_EQ(text_of(row("Identifiant (facultatif)")), "ana");
  GtkWidget* saved = row(kSavedTitle);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(text_of(saved), "");
  EXPECT_TRUE(gtk_widget_get_visible(saved));
}

TEST_F(NetworkPageTest, ASessionInMemoryIsKeptInTheFileThenForgottenAtTheNextOpening) {
  test::TempDir files;
  const fs::path session_file = files.path() / "quelt-desktop" / "session";
  // No keychain answers: the session stays in memory, the file offered.
  auto store = std::make_shared<quelt::keychain::KeychainOrMemory>(
      std::vector<std::shared_ptr<quelt::keychain::SecretStore>>{}, session_file, false);
  begin(test::PageWorldParts{store, {}, {}});
  ASSERT_EQ(world->ctx()->core()->session_persistence(), ffi::SessionPersistence::Memory);
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(group_titles(page), (std::vector<std::string>{"Synchronisation", "Réseau", "Session"}));
  GtkWidget* memory = row("Session non mémorisée");
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(
      subtitle(memory),
      "Pas de trousseau sur ce bureau : il faudra vous reconnecter au prochain démarrage, même hors ligne.");
  GtkWidget* keep = button_labelled(memory, "Garder sur cet ordinateur");
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(find_if(memory, [](GtkWidget* w) { return gtk_widget_has_css_class(w, "quelt-state-icon"); }),
            nullptr);
  shot("preferences-network-session-memory");

  gtk_widget_activate(keep);
  ASSERT_TRUE(test::spin_until([&] { return !gtk_widget_get_visible(keep); }));
  EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(memory)), "Session gardée dans un fichier");
  EXPECT_EQ(subtitle(memory), kFileSubtitle);
  EXPECT_EQ(button_labelled(memory, "Oublier"), nullptr) << "at the next opening";
  EXPECT_TRUE(fs::exists(session_file));
  EXPECT_EQ(world->ctx()->core()->session_persistence(), ffi::SessionPersistence::File);
  shot("preferences-network-session-kept");

  // The next opening: the warning and "Oublier", which deletes the file.
  close();
  ASSERT_NO_FATAL_FAILURE(open());
  GtkWidget* file = row("Session gardée dans un fichier");
  ASSERT_NE(file, nullptr);
  GtkWidget* icon =
      find_if(file, [](GtkWidget* w) { return gtk_widget_has_css_class(w, "quelt-state-icon"); });
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(gtk_widget_has_css_class(icon, "warning"));
  GtkWidget* forget = button_labelled(file, "Oublier");
  ASSERT_NE(forget, nullptr);
  EXPECT_TRUE(gtk_widget_has_css_class(forget, "destructive-action"));
  shot("preferences-network-session-file");
  gtk_widget_activate(forget);
  ASSERT_TRUE(test::spin_until([&] { return !gtk_widget_get_visible(forget); }));
  EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(file)), "Session non mémorisée");
  EXPECT_EQ(subtitle(file),
            "Le fichier est supprimé : vous resterez connecté jusqu'à la fermeture de Quelt Desktop.");
  EXPECT_FALSE(fs::exists(session_file));
  shot("preferences-network-session-forgotten");

  // The screenshot tour's stand-in wins over the core: a session in the keychain shows no group, and
  // its limits are the ones shown.
  close();
  ffi::NetworkSettings stand_in;
  stand_in.upload_limit = 1'250'000;
  world->ctx()->network.set(std::pair(ffi::SessionPersistence::Keychain, stand_in));
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(group_titles(page), (std::vector<std::string>{"Synchronisation", "Réseau"}));
  EXPECT_DOUBLE_EQ(gtk_spin_button_get_value(spin_of(row("Limiter l'envoi"))), 1.3);
  close();
  world->ctx()->network.set(std::pair(ffi::SessionPersistence::File, stand_in));
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_NE(button_labelled(page, "Oublier"), nullptr);

  // Nobody signed in: no group.
  close();
  world->ctx()->account.set(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(group_titles(page), (std::vector<std::string>{"Synchronisation", "Réseau"}));
}

TEST_F(NetworkPageTest, AFileThatCannotBeWrittenLeavesTheSessionRowAsItWas) {
  test::TempDir files;
  // A plain file where the session file's folder should be: the core cannot make it.
  std::ofstream(files.path() / "occupied") << "x";
  auto store = std::make_shared<quelt::keychain::KeychainOrMemory>(
      std::vector<std::shared_ptr<quelt::keychain::SecretStore>>{}, files.path() / "occupied" / "session", false);
  begin(test::PageWorldParts{store, {}, {}});
  ASSERT_NO_FATAL_FAILURE(open());
  GtkWidget* memory = row("Session non mémorisée");
  ASSERT_NE(memory, nullptr);
  GtkWidget* keep = button_labelled(memory, "Garder sur cet ordinateur");
  ASSERT_NE(keep, nullptr);
  gtk_widget_activate(keep);
  // The core's sentence as a toast.
  GtkWidget* toast = nullptr;
  ASSERT_TRUE(test::spin_until(
      [&] {
        toast = find_if(GTK_WIDGET(world->toasts()),
                        [](GtkWidget* w) { return std::string(G_OBJECT_TYPE_NAME(w)) == "AdwToastWidget"; });
        return toast != nullptr;
      },
      30s));
  auto* sentence = descendant<GtkLabel>(toast, GTK_TYPE_LABEL);
  ASSERT_NE(sentence, nullptr);
  EXPECT_NE(std::string(gtk_label_get_text(sentence)), "");
  shot("preferences-network-session-refused");
  EXPECT_TRUE(gtk_widget_get_visible(keep));
  EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(memory)), "Session non mémorisée");
  EXPECT_EQ(world->ctx()->core()->session_persistence(), ffi::SessionPersistence::Memory);
}

class NetworkPageDriveTest : public NetworkPageTest {
 protected:
  void begin_drive() {
    for (const char* left : {"Quelt", "Ailleurs"}) fs::remove_all(test::gui_home() / left);
    ASSERT_NO_FATAL_FAILURE(begin());
    drive.emplace(world->service());
    drive->set_organisations("u1", nlohmann::json::array());
  }
  void TearDown() override {
    NetworkPageTest::TearDown();
    drive.reset();
  }
  ffi::drive::everything::DriveEverythingInfo state() {
    std::optional<ffi::Outcome<ffi::drive::everything::DriveEverythingInfo>> out;
    world->ctx()->core()->drive_everything([&](auto got) { out = std::move(got); });
    EXPECT_TRUE(test::spin_until([&] { return out.has_value(); }));
    if (!out || !*out) {
      ADD_FAILURE() << "no state";
      return {};
    }
    return **out;
  }
  // As the Drive page does each time it draws sync-everything.
  void drawn() { world->ctx()->everything.set(state()); }
  GtkCheckButton* check_of(GtkWidget* choice_row) {
    return descendant<GtkCheckButton>(choice_row, GTK_TYPE_CHECK_BUTTON);
  }

  std::optional<test::FakeDrive> drive;
};

TEST_F(NetworkPageDriveTest, UndecidedShowsNeitherChoiceAndTakingEverythingStartsIt) {
  ASSERT_NO_FATAL_FAILURE(begin_drive());
  ASSERT_NO_FATAL_FAILURE(drawn());
  ASSERT_EQ(world->ctx()->everything.get()->mode, DriveSyncMode::Undecided);
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(group_titles(page), (std::vector<std::string>{"Drive", "Synchronisation", "Réseau"}));
  GtkWidget* all = row("Tout synchroniser");
  GtkWidget* chosen = row("Choisir mes dossiers");
  ASSERT_TRUE(all && chosen);
  EXPECT_FALSE(gtk_check_button_get_active(check_of(all)));
  EXPECT_FALSE(gtk_check_button_get_active(check_of(chosen)));
  EXPECT_EQ(row_titled(page, "Dossier"), nullptr);
  EXPECT_NE(find_label(all, "Chaque organisation dans son dossier : ~/Quelt/<organisation>"), nullptr)
      << "shown as written";
  EXPECT_NE(find_label(chosen, "Liez vous-même des dossiers du Drive à des dossiers de cet ordinateur."),
            nullptr);
  shot("preferences-network-drive-undecided");

  gtk_widget_activate(GTK_WIDGET(check_of(all)));
  ASSERT_TRUE(toast_shown("Tout le Drive va être synchronisé."));
  EXPECT_EQ(state().mode, DriveSyncMode::All);
  EXPECT_EQ(state().base, (test::gui_home() / "Quelt").string());
}

TEST_F(NetworkPageDriveTest, DecliningChosenFoldersKeepsEverythingAndChangerStartsAtTheNewFolder) {
  ASSERT_NO_FATAL_FAILURE(begin_drive());
  std::optional<ffi::Outcome<void>> started;
  world->ctx()->core()->drive_everything_start((test::gui_home() / "Quelt").string(),
                                               [&](ffi::Outcome<void> got) { started = got; });
  ASSERT_TRUE(test::spin_until([&] { return started.has_value(); }));
  ASSERT_TRUE(started->has_value());
  ASSERT_NO_FATAL_FAILURE(drawn());
  ASSERT_NO_FATAL_FAILURE(open());
  GtkWidget* all = row("Tout synchroniser");
  GtkWidget* chosen = row("Choisir mes dossiers");
  GtkWidget* folder = row("Dossier");
  ASSERT_TRUE(all && chosen && folder);
  EXPECT_TRUE(gtk_check_button_get_active(check_of(all)));
  EXPECT_FALSE(gtk_check_button_get_active(check_of(chosen)));
  EXPECT_EQ(subtitle(folder), "~/Quelt");
  EXPECT_TRUE(gtk_widget_has_css_class(folder, "property"));
  GtkWidget* change = button_labelled(folder, "Changer…");
  ASSERT_NE(change, nullptr);
  EXPECT_TRUE(gtk_widget_has_css_class(change, "flat"));
  shot("preferences-network-drive-everything");

  // "Choisir mes dossiers", declined: "Tout synchroniser" checked again, nothing sent.
  gtk_widget_activate(GTK_WIDGET(check_of(chosen)));
  auto asking = alert();
  ASSERT_NE(asking, nullptr);
  EXPECT_EQ(asking->heading(), "Choisir vos dossiers ?");
  shot("preferences-network-drive-choose-confirm");
  asking->respond("cancel");
  ASSERT_TRUE(test::spin_until([&] { return gtk_check_button_get_active(check_of(all)); }));
  EXPECT_FALSE(gtk_check_button_get_active(check_of(chosen)));
  test::spin_frames(3);
  EXPECT_EQ(state().mode, DriveSyncMode::All);

  // "Changer…": a folder, the confirmation, then sync-everything there; the row keeps the old one.
  g_signal_emit_by_name(change, "clicked");
  GtkWidget* chooser = test::open_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(chooser))), "Dossier de « Tout synchroniser »");
  EXPECT_STREQ(gtk_button_get_label(
                   GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT))),
               "Choisir");
  const fs::path elsewhere = test::gui_home() / "Ailleurs";
  ASSERT_TRUE(test::choose_in(chooser, elsewhere));
  auto changing = alert();
  ASSERT_NE(changing, nullptr);
  EXPECT_EQ(changing->heading(), "Changer de dossier ?");
  EXPECT_NE(
      find_label(changing->widget(),
                 "Le Drive sera synchronisé dans le nouveau dossier. Les fichiers déjà reçus restent dans "
                 "l'ancien, qui n'est plus synchronisé."),
      nullptr);
  GtkWidget* confirm = changing->response_button("confirm");
  ASSERT_NE(confirm, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(confirm)), "Changer de dossier");
  EXPECT_TRUE(gtk_widget_has_css_class(confirm, "suggested-action"));
  shot("preferences-network-drive-change-confirm");
  changing->respond("confirm");
  ASSERT_TRUE(toast_shown("Le Drive sera synchronisé dans ce dossier."));
  EXPECT_EQ(state().base, elsewhere.string());
  EXPECT_EQ(subtitle(folder), "~/Quelt") << "until the dialog is opened again";
}

TEST_F(NetworkPageDriveTest, DecliningTheFolderChangeSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(begin_drive());
  std::optional<ffi::Outcome<void>> started;
  world->ctx()->core()->drive_everything_start((test::gui_home() / "Quelt").string(),
                                               [&](ffi::Outcome<void> got) { started = got; });
  ASSERT_TRUE(test::spin_until([&] { return started.has_value(); }));
  ASSERT_NO_FATAL_FAILURE(drawn());
  ASSERT_NO_FATAL_FAILURE(open());
  g_signal_emit_by_name(button_labelled(row("Dossier"), "Changer…"), "clicked");
  GtkWidget* chooser = test::open_chooser();
  ASSERT_NE(chooser, nullptr);
  ASSERT_TRUE(test::choose_in(chooser, test::gui_home() / "Ailleurs"));
  auto changing = alert();
  ASSERT_NE(changing, nullptr);
  changing->respond("cancel");
  ASSERT_TRUE(test::spin_until([&] { return world->host()->visible_dialog() == dialog; }));
  test::spin_frames(3);
  EXPECT_EQ(state().base, (test::gui_home() / "Quelt").string());
}

}  // namespace
}  // namespace quelt::ui::preferences
