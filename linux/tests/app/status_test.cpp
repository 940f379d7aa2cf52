// test-label: gui
// The shell's status in this process: the snapshot read from a facade signed in against the fake
// service, the network's edges, and the background services `start` brings up (the tray item seen
// by a fake watcher and host on the private bus, the update owner, the update section).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/shell.hpp"
#include "datadir.hpp"
#include "keychain.hpp"
#include "net/settings.hpp"
#include "support/dbus_session.hpp"
#include "support/fake_chat.hpp"
#include "support/fake_drive.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/gui.hpp"
#include "support/page_world.hpp"
#include "support/scoped_env.hpp"
#include "support/shell_world.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"
#include "support/tray_host.hpp"
#include "ui/notices.hpp"
#include "ui/style.hpp"
#include "ui/sidebar.hpp"
#include "support/needs.hpp"

namespace quelt::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::Response;

// A safety net for what the core answers, generous for a loaded machine under the sanitizers.
constexpr auto kCore = std::chrono::seconds(300);

// The session bus lives for the whole process (GIO keeps its connection), with a watcher on it so
// that every shell's tray item registers.
test::PrivateBus& status_bus() {
  static test::PrivateBus* b = [] {
    auto* created = new test::PrivateBus();
    setenv("DBUS_SESSION_BUS_ADDRESS", created->address().c_str(), 1);
    return created;
  }();
  return *b;
}

test::FakeWatcher& watcher() {
  static auto* w = new test::FakeWatcher(status_bus().address());
  return *w;
}

test::TrayHost& host() {
  static auto* h = new test::TrayHost(status_bus().address());
  return *h;
}

AdwApplication* status_application() {
  static AdwApplication* app = [] {
    (void)status_bus();
    AdwApplication* a = adw_application_new("fr.queltapp.Desktop.StatusTest", G_APPLICATION_NON_UNIQUE);
    if (!g_application_register(G_APPLICATION(a), nullptr, nullptr)) throw std::runtime_error("not registered");
    return a;
  }();
  return app;
}

using Items = std::vector<std::pair<std::string, std::string>>;

Items items_of(GMenuModel* section) {
  Items items;
  for (int j = 0; j < g_menu_model_get_n_items(section); ++j) {
    gchar* label = nullptr;
    gchar* action = nullptr;
    g_menu_model_get_item_attribute(section, j, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    g_menu_model_get_item_attribute(section, j, G_MENU_ATTRIBUTE_ACTION, "s", &action);
    items.emplace_back(label ? label : "", action ? action : "");
    g_free(label);
    g_free(action);
  }
  return items;
}

// The main menu's update section, fourth of five.
Items update_section(Shell& shell) {
  GMenuModel* section = g_menu_model_get_item_link(shell.menu(), 3, G_MENU_LINK_SECTION);
  Items items = items_of(section);
  g_object_unref(section);
  return items;
}

std::vector<std::string> tray_labels(const std::string& item) {
  std::vector<std::string> labels;
  for (const auto& entry : host().menu(item))
    if (entry.depth == 0) labels.push_back(entry.type == "separator" ? "—" : entry.label);
  return labels;
}

json source_space(const std::string& id) {
  return json{{"kind", "SHARED"}, {"backend", "SOURCE"},
              {"id", id},         {"sourceId", "src"},
              {"label", id},      {"rights", {{"view", true}, {"upload", true}, {"delete", true}}}};
}

class StatusTest : public testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(test::start_gui(), "no display");
    (void)watcher();
    (void)host();
    // Each test's own core state: the saved session lives in the session file the user chose.
    const fs::path root = datadir::default_data_root();
    fs::remove_all(root);
    const auto file = keychain::default_session_file();
    ASSERT_TRUE(file.has_value());
    fs::remove_all(file->parent_path());
    net::Settings settings;
    settings.proxy = net::ProxyMode::None{};
    settings.session_file = true;
    ASSERT_TRUE(settings.save(root));
    auto entry = keychain::entry_for(service.base_url());
    ASSERT_TRUE(entry);
    keychain::StoredSession saved{service.base_url(), "u1", "r1", test::jwt_for("u1"), 1'900'000'000};
    ASSERT_TRUE(keychain::FileStore(*file).save(*entry, saved));
    service.route("POST", "/oauth/token", Response::json(200, test::token_json(test::jwt_for("u1"), "r2")));

    test::ScopedEnv api(kApiVariable, service.base_url());
    shell = Shell::create(status_application());
  }
  void TearDown() override {
    test::close_shell(shell);
    service.stop();
  }

  // Restores the saved session and records the account, as the signed-in state does.
  bool sign_in() {
    std::optional<ffi::Outcome<ffi::AccountInfo>> out;
    shell->ctx()->core()->restore(service.base_url(), [&](auto got) { out = std::move(got); });
    if (!test::spin_until([&] { return out.has_value(); }, kCore) || !*out) return false;
    shell->ctx()->account.set(**out);
    return true;
  }

  // A source drive linked to a fresh local folder; true once its first round has ended.
  bool link_source(const std::string& space) {
    const fs::path local = test::gui_home() / ("Statut " + space);
    fs::remove_all(local);
    fs::create_directories(local);
    std::optional<ffi::Outcome<ffi::drive::DriveLinkInfo>> added;
    ffi::drive::DriveTarget target{ffi::drive::DriveTarget::Source{"src", "/"}};
    shell->ctx()->core()->drive_add_link("O", space, target, local, [&](auto got) { added = std::move(got); });
    if (!test::spin_until([&] { return added.has_value(); }, kCore) || !*added) return false;
    return test::spin_until(
        [&] {
          const auto now = links();
          return !now.empty() && std::all_of(now.begin(), now.end(), [](const ffi::drive::DriveLinkInfo& l) {
            return std::holds_alternative<ffi::drive::DriveLinkState::Synced>(l.state.value);
          });
        },
        60s);
  }

  std::vector<ffi::drive::DriveLinkInfo> links() {
    std::optional<ffi::Outcome<std::vector<ffi::drive::DriveLinkInfo>>> out;
    shell->ctx()->core()->drive_links([&](auto got) { out = std::move(got); });
    test::spin_until([&] { return out.has_value(); }, kCore);
    return out && *out ? **out : std::vector<ffi::drive::DriveLinkInfo>{};
  }

  template <class T, class Call>
  std::vector<T> queued(Call call) {
    std::optional<ffi::Outcome<std::vector<T>>> out;
    call([&](ffi::Outcome<std::vector<T>> got) { out = std::move(got); });
    test::spin_until([&] { return out.has_value(); }, kCore);
    return out && *out ? **out : std::vector<T>{};
  }
  std::vector<ffi::BlockedAction> blocked() {
    return queued<ffi::BlockedAction>([&](auto r) { shell->ctx()->core()->queue_blocked(std::move(r)); });
  }
  std::vector<ffi::PendingAction> pending() {
    return queued<ffi::PendingAction>([&](auto r) { shell->ctx()->core()->queue_pending_status(std::move(r)); });
  }

  bool send(const std::string& channel, const std::string& text) {
    std::optional<ffi::Outcome<ffi::ChatMessage>> sent;
    shell->ctx()->core()->chat_send(channel, text, {}, std::nullopt, [&](auto out) { sent = std::move(out); });
    return test::spin_until([&] { return sent.has_value(); }, kCore) && *sent;
  }

  // Rounds begin by reading the space's changes or listing its top.
  std::size_t pulls(const std::string& space) {
    const std::string base = "/v1/drive/spaces/" + space + "/source/";
    std::size_t n = 0;
    for (const auto& r : service.requests())
      if (r.method == "GET" && (r.path.starts_with(base + "changes") || r.path.starts_with(base + "list"))) ++n;
    return n;
  }

  void drive_world() {
    drive.emplace(service);
    drive->add_source("S1");
    drive->set_spaces_list("O", json::array({source_space("S1")}));
    drive->set_organisations("u1", json::array({json{{"id", "O"}, {"label", "Ferme"}}}));
  }

  std::optional<std::string> chat_badge() {
    for (const auto& entry : shell->sidebar()->entries()) {
      if (entry.name != "chat") continue;
      if (!gtk_widget_get_visible(entry.badge)) return std::nullopt;
      return gtk_label_get_text(GTK_LABEL(entry.badge));
    }
    return std::nullopt;
  }

  std::size_t summaries() {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.path == "/v1/me/chat/unreadSummary" ? 1 : 0;
    return n;
  }

  test::FakeService service;
  std::optional<test::FakeDrive> drive;
  std::optional<test::FakeChat> chat;
  std::shared_ptr<Shell> shell;
};

TEST_F(StatusTest, TheStatusTaskFillsTheSnapshotFromTheCoresAnswers) {
  drive_world();
  chat.emplace(service);
  chat->set_unread(json{{"byOrganisation", {{"O", 12}}}, {"total", 12}, {"mentionTotal", 0}});
  ASSERT_TRUE(sign_in());
  ASSERT_TRUE(link_source("S1"));

  // A chat message the service refuses is blocked; one that keeps failing is still waiting.
  chat->refuse_once("POST", "/v1/chat/channels/c1/messages", 403);
  ASSERT_TRUE(send("c1", "refusé"));
  ASSERT_TRUE(test::spin_until([&] { return blocked().size() == 1; }, kCore));
  for (int i = 0; i < 30; ++i) chat->refuse_once("POST", "/v1/chat/channels/c2/messages", 503);
  ASSERT_TRUE(send("c2", "en attente"));
  ASSERT_TRUE(test::spin_until([&] { return !pending().empty(); }, kCore));

  shell->update_status(true);
  ASSERT_TRUE(test::spin_until([&] {
    const auto& s = shell->status();
    return s.unread == 12 && s.links.size() == 1 && s.pending == 1 && s.issues == 1;
  }, kCore)) << shell->status().unread << " " << shell->status().links.size() << " " << shell->status().pending << " "
      << shell->status().issues;
  EXPECT_EQ(chat_badge(), "12");

  // Read again: zero hides the badge.
  chat->set_unread(json{{"byOrganisation", json::object()}, {"total", 0}, {"mentionTotal", 0}});
  shell->update_status(true);
  ASSERT_TRUE(test::spin_until([&] { return shell->status().unread == 0; }, kCore));
  EXPECT_EQ(chat_badge(), std::nullopt);

  // A refused summary changes nothing.
  chat->set_unread(json{{"byOrganisation", {{"O", 5}}}, {"total", 5}, {"mentionTotal", 0}});
  // Refused every time: the core's own events may start further status reads meanwhile.
  for (int i = 0; i < 20; ++i) chat->refuse_once("GET", "/v1/me/chat/unreadSummary", 403);
  const std::size_t asked = summaries();
  shell->update_status(true);
  ASSERT_TRUE(test::spin_until([&] { return summaries() > asked; }, kCore));
  (void)links();  // the refusal's reply has come back by then
  test::spin_frames(5);
  EXPECT_EQ(shell->status().unread, 0);
  EXPECT_EQ(chat_badge(), std::nullopt);
  EXPECT_EQ(shell->status().issues, 1u);
}

TEST_F(StatusTest, TheNetworkComingBackTellsTheCoreOnceAndWakesEveryLink) {
  drive_world();
  chat.emplace(service);
  ASSERT_TRUE(sign_in());
  ASSERT_TRUE(link_source("S1"));
  ASSERT_TRUE(shell->ctx()->online.get());
  const auto synced_at = [&] {
    const auto now = links();
    return now.empty() ? std::nullopt : now[0].synced_at;
  };

  // Already online: nothing for the core.
  const std::size_t quiet = pulls("S1");
  shell->set_online(true);
  (void)links();  // a round trip through the core
  test::spin_frames(5);
  EXPECT_EQ(pulls("S1"), quiet);

  // Going offline shows the banners and asks nothing of the core either.
  const auto first_round = synced_at();
  shell->set_online(false);
  EXPECT_FALSE(shell->ctx()->online.get());
  EXPECT_FALSE(shell->status().online);
  EXPECT_TRUE(shell->ctx()->notices()->offline);
  shell->set_online(false);
  EXPECT_EQ(pulls("S1"), quiet);
  // What the signed-in window shows then, to look at: styled as the program styles it at start-up,
  // the banners once they have slid in.
  ui::load_css();
  gtk_stack_set_visible_child_name(shell->top(), "main");
  shell->present();
  ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->window())); }, kCore));
  ASSERT_TRUE(test::spin_until([&] {
    const auto& banners = shell->ctx()->notices()->offline_banners;
    return std::all_of(banners.begin(), banners.end(), [](const auto& b) {
      return gtk_revealer_get_child_revealed(GTK_REVEALER(b->widget()));
    });
  }, kCore));
  test::spin_frames(10);
  EXPECT_TRUE(test::save_screenshot(GTK_WIDGET(shell->window()), test::screenshots_dir() / "status-offline.png"));

  // Back: the banners go and the link runs a round.
  shell->set_online(true);
  EXPECT_TRUE(shell->ctx()->online.get());
  EXPECT_TRUE(shell->status().online);
  EXPECT_FALSE(shell->ctx()->notices()->offline);
  ASSERT_TRUE(test::spin_until([&] { return pulls("S1") > quiet && synced_at() != first_round; }, kCore));

  // A message that failed for lack of network goes as soon as the network is back.
  chat->set_offline(true);
  ASSERT_TRUE(send("c1", "au retour du réseau"));
  ASSERT_TRUE(test::spin_until([&] {
    const auto waiting = pending();
    return !waiting.empty() && waiting[0].attempts >= 1;
  }, kCore));
  shell->set_online(false);
  chat->set_offline(false);
  shell->set_online(true);
  ASSERT_TRUE(test::spin_until([&] { return chat->created().size() == 1; }, kCore));
}

TEST_F(StatusTest, OfflineWhileSignedOutShowsNoBanner) {
  shell->set_online(false);
  EXPECT_FALSE(shell->ctx()->online.get());
  EXPECT_FALSE(shell->status().online);
  EXPECT_FALSE(shell->ctx()->notices()->offline);
  EXPECT_EQ(model::status::tray_state(shell->status()).headline, "Non connecté");
  shell->set_online(true);
  EXPECT_TRUE(shell->status().online);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(StatusTest, WithoutATrayItemTheUpdateSectionStillFollowsTheState) {
  ASSERT_FALSE(shell->has_tray());
  shell->update_changed(model::update::Ready{"1.2.0"});
  EXPECT_EQ(update_section(*shell), (Items{{"Redémarrer pour mettre à jour (1.2.0)", "app.update-restart"}}));
  EXPECT_EQ(shell->ctx()->update.get(), model::update::UpdateState{model::update::Ready{"1.2.0"}});
  shell->update_changed(model::update::Checking{});
  EXPECT_EQ(update_section(*shell), Items{});
}

TEST_F(StatusTest, StartShowsTheTrayItemWhoseCommandsReachTheShell) {
  const std::size_t before = watcher().registrations().size();
  shell->start();
  ASSERT_TRUE(shell->has_tray());
  ASSERT_TRUE(watcher().wait_for_registrations(before + 1, kCore));
  const std::string item = watcher().registrations().back().service;
  EXPECT_EQ(shell->ctx()->updates.get(), nullptr);  // not an AppImage
  EXPECT_EQ(tray_labels(item), (std::vector<std::string>{"Non connecté", "—", "Ouvrir Quelt Desktop",
                                                         "Synchroniser maintenant",
                                                         "Mettre les notifications en pause", "—", "Quitter"}));
  EXPECT_EQ(update_section(*shell), Items{});

  // A ready update shows in the menu and in the tray; another state takes it away from both.
  shell->update_changed(model::update::Ready{"1.2.0"});
  EXPECT_EQ(update_section(*shell), (Items{{"Redémarrer pour mettre à jour (1.2.0)", "app.update-restart"}}));
  auto labels = tray_labels(item);
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels[labels.size() - 2], "Redémarrer pour mettre à jour (1.2.0)");
  shell->update_changed(model::update::Idle{});
  EXPECT_EQ(update_section(*shell), Items{});
  EXPECT_EQ(tray_labels(item).back(), "Quitter");
  EXPECT_EQ(tray_labels(item)[tray_labels(item).size() - 2], "—");

  // "Ouvrir Quelt Desktop" presents the window.
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(shell->window())));
  std::int32_t open = 0;
  for (const auto& entry : host().menu(item))
    if (entry.label == "Ouvrir Quelt Desktop") open = entry.id;
  ASSERT_NE(open, 0);
  EXPECT_EQ(host().click(item, open), "");
  EXPECT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell->window())); }, kCore));

  // A status change reaches the item: offline while signed out still reads signed out.
  shell->set_online(false);
  EXPECT_EQ(tray_labels(item).front(), "Non connecté");
}

TEST_F(StatusTest, UnderAnAppImageStartHasAnUpdateOwner) {
  test::TempDir dir;
  const fs::path image = dir.path() / "Quelt_Desktop.AppImage";
  test::write_bytes(image, "image");
  fs::permissions(image, fs::perms::owner_all);
  test::ScopedEnv appimage("APPIMAGE", image.string());
  test::ScopedEnv feed("QUELT_DESKTOP_UPDATE_URL", service.base_url() + "/linux/stable/manifest.json");
  shell->start();
  EXPECT_NE(shell->ctx()->updates.get(), nullptr);
  // Nothing is checked before the first minute.
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace quelt::app
