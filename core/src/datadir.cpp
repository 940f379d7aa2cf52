#include "datadir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "db.hpp"
#include "url.hpp"
#include "util/home.hpp"

namespace quelt::datadir {

namespace {

constexpr std::string_view kAppDirName = "Quelt Desktop";
constexpr std::string_view kStateFile = "state.sqlite";
constexpr std::size_t kMaxAccountId = 128;
constexpr auto kBusyTimeout = std::chrono::seconds(10);
constexpr auto kBusyPause = std::chrono::milliseconds(5);

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_account_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxAccountId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool has_host(const url::Url& url) {
  // An empty host ("file:///x") would put the account directly under the data root.
  return url.host().has_value() && !std::holds_alternative<url::EmptyHost>(*url.host());
}

bool is_busy(const error::Error& error) {
  const auto* sqlite = error.get<error::Sqlite>();
  return sqlite != nullptr && sqlite->error.primary_code() == SQLITE_BUSY;
}

// Switching a new file to write-ahead logging needs an exclusive lock that SQLite does not wait
// for when another process is switching the same file at that moment: the pragma then fails at
// once with "database is locked". Retry it within the busy timeout, as every other lock waits.
Result<void> set_wal(sqlite::Connection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  for (;;) {
    auto done = conn.exec("PRAGMA journal_mode = WAL");
    if (done || !is_busy(done.error()) || std::chrono::steady_clock::now() >= deadline) return done;
    std::this_thread::sleep_for(kBusyPause);
  }
}

}  // namespace

std::filesystem::path data_root_from(const DataRootFacts& facts) {
  std::filesystem::path base;
  if (facts.xdg_data_home && std::filesystem::path(*facts.xdg_data_home).is_absolute()) {
    base = *facts.xdg_data_home;
  } else if (facts.home && !facts.home->empty()) {
    base = std::filesystem::path(*facts.home) / ".local/share";
  } else if (facts.user_home && !facts.user_home->empty()) {
    base = std::filesystem::path(*facts.user_home) / ".local/share";
  } else {
    base = ".";
  }
  return base / kAppDirName;
}

std::filesystem::path default_data_root() {
  DataRootFacts facts{env("XDG_DATA_HOME"), env("HOME"), std::nullopt};
  // The password database is asked only when HOME cannot answer.
  if (!facts.home || facts.home->empty()) facts.user_home = util::password_database_home();
  return data_root_from(facts);
}

Result<std::string> host_dir(std::string_view api_base) {
  auto parsed = url::Url::parse(api_base);
  if (!parsed) return std::unexpected(error::Error::invalid_input("adresse de l'API illisible"));
  if (!has_host(*parsed)) return std::unexpected(error::Error::invalid_input("adresse de l'API sans hôte"));

  std::string text = parsed->host_str();
  if (auto port = parsed->port()) {
    text += ':';
    text += std::to_string(*port);
  }

  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '[') rest.remove_prefix(1);
  std::string dir;
  dir.reserve(rest.size());
  for (char ch : rest) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ']') continue;
    if (c >= 'A' && c <= 'Z') {
      dir += char(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
      dir += char(c);
    } else if (c < 0x80 || (c & 0xC0) == 0xC0) {
      dir += '_';  // one per character: a UTF-8 lead byte stands for its whole sequence
    }
  }
  // "." and ".." name no directory of their own: the account would land beside other servers'.
  if (dir == "." || dir == "..") {
    return std::unexpected(error::Error::invalid_input("adresse de l'API illisible"));
  }
  return dir;
}

Result<std::filesystem::path> account_dir(const std::filesystem::path& data_root, std::string_view api_base,
                                          std::string_view account_id) {
  if (!is_account_id(account_id)) {
    return std::unexpected(error::Error::invalid_response("identifiant de compte inattendu"));
  }
  auto host = TRY(host_dir(api_base));
  auto dir = data_root / host / account_id;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(error::IoError::from_error_code(ec));
  return dir;
}

Result<sqlite::Connection> open_state(const std::filesystem::path& account_dir) {
  auto path = account_dir / kStateFile;
  // URI names are enabled: a relative path that happens to begin with "file:" stays a path.
  if (path.native().starts_with("file:")) path = std::filesystem::path(".") / path;

  auto conn = TRY(sqlite::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  TRY_VOID(conn.set_busy_timeout(kBusyTimeout));
  TRY_VOID(set_wal(conn));
  TRY_VOID(conn.exec("PRAGMA synchronous = FULL"));
  TRY_VOID(conn.exec("PRAGMA foreign_keys = ON"));
  TRY_VOID(db::migrate(conn));
  return conn;
}

}  // namespace quelt::datadir
