// test-label: net
#include "session/restore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "datadir.hpp"
#include "device.hpp"
#include "rt/task.hpp"
#include "support/session_world.hpp"
#include "support/sign_in.hpp"
#include "util/file_lock.hpp"

namespace quelt::session {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using test::describe;
using test::eventually;
using test::jwt_for;
using test::Response;
using test::token_json;

// Seconds since the Unix epoch, far enough ahead that an offline restore can show the stored value
// coming back unchanged as the session's expiry.
constexpr std::uint64_t kStoredExpiry = 1'900'000'000;  // 2030

// A desktop starting with a session stored for the fake service.
struct RestoreWorld : test::World {
  SessionConfig config;
  // Kept apart from fresh_access, so a test can tell whether the session opened on the token from
  // the store or on the one the endpoint returned.
  std::string stored_access = jwt_for("u1");
  std::string fresh_access = jwt_for("u1", "Ana", "Lopez", "new@example.org");

  // The default answer rotates the refresh token to r2, so a plain restore succeeds. A test that
  // needs another answer routes the same path again before it restores.
  RestoreWorld() {
    config = SessionConfig::make(temp.path() / "data", store);
    config.network = network;
    service.route("POST", "/oauth/token", Response::json(200, token_json(fresh_access, "r2")));
  }

  // A missing access argument means stored_access, so this helper cannot build a session without
  // an access token. A test that wants one resets the field on the returned value.
  keychain::StoredSession stored(std::string account = "u1", std::string refresh = "r1",
                                 std::optional<std::string> access = std::nullopt,
                                 std::optional<std::uint64_t> expires_at = kStoredExpiry) {
    return {service.base_url(), std::move(account), std::move(refresh), access ? access : stored_access,
            expires_at};
  }

  std::filesystem::path account_dir(std::string_view account = "u1") {
    return *datadir::account_dir(config.data_root, service.base_url(), account);
  }

  // The added slash checks normalisation along the way: the API base, the account directory and
  // the store entry are compared or looked up under the base URL without it.
  Result<Session> restore() { return test::run(*runtime, restore_with(config, service.base_url() + "/")); }

  // Copies the tokens out under the guard, which is let go on return. It does not wait: tokens
  // still held by other work end the test with an exception instead of a hang.
  Tokens tokens_of(const Session& session) {
    auto guard = session.try_lock_tokens();
    if (!guard) throw std::runtime_error("tokens held");
    return **guard;
  }
};

TEST(RestoreWith, WithoutAStoredSessionNothingIsAsked) {
  RestoreWorld world;
  EXPECT_EQ(describe(world.restore()), "NotSignedIn");
  EXPECT_EQ(world.service.request_count(), 0u);
  // The missing data root shows that the store is consulted before a directory is made.
  EXPECT_FALSE(std::filesystem::exists(world.config.data_root));
}

TEST(RestoreWith, SpendsTheStoredRefreshTokenOnceAndSavesTheNewTokens) {
  RestoreWorld world;
  // The stored access token is still good for hours: it is refreshed all the same.
  world.store->put(
      world.entry,
      world.stored("u1", "r1", std::nullopt,
                   static_cast<std::uint64_t>(system_clock::to_time_t(system_clock::now() + 5h))));
  auto restored = world.restore();
  ASSERT_TRUE(restored) << describe(restored.error());

  const auto posts = world.service.requests_to("POST", "/oauth/token");
  ASSERT_EQ(posts.size(), 1u);
  // The whole body is compared, so an additional field or a changed order fails here too.
  EXPECT_EQ(posts[0].body, "grant_type=refresh_token&client_id=quelt-desktop&refresh_token=r1");
  EXPECT_EQ(restored->api_base(), world.service.base_url());
  // The name and address are those in fresh_access, so the profile follows the token just
  // received.
  EXPECT_EQ(restored->account(), (Account{"u1", "Ana", "Lopez", "new@example.org"}));
  EXPECT_EQ(restored->dir(), world.account_dir());
  const Tokens tokens = world.tokens_of(*restored);
  EXPECT_EQ(tokens.access, world.fresh_access);
  EXPECT_EQ(tokens.refresh, "r2");
  // r1 is remembered as the predecessor of r2. A later save compares it with the stored refresh
  // token to tell its own old entry from a rotation done by another process.
  EXPECT_EQ(tokens.replaced, "r1");
  EXPECT_FALSE(tokens.unsaved);
  EXPECT_TRUE(tokens.usable());
  const auto saved = world.store->peek(world.entry);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->refresh_token, "r2");
  EXPECT_EQ(saved->access_token, world.fresh_access);
}

// Opening offline takes an endpoint that gave no verdict (503, 429 or a dropped connection) and a
// stored access token. With 503 and no such token the error itself comes back, as Unavailable:503.
// An answer that does decide, such as invalid_grant or a token for u9 instead of u1, ends the
// restore even though an access token is stored.
TEST(RestoreWith, OpensOfflineOnlyWhenTheServerIsOutOfReachAndAnAccessTokenIsStored) {
  struct Case {
    std::string name;
    Response answer;
    bool access_stored;
    std::optional<std::uint64_t> expires_at;
    std::string expected;  // "offline" or the error
  };
  const Case cases[] = {
      {"503", Response::json(503, "{}"), true, kStoredExpiry, "offline"},
      {"429", Response::json(429, "{}"), true, kStoredExpiry, "offline"},
      {"unreachable", Response::drop(), true, kStoredExpiry, "offline"},
      {"no expiry stored", Response::json(503, "{}"), true, std::nullopt, "offline"},
      {"503 without access token", Response::json(503, "{}"), false, kStoredExpiry, "Unavailable:503"},
      {"unreachable without access token", Response::drop(), false, kStoredExpiry, "Network"},
      {"invalid_grant", Response::json(400, R"({"error":"invalid_grant"})"), true, kStoredExpiry, "Revoked"},
      {"another OAuth error", Response::json(400, R"({"error":"invalid_scope"})"), true, kStoredExpiry,
       "OAuth:invalid_scope/"},
      {"another user's token", Response::json(200, token_json(jwt_for("u9"), "r2")), true, kStoredExpiry,
       "InvalidResponse:le jeton ne correspond pas au compte enregistré"},
      {"no user in the token", Response::json(200, token_json(test::jwt("{}"), "r2")), true, kStoredExpiry,
       "InvalidResponse:jeton d'accès illisible"},
  };
  for (const auto& c : cases) {
    RestoreWorld world;
    world.service.route("POST", "/oauth/token", c.answer);
    auto stored = world.stored("u1", "r1", std::nullopt, c.expires_at);
    // Passing nullopt to stored() would select the default token, so its absence has to be set
    // here.
    if (!c.access_stored) stored.access_token.reset();
    world.store->put(world.entry, stored);
    // Taken after the put, so the comparison below counts just the saves made by the restore.
    const int saves = world.store->saves;
    auto restored = world.restore();
    if (c.expected != "offline") {
      EXPECT_EQ(describe(restored), c.expected) << c.name;
      continue;
    }
    ASSERT_TRUE(restored) << c.name << ": " << describe(restored.error());
    const Tokens tokens = world.tokens_of(*restored);
    EXPECT_EQ(tokens.access, world.stored_access) << c.name;
    EXPECT_EQ(tokens.refresh, "r1");
    // The refresh did not succeed, so r1 has no successor: nothing is marked as replaced, unsaved
    // or waiting for a retry.
    EXPECT_FALSE(tokens.replaced);
    EXPECT_FALSE(tokens.unsaved);
    EXPECT_FALSE(tokens.save_retry_at);
    // Without a stored expiry the session opens with the epoch, 0 seconds, which lies in the past.
    // The access token then counts as unusable although the session is open.
    const auto expected_expiry =
        system_clock::time_point(std::chrono::seconds(c.expires_at ? *c.expires_at : 0));
    EXPECT_EQ(tokens.expires_at, expected_expiry) << c.name;
    EXPECT_EQ(world.store->saves, saves) << c.name;
    EXPECT_EQ(world.store->peek(world.entry), stored);
  }
}

// Restore reads the store once to learn the account and again under session.lock. The cases change
// the entry between the two reads: a rotated r1b is the token sent, while a change to u7 or a
// wiped entry ends the restore without a request.
TEST(RestoreWith, ReadsTheStoreAgainOnceItHoldsTheLock) {
  struct Case {
    std::string name;
    std::optional<keychain::StoredSession> meanwhile;  // none: the entry is wiped
    std::string expected;
    std::string refresh_sent;
  };
  // The empty api_base is filled in inside the loop, because the service's address is known only
  // once its world exists.
  const Case cases[] = {
      {"rotated by another process", keychain::StoredSession{"", "u1", "r1b", jwt_for("u1"), kStoredExpiry},
       "ok", "r1b"},
      {"now another account's", keychain::StoredSession{"", "u7", "r7", jwt_for("u7"), kStoredExpiry},
       "Keychain:la session enregistrée a changé de compte entre-temps", ""},
      {"wiped", std::nullopt, "NotSignedIn", ""},
  };
  for (const auto& c : cases) {
    RestoreWorld world;
    world.store->put(world.entry, world.stored());
    // Another process of the account holds session.lock.
    const auto dir = world.account_dir();
    // Taken through a separate open file in this same process, which excludes the restore as
    // another process would.
    auto held = util::FileLock::lock(dir / "session.lock");
    ASSERT_TRUE(held);
    // The optional gives the lock a chosen point of release: reset() destroys the FileLock.
    std::optional<util::FileLock> other(std::move(*held));

    // Spawned instead of run to its end, because it has to wait on the lock while the test changes
    // the store.
    auto task = rt::spawn(world.runtime->executor(), restore_with(world.config, world.service.base_url()));
    // device.json comes after the first read of the store, before the lock is asked for.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "device.json"); }));
    if (c.meanwhile) {
      auto meanwhile = *c.meanwhile;
      meanwhile.api_base = world.service.base_url();
      world.store->put(world.entry, meanwhile);
    } else {
      (void)world.store->wipe(world.entry);  // a memory keychain wipes every entry
    }
    // The entry must be changed before this point. Once the lock is free, the restore could read
    // the old r1 and send it.
    other.reset();

    auto restored = test::run(*world.runtime, task.join());
    // The result has two layers: the outer one tells whether the task finished, the inner one is
    // the restore's own outcome. The session is therefore reached with two dereferences.
    ASSERT_TRUE(restored);
    EXPECT_EQ(describe(*restored), c.expected) << c.name;
    const auto posts = world.service.requests_to("POST", "/oauth/token");
    if (c.refresh_sent.empty()) {
      EXPECT_TRUE(posts.empty()) << c.name;
    } else {
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].form_param("refresh_token"), c.refresh_sent);
      // The predecessor is the token that was spent, r1b, and not the r1 seen at the first read.
      EXPECT_EQ(world.tokens_of(**restored).replaced, c.refresh_sent);
    }
  }
}

// A device without a chosen name sends no name header with the refresh. Its default, "PC de Ana",
// uses the first name carried by the returned token and is then written to device.json.
TEST(RestoreWith, SendsTheDeviceNameOnlyWhenTheUserChoseOne) {
  struct Case {
    std::optional<std::string> chosen;
    std::optional<std::string> sent;
    std::string name_after;
  };
  const Case cases[] = {
      {"Bureau", "Bureau", "Bureau"},
      {std::nullopt, std::nullopt, "PC de Ana"},
  };
  for (const auto& c : cases) {
    RestoreWorld world;
    world.store->put(world.entry, world.stored());
    const device::Device device{"0f1c6a9e-3b4d-4c5e-8f70-123456789abc", c.chosen};
    // Written before the restore, so that the id sent can be compared with a known one.
    ASSERT_TRUE(device.save(world.account_dir()));
    auto restored = world.restore();
    ASSERT_TRUE(restored) << describe(restored.error());
    const auto posts = world.service.requests_to("POST", "/oauth/token");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].headers.get("quelt-device-id"), device.id);
    EXPECT_EQ(posts[0].headers.get("x-queltapp-device-name"), c.sent);
    EXPECT_EQ(restored->device_name(), c.name_after);
    EXPECT_EQ(device::Device::load_or_create(world.account_dir())->name, c.name_after);
  }
}

TEST(RestoreWith, TokensTheStoreRefusedOpenUnsavedAndAreSavedLater) {
  RestoreWorld world;
  world.store->put(world.entry, world.stored());
  world.store->refuse_saves = true;
  test::LogCapture capture(1024, spdlog::level::trace);
  auto restored = world.restore();
  // Copied before the later steps, so the message looked for below comes from the restore itself.
  const std::string log = capture.text();
  ASSERT_TRUE(restored) << describe(restored.error());
  EXPECT_TRUE(restored->unsaved());
  EXPECT_NE(log.find("keychain: the new session could not be saved yet"), std::string::npos) << log;
  // The store is now behind: it still holds the spent r1, and r2 lives in memory until a save
  // succeeds.
  EXPECT_EQ(world.store->peek(world.entry)->refresh_token, "r1");

  // The next token asked for tries the save at once: the first refusal is reported, and once the
  // store accepts the tokens it holds the new ones.
  auto refused = test::run(*world.runtime, restored->access_token());
  EXPECT_EQ(describe(refused), "Keychain:refused by the test");
  EXPECT_TRUE(restored->unsaved());
  world.store->refuse_saves = false;
  auto token = test::run(*world.runtime, restored->access_token());
  ASSERT_TRUE(token) << describe(token.error());
  EXPECT_EQ(*token, world.fresh_access);
  EXPECT_FALSE(restored->unsaved());
  const auto saved = world.store->peek(world.entry);
  EXPECT_EQ(saved->refresh_token, "r2");
  EXPECT_EQ(saved->access_token, world.fresh_access);
  // The retries saved the tokens already received; a new refresh would show as a second request.
  EXPECT_EQ(world.service.requests_to("POST", "/oauth/token").size(), 1u);
}

TEST(RestoreWith, AnAbandonedRestoreStillSavesTheRotatedTokens) {
  RestoreWorld world;
  world.store->put(world.entry, world.stored());
  // The delay leaves time to abort the task while the answer is still on its way.
  world.service.route("POST", "/oauth/token",
                      Response::json(200, token_json(world.fresh_access, "r2")).with_delay(1500ms));
  auto task = rt::spawn(world.runtime->executor(), restore_with(world.config, world.service.base_url()));
  // From here the server has seen r1. If the answer were lost with the task, the store would be
  // left with a spent refresh token.
  ASSERT_TRUE(eventually([&] { return world.service.requests_to("POST", "/oauth/token").size() == 1; }));
  task.abort();
  auto ended = test::run(*world.runtime, task.join());
  ASSERT_FALSE(ended);
  // r2 reaches the store through work that outlives the aborted task.
  ASSERT_TRUE(eventually([&] { return world.store->peek(world.entry)->refresh_token == "r2"; }));
  // The lock is let go right after the save.
  EXPECT_TRUE(eventually([&] {
    // The result has two layers: an error, or a success whose optional is empty while somebody
    // else holds the lock. What the probe takes is let go as the lambda returns.
    auto lock = util::FileLock::try_lock(world.account_dir() / "session.lock");
    return lock && lock->has_value();
  }));
}

}  // namespace
}  // namespace quelt::session
