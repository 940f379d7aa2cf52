// test-label: gui
// The real program's core events, signed in against the fake service: the session kept in the
// session file is restored at start, python3-dbusmock's notification daemon shows the notices and
// sends the user's clicks back, and the service's live stream brings the account's news.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "datadir.hpp"
#include "keychain.hpp"
#include "net/settings.hpp"
#include "support/desktop_world.hpp"
#include "support/eventually.hpp"
#include "support/fake_chat.hpp"
#include "support/fake_notifications.hpp"
#include "support/notify_world.hpp"
#include "support/page_world.hpp"
#include "support/sign_in.hpp"
#include "support/needs.hpp"

namespace quelt::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DesktopEvents : public testing::Test {
 protected:
  void SetUp() override {
    QUELT_NEED(world.ready(), "no Xvfb or no notification daemon");
    auto& service = world.service();
    service.route("GET", "/v1/me/events", Response::event_stream());
    service.route("POST", "/oauth/token", Response::json(200, token_json(jwt_for("u1"), "r2")));
    service.route("GET", "/v1/users/u1/organisations",
                  Response::json(200, R"([{"id":"o1","label":"Ferme des Saules"}])"));
    keep_session();
  }

  // No keychain runs on the world's bus: the session waits in the session file, as the user chose.
  void keep_session() {
    const auto data = world.home() / ".local/share";
    const auto entry = keychain::entry_for(world.service().base_url());
    ASSERT_TRUE(entry.has_value());
    keychain::Sessions sessions{
        {*entry, keychain::StoredSession{world.service().base_url(), "u1", "r1", jwt_for("u1"), 1'900'000'000}}};
    ASSERT_TRUE(keychain::FileStore::write(data / "quelt-desktop" / "session", sessions));
    net::Settings settings;
    settings.proxy = net::ProxyMode::None{};
    settings.session_file = true;
    ASSERT_TRUE(settings.save(datadir::data_root_from(datadir::DataRootFacts{data.string(), {}, {}})));
  }

  // Started in the background; signed in once the live stream of its session is open.
  std::shared_ptr<BodyStream> start(const std::map<std::string, std::string>& env = {}) {
    program = world.launch({"--background"}, env);
    auto stream = world.service().wait_for_stream(0, 90s);
    EXPECT_TRUE(stream) << program->err();
    return stream;
  }

  // A mention of the user in "chan_general", on the feed and told by the live stream.
  json mention(const std::string& id, const std::string& title) {
    json n = FakeNotifications::make(id, FakeNotifications::date_ago(1), "CHAT_MENTION");
    n["documentId"] = "chan_general";
    n["messageId"] = "m1";
    n["title"] = title;
    return n;
  }
  void tell(BodyStream& stream, const json& notification) {
    feed.add(notification);
    stream.send_event(json{{"type", "notification-created"}, {"payload", notification}}.dump());
  }

  // The daemon's number for the notice of that title: it numbers its notices from 1, in order.
  std::optional<std::uint32_t> notice_number(const std::string& title) {
    std::optional<std::uint32_t> number;
    eventually(
        [&] {
          const auto titles = world.notified();
          auto it = std::find(titles.begin(), titles.end(), title);
          if (it != titles.end()) number = static_cast<std::uint32_t>(it - titles.begin() + 1);
          return number.has_value();
        },
        60s);
    return number;
  }
  std::size_t times_notified(const std::string& title) {
    const auto titles = world.notified();
    return static_cast<std::size_t>(std::count(titles.begin(), titles.end(), title));
  }

  std::size_t reads_of(const std::string& channel) {
    return world.service().requests_to("GET", "/v1/chat/channels/" + channel + "/messages").size();
  }

  // Mapped comes before drawn: the picture is kept once the window shows, at that point, a light
  // background (or, `dark`, a dark one).
  bool shot_drawn(unsigned long window, const std::string& name, int x = 20, int y = 300, bool dark = false) {
    return eventually(
        [&] {
          const auto png = world.shot(window, name);
          const auto point = png.empty() ? std::nullopt : pixel(png, x, y);
          return point && (point->red > 128) != dark;
        },
        30s);
  }

  DesktopWorld world{DesktopWorld::Options{.notification_daemon = true}};
  FakeNotifications feed{world.service(), "u1"};
  FakeChat chat{world.service(), "u1"};
  std::unique_ptr<Launch> program;
};

TEST_F(DesktopEvents, EachLiveNotificationIsAnnouncedOnceAndItsClickOpensItsDiscussion) {
  chat.add({{"id", "m1"},
            {"channelId", "chan_general"},
            {"senderId", "u9"},
            {"senderName", "Zoé"},
            {"body", "@Ana tu peux relire le devis ?"},
            {"creationDate", FakeChat::date(1)}});
  auto stream = start();
  ASSERT_TRUE(stream);
  tell(*stream, mention("n_live", "Zoé vous a mentionné"));
  const auto number = notice_number("Zoé vous a mentionné");
  ASSERT_TRUE(number.has_value()) << program->err();
  // A second event is announced in its turn (a notice of its own: it leads elsewhere); by then a
  // repeat of the first would have come.
  json shared = FakeNotifications::make("n_next", FakeNotifications::date_ago(1), "DRIVE_FOLDER_ACCESS");
  shared["title"] = "Marc vous a partagé un dossier";
  tell(*stream, shared);
  ASSERT_TRUE(notice_number("Marc vous a partagé un dossier").has_value()) << program->err();
  EXPECT_EQ(times_notified("Zoé vous a mentionné"), 1u);
  EXPECT_EQ(times_notified("Marc vous a partagé un dossier"), 1u);
  EXPECT_FALSE(world.window_mapped()) << "a notice alone shows no window";

  // The user clicks the first: the window comes with the discussion open, and the service gets the
  // view mark.
  const std::size_t reads = reads_of("chan_general");
  invoke_action(world.bus().connection(), *number, "default");
  auto window = world.wait_for_window();
  ASSERT_TRUE(window.has_value()) << program->err();
  EXPECT_TRUE(eventually([&] { return reads_of("chan_general") > reads; }, 60s));
  EXPECT_TRUE(eventually([&] { return feed.views() == std::vector<std::string>{"n_live"}; }, 60s))
      << testing::PrintToString(feed.views()) << program->err();
  // Drawn with the discussion: its composer's send button at the bottom right.
  EXPECT_TRUE(shot_drawn(*window, "desktop-events-opened", 990, 684, true));

  // Another user writes in another discussion: its notice comes from the message itself.
  const json message = {{"id", "m2"},         {"channelId", "chan_devis"}, {"senderId", "u9"},
                        {"senderName", "Zoé"}, {"body", "Le devis est signé"}, {"creationDate", FakeChat::date(2)}};
  chat.add(message);
  stream->send_event(json{{"type", "chat-message-created"}, {"organisationId", "o1"}, {"payload", message}}.dump());
  EXPECT_TRUE(notice_number("Zoé · Discussion").has_value()) << program->err();
  EXPECT_TRUE(program->running()) << program->err();
}

TEST_F(DesktopEvents, AViewMarkMadeOfflineIsSentOnceTheServiceIsBack) {
  // The queue's debug lines tell when the mark failed.
  auto stream = start({{"SPDLOG_LEVEL", "debug"}});
  ASSERT_TRUE(stream);
  tell(*stream, mention("n_away", "Zoé vous a mentionné"));
  const auto number = notice_number("Zoé vous a mentionné");
  ASSERT_TRUE(number.has_value()) << program->err();

  world.service().set_unreachable(true);
  invoke_action(world.bus().connection(), *number, "default");
  ASSERT_TRUE(world.wait_for_window().has_value()) << program->err();
  ASSERT_TRUE(eventually([&] { return program->err().find("n_away/view failed") != std::string::npos; }, 60s))
      << program->err();
  EXPECT_TRUE(feed.views().empty());

  world.service().set_unreachable(false);
  EXPECT_TRUE(eventually([&] { return feed.views() == std::vector<std::string>{"n_away"}; }, 120s));
  EXPECT_TRUE(program->running());
}

TEST_F(DesktopEvents, ARevokedSessionBringsTheSignInPageWithItsSentence) {
  auto stream = start();
  ASSERT_TRUE(stream);
  // The service forgets the session: the stream is refused and so is the refresh that follows.
  auto& service = world.service();
  service.route("GET", "/v1/me/events", Response::json(401, R"({"error":"unauthorized"})"));
  service.route("POST", "/oauth/token", Response::json(400, R"({"error":"invalid_grant"})"));
  stream->drop();

  const auto number = notice_number("Session Quelt révoquée");
  ASSERT_TRUE(number.has_value()) << program->err();
  // Its click shows the sign-in page, which says why.
  invoke_action(world.bus().connection(), *number, "default");
  auto window = world.wait_for_window();
  ASSERT_TRUE(window.has_value()) << program->err();
  EXPECT_TRUE(shot_drawn(*window, "desktop-events-revoked"));
  EXPECT_TRUE(program->running()) << program->err();
}

}  // namespace
}  // namespace quelt::test
