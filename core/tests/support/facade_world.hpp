// The signed-in facade test world: a desktop facade against the fake service, its listener's calls
// recorded by name, and replies awaited on the main loop they must run on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ffi.hpp"
#include "ffi/facade.hpp"
#include "session/login.hpp"
#include "support/fake_service.hpp"
#include "support/main_loop.hpp"
#include "support/session_world.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"
#include "url.hpp"

namespace quelt::ffi::test_world {

using namespace std::chrono_literals;
using quelt::test::MainLoop;
using quelt::test::RecordedRequest;
using quelt::test::Response;

// The listener's calls, by name.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::optional<NotificationInfo>> notifications;  // what each notification_event carried
  std::vector<ChatEvent> chat_events;  // the chat events themselves, in order
  std::vector<drive::DriveEvent> drive_events;  // the drive events themselves, in order
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return names;
  }
  std::vector<std::optional<NotificationInfo>> notification_records() {
    std::lock_guard lock(mutex);
    return notifications;
  }
  std::vector<ChatEvent> chats() {
    std::lock_guard lock(mutex);
    return chat_events;
  }
  std::vector<drive::DriveEvent> drives() {
    std::lock_guard lock(mutex);
    return drive_events;
  }
  int count(std::string_view name) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
};

class Recorder final : public QueltListener {
 public:
  explicit Recorder(std::shared_ptr<Calls> calls) : m_calls(std::move(calls)) {}
  void session_revoked() override { add("session_revoked"); }
  void chat_event(ChatEvent event) override {
    std::lock_guard lock(m_calls->mutex);
    m_calls->names.push_back("chat_event");
    m_calls->chat_events.push_back(std::move(event));
  }
  void assistant_changed() override { add("assistant_changed"); }
  void assistant_live_changed() override { add("assistant_live_changed"); }
  void queue_event(QueueEvent) override { add("queue_event"); }
  void drive_event(drive::DriveEvent event) override {
    std::lock_guard lock(m_calls->mutex);
    m_calls->names.push_back("drive_event");
    m_calls->drive_events.push_back(std::move(event));
  }
  void notification_event(std::optional<NotificationInfo> info) override {
    std::lock_guard lock(m_calls->mutex);
    m_calls->names.push_back("notification_event");
    m_calls->notifications.push_back(std::move(info));
  }

 private:
  void add(std::string name) {
    std::lock_guard lock(m_calls->mutex);
    m_calls->names.push_back(std::move(name));
  }
  std::shared_ptr<Calls> m_calls;
};

// A pending reply; it checks that it runs on the main loop.
template <class T>
struct Pending {
  std::shared_ptr<std::promise<Outcome<T>>> promise = std::make_shared<std::promise<Outcome<T>>>();
  std::future<Outcome<T>> future = promise->get_future();

  Reply<T> reply(const MainLoop& loop) {
    return [p = promise, id = loop.id()](Outcome<T> out) {
      EXPECT_EQ(std::this_thread::get_id(), id);
      p->set_value(std::move(out));
    };
  }
  Outcome<T> get() {
    if (future.wait_for(40s) != std::future_status::ready) throw std::runtime_error("no reply");
    return future.get();
  }
};

template <class T>
std::string describe(const Outcome<T>& out) {
  return out ? std::string("ok") : out.error().debug();
}

// A signed-out desktop against the fake service; its browser is curl.
struct World {
  MainLoop loop;
  quelt::test::TempDir temp;
  std::shared_ptr<quelt::test::CountingStore> store = std::make_shared<quelt::test::CountingStore>();
  quelt::test::Browser browser{temp.path() / "browser"};
  std::atomic<int> opened{0};
  std::atomic<int> visit_from{1};  // opener calls before this one are not visited
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  quelt::test::FakeService service;
  std::shared_ptr<QueltDesktop> facade;
  bool live_events = false;
  quelt::drive::runtime::DriveOptions drive_options;  // read by make_facade
  // The data root of the facades made from now on; none: "data" in the world's folder. A child
  // process of a test sets its parent's.
  std::optional<std::filesystem::path> data_root;

  explicit World(bool live = false, std::string user = "u1") : live_events(live) {
    const std::string access = quelt::test::jwt_for(user);
    service.route(
        "GET", std::string(session::kMetadataPath),
        Response::json(200, R"({"issuer":")" + service.base_url() + R"(","authorization_endpoint":")" +
                                service.url("/authorize") + R"("})"));
    service.route("GET", "/authorize", [](const RecordedRequest& r) {
      const auto redirect = r.param("redirect_uri").value_or("");
      const auto state = r.param("state").value_or("");
      return Response::empty(302).with_header("Location",
                                              redirect + "?code=c1&state=" + url::form_urlencode(state));
    });
    service.route("POST", "/oauth/token", Response::json(200, quelt::test::token_json(access, "r1")));
    facade = make_facade();
  }
  ~World() { facade.reset(); }

  // A new facade on the same data root, store and listener record.
  std::shared_ptr<QueltDesktop> make_facade() {
    Options options;
    const std::filesystem::path root = data_root.value_or(temp.path() / "data");
    options.session = session::SessionConfig::make(root, store);
    net::Settings settings;
    settings.proxy = net::ProxyMode::None{};
    options.session.network = net::Network::with(root, settings, store);
    options.session.login_timeout = 30s;
    options.session.opener = browser.opener([this](const std::string& url) -> Result<void> {
      if (++opened >= visit_from) browser.visit({url});
      return {};
    });
    options.live_events = live_events;
    options.drive_options = drive_options;
    auto created =
        QueltDesktop::with_options(std::move(options), make_owned<Recorder>(calls), loop.hand_off());
    if (!created) throw std::runtime_error("no facade");
    return std::make_shared<QueltDesktop>(std::move(*created));
  }
  // The facade replaced by a new one (the previous one dropped first), live events as asked.
  void open_facade(bool live) {
    facade.reset();
    live_events = live;
    facade = make_facade();
  }

  Outcome<AccountInfo> restore() {
    Pending<AccountInfo> pending;
    facade->restore(service.base_url(), pending.reply(loop));
    return pending.get();
  }
  Outcome<AccountInfo> login() {
    Pending<AccountInfo> pending;
    facade->login(service.base_url(), pending.reply(loop));
    return pending.get();
  }
  template <class T, class Start>
  Outcome<T> call(Start start) {
    Pending<T> pending;
    start(pending.reply(loop));
    return pending.get();
  }
};

}  // namespace quelt::ffi::test_world
