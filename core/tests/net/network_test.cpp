// test-label: net
#include "net/network.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "keychain.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace quelt::net {
namespace {

using namespace std::chrono_literals;

// The memory store, with writes or reads that can be made to fail as a keychain would.
class FaultyStore final : public keychain::SecretStore {
 public:
  // Session calls go straight to the memory store. The two switches below act on text entries
  // only, so a test that refuses reads or writes leaves sessions working.
  Result<std::optional<keychain::StoredSession>> load(std::string_view e) override {
    return m_memory.load(e);
  }
  Result<void> save(std::string_view e, const keychain::StoredSession& s) override {
    return m_memory.save(e, s);
  }
  Result<void> wipe(std::string_view e) override { return m_memory.wipe(e); }
  Result<std::optional<std::string>> load_text(std::string_view e) override {
    // The refusal comes before the memory is touched, so the entry survives and can be read again
    // once the flag is cleared.
    if (refuse_reads) return std::unexpected(error::Keychain{"verrouillé"});
    return m_memory.load_text(e);
  }
  Result<void> save_text(std::string_view e, std::string_view t) override {
    // Hands out a copy of the chosen error, so each text write fails the same way until the test
    // resets the field.
    if (refuse_writes) return std::unexpected(*refuse_writes);
    return m_memory.save_text(e, t);
  }
  Result<void> wipe_text(std::string_view e) override { return m_memory.wipe_text(e); }

  // Looks at the memory directly, past both switches, so a test can check the entries even while
  // the store refuses. A missing entry and a failed load both read as nullopt.
  std::optional<std::string> text(std::string_view e) { return m_memory.load_text(e).value_or(std::nullopt); }

  // Holds the error itself rather than a flag, because the network reports Keychain and
  // KeychainUnavailable with different texts.
  std::optional<error::Error> refuse_writes;
  bool refuse_reads = false;

 private:
  keychain::MemoryKeychain m_memory;
};

// Each test gets its own runtime, directory and store. Networks created within one test share that
// directory and store, so a later one can find what an earlier one saved.
class NetworkTest : public ::testing::Test {
 protected:
  // A constructor cannot use ASSERT_*, so a runtime that fails to start is reported by throwing,
  // which gtest counts as a failure of the test.
  NetworkTest() {
    auto created = rt::Runtime::create();
    if (!created) throw std::runtime_error("no runtime");
    runtime = *created;
  }
  // The body of a destructor runs before the members go, so the directory and the store still
  // exist while the runtime shuts down.
  ~NetworkTest() override { runtime->shutdown(); }

  // Runs a coroutine on the runtime and blocks the test's thread until it ends. The strand keeps
  // its handlers from running at the same time, get() rethrows whatever the coroutine threw, and
  // the limit of 30 s turns a hang into a failure.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto future = asio::co_spawn(asio::make_strand(runtime->executor()), std::move(body), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("hangs");
    return future.get();
  }

  std::shared_ptr<Network> network(Settings settings = {}) {
    return Network::with(dir.path(), settings, store);
  }
  // Reads the file anew at each call, so a test compares what was really saved, not what the
  // network holds in memory.
  Settings on_disk() const { return Settings::load(dir.path()); }

  std::shared_ptr<rt::Runtime> runtime;
  test::TempDir dir;
  std::shared_ptr<FaultyStore> store = std::make_shared<FaultyStore>();
};

// Takes its arguments by value, so the coroutine's frame owns them across each suspension. A
// failure to send comes back as the Result, without reading a body.
asio::awaitable<Result<std::string>> get_text(HttpClient client, std::string url) {
  CO_TRY(Response response, co_await client.send(Request(url)));
  co_return co_await response.collect();
}

TEST_F(NetworkTest, ARefusedStoredProxyFallsBackToTheSystemsAndKeepsTheChoice) {
  test::FakeService service;
  service.route("GET", "/x", test::Response::text(200, "ok"));
  Settings settings;
  // Put directly into the settings, this address without a scheme escapes the check that set_proxy
  // makes, as a damaged or hand-edited file could.
  settings.proxy = ProxyMode::Manual{"proxy.example:3128", "bob"};
  auto net = network(settings);
  // The refused address stays in the settings as it was typed; only the client does without it.
  EXPECT_EQ(net->settings().proxy, settings.proxy);
  Result<std::string> got = run(get_text(net->client(), service.url("/x")));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(*got, "ok");
  // Its address fails the check: ready looks again next time and changes nothing now.
  auto changes = net->changes();
  // The choice names a user, which would normally call for a password lookup and a new generation;
  // the refused address prevents both.
  run(net->ready());
  EXPECT_FALSE(changes.has_changed());
}

TEST_F(NetworkTest, SetProxyStoresTheNormalisedChoice) {
  // The first row shows the rules together: spaces are trimmed, scheme and host go to lower case
  // and the final slash is dropped. A port equal to the scheme's default disappears (80 for http,
  // 443 for https), while 3128 and 1080 stay. A user name that is empty or only spaces is stored
  // as none.
  struct Case {
    std::string url;
    std::optional<std::string> username;
    ProxyMode stored;
  } cases[] = {
      {" HTTP://Proxy.Example:3128/ ", "  bob  ", ProxyMode::Manual{"http://proxy.example:3128", "bob"}},
      {"http://proxy.example:80", "   ", ProxyMode::Manual{"http://proxy.example", std::nullopt}},
      {"https://proxy.example:443/", std::nullopt, ProxyMode::Manual{"https://proxy.example", std::nullopt}},
      {"socks5h://127.0.0.1:1080", "", ProxyMode::Manual{"socks5h://127.0.0.1:1080", std::nullopt}},
  };
  auto net = network();
  for (const Case& c : cases) {
    Result<void> set = net->set_proxy(ProxyMode::Manual{c.url, c.username}, std::nullopt);
    ASSERT_TRUE(set) << c.url << ": " << set.error().debug();
    EXPECT_EQ(net->settings().proxy, c.stored) << c.url;
    EXPECT_EQ(on_disk().proxy, c.stored) << c.url;
  }
  // Without a scheme the address is refused before anything is stored, so the choice of the last
  // accepted row must still be in force.
  Result<void> refused = net->set_proxy(ProxyMode::Manual{"proxy:3128", std::nullopt}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().display(),
      "valeur refusée : adresse du proxy refusée : elle commence par http://, https:// ou socks5:// (par "
      "exemple http://proxy:3128)");
  EXPECT_EQ(net->settings().proxy, cases[3].stored);
}

// Each step changes the proxy; the entries of the secret store and the password held follow.
TEST_F(NetworkTest, ThePasswordEntryFollowsTheProxy) {
  // An entry is named after the host and port alone, without scheme or user name. That is why a
  // new user name keeps the password while a new port loses it.
  const std::string a = "proxy@proxy.example:3128";
  const std::string b = "proxy@proxy.example:8080";
  // The steps build on each other, so their order matters. A password of nullopt means none was
  // given: the stored one is kept if host and port are unchanged, and wiped otherwise. An empty
  // string asks for removal. In the third step the move from 3128 to 8080 empties the first entry
  // without creating the second.
  struct Step {
    const char* name;
    ProxyMode mode;
    std::optional<std::string> password;
    std::optional<std::string> in_a, in_b;
    bool has_password;
  } steps[] = {
      {"a manual proxy with a password", ProxyMode::Manual{"http://proxy.example:3128", "u"}, "p1", "p1",
       std::nullopt, true},
      {"only the user name changes", ProxyMode::Manual{"http://proxy.example:3128", "v"}, std::nullopt, "p1",
       std::nullopt, true},
      {"another port without a password", ProxyMode::Manual{"http://proxy.example:8080", "v"}, std::nullopt,
       std::nullopt, std::nullopt, false},
      {"that port with a password", ProxyMode::Manual{"http://proxy.example:8080", "v"}, "p2", std::nullopt,
       "p2", true},
      {"back to the system's", ProxyMode::System{}, std::nullopt, std::nullopt, std::nullopt, false},
      {"no user name: the password is dropped", ProxyMode::Manual{"http://proxy.example:3128", std::nullopt},
       "p3", std::nullopt, std::nullopt, false},
      {"a user name and a password again", ProxyMode::Manual{"http://proxy.example:3128", "u"}, "p4", "p4",
       std::nullopt, true},
      {"an empty password removes it", ProxyMode::Manual{"http://proxy.example:3128", "u"}, "", std::nullopt,
       std::nullopt, false},
  };
  auto net = network();
  for (const Step& s : steps) {
    Result<void> set = net->set_proxy(s.mode, s.password);
    ASSERT_TRUE(set) << s.name << ": " << set.error().debug();
    EXPECT_EQ(store->text(a), s.in_a) << s.name;
    EXPECT_EQ(store->text(b), s.in_b) << s.name;
    // The store and the password held in memory are checked separately, since one could be updated
    // without the other.
    EXPECT_EQ(net->snapshot().has_password, s.has_password) << s.name;
  }
}

// A refused keychain write changes nothing, the password already stored included.
TEST_F(NetworkTest, ARefusedPasswordLeavesEverythingAsItWas) {
  const std::string a = "proxy@proxy.example:3128";
  auto net = network();
  ASSERT_TRUE(net->set_proxy(ProxyMode::Manual{"http://proxy.example:3128", "u"}, "p1"));
  const ProxyMode before = net->settings().proxy;
  // A refusal is shown with a fixed text, so the keychain's own "refus" does not appear; an
  // unavailable keychain keeps its detail, "absent".
  struct Case {
    error::Error failure;
    std::string shown;
  } cases[] = {
      {error::Keychain{"refus"}, "trousseau : le trousseau a refusé le mot de passe du proxy"},
      {error::KeychainUnavailable{"absent"}, "aucun trousseau : absent"},
  };
  for (const Case& c : cases) {
    // Two ways to lose p1: the same address would overwrite it with p2, and another port would
    // wipe it after writing a new entry. Both need the write to succeed before anything else is
    // touched.
    for (const ProxyMode& next : {ProxyMode(ProxyMode::Manual{"http://proxy.example:3128", "u"}),
                                  ProxyMode(ProxyMode::Manual{"http://proxy.example:8080", "u"})}) {
      store->refuse_writes = c.failure;
      // Subscribed anew for each attempt, after the setup that did change the proxy, so only this
      // refused call could mark it as changed.
      auto changes = net->changes();
      Result<void> set = net->set_proxy(next, "p2");
      store->refuse_writes.reset();
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().display(), c.shown);
      EXPECT_EQ(store->text(a), "p1");
      EXPECT_EQ(store->text("proxy@proxy.example:8080"), std::nullopt);
      EXPECT_EQ(net->settings().proxy, before);
      EXPECT_EQ(on_disk().proxy, before);
      EXPECT_TRUE(net->snapshot().has_password);
      EXPECT_FALSE(changes.has_changed());
    }
  }
}

TEST_F(NetworkTest, LimitsBelowTheMinimumAreRefused) {
  // The minimum is inclusive: 10000 bytes per second pass and 9999 do not. No value means no
  // limit, whereas 0 is refused like other low rates. Both values are checked before either is
  // applied: for 50000 up and 9999 down, the upload rate must stay at the 10000 set by the first
  // row.
  struct Case {
    std::optional<std::uint64_t> up, down;
    bool accepted;
  } cases[] = {
      {10000, 50000, true},
      {9999, 50000, false},
      {50000, 9999, false},
      {0, std::nullopt, false},
      {std::nullopt, std::nullopt, true},
      {std::nullopt, 10000, true},
  };
  auto net = network();
  for (const Case& c : cases) {
    // Read just before the call, because each accepted row changes the rates that the next refused
    // one must preserve.
    const auto up_before = net->throttle().upload->rate();
    const auto down_before = net->throttle().download->rate();
    Result<void> set = net->set_limits(c.up, c.down);
    EXPECT_EQ(set.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(set.error().display(), "valeur refusée : un débit maximal se règle à 0,01 Mo/s au moins");
      EXPECT_EQ(net->throttle().upload->rate(), up_before);
      EXPECT_EQ(net->throttle().download->rate(), down_before);
      continue;
    }
    // An accepted limit acts at once on the shared throttle and is also written to the file.
    EXPECT_EQ(net->throttle().upload->rate(), c.up);
    EXPECT_EQ(net->throttle().download->rate(), c.down);
    EXPECT_EQ(on_disk().upload_limit, c.up);
    EXPECT_EQ(on_disk().download_limit, c.down);
  }
}

TEST_F(NetworkTest, ReadyReadsThePasswordOnceAndOnlyWhenOneIsNeeded) {
  ASSERT_TRUE(store->save_text("proxy@proxy.example:3128", "secret"));
  // The generation counts lookups that ended: 0 when no password is needed, 1 after a read. A
  // keychain that refuses also gives 1, without a password, so the failed read is not tried again
  // by the second call.
  struct Case {
    const char* name;
    ProxyMode mode;
    bool refuse_reads;
    std::uint64_t generation;
    bool has_password;
  } cases[] = {
      {"the system's", ProxyMode::System{}, false, 0, false},
      {"a manual proxy without user", ProxyMode::Manual{"http://proxy.example:3128", std::nullopt}, false, 0,
       false},
      {"a manual proxy with a user", ProxyMode::Manual{"http://proxy.example:3128", "u"}, false, 1, true},
      {"a keychain that refuses", ProxyMode::Manual{"http://proxy.example:3128", "u"}, true, 1, false},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.proxy = c.mode;
    auto net = network(settings);
    store->refuse_reads = c.refuse_reads;
    // Reads were still allowed during construction, so this shows that creating a network does not
    // fetch the password; ready does.
    EXPECT_FALSE(net->snapshot().has_password) << c.name;
    run(net->ready());
    // A second lookup would move the generation to 2.
    run(net->ready());
    store->refuse_reads = false;
    EXPECT_EQ(net->changes().borrow(), c.generation) << c.name;
    EXPECT_EQ(net->snapshot().has_password, c.has_password) << c.name;
  }
  // A proxy chosen before ready is never overwritten by its lookup.
  Settings settings;
  settings.proxy = ProxyMode::Manual{"http://proxy.example:3128", "u"};
  auto net = network(settings);
  // This choice moves the generation to 1. If ready still ran the lookup for the initial proxy,
  // the count would go further or the choice would be replaced.
  ASSERT_TRUE(net->set_proxy(ProxyMode::None{}, std::nullopt));
  run(net->ready());
  EXPECT_EQ(net->changes().borrow(), 1u);
  EXPECT_EQ(net->settings().proxy, ProxyMode(ProxyMode::None{}));
}

TEST_F(NetworkTest, OnlyClientChangesMoveTheGeneration) {
  auto net = network();
  auto changes = net->changes();
  // These three setters save their change but leave the client alone, so subscribers have no
  // reason to fetch a new one.
  ASSERT_TRUE(net->set_limits(20000, std::nullopt));
  ASSERT_TRUE(net->set_session_file(true));
  ASSERT_TRUE(net->set_notifications_pause(pause::Pause{.since = 1000, .until = 2000}));
  EXPECT_FALSE(changes.has_changed());
  // A copy kept from before the change, to compare connection pools: a new proxy brings a new
  // pool, while two calls without a change between them share one.
  const HttpClient old = net->client();
  ASSERT_TRUE(net->set_proxy(ProxyMode::None{}, std::nullopt));
  EXPECT_TRUE(changes.has_changed());
  EXPECT_FALSE(old.same_pool(net->client()));
  EXPECT_TRUE(net->client().same_pool(net->client()));
  // The proxy change saved the file again after this option was set, so each save must carry the
  // whole settings, not just the field that changed.
  EXPECT_TRUE(on_disk().session_file);
}

// Changes the proxy in the middle of an answer. The order is what makes the test: first chunk
// read, proxy changed, and only then the rest sent, so the remainder has to arrive through the
// client that was replaced.
asio::awaitable<Result<std::string>> read_across_a_change(std::shared_ptr<Network> net, std::string url,
                                                          std::shared_ptr<test::BodyStream>* stream,
                                                          test::FakeService* service) {
  CO_TRY(Response response, co_await net->client().send(Request(url)));
  // Having a chunk in hand proves that the answer had started before the proxy changes.
  CO_TRY(std::optional<std::string> first, co_await response.next_chunk());
  // The user picks another proxy while the answer streams in (a setter writes the settings file: on
  // the blocking pool).
  auto pick = [net] { return net->set_proxy(ProxyMode::None{}, std::nullopt); };
  CO_TRY_VOID(co_await rt::on_pool(std::move(pick), rt::Unfinished::Io));
  *stream = service->wait_for_stream(0, 5000ms);
  (*stream)->send("rest");
  (*stream)->finish();
  // collect returns only what has not been read yet, hence the first chunk is put back in front.
  CO_TRY(std::string rest, co_await response.collect());
  co_return first.value_or("") + rest;
}

TEST_F(NetworkTest, RequestsInFlightFinishOnTheirClient) {
  test::FakeService service;
  auto body = std::make_shared<test::BodyStream>();
  service.route("GET", "/long", test::Response::streaming(200, "text/plain", body));
  // Queued before the request, so the client has a chunk to read at once; otherwise it would wait
  // for one while the coroutine that sends the rest waits for it.
  body->send("first ");
  auto net = network();
  std::shared_ptr<test::BodyStream> stream;
  // The coroutine writes the service's stream through this pointer. The locals outlive it because
  // run blocks until it ends.
  Result<std::string> got = run(read_across_a_change(net, service.url("/long"), &stream, &service));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(*got, "first rest");
  // The service marks the stream once its last write is done, which may come after the client read it.
  ASSERT_TRUE(stream->wait_until_ended(5000ms));
  EXPECT_EQ(stream->end(), test::BodyStream::End::Finished);
}

TEST_F(NetworkTest, AFailedSaveKeepsTheChangeInForce) {
  auto net = network();
  std::filesystem::create_directory(dir.path() / "settings.json");  // nothing can be renamed over it
  auto changes = net->changes();
  // The change is applied first and saved afterwards, so an error here does not mean it was
  // undone: the new proxy is in force and subscribers are told. A refused password, in contrast,
  // stops the call before anything changes.
  Result<void> set = net->set_proxy(ProxyMode::None{}, std::nullopt);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is<error::Io>()) << set.error().debug();
  EXPECT_EQ(net->settings().proxy, ProxyMode(ProxyMode::None{}));
  EXPECT_TRUE(changes.has_changed());
}

// Concurrent setters: the file always ends with the latest state.
TEST_F(NetworkTest, ConcurrentChangesLeaveTheLatestStateOnDisk) {
  auto net = network();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    // Even threads set limits and odd ones the session file option, so the writers touch different
    // fields of the same file. The limits run from 10000 to 12009, which keeps them above the
    // minimum and so accepted.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([net, t] {
        for (int i = 0; i < 10; ++i) {
          // Only the race between the writers is tested, not each write's answer.
          if (t % 2 == 0)
            (void)net->set_limits(10000 + static_cast<std::uint64_t>(t * 1000 + i), std::nullopt);
          else
            (void)net->set_session_file(i % 2 == 0);
        }
      });
    }
    // The comparison needs the setters to have returned; until then memory may be ahead of the
    // file.
    for (auto& thread : threads) thread.join();
    // A writer that saved an older copy of the settings last would leave the two different.
    EXPECT_EQ(on_disk(), net->settings()) << "round " << round;
  }
}

TEST_F(NetworkTest, AnnouncementsCountFromTheRightMoment) {
  constexpr std::int64_t kSince = 1'700'000'000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // A missing said_from means announcements are held; otherwise it is the moment from which they
  // count. A pause already holds shortly before its start: 299 s before is held, 301 s before is
  // free and gives now. The end is exclusive, so second 3599 is held and 3600 is not. At 9000 the
  // answer is still the end, 3600, not now.
  struct Case {
    const char* name;
    std::optional<pause::Pause> pause;
    std::int64_t now;
    std::optional<std::int64_t> said_from;
  } cases[] = {
      {"no pause", std::nullopt, kSince, kMin},
      {"just before the pause: held", pause::Pause{kSince, std::nullopt}, kSince - 299, std::nullopt},
      {"well before the pause: free", pause::Pause{kSince, std::nullopt}, kSince - 301, kSince - 301},
      {"a pause without end", pause::Pause{kSince, std::nullopt}, kSince + 1'000'000, std::nullopt},
      {"the last second of an hour", pause::Pause{kSince, kSince + 3600}, kSince + 3599, std::nullopt},
      {"the hour is over", pause::Pause{kSince, kSince + 3600}, kSince + 3600, kSince + 3600},
      {"long after the hour", pause::Pause{kSince, kSince + 3600}, kSince + 9000, kSince + 3600},
  };
  // One network serves the rows in turn. The row without a pause has to come first: clearing a
  // pause records a resume moment, and the answer would no longer be the lowest value.
  auto net = network();
  for (const Case& c : cases) {
    ASSERT_TRUE(net->set_notifications_pause(c.pause));
    EXPECT_EQ(net->notifications_said_from(c.now), c.said_from) << c.name;
  }
}

// Whole seconds since the epoch, the unit in which pauses are expressed here.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(NetworkTest, EndingAPauseRecordsWhenAnnouncementsResume) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> earlier_end;  // a first pause ended before, whose resume moment is kept
    pause::Pause pause;                       // relative to now
    bool resumes_at_end;                      // else: at now
  } cases[] = {
      {"an end already passed", std::nullopt, {-7200, -3600}, true},
      {"before its end", std::nullopt, {-10, 3600}, false},
      {"without end", std::nullopt, {-10, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    // A new network for each case, since the resume moment recorded by one would carry over to the
    // next.
    auto net = network();
    const std::int64_t now = unix_now();
    pause::Pause running{now + c.pause.since,
                         c.pause.until ? std::optional(now + *c.pause.until) : std::nullopt};
    ASSERT_TRUE(net->set_notifications_pause(running));
    ASSERT_TRUE(net->set_notifications_pause(std::nullopt));
    // The setter reads the clock itself, so a pause ended early can only be placed between the two
    // readings, now and after.
    const std::int64_t after = unix_now();
    std::optional<std::int64_t> said = net->notifications_said_from(after);
    ASSERT_TRUE(said) << c.name;
    if (c.resumes_at_end) {
      // A pause that ended an hour ago resumes at that end, now - 3600, although it is cleared
      // only now.
      EXPECT_EQ(*said, *running.until) << c.name;
    } else {
      EXPECT_GE(*said, now) << c.name;
      EXPECT_LE(*said, after) << c.name;
    }
    // A later resume moment that is earlier leaves the recorded one.
    ASSERT_TRUE(net->set_notifications_pause(pause::Pause{now - 7200, now - 5000}));
    ASSERT_TRUE(net->set_notifications_pause(std::nullopt));
    EXPECT_EQ(net->notifications_said_from(unix_now()), said) << c.name;
  }
}

TEST_F(NetworkTest, SettingTheSamePauseAgainWritesNothing) {
  auto net = network();
  const pause::Pause p{1000, 5000};
  ASSERT_TRUE(net->set_notifications_pause(p));
  ASSERT_EQ(on_disk().notifications_pause, p);
  std::filesystem::remove(dir.path() / "settings.json");
  ASSERT_TRUE(net->set_notifications_pause(p));
  ASSERT_TRUE(net->set_notifications_pause(std::nullopt));
  // With the file gone, a write by the next call would bring it back. The pause is already
  // cleared, so clearing it again must leave the directory without one.
  std::filesystem::remove(dir.path() / "settings.json");
  ASSERT_TRUE(net->set_notifications_pause(std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
}

TEST_F(NetworkTest, LoadReadsTheSavedSettingsAndWithoutDirectoryNothingIsSaved) {
  {
    // The block destroys the first network before the load, so the values can only come from the
    // file.
    auto net = network();
    ASSERT_TRUE(net->set_limits(20000, 30000));
    ASSERT_TRUE(net->set_proxy(ProxyMode::Manual{"socks5://127.0.0.1:1080", std::nullopt}, std::nullopt));
  }
  auto loaded = Network::load(dir.path(), store);
  EXPECT_EQ(loaded->settings().upload_limit, 20000u);
  // Loading also applies the limits to the throttle; without that, a saved limit would be
  // displayed but not obeyed.
  EXPECT_EQ(loaded->throttle().download->rate(), 30000u);
  EXPECT_EQ(loaded->settings().proxy, ProxyMode(ProxyMode::Manual{"socks5://127.0.0.1:1080", std::nullopt}));

  test::TempDir other;
  // Without a directory the setters still succeed and change the settings in memory, so callers
  // need no special case.
  auto provisional = Network::with(std::nullopt, Settings{}, store);
  ASSERT_TRUE(provisional->set_limits(20000, std::nullopt));
  EXPECT_TRUE(std::filesystem::is_empty(other.path()));
  EXPECT_EQ(provisional->settings().upload_limit, 20000u);
}

}  // namespace
}  // namespace quelt::net
