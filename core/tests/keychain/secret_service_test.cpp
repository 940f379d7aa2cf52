// test-label: dbus
#include "keychain/secret_service.hpp"

#include <gtest/gtest.h>

#include "support/dbus_session.hpp"
#include "support/temp_dir.hpp"

namespace quelt::keychain {
namespace {

// Fills the two optional fields as well, the access token and its expiry, so that a round trip
// covers the complete record.
StoredSession sample() {
  return StoredSession{"https://api.example.org", "u-42", "refresh-secret", "access-secret", 1700000000};
}

// Runs against a real keyring daemon on a bus of its own, away from the user's session. The
// declaration order matters: the daemon needs the bus and the directory, the store needs the bus,
// and they are destroyed in reverse.
TEST(OsKeychain, RoundTripsASessionThroughGnomeKeyring) {
  test::TempDir home;
  test::PrivateBus bus;
  test::GnomeKeyring daemon(bus, home.path(), "test-password");
  ASSERT_TRUE(daemon.ready());
  OsKeychain store(bus.address());

  // A missing entry is a success without a value, not an error, and wiping one succeeds too. The
  // arrow goes through the outer result, so a failed load is not what is tested here.
  EXPECT_FALSE(store.load("session@api.example.org")->has_value());
  ASSERT_TRUE(store.wipe("session@api.example.org"));

  ASSERT_TRUE(store.save("session@api.example.org", sample()));
  EXPECT_EQ(store.load("session@api.example.org")->value(), sample());
  // The item's secret is the record's compact JSON.
  EXPECT_EQ(store.load_text("session@api.example.org")->value(),
            R"({"apiBase":"https://api.example.org","accountId":"u-42","refreshToken":"refresh-secret",)"
            R"("accessToken":"access-secret","expiresAt":1700000000})");

  // Saving under the same key replaces the record as a whole: the token and expiry left out here
  // must not survive from the first save.
  StoredSession later = sample();
  later.access_token.reset();
  later.expires_at.reset();
  ASSERT_TRUE(store.save("session@api.example.org", later));
  EXPECT_EQ(store.load("session@api.example.org")->value(), later);

  ASSERT_TRUE(store.save_text("proxy-password", "p@ss word"));
  EXPECT_EQ(store.load_text("proxy-password")->value(), "p@ss word");
  ASSERT_TRUE(store.wipe_text("proxy-password"));
  EXPECT_FALSE(store.load_text("proxy-password")->has_value());

  ASSERT_TRUE(store.wipe("session@api.example.org"));
  EXPECT_FALSE(store.load("session@api.example.org")->has_value());
  EXPECT_EQ(store.persistence(), Persistence::Keychain);
}

TEST(OsKeychain, ASecretThatIsNoSessionRecordFailsToLoad) {
  test::TempDir home;
  test::PrivateBus bus;
  test::GnomeKeyring daemon(bus, home.path(), "test-password");
  ASSERT_TRUE(daemon.ready());
  OsKeychain store(bus.address());
  // Text and session records share the same entries, so a plain text stored under a session's key
  // is what load() then tries to parse.
  ASSERT_TRUE(store.save_text("session@api.example.org", "refresh-secret-not-json"));
  auto loaded = store.load("session@api.example.org");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is<error::Json>());
  // The error must not quote the text it could not parse, as that text is a secret and errors end
  // up being displayed.
  EXPECT_EQ(loaded.error().display().find("refresh-secret"), std::string::npos);
}

TEST(OsKeychain, AKeychainWithoutADefaultCollectionOrLockedAnswersAFailure) {
  test::TempDir home;
  test::PrivateBus bus;
  {
    test::GnomeKeyring fresh(bus, home.path(), std::nullopt);  // no login keyring yet
    ASSERT_TRUE(fresh.ready());
    OsKeychain store(bus.address());
    auto saved = store.save("session@a", sample());
    ASSERT_FALSE(saved);
    // The service is there and answers, so this is a failing keychain and not an unavailable one.
    EXPECT_TRUE(saved.error().is<error::Keychain>()) << saved.error().debug();
  }
  // The first daemon went with its block, which leaves the service's name on this bus free for
  // this one.
  test::GnomeKeyring daemon(bus, home.path(), "test-password");
  ASSERT_TRUE(daemon.ready());
  // A fatal assertion inside a helper only leaves the helper; the macro makes it stop this test as
  // well.
  ASSERT_NO_FATAL_FAILURE(daemon.lock_login());
  OsKeychain store(bus.address());
  auto saved = store.save("session@a", sample());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<error::Keychain>()) << saved.error().debug();
}

TEST(OsKeychain, ASetUpThatFoundNoServiceIsNeverTriedAgain) {
  test::TempDir home;
  test::PrivateBus bus;
  OsKeychain store(bus.address());
  // The first use sets up the connection, finds no service on the bus, and the client keeps that
  // outcome. The daemon started below therefore changes nothing for this object.
  auto first = store.load("session@a");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is<error::KeychainUnavailable>()) << first.error().debug();

  test::GnomeKeyring daemon(bus, home.path(), "test-password");
  ASSERT_TRUE(daemon.ready());
  auto later = store.save("session@a", sample());
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is<error::KeychainUnavailable>());
  EXPECT_TRUE(OsKeychain(bus.address()).save("session@a", sample()));  // a new client finds it
}

TEST(OsKeychainError, SortsFailuresIntoNoKeychainAndAFailingKeychain) {
  // A missing service or a lost connection counts as no keychain; a refusal by a service that was
  // reached, or a cancelled call, counts as a failing one. Rows with a remote name leave domain
  // and code at zero, as they are not used.
  struct Case {
    const char* remote_name;  // nullptr: a local failure
    GQuark domain;
    int code;
    bool unavailable;
  } cases[] = {
      {"org.freedesktop.DBus.Error.ServiceUnknown", 0, 0, true},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", 0, 0, true},
      {"org.freedesktop.DBus.Error.Disconnected", 0, 0, true},
      {"org.freedesktop.DBus.Error.Spawn.ServiceNotFound", 0, 0, true},
      {"org.freedesktop.Secret.Error.IsLocked", 0, 0, false},
      {"org.freedesktop.Secret.Error.NoSuchObject", 0, 0, false},
      {"org.freedesktop.DBus.Error.AccessDenied", 0, 0, false},
      {"org.freedesktop.DBus.Error.NotSupported", 0, 0, false},
      {nullptr, G_IO_ERROR, G_IO_ERROR_CLOSED, true},
      {nullptr, G_IO_ERROR, G_IO_ERROR_CANCELLED, false},
  };
  for (const auto& c : cases) {
    GError* raw = c.remote_name != nullptr ? g_dbus_error_new_for_dbus_error(c.remote_name, "it failed")
                                           : g_error_new_literal(c.domain, c.code, "it failed");
    auto error = os_keychain_error(dbus::Failure::of(raw));
    // The error is read after this, so it must hold its own copy of the text and not point into
    // the freed one.
    g_error_free(raw);
    EXPECT_EQ(error.is<error::KeychainUnavailable>(), c.unavailable) << error.debug();
    // Checked both ways, so that each failure falls into exactly one of the two kinds.
    EXPECT_EQ(error.is<error::Keychain>(), !c.unavailable) << error.debug();
  }
}

}  // namespace
}  // namespace quelt::keychain
