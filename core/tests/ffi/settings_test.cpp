// test-label: dbus
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "ffi/facade.hpp"
#include "keychain/secret_service.hpp"
#include "session/login.hpp"
#include "support/dbus_session.hpp"
#include "support/fake_service.hpp"
#include "support/main_loop.hpp"
#include "support/session_world.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"
#include "system_keychain.hpp"
#include "url.hpp"

namespace quelt::ffi {
namespace {

using namespace std::chrono_literals;
using system_keychain::KeychainAction;
using system_keychain::KeychainProblem;
using system_keychain::KeychainProblemKind;
using system_keychain::KeychainService;
using system_keychain::KeychainState;

using test::MainLoop;

// The facade over the keychain of a private bus; each call waits on its own promise.
struct KeychainWorld {
  // Members are destroyed from the bottom up, so the facade and the keyring daemon go before the
  // bus they talk over, and the home directory outlives the daemon that was started in it.
  MainLoop loop;
  test::TempDir home;
  test::PrivateBus bus;
  // Empty when a test wants a bus with no keychain service on it, so it must be checked before
  // use.
  std::optional<test::GnomeKeyring> daemon;
  std::shared_ptr<QueltDesktop> facade;

  // `adjust` changes the options before the facade is made (the store, the sign-in's opener).
  explicit KeychainWorld(std::optional<std::optional<std::string>> keyring,
                         const std::function<void(KeychainWorld&, Options&)>& adjust = {}) {
    // The two levels of the option say different things. With no outer value no daemon is started;
    // with an outer value but no inner one it runs without a password, which the tests use for a
    // keychain with no default collection.
    if (keyring) daemon.emplace(bus, home.path(), *keyring);
    Options options;
    options.session =
        session::SessionConfig::make(home.path() / "data", std::make_shared<test::CountingStore>());
    // Built on the private bus, so the tests never reach the keychain of the user who runs them.
    options.session.system_keychain = std::make_shared<system_keychain::DBusKeychain>(bus.connection());
    options.live_events = false;
    // Comes after the defaults, so a test can replace any of them, and before the facade takes the
    // options over.
    if (adjust) adjust(*this, options);
    auto created = QueltDesktop::with_options(std::move(options), {}, loop.hand_off());
    if (!created) throw std::runtime_error("no facade");
    facade = std::make_shared<QueltDesktop>(std::move(*created));
  }
  // Drops the facade while the loop, the bus and the daemon are all still there, so nothing it
  // does on its way out finds them gone.
  ~KeychainWorld() { facade.reset(); }

  // Turns a call that answers through a callback into one that waits. The promise is shared
  // because it can't be copied while a callback may need to be, and because a reply that arrives
  // after the timeout must still find it alive.
  template <class T, class Start>
  Outcome<T> call(Start start) {
    auto promise = std::make_shared<std::promise<Outcome<T>>>();
    auto future = promise->get_future();
    start([promise](Outcome<T> out) { promise->set_value(std::move(out)); });
    // A lost reply becomes a failed test after a minute instead of a run that hangs.
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no reply");
    return future.get();
  }
};

// After a repair, the remembered problem has to describe the state the repair ended in. With no
// service it is Absent, with no default collection it is whatever problem_after gives for Unlock,
// and with a ready keychain it is cleared.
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
    // Each case gets its own bus and daemon, as the state of one keychain must not carry over to
    // the next.
    KeychainWorld world(c.keyring);
    // The daemon exists only when the case asked for one; without this check the "no service" case
    // would read an empty optional.
    if (c.keyring) {
      ASSERT_TRUE(world.daemon->ready()) << c.name;
    }
    // An older problem is replaced or cleared by the repair.
    world.facade->set_keychain_problem(
        KeychainProblem::make(KeychainAction::Save, KeychainProblemKind::Failed, "old"));

    auto status = world.call<KeychainState>([&](auto r) { world.facade->keychain_status(std::move(r)); });
    // Checked before the repair as well: none of these repairs changes the state, so the same
    // value is expected from both calls.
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
    // The line above has already reported a mismatch between the two; this condition only keeps
    // the details from being read when either is missing.
    if (remembered && c.problem) {
      EXPECT_EQ(remembered->kind, *c.problem) << c.name;
      EXPECT_EQ(remembered->action, c.action) << c.name;
      // Safe to dereference because this branch is reached only when the case expects a problem.
      // The remembered one also carries the diagnosis, so the expected one is completed with the
      // detected service before they are compared.
      auto expected = system_keychain::problem_after(c.action, c.state)
                          ->diagnosed(c.service, system_keychain::WalletFile::None);
      EXPECT_EQ(*remembered, expected) << c.name;
    }
  }
}

// Signing in again from a stored session can fail because the store refuses to be read. The caller
// gets the error, and the facade must also keep it as a keychain problem that can be asked for
// later.
TEST(FacadeKeychain, ARestoreThatMeetsAKeychainErrorRemembersItsProblem) {
  // The user chose the session file, which others can read: the store refuses it.
  std::shared_ptr<keychain::KeychainOrMemory> store;
  KeychainWorld world(std::nullopt, [&](KeychainWorld& w, Options& options) {
    const auto file = w.home.path() / "quelt-desktop" / "session";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "{}";
    // Mode 0644 gives the group and everyone else read access, which is what makes the store
    // refuse the file; its content plays no part.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // The list of keychains is empty, so the chosen file is the only place the session can be
    // looked for. The pointer is kept outside the callback because the test asks the same store
    // again later.
    store = std::make_shared<keychain::KeychainOrMemory>(
        std::vector<std::shared_ptr<keychain::SecretStore>>{}, file, /*file_chosen=*/true);
    options.session.store = store;
    options.session.keychain = store;
  });
  // Clears whatever making the facade may have remembered, so that a problem found afterwards can
  // only come from the restore.
  world.facade->set_keychain_problem(std::nullopt);

  auto restored = world.call<AccountInfo>(
      [&](auto r) { world.facade->restore("https://api.example.org", std::move(r)); });
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), ErrorKind::Keychain) << restored.error().debug();

  // The same refusal, read again from the store.
  auto refused = store->load(*keychain::entry_for("https://api.example.org"));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<error::SessionFile>()) << refused.error().debug();
  // The expected problem is filed under Save, even though the session was being read. It is built
  // from a second refusal by the same store, so the test doesn't depend on the wording of the
  // error.
  const auto expected = system_keychain::problem_of_error(KeychainAction::Save, refused.error())
                            .diagnosed(KeychainService::None, system_keychain::WalletFile::None);
  EXPECT_EQ(world.facade->keychain_last_problem(), expected);
  EXPECT_FALSE(signed_in(*world.facade));
}

// Signs in while the keychain can't store anything, then repairs it and checks that the session
// was written without a second sign-in. The service and the browser are declared before the world,
// so they outlive the facade that uses them.
TEST(FacadeKeychain, CreatingTheKeychainSavesTheUnsavedSession) {
  // The keychain service runs without any default collection: the new session cannot be saved.
  test::FakeService service;
  std::unique_ptr<test::Browser> browser;
  KeychainWorld world(std::optional<std::string>(), [&](KeychainWorld& w, Options& options) {
    service.route(
        "GET", std::string(session::kMetadataPath),
        test::Response::json(200, R"({"issuer":")" + service.base_url() + R"(","authorization_endpoint":")" +
                                      service.url("/authorize") + R"("})"));
    // Stands in for a user who agrees at once: it redirects straight back with a code. The state
    // has to be returned unchanged, as a different one would end the sign-in with a StateMismatch;
    // it is encoded so that it survives as a query value.
    service.route("GET", "/authorize", [](const test::RecordedRequest& r) {
      const auto redirect = r.param("redirect_uri").value_or("");
      const auto state = r.param("state").value_or("");
      return test::Response::empty(302).with_header(
          "Location", redirect + "?code=c1&state=" + url::form_urlencode(state));
    });
    service.route("POST", "/oauth/token",
                  test::Response::json(200, test::token_json(test::jwt_for("u1"), "r1")));
    // The only keychain offered is the one on the private bus, so the first save has to fail there
    // and the session stays in memory.
    auto store =
        std::make_shared<keychain::KeychainOrMemory>(std::vector<std::shared_ptr<keychain::SecretStore>>{
            std::make_shared<keychain::OsKeychain>(w.bus.address())});
    options.session.store = store;
    options.session.keychain = store;
    net::Settings settings;
    // The fake service runs on this machine, so a proxy set in the environment must not get in
    // between.
    settings.proxy = net::ProxyMode::None{};
    options.session.network = net::Network::with(w.home.path() / "data", settings, store);
    // Shorter than the minute that call waits, so a sign-in that stalls ends with its own error
    // instead of "no reply".
    options.session.login_timeout = 30s;
    browser = std::make_unique<test::Browser>(w.home.path() / "browser");
    options.session.opener = browser->opener();
  });
  ASSERT_TRUE(world.daemon->ready());

  auto account =
      world.call<AccountInfo>([&](auto r) { world.facade->login(service.base_url(), std::move(r)); });
  ASSERT_TRUE(account) << account.error().debug();
  // The precondition of the whole test: the sign-in succeeded although nothing could be saved. If
  // this were false, the repair below would have nothing to prove.
  ASSERT_TRUE(world.facade->session_unsaved());

  // The user gives the keychain a default collection (the service's session collection, which
  // needs no prompt), then asks for the repair.
  GError* error = nullptr;
  // The alias "default" is what makes a collection the default one. The call takes over the
  // floating parameters, so only the reply has to be released; the error is set only when the
  // reply is null.
  GVariant* aliased = g_dbus_connection_call_sync(
      world.bus.connection(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "SetAlias",
      g_variant_new("(so)", "default", "/org/freedesktop/secrets/collection/session"), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(aliased, nullptr) << error->message;
  g_variant_unref(aliased);

  // The repair finds a default collection this time, so it ends in Ready and then has to save the
  // session held in memory.
  auto created = world.call<KeychainState>([&](auto r) { world.facade->keychain_create("", std::move(r)); });
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(*created, KeychainState::Ready);
  EXPECT_FALSE(world.facade->session_unsaved());
  EXPECT_FALSE(world.facade->keychain_last_problem());

  // Another client of the keychain finds the session there.
  auto kept = keychain::OsKeychain(world.bus.address()).load(*keychain::entry_for(service.base_url()));
  ASSERT_TRUE(kept) << kept.error().debug();
  // A load can succeed and still find nothing, so this is checked apart from the error before the
  // session is read.
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ((*kept)->account_id, "u1");
  EXPECT_EQ((*kept)->refresh_token, "r1");
}

}  // namespace
}  // namespace quelt::ffi
