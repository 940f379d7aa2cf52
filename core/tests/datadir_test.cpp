#include "datadir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::datadir {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::ScopedEnv;
using test::write_bytes;

TEST(DataRoot, FollowsXdgThenHomeThenPasswordDatabase) {
  struct Case {
    DataRootFacts facts;
    fs::path expected;
  };
  const Case cases[] = {
      {{"/x/data", "/home/u", "/home/pw"}, "/x/data/Quelt Desktop"},
      {{"relative/data", "/home/u", std::nullopt}, "/home/u/.local/share/Quelt Desktop"},
      {{"", "/home/u", std::nullopt}, "/home/u/.local/share/Quelt Desktop"},
      {{std::nullopt, "/home/u", "/home/pw"}, "/home/u/.local/share/Quelt Desktop"},
      {{std::nullopt, "", "/home/pw"}, "/home/pw/.local/share/Quelt Desktop"},
      {{std::nullopt, std::nullopt, "/home/pw"}, "/home/pw/.local/share/Quelt Desktop"},
      {{std::nullopt, "", std::nullopt}, "./Quelt Desktop"},
      {{"relative", std::nullopt, std::nullopt}, "./Quelt Desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_root_from(c.facts), c.expected) << c.expected;
}

TEST(DataRoot, ReadsThisProcessEnvironment) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
    EXPECT_EQ(default_data_root(), "/srv/xdg/Quelt Desktop");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "not/absolute");
    ScopedEnv home("HOME", "/srv/home");
    EXPECT_EQ(default_data_root(), "/srv/home/.local/share/Quelt Desktop");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "");
    const passwd* entry = ::getpwuid(::getuid());
    fs::path expected = entry != nullptr && entry->pw_dir[0] != '\0'
                            ? fs::path(entry->pw_dir) / ".local/share/Quelt Desktop"
                            : fs::path("./Quelt Desktop");
    EXPECT_EQ(default_data_root(), expected);
  }
}

TEST(HostDir, MapsHostAndPortToOneName) {
  struct Case {
    const char* api_base;
    const char* expected;
  };
  const Case cases[] = {
      {"https://localhost", "localhost"},
      {"https://localhost:443/api", "localhost"},
      {"http://localhost:80", "localhost"},
      {"https://localhost:8443", "localhost_8443"},
      {"http://localhost:443", "localhost_443"},
      {"https://127.0.0.1:3000/", "127.0.0.1_3000"},
      {"https://127.0.0.1", "127.0.0.1"},
      {"https://[::1]", "__1"},
      {"https://[::1]:8443", "__1_8443"},
      {"http://[2001:DB8::1]:81", "2001_db8__1_81"},
      {"https://API.Quelt.EXAMPLE/v1", "api.quelt.example"},
      {"https://api.quelt.example/v1", "api.quelt.example"},
      {"https://user:secret@api.quelt.example:9/x?y#z", "api.quelt.example_9"},
      {"https://bücher.example", "xn--bcher-kva.example"},
      {"socks5://My_Proxy:1080", "my_proxy_1080"},
  };
  for (const auto& c : cases) {
    auto dir = host_dir(c.api_base);
    ASSERT_TRUE(dir) << c.api_base << ": " << dir.error().debug();
    EXPECT_EQ(*dir, c.expected) << c.api_base;
  }
}

TEST(HostDir, RefusesAddressesWithoutHost) {
  struct Case {
    const char* api_base;
    const char* display;
  };
  const Case cases[] = {
      {"api.quelt.example", "valeur refusée : adresse de l'API illisible"},
      {"/api", "valeur refusée : adresse de l'API illisible"},
      {"", "valeur refusée : adresse de l'API illisible"},
      {"https://", "valeur refusée : adresse de l'API illisible"},
      {"http://../", "valeur refusée : adresse de l'API illisible"},
      {"socks5://./", "valeur refusée : adresse de l'API illisible"},
      {"mailto:someone@quelt.example", "valeur refusée : adresse de l'API sans hôte"},
      {"data:text/plain,x", "valeur refusée : adresse de l'API sans hôte"},
      {"file:///srv/api", "valeur refusée : adresse de l'API sans hôte"},
  };
  for (const auto& c : cases) {
    auto dir = host_dir(c.api_base);
    ASSERT_FALSE(dir) << c.api_base << " gave " << *dir;
    EXPECT_TRUE(dir.error().is<error::InvalidInput>()) << c.api_base;
    EXPECT_EQ(dir.error().display(), c.display) << c.api_base;
  }
}

TEST(AccountDir, ChecksTheAccountIdBeforeCreatingAnything) {
  test::TempDir tmp;
  const fs::path root = tmp / "root";
  const std::string longest(128, 'a');
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {std::string(129, 'a'), false},
      {"", false},
      {"a.b", false},
      {"a/b", false},
      {"..", false},
      {"é", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
      {longest, true},
      {"Ab-_9", true},
  };
  for (const auto& c : cases) {
    auto dir = account_dir(root, "https://api.quelt.example", c.id);
    if (!c.ok) {
      ASSERT_FALSE(dir) << c.id;
      EXPECT_TRUE(dir.error().is<error::InvalidResponse>());
      EXPECT_EQ(dir.error().display(), "réponse inattendue de l'API : identifiant de compte inattendu");
      EXPECT_FALSE(fs::exists(root)) << c.id;
      continue;
    }
    ASSERT_TRUE(dir) << c.id << ": " << dir.error().debug();
    EXPECT_EQ(*dir, root / "api.quelt.example" / c.id);
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(account_dir(root, "https://API.quelt.example:443", c.id).value(), *dir);  // exists: fine
    fs::remove_all(root);
  }
}

TEST(AccountDir, ReportsHostAndFileSystemFailures) {
  test::TempDir tmp;
  auto bad_base = account_dir(tmp / "root", "not a url", "acct");
  ASSERT_FALSE(bad_base);
  EXPECT_EQ(bad_base.error().display(), "valeur refusée : adresse de l'API illisible");
  EXPECT_FALSE(fs::exists(tmp / "root"));

  write_bytes(tmp / "file", "x");
  auto blocked = account_dir(tmp / "file", "https://api.quelt.example", "acct");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is<error::Io>()) << blocked.error().debug();
}

class OpenState : public ::testing::Test {
 protected:
  std::vector<std::string> logs() { return m_log.lines(); }

  test::TempDir m_dir;
  test::LogCapture m_log;
};

TEST_F(OpenState, SetsTheSharedSettingsAndTheCurrentSchema) {
  auto conn = open_state(m_dir.path());
  ASSERT_TRUE(conn) << conn.error().debug();
  EXPECT_TRUE(fs::is_regular_file(m_dir / "state.sqlite"));
  EXPECT_EQ(conn->query_one<std::string>("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(conn->query_one<int>("PRAGMA synchronous").value(), 2);  // FULL
  EXPECT_EQ(conn->query_one<int>("PRAGMA foreign_keys").value(), 1);
  EXPECT_EQ(conn->query_one<int>("PRAGMA busy_timeout").value(), 10000);
  EXPECT_EQ(conn->query_one<int>("PRAGMA user_version").value(), 13);
  EXPECT_EQ(logs().size(), 13u);

  // A second connection is independent and finds nothing to migrate.
  auto second = open_state(m_dir.path());
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(logs().size(), 13u);
  auto tx = conn->begin(sqlite::Begin::Immediate).value();
  ASSERT_TRUE(conn->execute("INSERT INTO drive_upload (key, state) VALUES (?1, ?2)", "k", "{}"));
  EXPECT_EQ(second->query_one<std::int64_t>("SELECT count(*) FROM drive_upload").value(), 0);
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(second->query_one<std::int64_t>("SELECT count(*) FROM drive_upload").value(), 1);
}

TEST_F(OpenState, LeavesAFileThatIsNotAGoodDatabaseAsItWas) {
  // A healthy database to damage: its schema page overwritten in the middle.
  {
    auto conn = open_state(m_dir.path()).value();
    ASSERT_TRUE(conn.execute("INSERT INTO notification (id, date, json) VALUES ('n', 'd', '{}')"));
  }
  std::string healthy = read_bytes(m_dir / "state.sqlite");
  ASSERT_GT(healthy.size(), 4096u);
  std::string damaged = healthy;
  for (std::size_t i = 100; i < 4096; ++i) damaged[i] = char(0xA5);

  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"text", std::string(5000, 'q')},
      {"short text", "not a database\n"},
      {"damaged", damaged},
  };
  for (const auto& c : cases) {
    fs::remove_all(m_dir / "acct");
    fs::create_directory(m_dir / "acct");
    write_bytes(m_dir / "acct" / "state.sqlite", c.content);
    auto conn = open_state(m_dir / "acct");
    ASSERT_FALSE(conn) << c.what;
    EXPECT_TRUE(conn.error().is<error::Sqlite>()) << c.what << ": " << conn.error().debug();
    EXPECT_EQ(read_bytes(m_dir / "acct" / "state.sqlite"), c.content) << c.what;
  }
}

TEST_F(OpenState, FailsInAMissingDirectory) {
  auto conn = open_state(m_dir / "missing");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is<error::Sqlite>()) << conn.error().debug();
  EXPECT_FALSE(fs::exists(m_dir / "missing"));
}

}  // namespace
}  // namespace quelt::datadir
