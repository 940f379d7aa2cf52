// test-label: dbus
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "ffi.hpp"
#include "support/dbus_session.hpp"
#include "support/session_world.hpp"
#include "support/temp_dir.hpp"
#include "system_keychain.hpp"

namespace quelt::ffi {
namespace {

using namespace std::chrono_literals;
using system_keychain::KeychainAction;
using system_keychain::KeychainProblem;
using system_keychain::KeychainProblemKind;
using system_keychain::KeychainService;
using system_keychain::KeychainState;

// The facade over the keychain of a private bus; each call waits on its own promise.
// The interface's main loop: one thread running what the facade hands it, in order.
class MainLoop {
 public:
  MainLoop() : m_thread([this] { run(); }) {}
  ~MainLoop() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  MainThread hand_off() {
    return [this](std::function<void()> work) {
      {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(work));
      }
      m_wake.notify_all();
    };
  }

 private:
  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
      if (m_queue.empty()) return;
      auto work = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  bool m_stop = false;
  std::thread m_thread;
};

struct KeychainWorld {
  MainLoop loop;
  test::TempDir home;
  test::PrivateBus bus;
  std::optional<test::GnomeKeyring> daemon;
  std::shared_ptr<QueltDesktop> facade;

  explicit KeychainWorld(std::optional<std::optional<std::string>> keyring) {
    if (keyring) daemon.emplace(bus, home.path(), *keyring);
    Options options;
    options.session =
        session::SessionConfig::make(home.path() / "data", std::make_shared<test::CountingStore>());
    options.session.system_keychain = std::make_shared<system_keychain::DBusKeychain>(bus.connection());
    options.live_events = false;
    auto created = QueltDesktop::with_options(std::move(options), nullptr, loop.hand_off());
    if (!created) throw std::runtime_error("no facade");
    facade = std::move(*created);
  }
  ~KeychainWorld() { facade.reset(); }

  template <class T, class Start>
  Outcome<T> call(Start start) {
    auto promise = std::make_shared<std::promise<Outcome<T>>>();
    auto future = promise->get_future();
    start([promise](Outcome<T> out) { promise->set_value(std::move(out)); });
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no reply");
    return future.get();
  }
};

TEST(FacadeKeychain, RepairLeavesTheProblemMatchingItsOutcome) {
  struct Case {
    const char* name;
    std::optional<std::optional<std::string>> keyring;  // none: no service at all
    KeychainAction action;
    KeychainState state;
    KeychainService service;
    std::optional<KeychainProblemKind> problem;
  };
  const Case cases[] = {
      {"no service", std::nullopt, KeychainAction::Unlock, KeychainState::Absent, KeychainService::None,
       KeychainProblemKind::Absent},
      {"no default collection", std::optional<std::string>(), KeychainAction::Unlock,
       KeychainState::NoDefault, KeychainService::GnomeKeyring,
       system_keychain::problem_after(KeychainAction::Unlock, KeychainState::NoDefault)->kind},
      {"ready", std::optional<std::string>("test-password"), KeychainAction::Create, KeychainState::Ready,
       KeychainService::GnomeKeyring, std::nullopt},
  };
  for (const auto& c : cases) {
    KeychainWorld world(c.keyring);
    if (c.keyring) {
      ASSERT_TRUE(world.daemon->ready()) << c.name;
    }
    // An older problem is replaced or cleared by the repair.
    world.facade->set_keychain_problem(
        KeychainProblem::make(KeychainAction::Save, KeychainProblemKind::Failed, "old"));

    auto status = world.call<KeychainState>([&](auto r) { world.facade->keychain_status(std::move(r)); });
    EXPECT_EQ(status, c.state) << c.name;
    auto service =
        world.call<KeychainService>([&](auto r) { world.facade->detect_keychain_service(std::move(r)); });
    EXPECT_EQ(service, c.service) << c.name;

    auto repaired = world.call<KeychainState>([&](auto r) {
      if (c.action == KeychainAction::Create)
        world.facade->keychain_create("", std::move(r));
      else
        world.facade->keychain_unlock("", std::move(r));
    });
    ASSERT_TRUE(repaired) << c.name << ": " << repaired.error().debug();
    EXPECT_EQ(*repaired, c.state) << c.name;
    auto remembered = world.facade->keychain_last_problem();
    EXPECT_EQ(remembered.has_value(), c.problem.has_value()) << c.name;
    if (remembered && c.problem) {
      EXPECT_EQ(remembered->kind, *c.problem) << c.name;
      EXPECT_EQ(remembered->action, c.action) << c.name;
      auto expected = system_keychain::problem_after(c.action, c.state)
                          ->diagnosed(c.service, system_keychain::WalletFile::None);
      EXPECT_EQ(*remembered, expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace quelt::ffi
