// test-label: dbus
#include "kwallet.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/dbus_session.hpp"
#include "support/fake_kwallet.hpp"

namespace quelt::kwallet {
namespace {

// Neither an access token nor an expiry is given, so the stored text must show both as null.
keychain::StoredSession sample() {
  return keychain::StoredSession{"https://api.example.org", "u-42", "refresh-secret", std::nullopt,
                                 std::nullopt};
}

class KWalletTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so a daemon name taken on one test's bus is not seen
  // by another test.
  test::PrivateBus bus;
};

TEST_F(KWalletTest, RoundTripsASessionThroughTheKde5DaemonAfterTheKde6OneIsAbsent) {
  test::FakeKWallet daemon(bus.address(), {});
  KWallet store(bus.address());

  // A miss is learned from hasEntry, without asking readPassword. This first operation also opens
  // the wallet and creates the folder, and its handle serves the rest of the test.
  EXPECT_FALSE(store.load("session@api.example.org")->has_value());
  EXPECT_EQ(daemon.calls("hasEntry"), 1);
  EXPECT_EQ(daemon.calls("readPassword"), 0);
  EXPECT_EQ(daemon.calls("createFolder"), 1);  // the folder was missing

  ASSERT_TRUE(store.save("session@api.example.org", sample()));
  EXPECT_EQ(daemon.entries().at("session@api.example.org"),
            R"({"apiBase":"https://api.example.org","accountId":"u-42","refreshToken":"refresh-secret",)"
            R"("accessToken":null,"expiresAt":null})");
  EXPECT_EQ(store.load("session@api.example.org")->value(), sample());

  ASSERT_TRUE(store.save_text("proxy-password", "pw"));
  EXPECT_EQ(store.load_text("proxy-password")->value(), "pw");
  ASSERT_TRUE(store.wipe_text("proxy-password"));
  ASSERT_TRUE(store.wipe("session@api.example.org"));
  EXPECT_TRUE(daemon.entries().empty());
  ASSERT_TRUE(store.wipe("session@never"));
  // The two are the text and the session. The last wipe succeeded without sending a removal.
  EXPECT_EQ(daemon.calls("removeEntry"), 2);  // not for the entry that was never there

  // One opening served every call.
  EXPECT_EQ(daemon.calls("networkWallet"), 1);
  EXPECT_EQ(daemon.calls("open"), 1);
  EXPECT_EQ(store.persistence(), keychain::Persistence::Keychain);
}

TEST_F(KWalletTest, PrefersTheKde6Daemon) {
  test::FakeKWalletOptions six;
  six.bus_name = "org.kde.kwalletd6";
  six.path = "/modules/kwalletd6";
  // With the folder already there, opening must not create it, hence the count of 0 below.
  six.folder_present = true;
  test::FakeKWallet kde6(bus.address(), six);
  test::FakeKWallet kde5(bus.address(), {});
  KWallet store(bus.address());
  ASSERT_TRUE(store.save_text("proxy-password", "pw"));
  EXPECT_EQ(kde6.entries().at("proxy-password"), "pw");
  EXPECT_EQ(kde6.calls("createFolder"), 0);
  // networkWallet is the call counted at each opening, so 0 shows that the older daemon was not
  // opened although it was on the bus.
  EXPECT_EQ(kde5.calls("networkWallet"), 0);
}

TEST_F(KWalletTest, OpeningFailuresAreReportedWithTheirTexts) {
  struct Case {
    const char* name;
    test::FakeKWalletOptions options;
    bool unavailable;
    std::string display;
  };
  // Each set of options breaks another step: the handle returned by open, the creation of the
  // folder, the write, and finally the calls as a whole. The expected type is the same for all: a
  // daemon that answers with a refusal is not an unavailable keychain.
  test::FakeKWalletOptions closed;
  closed.handle = -1;
  test::FakeKWalletOptions no_folder;
  no_folder.create_folder = false;
  test::FakeKWalletOptions refusing;
  refusing.write_code = -1;
  // The folder is present so that opening succeeds and the write is the step that fails.
  refusing.folder_present = true;
  test::FakeKWalletOptions denied;
  denied.bus_name = "org.kde.kwalletd6";
  denied.path = "/modules/kwalletd6";
  denied.refuse = "org.freedesktop.DBus.Error.AccessDenied";
  Case cases[] = {
      {"closed", closed, false, "trousseau : le portefeuille KDE est resté fermé"},
      {"no folder", no_folder, false, "trousseau : le portefeuille KDE refuse le dossier Quelt Desktop"},
      {"write refused", refusing, false, "trousseau : le portefeuille KDE a refusé l'écriture (-1)"},
      {"access denied", denied, false,
       "trousseau : KWallet : org.freedesktop.DBus.Error.AccessDenied: refused by the test"},
  };
  for (const auto& c : cases) {
    // The fake lives for one turn of the loop, which frees its bus name for the next case; several
    // cases use the same name.
    test::FakeKWallet daemon(bus.address(), c.options);
    // A refusal of kwalletd6 is an answer: kwalletd5 is not asked.
    std::unique_ptr<test::FakeKWallet> kde5;
    if (c.options.bus_name == "org.kde.kwalletd6")
      kde5 = std::make_unique<test::FakeKWallet>(bus.address(), test::FakeKWalletOptions{});
    KWallet store(bus.address());
    auto saved = store.save_text("proxy-password", "pw");
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().is<error::KeychainUnavailable>(), c.unavailable) << c.name;
    EXPECT_EQ(saved.error().display(), c.display) << c.name;
    if (kde5) {
      EXPECT_EQ(kde5->calls("networkWallet"), 0) << c.name;
    }
  }
}

TEST_F(KWalletTest, WithoutADaemonEveryOperationLooksAgain) {
  KWallet store(bus.address());
  auto first = store.load("session@a");
  ASSERT_FALSE(first);
  ASSERT_TRUE(first.error().is<error::KeychainUnavailable>());
  // The message must name kwalletd5, the daemon that is looked for after kwalletd6.
  EXPECT_NE(first.error().display().find("org.kde.kwalletd5"), std::string::npos) << first.error().display();

  test::FakeKWallet daemon(bus.address(), {});
  // The same store object now succeeds: absence is not remembered, so a daemon that starts late is
  // found at the next operation.
  EXPECT_TRUE(store.save("session@a", sample()));
  EXPECT_EQ(daemon.entries().size(), 1u);
}

TEST_F(KWalletTest, ACallThatFailsOpensTheWalletAgainOnce) {
  test::FakeKWallet daemon(bus.address(), {});
  KWallet store(bus.address());
  ASSERT_TRUE(store.save("session@a", sample()));
  // The load loses its first hasEntry, opens the wallet again, which makes the second
  // networkWallet, and repeats the question. The save above asks no hasEntry, so both of those
  // counted belong to this load.
  daemon.refuse_next(1, "org.freedesktop.DBus.Error.NoReply");
  EXPECT_EQ(store.load("session@a")->value(), sample());
  EXPECT_EQ(daemon.calls("networkWallet"), 2);
  EXPECT_EQ(daemon.calls("hasEntry"), 2);  // the refused one and the one after reopening

  // A failure again after reopening is the operation's failure.
  daemon.refuse_next(3, "org.freedesktop.DBus.Error.NoReply");
  auto loaded = store.load("session@a");
  ASSERT_FALSE(loaded);
  // A lost reply is a Keychain error and not KeychainUnavailable: the daemon was there and failed,
  // which differs from having none.
  EXPECT_TRUE(loaded.error().is<error::Keychain>());
}

TEST(KWalletAbsent, KnowsTheErrorsOfAMissingDaemon) {
  struct Case {
    const char* name;
    bool absent;
  } cases[] = {
      {"org.freedesktop.DBus.Error.ServiceUnknown", true},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", true},
      {"org.freedesktop.DBus.Error.UnknownObject", true},
      {"org.freedesktop.DBus.Error.UnknownMethod", true},
      {"org.freedesktop.DBus.Error.Spawn.ServiceNotFound", true},
      {"org.freedesktop.DBus.Error.AccessDenied", false},
      {"org.freedesktop.DBus.Error.NoReply", false},
      {"org.kde.KWallet.Error.Closed", false},
  };
  for (const auto& c : cases) {
    // GLib keeps the D-Bus error name inside the GError it builds, so the verdict can rest on the
    // name even where GLib has no code of its own for it, as with the KDE one.
    GError* raw = g_dbus_error_new_for_dbus_error(c.name, "text");
    EXPECT_EQ(absent(keychain::dbus::Failure::of(raw)), c.absent) << c.name;
    // The test still owns the error after the check and frees it here, on each turn of the loop.
    g_error_free(raw);
  }
  // An error raised locally carries no D-Bus name. A closed connection says nothing about whether
  // the daemon exists, so it does not count as absent.
  GError* local = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "closed");
  EXPECT_FALSE(absent(keychain::dbus::Failure::of(local)));
  g_error_free(local);
}

}  // namespace
}  // namespace quelt::kwallet
