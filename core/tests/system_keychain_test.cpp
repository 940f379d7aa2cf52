// test-label: dbus
#include "system_keychain.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/dbus_session.hpp"
#include "support/fake_kwallet.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::system_keychain {
namespace {

namespace fs = std::filesystem;

// ---- Problems ----

TEST(KeychainProblem, AfterAnActionFollowsTheStateLeft) {
  // Reaching Ready means that the action worked, so there is no problem to report.
  EXPECT_FALSE(problem_after(KeychainAction::Unlock, KeychainState::Ready));
  struct Case {
    KeychainAction action;
    KeychainState state;
    KeychainProblemKind kind;
    const char* message;
  } cases[] = {
      {KeychainAction::Create, KeychainState::Denied, KeychainProblemKind::Cancelled,
       "Vous avez annulé la création du trousseau : rien n'a changé."},
      {KeychainAction::Unlock, KeychainState::Locked, KeychainProblemKind::Refused,
       "Le système a refusé de déverrouiller le trousseau."},
      {KeychainAction::Create, KeychainState::NoDefault, KeychainProblemKind::Refused,
       "Le système a refusé de créer le trousseau."},
      {KeychainAction::Save, KeychainState::Absent, KeychainProblemKind::Absent,
       "Aucun service de trousseau ne répond sur ce bureau."},
  };
  // The kind depends on the state left behind: Denied reads as a cancellation by the user, Locked
  // and NoDefault as a refusal by the system, and Absent as no service at all.
  for (const auto& c : cases) {
    auto problem = problem_after(c.action, c.state);
    // Must stop the test here, since the checks below dereference the optional.
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind, c.kind);
    EXPECT_EQ(problem->message, c.message);
    // A state alone says nothing about GPG, so the cause stays Unknown until an error text or a
    // diagnosis gives one.
    EXPECT_EQ(problem->cause, KeychainProblemCause::Unknown);
    // The detail names the state in its to_string form, for example "(state after: Locked)" for
    // the second row.
    EXPECT_NE(problem->detail.find(fmt::format("(state after: {})", to_string(c.state))), std::string::npos);
  }
}

// The kind comes from the type of the error and its text, the cause from words in the text. A
// Keychain error that says "refused" is Refused, while one about a lost prompt is Failed and keeps
// its "trousseau : " prefix in the detail. Pinentry is recognised in capitals, and the card named
// beside it does not change the cause. "Cancelled" without pinentry leaves the cause Unknown.
TEST(KeychainProblem, OfAnErrorSortsItsKindAndCause) {
  struct Case {
    KeychainAction action;
    error::Error error;
    KeychainProblemKind kind;
    KeychainProblemCause cause;
    std::string detail;
    const char* message;
  } cases[] = {
      {KeychainAction::Unlock,
       error::Keychain{
           "system keychain refused: org.freedesktop.DBus.Error.Failed: gpg: decryption failed: No "
           "secret key"},
       KeychainProblemKind::Refused, KeychainProblemCause::GpgKeyUnavailable,
       "system keychain refused: org.freedesktop.DBus.Error.Failed: gpg: decryption failed: No secret key",
       "Votre clé GPG n'était pas disponible. Branchez-la (YubiKey…) et réessayez."},
      {KeychainAction::Save, error::Keychain{"no default collection to write into"},
       KeychainProblemKind::Refused, KeychainProblemCause::Unknown, "no default collection to write into",
       "Le trousseau du système a refusé de garder la session Quelt."},
      {KeychainAction::Create, error::Keychain{"system keychain: the prompt's service left"},
       KeychainProblemKind::Failed, KeychainProblemCause::Unknown,
       "trousseau : system keychain: the prompt's service left",
       "Le trousseau n'a pas pu être créé : erreur technique."},
      {KeychainAction::Save, error::KeychainUnavailable{"no session bus (x)"}, KeychainProblemKind::Absent,
       KeychainProblemCause::Unknown, "no session bus (x)",
       "Aucun service de trousseau ne répond sur ce bureau."},
      {KeychainAction::Save, error::SessionFile{"le fichier de session est illisible : reconnectez-vous"},
       KeychainProblemKind::Refused, KeychainProblemCause::Unknown,
       "le fichier de session est illisible : reconnectez-vous",
       "Le trousseau du système a refusé de garder la session Quelt."},
      {KeychainAction::Unlock, error::Error::io("disk\tfull\n now"), KeychainProblemKind::Failed,
       KeychainProblemCause::Unknown, "fichier : disk full now",
       "Le trousseau n'a pas pu être déverrouillé : erreur technique."},
      {KeychainAction::Create, error::Keychain{"system keychain refused: PINENTRY cancelled, card present"},
       KeychainProblemKind::Refused, KeychainProblemCause::GpgPinentry,
       "system keychain refused: PINENTRY cancelled, card present",
       "La saisie du code de votre clé GPG a été annulée ou refusée. Réessayez, ou choisissez un mot de "
       "passe."},
      {KeychainAction::Unlock, error::Keychain{"system keychain refused: the user cancelled"},
       KeychainProblemKind::Refused, KeychainProblemCause::Unknown,
       "system keychain refused: the user cancelled", "Le système a refusé de déverrouiller le trousseau."},
  };
  // The detail is added to most messages because it identifies the row, as the rows have no name.
  for (const auto& c : cases) {
    auto problem = problem_of_error(c.action, c.error);
    EXPECT_EQ(problem.kind, c.kind) << c.detail;
    EXPECT_EQ(problem.cause, c.cause) << c.detail;
    EXPECT_EQ(problem.detail, c.detail);
    EXPECT_EQ(problem.message, c.message) << c.detail;
    EXPECT_EQ(problem.action, c.action);
  }
}

// The limit counts characters, not bytes, so that a cut cannot split a UTF-8 sequence.
TEST(KeychainProblem, DetailIsCollapsedAndCutAt400Characters) {
  std::string exact(400, 'e');
  // Exactly at the limit nothing is cut and no ellipsis is added.
  EXPECT_EQ(KeychainProblem::make(KeychainAction::Save, KeychainProblemKind::Failed, exact).detail, exact);
  std::string longer = std::string(399, 'e') + "éz";  // 401 characters, one of two bytes
  // The 400th character, é, is kept whole and z is replaced by the ellipsis, so the result holds
  // 401 characters, one more than the limit.
  EXPECT_EQ(KeychainProblem::make(KeychainAction::Save, KeychainProblemKind::Failed, longer).detail,
            std::string(399, 'e') + "é…");
  // Runs of blanks, tabs and line breaks become one space, and those at both ends disappear, which
  // keeps the detail on a single line.
  EXPECT_EQ(
      KeychainProblem::make(KeychainAction::Save, KeychainProblemKind::Failed, "  a\n\tb   c \r\n").detail,
      "a b c");
}

// Starts from one dismissed creation and shows how the service and the type of wallet file change
// its cause and message.
TEST(KeychainProblem, DiagnosisRefinesWithTheServiceAndTheWalletFile) {
  // Create followed by Denied always gives a problem, as the first test shows, so the optional can
  // be dereferenced. Its kind is Cancelled and its cause Unknown.
  auto dismissed = *problem_after(KeychainAction::Create, KeychainState::Denied);
  // With KWallet, a GPG wallet means that the key was needed to open it, and an empty file means
  // that creation stopped after GPG was chosen. A password wallet or no wallet keeps the cause
  // Unknown but still gets the KWallet wording. For GNOME Keyring the wallet file is ignored, even
  // when it is a GPG one, and the message stays as it was.
  struct Case {
    KeychainService service;
    WalletFile wallet;
    KeychainProblemCause cause;
    const char* suffix;
    const char* message;
  } cases[] = {
      {KeychainService::KWallet, WalletFile::Gpg, KeychainProblemCause::GpgWalletLocked,
       " (KWallet wallet file: GPG)",
       "Le trousseau est protégé par votre clé GPG, qui n'était pas disponible. Branchez-la (YubiKey…) et "
       "réessayez."},
      {KeychainService::KWallet, WalletFile::Empty, KeychainProblemCause::GpgKeyUnavailable,
       " (KWallet wallet file: empty)",
       "La clé GPG choisie n'était pas disponible. Branchez-la (YubiKey…), ou réessayez en choisissant un "
       "mot de "
       "passe."},
      {KeychainService::KWallet, WalletFile::Password, KeychainProblemCause::Unknown,
       " (KWallet wallet file: password)",
       "KWallet n'a pas créé le trousseau : l'assistant a été fermé ou n'a pas abouti."},
      {KeychainService::KWallet, WalletFile::None, KeychainProblemCause::Unknown, "",
       "KWallet n'a pas créé le trousseau : l'assistant a été fermé ou n'a pas abouti."},
      {KeychainService::GnomeKeyring, WalletFile::Gpg, KeychainProblemCause::Unknown, "",
       "Vous avez annulé la création du trousseau : rien n'a changé."},
  };
  for (const auto& c : cases) {
    auto problem = dismissed.diagnosed(c.service, c.wallet);
    EXPECT_EQ(problem.cause, c.cause) << c.message;
    // Diagnosis appends to the first detail and does not replace it; the suffix is empty when no
    // wallet file was taken into account.
    EXPECT_EQ(problem.detail, dismissed.detail + c.suffix);
    EXPECT_EQ(problem.message, c.message);
    // Only the cause, the detail and the message may be refined: what was attempted and how it
    // ended stay the same.
    EXPECT_EQ(problem.kind, dismissed.kind);
    EXPECT_EQ(problem.action, dismissed.action);
  }
}

// The text may be a full path or a bare program name, in either letter case for KeePassXC, and
// with underscores or hyphens for pass-secret-service. Two different daemons stand for KWallet. A
// program outside the list is Unidentified, which is not the same as None, since something does
// answer.
TEST(ServiceOfProcess, RecognisesTheKeychainPrograms) {
  struct Case {
    const char* text;
    KeychainService service;
  } cases[] = {
      {"/usr/bin/gnome-keyring-daemon", KeychainService::GnomeKeyring},
      {"keepassxc", KeychainService::KeePassXC},
      {"/usr/bin/KeePassXC", KeychainService::KeePassXC},
      {"/usr/bin/ksecretd", KeychainService::KWallet},
      {"/usr/bin/kwalletd6", KeychainService::KWallet},
      {"/usr/local/bin/pass_secret_service", KeychainService::PassSecretService},
      {"pass-secret-service", KeychainService::PassSecretService},
      {"/usr/bin/python3", KeychainService::Unidentified},
  };
  for (const auto& c : cases) EXPECT_EQ(service_of_process(c.text), c.service) << c.text;
}

// The part after "x11:" is read as hexadecimal, and 0 stands for no usable window.
TEST(WindowId, ReadsOnlyTheX11Form) {
  // Repeated 0x prefixes are dropped, so 0x0x1f is 0x1f, that is 1 * 16 + 15 = 31. A sign is
  // accepted before plain digits, so -10 is -16, but not before a prefix, so -0x10 gives 0. The
  // largest signed 64-bit value is kept, and one more overflows to 0 instead of wrapping to a
  // negative number.
  struct Case {
    const char* window;
    std::int64_t id;
  } cases[] = {
      {"x11:0x0x1f", 31},
      {"x11:1F", 31},
      {"x11:-0x10", 0},
      {"x11:-10", -16},
      {"x11:+a", 10},
      {"wayland:abc", 0},
      {"", 0},
      {"x11:", 0},
      {"x11:zz", 0},
      {"x11:7fffffffffffffff", INT64_MAX},
      {"x11:8000000000000000", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(linux_desktop::window_id(c.window), c.id) << c.window;
}

// The wallet's name comes from kwalletrc, or is kdewallet by default; the type comes from the
// first bytes of the file with that name.
TEST(WalletFile, ReadsTheWalletNameAndTheFileHeader) {
  // Builds a wallet file of the given size: 12 bytes of signature, two zero bytes, the cipher byte
  // at offset 14 and another zero byte, then filler. Cipher 1 is expected to read as a password
  // wallet and 2 as a GPG one.
  auto header = [](char cipher, std::size_t size) {
    // The length is given because the signature contains a zero byte, where a C string would end.
    std::string bytes = std::string("KWALLET\n\r\0\r\n", 12) + std::string(1, '\x00') +
                        std::string(1, '\x00') + std::string(1, cipher) + std::string(1, '\x00');
    bytes.resize(size, 'x');
    return bytes;
  };
  // A file that is too short, or long enough but without the signature, is Empty, while no file at
  // all is None. In the "named" row, the entry under [Other] and the one with a slash are passed
  // over and the blanks around "mine" are trimmed. As mine.kwl is the one file written there,
  // another choice of name would give None. A name with a slash could lead out of the wallet
  // folder, so it falls back to the default.
  struct Case {
    const char* name;
    const char* kwalletrc;  // nullptr: none
    const char* file;       // the wallet file written, nullptr: none
    std::string content;
    WalletFile expected;
  } cases[] = {
      {"gpg", nullptr, "kdewallet.kwl", header(2, 80), WalletFile::Gpg},
      {"password", nullptr, "kdewallet.kwl", header(1, 80), WalletFile::Password},
      {"short", nullptr, "kdewallet.kwl", header(2, 40), WalletFile::Empty},
      {"no header", nullptr, "kdewallet.kwl", std::string(80, 'k'), WalletFile::Empty},
      {"no file", nullptr, nullptr, "", WalletFile::None},
      {"named", "[Other]\nDefault Wallet=nope\n[Wallet]\r\nDefault Wallet=../x\n  Default Wallet= mine \n",
       "mine.kwl", header(2, 80), WalletFile::Gpg},
      {"slash falls back", "[Wallet]\nDefault Wallet=a/b\n", "kdewallet.kwl", header(1, 80),
       WalletFile::Password},
  };
  for (const auto& c : cases) {
    // A new directory for each row, so that a wallet written for one row is not found by the next.
    test::TempDir dir;
    fs::create_directories(dir / "data/kwalletd");
    fs::create_directories(dir / "config");
    if (c.kwalletrc != nullptr) test::write_bytes(dir / "config/kwalletrc", c.kwalletrc);
    if (c.file != nullptr) test::write_bytes(dir / "data/kwalletd" / c.file, c.content);
    EXPECT_EQ(wallet_file(dir / "data", dir / "config"), c.expected) << c.name;
  }
  // Without a data directory there is nowhere to look, which counts as no wallet and not as an
  // error.
  EXPECT_EQ(wallet_file(std::nullopt, std::nullopt), WalletFile::None);
}

// A FIFO in the settings' place is not waited on: the default wallet's file is read.
TEST(WalletFile, DoesNotWaitOnAFifoInTheSettingsPlace) {
  test::TempDir dir;
  fs::create_directories(dir / "data/kwalletd");
  fs::create_directories(dir / "config");
  // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would never
  // return.
  ASSERT_EQ(::mkfifo((dir / "config/kwalletrc").c_str(), 0600), 0);
  // A valid 80-byte GPG wallet under the default name: 16 bytes of header and 64 of filler.
  // Reading Gpg proves that the search went on after the FIFO was skipped.
  test::write_bytes(dir / "data/kwalletd/kdewallet.kwl",
                    std::string("KWALLET\n\r\0\r\n\0\0\x02\0", 16) + std::string(64, 'x'));
  EXPECT_EQ(wallet_file(dir / "data", dir / "config"), WalletFile::Gpg);
}

// Nor is a FIFO in the wallet file's place.
TEST(WalletFile, DoesNotWaitOnAFifoInTheWalletsPlace) {
  test::TempDir dir;
  fs::create_directories(dir / "data/kwalletd");
  ASSERT_EQ(::mkfifo((dir / "data/kwalletd/kdewallet.kwl").c_str(), 0600), 0);
  // The read runs in its own thread, so that a blocked call can be noticed and reported instead of
  // stopping the whole run.
  std::promise<WalletFile> read;
  auto future = read.get_future();
  std::thread reader([&] { read.set_value(wallet_file(dir / "data", std::nullopt)); });
  // Thirty seconds is far more than reading a local file takes, so a slow machine does not fail
  // here.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Opening the write end and closing it at once releases a reader blocked on the FIFO, so that
    // the join below can return. O_NONBLOCK keeps this open from waiting in turn if no reader is
    // there.
    ADD_FAILURE() << "the diagnosis hangs";
    ::close(::open((dir / "data/kwalletd/kdewallet.kwl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  // The thread uses the directory and the promise by reference, so it must end before they are
  // destroyed.
  reader.join();
  EXPECT_EQ(future.get(), WalletFile::None);
}

TEST(NoSystemKeychain, AnswersThePlatformKeychain) {
  NoSystemKeychain none;
  EXPECT_EQ(none.state(), KeychainState::Ready);
  EXPECT_EQ(none.unlock("").value(), KeychainState::Ready);
  EXPECT_EQ(none.create("").value(), KeychainState::Ready);
  EXPECT_EQ(none.service(), KeychainService::System);
  EXPECT_EQ(none.wallet(), WalletFile::None);
}

// ---- Over a private bus ----

class DBusKeychainTest : public ::testing::Test {
 protected:
  // Each call gives a new client on the private bus, so the tests do not touch the keychain of the
  // person running them.
  DBusKeychain keychain() { return DBusKeychain(bus.connection()); }

  // Declared before the bus, so it is destroyed after it. The daemons are local to the tests and
  // end before both.
  test::TempDir home;
  test::PrivateBus bus;
};

// A bus on which no keychain service answers is a normal state: unlock and create return Absent as
// a value, not an error.
TEST_F(DBusKeychainTest, WithoutAnyServiceTheKeychainIsAbsent) {
  auto system = keychain();
  EXPECT_EQ(system.state(), KeychainState::Absent);
  EXPECT_EQ(system.unlock("").value(), KeychainState::Absent);
  EXPECT_EQ(system.create("").value(), KeychainState::Absent);
  EXPECT_EQ(system.service(), KeychainService::None);
}

// Needs a real GNOME Keyring daemon on the private bus, started with a password so that a default
// collection exists and is open.
TEST_F(DBusKeychainTest, ReadsGnomeKeyringReadyThenLocked) {
  test::GnomeKeyring daemon(bus, home.path(), "test-password");
  ASSERT_TRUE(daemon.ready());
  auto system = keychain();
  EXPECT_EQ(system.state(), KeychainState::Ready);
  EXPECT_EQ(system.service(), KeychainService::GnomeKeyring);
  EXPECT_EQ(system.create("").value(), KeychainState::Ready);  // a default collection exists: nothing made

  // A fatal assertion inside the helper returns from the helper alone; this macro makes it end the
  // test too.
  ASSERT_NO_FATAL_FAILURE(daemon.lock_login());
  // The same client sees the change, so the state is asked again at each call and not remembered.
  EXPECT_EQ(system.state(), KeychainState::Locked);
}

// Without a password the daemon has no default collection. Unlock then reports NoDefault and does
// not create one, which is left to create().
TEST_F(DBusKeychainTest, ReadsGnomeKeyringWithoutADefaultCollection) {
  test::GnomeKeyring daemon(bus, home.path(), std::nullopt);
  ASSERT_TRUE(daemon.ready());
  auto system = keychain();
  EXPECT_EQ(system.state(), KeychainState::NoDefault);
  EXPECT_EQ(system.unlock("").value(), KeychainState::NoDefault);
}

// The checks follow an order: a disabled wallet is Absent even when it is listed and open, an
// unlisted one is NoDefault, and then open or closed decides between Ready and Locked.
TEST_F(DBusKeychainTest, ReadsTheKdeWalletWhenNoSecretServiceAnswers) {
  struct Case {
    const char* name;
    bool enabled;
    bool listed;
    bool open;
    KeychainState state;
  } cases[] = {
      {"open", true, true, true, KeychainState::Ready},
      {"closed", true, true, false, KeychainState::Locked},
      {"no wallet", true, false, false, KeychainState::NoDefault},
      {"disabled", false, true, true, KeychainState::Absent},
  };
  for (const auto& c : cases) {
    test::FakeKWalletOptions options;
    options.enabled = c.enabled;
    options.wallet_listed = c.listed;
    options.wallet_open = c.open;
    // The fake daemon lives for one row and leaves the bus before the next one starts with other
    // options.
    test::FakeKWallet daemon(bus.address(), options);
    auto system = keychain();
    EXPECT_EQ(system.state(), c.state) << c.name;
    // The service is named even when the wallet is disabled, so Absent does not imply None.
    EXPECT_EQ(system.service(), KeychainService::KWallet) << c.name;
  }
}

// The window identifier is passed to the wallet so that its dialog can attach to the application's
// window.
TEST_F(DBusKeychainTest, UnlockAndCreateOpenTheKdeWalletWithTheX11Window) {
  test::FakeKWalletOptions options;
  options.wallet_open = true;
  test::FakeKWallet daemon(bus.address(), options);
  auto system = keychain();
  EXPECT_EQ(system.unlock("x11:0x1f").value(), KeychainState::Ready);
  // 0x1f is 31. The Wayland handle below has no X11 number, so the wallet receives 0.
  EXPECT_EQ(daemon.last_window(), 31);
  EXPECT_EQ(system.create("wayland:handle").value(), KeychainState::Ready);
  EXPECT_EQ(daemon.last_window(), 0);
  // One call for unlock and one for create: the wallet is asked to open even though it is already
  // open.
  EXPECT_EQ(daemon.calls("open"), 2);
}

// A negative handle is KWallet's answer when the wallet was not opened. The call itself worked, so
// the result is the state Denied and not an error.
TEST_F(DBusKeychainTest, AWalletThatStaysClosedIsDenied) {
  test::FakeKWalletOptions options;
  options.handle = -1;
  test::FakeKWallet daemon(bus.address(), options);
  EXPECT_EQ(keychain().unlock("").value(), KeychainState::Denied);
}

// Here the call itself fails. state() can return nothing but a state, so it gives Denied, while
// unlock() returns an error that keeps the D-Bus name and message.
TEST_F(DBusKeychainTest, ARefusingServiceIsDenied) {
  test::FakeKWalletOptions options;
  options.refuse = "org.freedesktop.DBus.Error.AccessDenied";
  test::FakeKWallet daemon(bus.address(), options);
  auto system = keychain();
  EXPECT_EQ(system.state(), KeychainState::Denied);
  auto unlocked = system.unlock("");
  // Must hold before error() is read below.
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(
      unlocked.error().display(),
      "trousseau : system keychain refused: org.freedesktop.DBus.Error.AccessDenied: refused by the test");
}

TEST_F(DBusKeychainTest, WithoutASessionBusTheKeychainIsAbsent) {
  // Points to a socket that does not exist, and is set before the client is built so that the
  // client cannot reach the real session bus.
  test::ScopedEnv bus_address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
  DBusKeychain system;
  EXPECT_EQ(system.state(), KeychainState::Absent);
  EXPECT_EQ(system.service(), KeychainService::None);
  // Unlike a bus without services, no bus at all makes an action fail with an error, since there
  // is nothing to send the request to.
  auto created = system.create("");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is<error::Keychain>());
}

}  // namespace
}  // namespace quelt::system_keychain
