// test-label: net
#include "session/logout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "support/session_world.hpp"
#include "support/sign_in.hpp"

namespace quelt::session {
namespace {

using namespace std::chrono_literals;
using test::describe;
using test::Response;
using test::tokens_of;

// A memory store that counts reads and can be told to fail reads or wipes.
class Store final : public keychain::SecretStore {
 public:
  // The counters and switches are atomic because the test uses them from its own thread while
  // session code can reach the store from the runtime's threads.
  std::atomic<int> loads{0};
  std::atomic<int> saves{0};
  std::atomic<bool> unreadable{false};
  std::atomic<bool> refuse_wipe{false};

  Result<std::optional<keychain::StoredSession>> load(std::string_view entry) override {
    // Counted before the switch is looked at, so a read that fails still counts as an attempt.
    ++loads;
    if (unreadable) return std::unexpected(error::Error(error::Keychain{"locked"}));
    return m_memory.load(entry);
  }
  Result<void> save(std::string_view entry, const keychain::StoredSession& session) override {
    ++saves;
    return m_memory.save(entry, session);
  }
  Result<void> wipe(std::string_view entry) override {
    // Returns before the memory store is touched, so a refused wipe leaves the entry in place.
    if (refuse_wipe) return std::unexpected(error::Error(error::Keychain{"wipe refused"}));
    return m_memory.wipe(entry);
  }
  Result<std::optional<std::string>> load_text(std::string_view entry) override {
    return m_memory.load_text(entry);
  }
  Result<void> save_text(std::string_view entry, std::string_view text) override {
    return m_memory.save_text(entry, text);
  }
  // Reads the memory store directly, so a check made by a test is not counted and works even while
  // `unreadable` is set.
  std::optional<keychain::StoredSession> peek(std::string_view entry) {
    auto stored = m_memory.load(entry);
    return stored ? *stored : std::nullopt;
  }
  // Bypasses `save`, so preparing an entry leaves `saves` at 0 and any later count comes from the
  // code under test.
  void put(std::string_view entry, const keychain::StoredSession& session) {
    (void)m_memory.save(entry, session);  // a memory keychain takes every save
  }

 private:
  keychain::MemoryKeychain m_memory;
};

struct LogoutWorld : test::World {
  // Used in place of the base world's store, so entries have to be prepared and checked through
  // `secrets`.
  std::shared_ptr<Store> secrets = std::make_shared<Store>();

  LogoutWorld() { service.route("POST", "/oauth/revoke", Response::empty(200)); }

  // The session holds refresh token `r1`. With `unsaved` set, its tokens count as not yet written
  // to the store, which decides whether logout looks there for a newer one.
  Session open(bool unsaved = false) {
    device::Device device{"2f1c6a9e-3b4d-4c5e-8f70-123456789abc", std::string("Poste")};
    auto opened =
        Session::open(service.base_url(), entry, Account{"u1", "Ana", "Lopez", "ana@example.org"}, dir,
                      std::move(device), tokens_of("a1", "r1", 3600s, unsaved), secrets, network);
    // GoogleTest's `ASSERT_` macros need a function returning void, so this helper throws to stop
    // the test.
    if (!opened) throw std::runtime_error("session not opened");
    return std::move(*opened);
  }

  // The account and the refresh token are what the tests vary; the rest is filler that makes a
  // complete entry.
  keychain::StoredSession stored(std::string account, std::string refresh) {
    return {service.base_url(), std::move(account), std::move(refresh), std::string("a9"), 1'900'000'000};
  }

  // The qualified name is needed because this member hides the free function of the same name. The
  // session is moved in, so it is gone by the time the result is checked.
  Result<void> logout(Session session) { return test::run(*runtime, session::logout(std::move(session))); }

  std::vector<test::RecordedRequest> revocations() const {
    return service.requests_to("POST", "/oauth/revoke");
  }
};

TEST(Logout, RevokesThenWipesWhateverTheServerAnswers) {
  struct Case {
    Response answer;
    std::string logged;  // empty: nothing about the revocation
  };
  // The server's answer changes only what is logged. An error status or a dropped connection must
  // not keep the user signed in on this machine, so each row ends in `ok` and an empty store.
  const Case cases[] = {
      {Response::empty(200), ""},
      {Response::json(400, R"({"error":"invalid_token"})"),
       "logout: revocation answered HTTP 400 Bad Request"},
      {Response::empty(503), "logout: revocation answered HTTP 503 Service Unavailable"},
      {Response::drop(), "logout: revocation failed ("},
  };
  for (const auto& c : cases) {
    LogoutWorld world;
    world.service.route("POST", "/oauth/revoke", c.answer);
    world.secrets->put(world.entry, world.stored("u1", "r1"));
    test::LogCapture capture(1024, spdlog::level::trace);
    auto out = world.logout(world.open());
    const std::string log = capture.text();
    EXPECT_EQ(describe(out), "ok");
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("logout:"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }

    const auto sent = world.revocations();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "token=r1&client_id=quelt-desktop");
    EXPECT_EQ(sent[0].headers.get("content-type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(sent[0].headers.contains("quelt-client"));
    EXPECT_EQ(sent[0].headers.get("x-queltapp-devicetype"), "DESKTOP");
    EXPECT_EQ(sent[0].headers.get("quelt-device-id"), "2f1c6a9e-3b4d-4c5e-8f70-123456789abc");
    EXPECT_EQ(sent[0].headers.get("x-queltapp-device-name"), "Poste");
    EXPECT_FALSE(sent[0].headers.contains("authorization"));
    // Wiped, and the released session did not write itself back.
    EXPECT_FALSE(world.secrets->peek(world.entry));
    // A save made while the session was being released would put the wiped entry back.
    EXPECT_EQ(world.secrets->saves, 0);
  }
}

TEST(Logout, RevokesTheNewestRefreshTokenOfTheAccount) {
  struct Case {
    std::string name;
    bool unsaved;
    std::optional<std::pair<std::string, std::string>> stored;  // account, refresh token
    bool unreadable;
    std::string revoked;
    int loads;
  };
  // Unsaved tokens are newer than anything stored, so the store is not read at all. Otherwise it
  // is read once, and its token is used only if it belongs to the same account: `u1` with `r9`
  // revokes `r9`, while `u2` with `r9` leaves the session's own `r1`. An empty or unreadable store
  // also falls back to `r1`.
  const Case cases[] = {
      {"unsaved tokens are the newest", true, std::pair("u1", "r9"), false, "r1", 0},
      {"rotated by another process", false, std::pair("u1", "r9"), false, "r9", 1},
      {"another account's session", false, std::pair("u2", "r9"), false, "r1", 1},
      {"nothing stored", false, std::nullopt, false, "r1", 1},
      {"store unreadable", false, std::pair("u1", "r9"), true, "r1", 1},
  };
  for (const auto& c : cases) {
    LogoutWorld world;
    if (c.stored) world.secrets->put(world.entry, world.stored(c.stored->first, c.stored->second));
    Session session = world.open(c.unsaved);
    // Set after the session is open, so that the failure hits logout's own read. The wipe has to
    // work all the same.
    world.secrets->unreadable = c.unreadable;
    // Taken after opening, so that any reads made there do not count towards logout's.
    const int loads = world.secrets->loads;
    EXPECT_EQ(describe(world.logout(std::move(session))), "ok") << c.name;
    ASSERT_EQ(world.revocations().size(), 1u);
    EXPECT_EQ(world.revocations()[0].form_param("token"), c.revoked) << c.name;
    EXPECT_EQ(world.secrets->loads - loads, c.loads) << c.name;
    EXPECT_FALSE(world.secrets->peek(world.entry)) << c.name;
    EXPECT_EQ(world.secrets->saves, 0) << c.name;
  }
}

TEST(Logout, AWipeTheStoreRefusesIsReportedAfterTheRevocation) {
  LogoutWorld world;
  world.secrets->put(world.entry, world.stored("u1", "r1"));
  // Nothing must be lost silently: the revocation still goes out, the caller gets the store's
  // error, and the entry remains.
  world.secrets->refuse_wipe = true;
  EXPECT_EQ(describe(world.logout(world.open())), "Keychain:wipe refused");
  EXPECT_EQ(world.revocations().size(), 1u);
  EXPECT_TRUE(world.secrets->peek(world.entry));
  EXPECT_EQ(world.secrets->saves, 0);
}

}  // namespace
}  // namespace quelt::session
