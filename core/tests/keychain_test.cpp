// test-label: dbus
#include "keychain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "keychain/secret_service.hpp"
#include "kwallet.hpp"
#include "support/dbus_session.hpp"
#include "support/fake_kwallet.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::keychain {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;

// The refresh token is built from the account, so session("a") and session("b") differ in two
// fields and a mix-up between entries shows in a plain comparison. Passing std::nullopt for the
// access token or the expiry gives a record without that optional member.
StoredSession session(const std::string& account, std::optional<std::string> access = "access-1",
                      std::optional<std::uint64_t> expiry = 1700000000) {
  return StoredSession{"https://api.example.org", account, "refresh-" + account, std::move(access), expiry};
}

void put(const fs::path& path, const std::string& content, mode_t mode) {
  fs::create_directories(path.parent_path());
  // The mode is set after the write because chmod, unlike file creation, is not filtered by the
  // umask: a case that asks for 0644 gets exactly 0644. Calling put again on an existing path also
  // resets the mode that a save changed in between.
  test::write_bytes(path, content);
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const fs::path& path) {
  // Zeroed first, so a stat that fails without writing to it gives mode 0, which matches none of
  // the modes expected below.
  struct stat status {};
  ::stat(path.c_str(), &status);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
  // regular file with st_mode 0100600 gives 0600.
  return status.st_mode & 07777;
}

// ---- Records and entries ----

TEST(EntryFor, NamesTheHostAndAPortOtherThanTheDefault) {
  // The scheme, user, path, query and fragment leave no trace in the entry, and the host is
  // lowercased, so different spellings of one server share one session. Port 443 under https
  // disappears while 8443 stays, which keeps two servers on one host apart.
  struct Case {
    const char* base;
    const char* entry;
  } cases[] = {
      {"https://api.example.org", "session@api.example.org"},
      {"https://api.example.org:443/v1/", "session@api.example.org"},
      {"https://api.example.org/any/path?q=1#f", "session@api.example.org"},
      {"HTTPS://API.Example.ORG", "session@api.example.org"},
      {"https://api.example.org:8443", "session@api.example.org:8443"},
      {"http://127.0.0.1:8080", "session@127.0.0.1:8080"},
      {"http://[::1]:8080/", "session@[::1]:8080"},
      {"https://user:pw@api.example.org", "session@api.example.org"},
  };
  for (const auto& c : cases) {
    auto entry = entry_for(c.base);
    // An ASSERT here ends the whole test at the first text that is refused, because the next line
    // dereferences the result. The EXPECT after it lets the remaining cases run.
    ASSERT_TRUE(entry) << c.base;
    EXPECT_EQ(*entry, c.entry) << c.base;
  }
}

TEST(EntryFor, RefusesTextsThatNameNoHost) {
  struct Case {
    const char* base;
    const char* display;
  } cases[] = {
      {"not a url", "valeur refusée : adresse de l'API illisible"},
      {"", "valeur refusée : adresse de l'API illisible"},
      {"urn:isbn:0451450523", "valeur refusée : adresse de l'API sans hôte"},
      {"file:///etc/passwd", "valeur refusée : adresse de l'API sans hôte"},
  };
  for (const auto& c : cases) {
    auto entry = entry_for(c.base);
    ASSERT_FALSE(entry) << c.base;
    EXPECT_TRUE(entry.error().is<error::InvalidInput>());
    EXPECT_EQ(entry.error().display(), c.display) << c.base;
  }
}

TEST(StoredSessionJson, WritesTheFiveMembersInOrder) {
  // The whole text is compared, so a change of member order or spacing fails here. Missing
  // optional members are written as null rather than left out, and the expiry is a bare number,
  // not a string.
  EXPECT_EQ(to_json(session("u1")),
            R"({"apiBase":"https://api.example.org","accountId":"u1","refreshToken":"refresh-u1",)"
            R"("accessToken":"access-1","expiresAt":1700000000})");
  EXPECT_EQ(to_json(session("u2", std::nullopt, std::nullopt)),
            R"({"apiBase":"https://api.example.org","accountId":"u2","refreshToken":"refresh-u2",)"
            R"("accessToken":null,"expiresAt":null})");
}

TEST(StoredSessionJson, ReadsTheRecordStrictly) {
  // An absent optional member and a null one read the same, and an unknown member is skipped.
  // Refused are a missing or mistyped required member, an expiry that is negative or fractional, a
  // name given twice, and a text that is not an object. The last two columns matter only where ok
  // is true.
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::string> access;
    std::optional<std::uint64_t> expiry;
  } cases[] = {
      {R"({"apiBase":"a","accountId":"b","refreshToken":"c"})", true, std::nullopt, std::nullopt},
      {R"({"apiBase":"a","accountId":"b","refreshToken":"c","accessToken":null,"expiresAt":null})", true,
       std::nullopt, std::nullopt},
      {R"({"apiBase":"a","accountId":"b","refreshToken":"c","accessToken":"t","expiresAt":5,"x":[1]})", true,
       "t", 5},
      {R"({"apiBase":"a","accountId":"b"})", false, {}, {}},
      {R"({"apiBase":"a","accountId":"b","refreshToken":7})", false, {}, {}},
      {R"({"apiBase":"a","accountId":"b","refreshToken":"c","expiresAt":-1})", false, {}, {}},
      {R"({"apiBase":"a","accountId":"b","refreshToken":"c","expiresAt":1.5})", false, {}, {}},
      {R"({"apiBase":"a","accountId":"b","refreshToken":"c","refreshToken":"d"})", false, {}, {}},
      {R"(["apiBase"])", false, {}, {}},
      {R"(secret-token-xyz)", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto read = session_from_json(c.text);
    ASSERT_EQ(read.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(read->access_token, c.access) << c.text;
      EXPECT_EQ(read->expires_at, c.expiry) << c.text;
    } else {
      EXPECT_TRUE(read.error().is<error::Json>()) << c.text;
      // The error must not quote its input, since a damaged record may hold a token. The last case
      // supplies a text with these very words in it, so a message that echoed the input would be
      // caught there.
      EXPECT_EQ(read.error().display().find("secret-token"), std::string::npos);
    }
  }
  // The reader is also run on the writer's own output, so the two cannot drift apart in member
  // names or types.
  auto back = session_from_json(to_json(session("u3")));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, session("u3"));
}

TEST(SessionFileJson, OrdersEntriesAndReadsAllOrNothing) {
  // The entries are given with b first, yet the text must start with a: the output depends on the
  // entry names and not on the order in which sessions were listed.
  Sessions sessions{{"session@b", session("b")}, {"session@a", session("a")}};
  std::string text = session_file_to_json(sessions);
  EXPECT_TRUE(text.starts_with(R"({"sessions":{"session@a":{"apiBase")")) << text;
  auto back = session_file_from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sessions);

  // A file without the "sessions" member reads as holding no session, which is not an error.
  auto empty = session_file_from_json(R"({"other":1})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // This entry lacks apiBase. One bad entry refuses the whole file, so a caller cannot take a
  // partial read for the full set and write it back with sessions missing.
  auto broken = session_file_from_json(R"({"sessions":{"session@a":{"accountId":"a","refreshToken":"r"}}})");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<error::Json>());
}

TEST(DefaultSessionFile, FollowsTheDataDirectory) {
  test::ScopedEnv home("HOME", "/home/ana");
  {
    test::ScopedEnv data("XDG_DATA_HOME", "/data/ana");
    EXPECT_EQ(default_session_file(), fs::path("/data/ana/quelt-desktop/session"));
  }
  {
    // A relative XDG_DATA_HOME is ignored and gives the same path as an unset one, built from
    // HOME. Otherwise the session file would move with the working directory of the process.
    test::ScopedEnv data("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(default_session_file(), fs::path("/home/ana/.local/share/quelt-desktop/session"));
  }
  test::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(default_session_file(), fs::path("/home/ana/.local/share/quelt-desktop/session"));
}

// ---- Session file ----

TEST(FileStore, WritesAPrivateFileAndReadsItBack) {
  test::TempDir dir;
  fs::path path = dir / "share/quelt-desktop/session";
  FileStore store(path);
  ASSERT_TRUE(store.save("session@a", session("a")));
  ASSERT_TRUE(store.save("session@b", session("b")));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  // Neither folder existed before the first save, so both were created by it. The outer one must
  // be private too, not just the one that holds the file.
  EXPECT_EQ(mode_of(dir / "share"), 0700u);
  auto read = FileStore::read(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
  // The file holds exactly the serialised sessions, with nothing before or after them, not even a
  // final newline.
  EXPECT_EQ(read_bytes(path), session_file_to_json(*read));

  ASSERT_TRUE(store.wipe("session@a"));
  // Wiping an entry that is not there succeeds and leaves the others alone, as the count of 1 on
  // the next line shows.
  ASSERT_TRUE(store.wipe("session@never"));
  EXPECT_EQ(FileStore::read(path)->size(), 1u);
  ASSERT_TRUE(store.wipe("session@b"));
  EXPECT_FALSE(fs::exists(path));  // the file lives only while it holds a session
  // The folder itself stays, but it must be empty: a temporary or a lock file left beside the
  // session file would be reported here by its path.
  for (const auto& item : fs::directory_iterator(path.parent_path())) ADD_FAILURE() << item.path();
}

TEST(FileStore, RefusesAFileOthersCouldReadAndReplacesItOnSave) {
  // The first two contents are valid JSON and are refused for their mode alone; the group's read
  // bit in 0640 is enough. The third has the right mode and is refused for its content, with a
  // text of its own.
  struct Case {
    const char* content;
    mode_t mode;
    const char* text;
  } cases[] = {
      {R"({"sessions":{}})", 0644,
       "le fichier de session est lisible par d'autres comptes : il est ignoré, "
       "reconnectez-vous"},
      {R"({"sessions":{}})", 0640,
       "le fichier de session est lisible par d'autres comptes : il est ignoré, "
       "reconnectez-vous"},
      {"{secret-token-xyz", 0600, "le fichier de session est illisible : reconnectez-vous"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::path path = dir / "quelt-desktop/session";
    put(path, c.content, c.mode);
    auto read = FileStore::read(path);
    ASSERT_FALSE(read);
    ASSERT_TRUE(read.error().is<error::SessionFile>());
    EXPECT_EQ(read.error().display(), c.text);

    // A refused file does not block a new sign-in. The save starts from an empty set instead of
    // merging, so the file then holds the new entry alone, with mode 0600.
    FileStore store(path);
    ASSERT_TRUE(store.save("session@a", session("a")));
    EXPECT_EQ(mode_of(path), 0600u);
    auto now = FileStore::read(path);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, (Sessions{{"session@a", session("a")}}));

    // The refused file is planted again over the saved one, content and mode both. The wipe cannot
    // find its entry in there, so it removes the whole file rather than leave a possible token on
    // disk.
    put(path, c.content, c.mode);
    ASSERT_TRUE(store.wipe("session@a"));
    EXPECT_FALSE(fs::exists(path));
  }
}

// A session file that cannot be read for a passing reason keeps every session it holds.
TEST(FileStore, KeepsAFileItCouldNotRead) {
  test::TempDir dir;
  fs::path path = dir / "quelt-desktop/session";
  // A directory stands where the file should be: it can be opened for reading, but reading from it
  // fails. Its mode is 0700, so the refusal cannot come from the check on other accounts.
  fs::create_directories(path);
  ::chmod(path.c_str(), 0700);
  put(path / "inside", "other servers' sessions", 0600);

  auto read = FileStore::read(path);
  ASSERT_FALSE(read);
  ASSERT_TRUE(read.error().is<error::Io>());
  EXPECT_EQ(read.error().get<error::Io>()->error.kind(), error::IoKind::IsADirectory);

  // Compare with the refused files of the test above, which a save replaces. An Io error says
  // nothing about the content, so save and wipe both pass the error on and touch nothing, and the
  // file inside is still there at the end.
  FileStore store(path);
  auto saved = store.save("session@a", session("a"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<error::Io>());
  auto wiped = store.wipe("session@a");
  ASSERT_FALSE(wiped);
  EXPECT_TRUE(wiped.error().is<error::Io>());
  EXPECT_EQ(read_bytes(path / "inside"), "other servers' sessions");
}

// Opening a FIFO planted at the path does not wait for a writer; it reads as an unreadable file.
TEST(FileStore, DoesNotWaitOnAFifo) {
  test::TempDir dir;
  fs::path path = dir / "quelt-desktop/session";
  fs::create_directories(path.parent_path());
  // Mode 0600 keeps the permission check out of the matter: what makes it unreadable is the kind
  // of file. No process ever opens the other end, so a blocking open would hang the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto read = FileStore::read(path);
  ASSERT_FALSE(read);
  ASSERT_TRUE(read.error().is<error::SessionFile>());
  EXPECT_EQ(read.error().display(), "le fichier de session est illisible : reconnectez-vous");
}

TEST(FileStore, NeedsAFolder) {
  // A bare file name has an empty parent path. The write is refused with its own message instead
  // of falling back to the working directory.
  auto written = FileStore::write("session", Sessions{{"session@a", session("a")}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "trousseau : dossier du fichier de session introuvable");
}

TEST(FileStore, NeverReusesATemporaryFileLeftBehind) {
  test::TempDir dir;
  fs::path path = dir / "quelt-desktop/session";
  // A save still writing in another process holds its temporary locked.
  const fs::path writing = path.parent_path() / ".session-00000000000000000000000000000000.tmp";
  put(writing, "being written", 0600);
  const int held = ::open(writing.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description, not to the process. The store's own open of this
  // file therefore meets the lock just as it would from another process, so one process is enough
  // for the test. The descriptor must stay open until the checks are done, because closing it
  // drops the lock.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  FileStore store(path);
  ASSERT_TRUE(store.save("session@a", session("a")));
  ASSERT_TRUE(store.save("session@b", session("b")));
  EXPECT_EQ(read_bytes(writing), "being written");
  int files = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(path.parent_path())) ++files;
  // The two are the session file and the locked temporary. The temporaries of both saves are gone,
  // and the locked one was neither reused nor deleted.
  EXPECT_EQ(files, 2);
  ::close(held);
}

// Saves killed midway left tokens in their temporaries: the next save, or a wipe, removes them.
TEST(FileStore, RemovesTemporariesLeftByKilledSaves) {
  enum class Then { Save, Wipe, WipeAnother };
  for (Then then : {Then::Save, Then::Wipe, Then::WipeAnother}) {
    SCOPED_TRACE(static_cast<int>(then));
    test::TempDir dir;
    fs::path path = dir / "quelt-desktop/session";
    FileStore store(path);
    // This save comes before the leftovers are planted, since a save removes such files itself and
    // would spoil the setup.
    ASSERT_TRUE(store.save("session@a", session("a")));
    const fs::path left[] = {path.parent_path() / ".session-0123456789abcdef0123456789abcdef.tmp",
                             path.parent_path() / ".session-fedcba9876543210fedcba9876543210.tmp"};
    // Each leftover holds a complete session under a name of the same shape as the locked one
    // above, but nobody holds a lock on it. The lock is what tells a save in progress from a dead
    // one.
    for (const auto& file : left) put(file, session_file_to_json({{"session@a", session("a")}}), 0600);
    switch (then) {
      case Then::Save:
        ASSERT_TRUE(store.save("session@b", session("b")));
        break;
      case Then::Wipe:
        ASSERT_TRUE(store.wipe("session@a"));
        break;
      case Then::WipeAnother:
        // The cleaning does not depend on finding the entry: a wipe that has nothing to remove
        // still clears the leftovers.
        ASSERT_TRUE(store.wipe("session@never"));
        break;
    }
    // After Save and WipeAnother the session file alone may remain. After Wipe the last session is
    // gone and the file with it, so whatever is found is a failure.
    for (const auto& item : fs::directory_iterator(path.parent_path())) {
      EXPECT_EQ(item.path(), path);
      if (then == Then::Wipe) ADD_FAILURE() << "a token is left in " << item.path();
    }
  }
}

TEST(MemoryKeychain, KeepsSessionsAndTextsApart) {
  MemoryKeychain memory;
  ASSERT_TRUE(memory.save("session@a", session("a")));
  ASSERT_TRUE(memory.save_text("proxy", "pw"));
  EXPECT_EQ(memory.load("session@a")->value(), session("a"));
  // A text stored as "proxy" is not visible as a session of that name. The load succeeds with an
  // empty optional, which is how absence is told from failure.
  EXPECT_FALSE(memory.load("proxy")->has_value());
  EXPECT_EQ(memory.load_text("proxy")->value(), "pw");
  ASSERT_TRUE(memory.wipe("session@never"));
  ASSERT_TRUE(memory.wipe_text("proxy"));
  EXPECT_FALSE(memory.load_text("proxy")->has_value());
  EXPECT_EQ(memory.sessions().size(), 1u);
  EXPECT_EQ(memory.persistence(), Persistence::Memory);
}

// ---- Keychain or memory, over real stores on a private bus ----

class KeychainOrMemoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<KeychainOrMemory> store(bool with_file, bool chosen = false) {
    // The order of this list is the order of the search, and Found reports a position in it:
    // KWallet is 1. On the private bus neither service exists unless a test starts a fake one.
    std::vector<std::shared_ptr<SecretStore>> stores{std::make_shared<OsKeychain>(bus.address()),
                                                     std::make_shared<kwallet::KWallet>(bus.address())};
    // Left empty, it means that no file fallback is offered. The chosen flag stands for a choice
    // made in an earlier run.
    std::optional<fs::path> file;
    if (with_file) file = session_file;
    return std::make_shared<KeychainOrMemory>(std::move(stores), file, chosen);
  }

  test::TempDir dir;
  test::PrivateBus bus;
  // Built from dir, so it must stay declared after it: members are initialised in order of
  // declaration.
  fs::path session_file = dir / "data/quelt-desktop/session";
};

TEST_F(KeychainOrMemoryTest, WithoutAKeychainKeepsSessionsInMemoryThenInTheChosenFile) {
  auto keychain = store(true);
  // Before the first operation no search has been made, and the answer is Keychain. The save below
  // makes the search, finds nothing and turns the answer into Memory.
  EXPECT_EQ(keychain->persistence(), Persistence::Keychain);
  ASSERT_TRUE(keychain->save("session@a", session("a")));
  EXPECT_EQ(keychain->found(), (Found{Found::Kind::NoKeychain, 0}));
  EXPECT_EQ(keychain->persistence(), Persistence::Memory);
  EXPECT_FALSE(fs::exists(session_file));
  ASSERT_TRUE(keychain->save_text("proxy", "pw"));

  // Choosing the file also writes out what memory already holds, so session@a is on disk without
  // being saved again.
  ASSERT_TRUE(keychain->choose_file(true));
  EXPECT_EQ(keychain->persistence(), Persistence::File);
  EXPECT_EQ(FileStore::read(session_file)->at("session@a"), session("a"));
  ASSERT_TRUE(keychain->save("session@b", session("b")));
  EXPECT_EQ(FileStore::read(session_file)->size(), 2u);

  // A new run: the sessions come back from the file, the proxy password does not.
  auto next_run = store(true, true);
  EXPECT_EQ(next_run->load("session@b")->value(), session("b"));
  // Texts never enter the session file, even when it is chosen, so the password lived in the
  // memory of the first object alone.
  EXPECT_FALSE(next_run->load_text("proxy")->has_value());
  EXPECT_EQ(next_run->persistence(), Persistence::File);

  ASSERT_TRUE(next_run->choose_file(false));
  EXPECT_FALSE(fs::exists(session_file));
  EXPECT_EQ(next_run->persistence(), Persistence::Memory);
  EXPECT_EQ(next_run->load("session@a")->value(), session("a"));  // moved back to memory
  ASSERT_TRUE(next_run->wipe("session@a"));
  EXPECT_FALSE(next_run->load("session@a")->has_value());
}

TEST_F(KeychainOrMemoryTest, ChoosingTheFileNeedsAFileFallback) {
  auto keychain = store(false);
  auto chosen = keychain->choose_file(true);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().display(),
            "valeur refusée : garder la session dans un fichier n'est pas proposé ici");
}

TEST_F(KeychainOrMemoryTest, SessionsInMemoryMoveToAKeychainFoundAgain) {
  auto keychain = store(true);
  ASSERT_TRUE(keychain->save("session@a", session("a")));
  ASSERT_TRUE(keychain->save("session@b", session("b")));
  EXPECT_EQ(keychain->persistence(), Persistence::Memory);

  // A keychain that starts later is not used until the search is made again.
  test::FakeKWallet wallet(bus.address(), {});
  // The earlier search found nothing and that result is kept, so session@c goes to memory as well.
  // The count of 0 below shows that the new wallet was not even contacted.
  ASSERT_TRUE(keychain->save("session@c", session("c")));
  EXPECT_EQ(wallet.calls("networkWallet"), 0);

  ASSERT_TRUE(keychain->search_again());
  EXPECT_EQ(keychain->found(), (Found{Found::Kind::Store, 1}));
  EXPECT_EQ(keychain->persistence(), Persistence::Keychain);
  auto entries = wallet.entries();
  // All three sessions moved, including the one saved after the wallet had appeared. No entry
  // named "probe" may stay behind with them.
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.at("session@a"), to_json(session("a")));
  EXPECT_FALSE(entries.contains("probe"));
}

TEST_F(KeychainOrMemoryTest, ASessionInTheFileMovesIntoTheKeychainAtItsNextLoad) {
  ASSERT_TRUE(FileStore(session_file).save("session@a", session("a")));
  ASSERT_TRUE(FileStore(session_file).save("session@b", session("b")));
  test::FakeKWallet wallet(bus.address(), {});
  // The wallet's copy is stored under the same entry with another account, so that the result of
  // the load tells which copy was returned.
  wallet.set_entry("session@b", to_json(session("b-in-keychain")));
  auto keychain = store(true);

  // The keychain has none: the file's session moves into it.
  EXPECT_EQ(keychain->load("session@a")->value(), session("a"));
  EXPECT_EQ(wallet.entries().at("session@a"), to_json(session("a")));
  // The move is made entry by entry: session@b stays in the file until it is loaded itself.
  EXPECT_EQ(FileStore::read(session_file)->size(), 1u);

  // Both hold one: the keychain's wins and the file's copy goes, with the file.
  EXPECT_EQ(keychain->load("session@b")->value(), session("b-in-keychain"));
  EXPECT_FALSE(fs::exists(session_file));
}

TEST_F(KeychainOrMemoryTest, AnUnreadableFileIsLeftAsItIsWhileAKeychainAnswers) {
  // Mode 0644 makes the file one that FileStore refuses to read. The load must neither report that
  // nor replace the file, as the wallet has the answer.
  put(session_file, R"({"sessions":{}})", 0644);
  test::FakeKWallet wallet(bus.address(), {});
  wallet.set_entry("session@a", to_json(session("a")));
  auto keychain = store(true);
  EXPECT_EQ(keychain->load("session@a")->value(), session("a"));
  EXPECT_EQ(read_bytes(session_file), R"({"sessions":{}})");

  // wipe clears the keychain, the file and memory.
  ASSERT_TRUE(keychain->wipe("session@a"));
  EXPECT_FALSE(wallet.entries().contains("session@a"));
  EXPECT_FALSE(fs::exists(session_file));
}

// A keychain whose every call waits until the test lets it go, as a password prompt does.
class PromptingStore final : public SecretStore {
 public:
  // The flag is set and announced before waiting, so the test can tell that the call is inside.
  // Waiting gives up m_mutex, which lets release take it. Since m_released is never reset, later
  // loads pass straight through. The other operations go to m_memory without waiting.
  Result<std::optional<StoredSession>> load(std::string_view entry) override {
    std::unique_lock lock(m_mutex);
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
    return m_memory.load(entry);
  }
  Result<void> save(std::string_view entry, const StoredSession& s) override {
    return m_memory.save(entry, s);
  }
  Result<void> wipe(std::string_view entry) override { return m_memory.wipe(entry); }
  Result<std::optional<std::string>> load_text(std::string_view entry) override {
    return m_memory.load_text(entry);
  }
  Result<void> save_text(std::string_view entry, std::string_view text) override {
    return m_memory.save_text(entry, text);
  }
  void wait_until_entered() {
    std::unique_lock lock(m_mutex);
    // The predicate covers the case where load came in before this wait began: the flag is already
    // true and no notification is needed.
    m_changed.wait(lock, [this] { return m_entered; });
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  // One condition variable serves both directions, the test waiting for m_entered and the load for
  // m_released. m_mutex guards both flags.
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_released = false;
  MemoryKeychain m_memory;
};

TEST(KeychainOrMemory, TellsWhereSessionsGoWhileAPromptIsOpen) {
  auto prompting = std::make_shared<PromptingStore>();
  KeychainOrMemory store({prompting});
  std::thread walk([&] { (void)store.load("session@api.example.org"); });  // only holds the prompt open
  // Without this the question below could be asked before the walk has begun, and an answer at
  // once would prove nothing.
  prompting->wait_until_entered();
  // Answered at once, though the walk holds the store for as long as the prompt stays open.
  EXPECT_EQ(store.persistence(), Persistence::Keychain);
  // The release must come before the join, or the thread would never leave its load.
  prompting->release();
  walk.join();
  EXPECT_EQ(store.persistence(), Persistence::Keychain);
}

TEST_F(KeychainOrMemoryTest, AKeychainThatAnswersWithAFailureStopsTheWalk) {
  test::FakeKWalletOptions refusing;
  refusing.write_code = -1;
  test::FakeKWallet wallet(bus.address(), refusing);
  // The file is offered and already chosen, so it would be there to fall back on. A store that
  // answers with a refusal still counts as found, and the session must not slip to disk behind the
  // error.
  auto keychain = store(true, true);
  auto saved = keychain->save("session@a", session("a"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "trousseau : le portefeuille KDE a refusé l'écriture (-1)");
  EXPECT_EQ(keychain->found(), (Found{Found::Kind::Store, 1}));
  EXPECT_FALSE(fs::exists(session_file));
  // The refusal concerns writes alone: the read succeeds and finds nothing, so the failed save
  // left no copy in memory either.
  EXPECT_FALSE(keychain->load("session@a")->has_value());
}

}  // namespace
}  // namespace quelt::keychain
