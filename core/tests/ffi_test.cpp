// test-label: net
#include "ffi.hpp"
#include "ffi/facade.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/organisations.hpp"
#include "notifications.hpp"
#include "session/login.hpp"
#include "support/facade_world.hpp"
#include "support/fake_service.hpp"
#include "support/kill_child.hpp"
#include "support/main_loop.hpp"
#include "support/session_world.hpp"
#include "support/sign_in.hpp"
#include "support/temp_dir.hpp"
#include "url.hpp"

namespace quelt::ffi {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::Response;

using test::MainLoop;

using namespace test_world;

// Follows one account from sign-in to logout and checks what the interface is told on the way. The
// variable is cleared first so that the web addresses checked below do not depend on the
// environment the tests are run from.
TEST(Facade, SignInEndsSignedInWithoutSpuriousReports) {
  ::unsetenv("QUELT_DESKTOP_WEB");
  World world;
  // Without an account the web address is worked out from kDefaultApiBase. After the login the
  // same call follows the account's server, here the local test service, and gives the localhost
  // address.
  EXPECT_EQ(world.facade->web_base(), notifications::web_base(kDefaultApiBase));
  auto account = world.login();
  ASSERT_TRUE(account) << describe(account);
  EXPECT_EQ(*account, (AccountInfo{"u1", "Ana", "Lopez", "ana@example.org", world.service.base_url()}));

  auto state = signed_in(*world.facade);
  ASSERT_TRUE(state);
  // queue notes, chat, assistant and notification changes, live answers, the runner; no live stream
  EXPECT_EQ((*state)->task_count(), 6u);
  // World is built without live events here, so the signed-in state has no event stream and its
  // task count stays at six.
  EXPECT_FALSE((*state)->events());
  EXPECT_EQ(world.facade->account(), account);
  EXPECT_EQ(world.facade->web_base(), "http://localhost:5173");
  EXPECT_EQ(world.facade->notification_settings_url(), "http://localhost:5173/users/u1#notifications");
  EXPECT_FALSE(world.facade->session_unsaved());
  ASSERT_TRUE(world.facade->device_name());

  auto renamed =
      world.call<void>([&](auto reply) { world.facade->set_device_name("Bureau", std::move(reply)); });
  EXPECT_TRUE(renamed) << describe(renamed);
  EXPECT_EQ(world.facade->device_name(), std::string("Bureau"));
  // A name made of blanks alone is refused as invalid input, not stored.
  auto refused = world.call<void>([&](auto reply) { world.facade->set_device_name("  ", std::move(reply)); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);

  auto blocked =
      world.call<std::vector<BlockedAction>>([&](auto r) { world.facade->queue_blocked(std::move(r)); });
  ASSERT_TRUE(blocked) << describe(blocked);
  EXPECT_TRUE(blocked->empty());
  auto pending = world.call<std::vector<PendingAction>>(
      [&](auto r) { world.facade->queue_pending_status(std::move(r)); });
  ASSERT_TRUE(pending) << describe(pending);
  EXPECT_TRUE(pending->empty());
  // The queue was just shown to be empty, so 42 names no action; a retry of an unknown id is an
  // error rather than a silent success.
  auto retried = world.call<void>([&](auto r) { world.facade->queue_retry(42, std::move(r)); });
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().kind(), ErrorKind::InvalidInput);

  world.facade->network_back();  // reported as a queue note
  // Wait for the first report, then leave 300 ms for unwanted ones to show up. The exact
  // comparison then proves two things: network_back() was reported once, and neither the sign-in
  // nor the calls above reported anything.
  ASSERT_TRUE(test::eventually([&] { return !world.calls->get().empty(); }, 40s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(world.calls->get(), std::vector<std::string>{"queue_event"});

  auto out = world.call<void>([&](auto reply) { world.facade->logout(std::move(reply)); });
  EXPECT_TRUE(out) << describe(out);
  EXPECT_FALSE(signed_in(*world.facade));
  // Logging out is not idempotent: the first call drops the signed-in state, so the second gets
  // the same error as other account calls without an account.
  auto again = world.call<void>([&](auto reply) { world.facade->logout(std::move(reply)); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), QueltError::not_signed_in());
  EXPECT_EQ(again.error().message(), "Aucun compte connecté : connectez-vous.");
}

// No login is made in this test. Each listed call must answer with the not-signed-in error itself,
// whether it returns its result directly or through a reply on the main loop.
TEST(Facade, EveryAccountMethodNeedsTheSignedInState) {
  World world;
  const auto not_signed_in = QueltError::not_signed_in();
  using Check = std::function<Outcome<void>()>;
  // Throws the value away and keeps the error, so that calls with different result types fit in
  // one table of checks.
  auto drop_value = [](auto out) -> Outcome<void> {
    if (!out) return std::unexpected(out.error());
    return {};
  };
  const std::vector<std::pair<std::string, Check>> cases = {
      {"organisations",
       [&] {
         return drop_value(world.call<std::vector<OrganisationInfo>>(
             [&](auto r) { world.facade->organisations(std::move(r)); }));
       }},
      {"queue_blocked",
       [&] {
         return drop_value(world.call<std::vector<BlockedAction>>(
             [&](auto r) { world.facade->queue_blocked(std::move(r)); }));
       }},
      {"queue_discard",
       [&] { return world.call<void>([&](auto r) { world.facade->queue_discard(1, std::move(r)); }); }},
      {"set_device_name",
       [&] { return world.call<void>([&](auto r) { world.facade->set_device_name("x", std::move(r)); }); }},
      {"logout", [&] { return world.call<void>([&](auto r) { world.facade->logout(std::move(r)); }); }},
      {"account", [&] { return drop_value(world.facade->account()); }},
      {"device_name", [&] { return drop_value(world.facade->device_name()); }},
  };
  for (const auto& [name, check] : cases) {
    auto out = check();
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), not_signed_in) << name;
  }
  world.facade->network_back();  // nothing, no report
  world.facade->cancel_login();  // nothing pending: at once
  EXPECT_FALSE(world.facade->notification_settings_url());
  EXPECT_FALSE(world.facade->session_unsaved());
  // The absence of a report can only be checked after giving one the time to arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(world.calls->get().empty());
}

TEST(Facade, SecondLoginCancelsTheFirst) {
  World world;
  world.visit_from = 2;  // the first sign-in's page is never visited: it waits
  Pending<AccountInfo> first;
  world.facade->login(world.service.base_url(), first.reply(world.loop));
  // The first login must have opened its page before the second starts. Pages are counted from one
  // and visited from the second on, so the wait makes sure that the first login is the one left
  // hanging and the second the one that completes.
  ASSERT_TRUE(test::eventually([&] { return world.opened >= 1; }));

  auto second = world.login();
  // The first caller still gets its reply, as a cancellation; a login that is replaced must not
  // leave its caller waiting.
  auto cancelled = first.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), QueltError::login_cancelled());
  EXPECT_EQ(cancelled.error().message(), "Connexion annulée.");
  ASSERT_TRUE(second) << describe(second);
  EXPECT_EQ(second->id, "u1");
  EXPECT_TRUE(signed_in(*world.facade));
}

TEST(Facade, ARevokedRefreshIsReportedOnceHoweverManyCallsFail) {
  World world(/*live_events=*/true);
  world.service.route("GET", "/v1/me/events", Response::json(401, R"({"error":"UNAUTHORIZED"})"));
  auto account = world.login();
  ASSERT_TRUE(account) << describe(account);
  // The six tasks of a sign-in without live events, plus one.
  ASSERT_EQ((*signed_in(*world.facade))->task_count(), 7u);  // with the revoked watcher

  world.service.route("GET", test::Match::prefix("/v1/users/"),
                      Response::json(401, R"({"error":"UNAUTHORIZED"})"));
  // From here on access is refused and so is the refresh that should renew it. The routes are
  // changed after the login so that the session is established before it is revoked.
  world.service.route("POST", "/oauth/token", Response::json(400, R"({"error":"invalid_grant"})"));
  // Six calls are started before the first answer is read, so they can run into the refused
  // refresh together. Each caller must get its own Revoked error, while the interface hears
  // session_revoked a single time.
  std::vector<Pending<std::vector<OrganisationInfo>>> calls(6);
  for (auto& call : calls) world.facade->organisations(call.reply(world.loop));
  for (auto& call : calls) {
    auto out = call.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ErrorKind::Revoked) << out.error().debug();
  }
  std::this_thread::sleep_for(500ms);
  // Beside the chat resync of Discussions' first catch-up.
  auto names = world.calls->get();
  // Removes just the chat events; a second session_revoked, or a report under another name, would
  // still fail the comparison.
  std::erase(names, "chat_event");
  EXPECT_EQ(names, std::vector<std::string>{"session_revoked"});
  // The state stays until the interface signs in again or logs out.
  EXPECT_TRUE(signed_in(*world.facade));
}

TEST(Facade, DroppingItWithAStuckBlockingJobReturnsAtOnce) {
  World world;
  ASSERT_TRUE(world.login());
  // A weak pointer watches how long the signed-in state lives without prolonging it.
  std::weak_ptr<Signed> weak = *signed_in(*world.facade);

  // A real lock wait: the test holds the file's lock, the job waits for it on the blocking pool.
  const auto lock_path = world.temp.path() / "held.lock";
  // flock() ties a lock to the open file description, not to the process. The job opens the file
  // by itself and so really waits for this lock, although both run in the same process.
  const int held = ::open(lock_path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The flags are shared and the job takes its captures by value, because the job goes on running
  // after the facade is gone and, if an assertion returns early, after this function too.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto job = [lock_path, entered, finished](const std::shared_ptr<Signed>& state) -> Result<int> {
    const int fd = ::open(lock_path.c_str(), O_RDWR);
    *entered = true;
    ::flock(fd, LOCK_EX);
    ::close(fd);
    // Runs after the facade has been destroyed. It works because the job was handed a shared
    // pointer to the state; a plain reference into the facade would dangle here.
    const int tasks = static_cast<int>(state->task_count());  // still alive: shared
    *finished = true;
    return tasks;
  };
  Pending<int> stuck;
  world.facade->blocking<int>(job, stuck.reply(world.loop));
  ASSERT_TRUE(test::eventually([&] { return entered->load(); }));
  // The flag is raised just before the lock call, so the job gets a moment more to be truly
  // blocked when the facade goes.
  std::this_thread::sleep_for(50ms);

  const auto before = std::chrono::steady_clock::now();
  // Destroying the facade must leave the blocked job behind instead of joining it: the lock is
  // released further down by this same thread, so a join here would be a deadlock.
  world.facade.reset();
  const auto took = std::chrono::steady_clock::now() - before;
  // Waiting for the job would never return while the lock is held; the bound only tells the two
  // apart, generously for a sanitizer build on a loaded machine.
  EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  auto answer = stuck.get();  // the runtime went: the reply says so
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), QueltError::internal());
  EXPECT_FALSE(weak.expired());  // the job still holds the state

  ::flock(held, LOCK_UN);
  ::close(held);
  ASSERT_TRUE(test::eventually([&] { return finished->load(); }));
  // Polled apart from the flag, as the job sets the flag before it returns and lets go of the
  // state.
  ASSERT_TRUE(test::eventually([&] { return weak.expired(); }));
}

TEST(Facade, SettingsWithoutAnAccount) {
  World world;
  auto settings = world.facade->network_settings();
  EXPECT_EQ(settings.proxy, (ProxyChoice{ProxyChoice::None{}}));
  EXPECT_FALSE(settings.upload_limit);

  struct LimitCase {
    std::optional<std::uint64_t> up;
    std::optional<std::uint64_t> down;
    bool ok;
  };
  // Each call sets both limits at once, and an absent value means no limit. 5000 is refused,
  // 100000 is accepted as upload limit, then the last row stores 250000 for download and clears
  // the upload limit, which is why the settings read afterwards show no upload limit.
  for (const auto& c : {LimitCase{5000, std::nullopt, false}, LimitCase{100000, std::nullopt, true},
                        LimitCase{std::nullopt, 250000, true}}) {
    auto out =
        world.call<void>([&](auto r) { world.facade->set_transfer_limits(c.up, c.down, std::move(r)); });
    EXPECT_EQ(out.has_value(), c.ok) << describe(out);
    if (!out) {
      EXPECT_EQ(out.error().kind(), ErrorKind::InvalidInput);
    }
  }
  settings = world.facade->network_settings();
  EXPECT_EQ(settings.upload_limit, std::nullopt);
  EXPECT_EQ(settings.download_limit, 250000u);

  // The scheme is what gets this address refused; the next call passes with an http address and is
  // read back unchanged, user name included.
  auto bad_proxy = world.call<void>([&](auto r) {
    world.facade->set_proxy(ProxyChoice{ProxyChoice::Manual{"ftp://x", std::nullopt}}, std::nullopt,
                            std::move(r));
  });
  ASSERT_FALSE(bad_proxy);
  EXPECT_EQ(bad_proxy.error().kind(), ErrorKind::InvalidInput);
  auto proxy = world.call<void>([&](auto r) {
    world.facade->set_proxy(ProxyChoice{ProxyChoice::Manual{"http://proxy.test:3128", "ana"}}, std::nullopt,
                            std::move(r));
  });
  ASSERT_TRUE(proxy) << describe(proxy);
  EXPECT_EQ(world.facade->network_settings().proxy,
            (ProxyChoice{ProxyChoice::Manual{"http://proxy.test:3128", "ana"}}));

  // No value means that the address is acceptable. Otherwise the text is a whole sentence ready to
  // be shown, hence the checks on its beginning and its full stop.
  EXPECT_EQ(proxy_url_problem("http://proxy.test:3128"), std::nullopt);
  auto problem = proxy_url_problem("");
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("Adresse du proxy refusée : ")) << *problem;
  EXPECT_TRUE(problem->ends_with(".")) << *problem;

  EXPECT_FALSE(world.facade->session_file_offered());
  // The facade refuses the change itself when the file is not offered, so the rule does not depend
  // on the interface hiding the choice.
  auto file = world.call<void>([&](auto r) { world.facade->set_session_file(true, std::move(r)); });
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(),
            QueltError(ErrorKind::InvalidInput, "Garder la session dans un fichier n'est pas proposé ici."));

  auto state = world.call<system_keychain::KeychainState>(
      [&](auto r) { world.facade->keychain_status(std::move(r)); });
  EXPECT_EQ(state, system_keychain::KeychainState::Ready);
  auto service = world.call<system_keychain::KeychainService>(
      [&](auto r) { world.facade->detect_keychain_service(std::move(r)); });
  EXPECT_EQ(service, system_keychain::KeychainService::System);
  auto unlocked = world.call<system_keychain::KeychainState>(
      [&](auto r) { world.facade->keychain_unlock("", std::move(r)); });
  EXPECT_EQ(unlocked, system_keychain::KeychainState::Ready);
  EXPECT_FALSE(world.facade->keychain_last_problem());
  auto support =
      world.call<support::Request>([&](auto r) { world.facade->support_contact("Debian 12", std::move(r)); });
  ASSERT_TRUE(support);
  EXPECT_TRUE(support->url.starts_with(std::string(support::kChatPage)));

  EXPECT_TRUE(core_version().starts_with("desktop/0.1.3 (")) << core_version();
  // No login has been started in this test, so a callback link has nobody waiting for it and false
  // is returned.
  EXPECT_FALSE(deliver_deep_link("fr.queltapp.desktop:/callback?code=x"));
}

TEST(Facade, NotificationPauseEndsByItself) {
  World world;
  // Taken from the facade's own configuration so that the test can write pauses with chosen times,
  // which notifications_pause() does not allow.
  auto network = world.facade->session_config().network;
  auto paused = world.facade->notifications_pause(pause::PauseChoice::OneHour);
  ASSERT_TRUE(paused) << paused.error().debug();
  ASSERT_TRUE(paused->until);
  ASSERT_TRUE(world.facade->notifications_paused());
  ASSERT_TRUE(world.facade->notifications_resume());
  EXPECT_FALSE(world.facade->notifications_paused());

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  struct Case {
    pause::Pause pause;
    bool kept;
  };
  // The pairs are start and end, in seconds. A pause whose end has passed is dropped, and so is
  // one that starts too far ahead, as after a clock set back. The limit lies between 297 and 303
  // seconds: if the facade reads the clock two seconds late, 303 has shrunk to 301 and 297 to 295,
  // so both rows stay on their side. A pause without an end is kept.
  const Case cases[] = {
      {{now - 7200, now - 3600}, false},
      {{now + 303, std::nullopt}, false},  // a second may pass before the facade reads the clock
      {{now + 297, std::nullopt}, true},
      {{now - 10, now + 3600}, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(network->set_notifications_pause(c.pause));
    EXPECT_EQ(world.facade->notifications_paused().has_value(), c.kept) << c.pause.since;
    // The stored settings must agree with the answer: a dropped pause is removed from them, not
    // merely hidden.
    EXPECT_EQ(network->settings().notifications_pause.has_value(), c.kept);
  }
}

TEST(Organisations, ReadsLabelsThenNames) {
  struct Case {
    std::string body;
    std::string expected;  // "id=name;..." or "Json"
  };
  // A label wins over a name, the name serves when there is no label, and with neither the
  // organisation stays listed with an empty name. A missing id or a label of the wrong type fails
  // the whole list instead of skipping one entry.
  const Case cases[] = {
      {R"([{"id":"o1","label":"Ferme","name":"SARL"},{"id":"o2","name":"SARL"},{"id":"o3","label":null}])",
       "o1=Ferme;o2=SARL;o3=;"},
      {"[]", ""},
      {R"([{"label":"x"}])", "Json"},
      {R"([{"id":"o1","label":7}])", "Json"},
      {R"({"id":"o1"})", "Json"},
      {"not json", "Json"},
  };
  for (const auto& c : cases) {
    auto list = organisations_of(c.body);
    std::string got;
    if (!list)
      got = list.error().is<error::Json>() ? "Json" : list.error().debug();
    else
      for (const auto& o : *list) got += o.id + "=" + o.name + ";";
    EXPECT_EQ(got, c.expected) << c.body;
  }
  // The id is encoded as one path segment: the blank becomes + and the slash %2F, so an id cannot
  // add a level to the path.
  EXPECT_EQ(organisations_path("u 1/x"), "/v1/users/u+1%2Fx/organisations");
}

TEST(Organisations, FromTheServer) {
  World world;
  auto account = world.login();
  ASSERT_TRUE(account) << describe(account);
  world.service.route("GET", "/v1/users/u1/organisations",
                      Response::json(200, R"([{"id":"o1","label":"Ferme"},{"id":"o2","name":"SARL"}])"));
  auto list =
      world.call<std::vector<OrganisationInfo>>([&](auto r) { world.facade->organisations(std::move(r)); });
  ASSERT_TRUE(list) << describe(list);
  EXPECT_EQ(*list, (std::vector<OrganisationInfo>{{"o1", "Ferme"}, {"o2", "SARL"}}));

  // The body is valid JSON, so it is the status that makes this fail; the message names the
  // operation and the status.
  world.service.route("GET", "/v1/users/u1/organisations", Response::json(500, "{}"));
  auto refused =
      world.call<std::vector<OrganisationInfo>>([&](auto r) { world.facade->organisations(std::move(r)); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            QueltError(ErrorKind::Server, "Réponse inattendue du serveur : organisations : HTTP 500."));
}

constexpr const char* kFinalSaveChild = "QUELT_FINAL_SAVE_CHILD";

// Read at the program's very end, after the static objects made later are gone.
std::shared_ptr<quelt::test::CountingStore>* final_save_store = nullptr;
// Count taken just before the facade goes. The exit check asks for a higher one, so saves
// attempted earlier, during the login, cannot pass for the final one.
int final_save_saves_before = 0;

// The child: its session is unsaved when its facade goes, then the program ends at once. Exit 0 when
// the save reached the store before the end, 4 when it did not.
TEST(FacadeFinalSaveChild, Run) {
  // Without this guard an ordinary run of all tests would register the exit handler below, and
  // that handler decides the exit status of the whole program.
  if (std::getenv(kFinalSaveChild) == nullptr) GTEST_SKIP() << "run by Facade.ASessionUnsaved... only";
  // Registered before the saving threads' keeper exists, so it runs after that keeper is gone.
  std::atexit([] {
    // The handler reports through the exit status since the test framework has finished by then.
    // _Exit replaces the status returned by main and skips whatever exit work is still left.
    const bool saved = (*final_save_store)->saves.load() > final_save_saves_before;
    std::_Exit(saved ? 0 : 4);
  });
  World world;
  // Allocated and not freed on purpose: the exit handler reads it after World and its own pointer
  // to the store are gone.
  final_save_store = new std::shared_ptr<quelt::test::CountingStore>(world.store);
  // With saves refused the login still succeeds, but leaves a session that is not stored. Saves
  // are allowed again only once that has been confirmed, so the one thing left to store it is the
  // facade's departure.
  world.store->refuse_saves = true;
  ASSERT_TRUE(world.login());
  ASSERT_TRUE(world.facade->session_unsaved());
  world.store->refuse_saves = false;
  // Makes the last save slower than the end of the program, so that it is lost unless the program
  // waits for it.
  world.store->save_delay_ms = 500;
  final_save_saves_before = world.store->saves.load();
  world.facade.reset();
}

TEST(Facade, ASessionUnsavedWhenTheFacadeGoesIsSavedBeforeTheProgramEnds) {
  // Needs a process of its own, because what is tested happens while a program ends. The variable
  // lets the child test run instead of being skipped.
  const pid_t child = quelt::test::spawn_self("FacadeFinalSaveChild.Run", {{kFinalSaveChild, "1"}});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so this must hold before WEXITSTATUS is
  // used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: the program ended before the session was saved";
}

}  // namespace
}  // namespace quelt::ffi
