#include "net/settings.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace quelt::net {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnreadable = "settings.json unreadable: the defaults apply";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

Settings full_settings() {
  Settings settings;
  settings.upload_limit = 250000;
  settings.proxy = ProxyMode::Manual{"http://proxy.example:3128", "jeanne"};
  settings.session_file = true;
  settings.notifications_pause = pause::Pause{1749543330, 1749546930};
  return settings;
}

constexpr const char* kFullText = R"({
  "uploadLimit": 250000,
  "downloadLimit": null,
  "proxy": {
    "mode": "manual",
    "url": "http://proxy.example:3128",
    "username": "jeanne"
  },
  "sessionFile": true,
  "notificationsPause": {
    "since": 1749543330,
    "until": 1749546930
  }
})";

constexpr const char* kDefaultText = R"({
  "uploadLimit": null,
  "downloadLimit": null,
  "proxy": {
    "mode": "system"
  },
  "sessionFile": false,
  "notificationsPause": null
})";

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    m_previous = spdlog::default_logger();
    capture();
  }
  void TearDown() override { spdlog::set_default_logger(m_previous); }

  // The lines logged since the last call, as written.
  std::vector<std::string> take_log() {
    std::vector<std::string> lines;
    for (const auto& message : m_sink->last_raw())
      lines.emplace_back(message.payload.data(), message.payload.size());
    capture();
    return lines;
  }

  void capture() {
    m_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto logger = std::make_shared<spdlog::logger>("settings-test", m_sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }

  test::TempDir m_dir;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
  std::shared_ptr<spdlog::logger> m_previous;
};

TEST_F(SettingsFile, MissingFileGivesTheDefaultsQuietly) {
  EXPECT_EQ(Settings::load(m_dir.path()), Settings{});
  EXPECT_EQ(Settings::load(m_dir / "no" / "such" / "dir"), Settings{});
  EXPECT_TRUE(take_log().empty());
  EXPECT_TRUE(names_in(m_dir.path()).empty());
}

TEST_F(SettingsFile, UnreadableFileGivesTheDefaultsQuietly) {
  fs::create_directory(m_dir / "as-dir");
  fs::create_directory(m_dir / "as-dir" / "settings.json");
  EXPECT_EQ(Settings::load(m_dir / "as-dir"), Settings{});
  fs::create_directory(m_dir / "as-fifo");
  ASSERT_EQ(::mkfifo((m_dir / "as-fifo" / "settings.json").c_str(), 0600), 0);
  EXPECT_EQ(Settings::load(m_dir / "as-fifo"), Settings{});  // and does not block on it
  EXPECT_TRUE(take_log().empty());
}

TEST_F(SettingsFile, Reading) {
  Settings manual_without_user;
  manual_without_user.proxy = ProxyMode::Manual{"http://p.example:8080", std::nullopt};
  Settings limits;
  limits.upload_limit = 0;
  limits.download_limit = UINT64_MAX;
  Settings open_pause;
  open_pause.notifications_pause = pause::Pause{-7, std::nullopt};
  Settings no_proxy;
  no_proxy.proxy = ProxyMode::None{};
  Settings only_session_file;
  only_session_file.session_file = true;

  struct Case {
    const char* name;
    std::string text;
    std::optional<Settings> settings;  // none: refused, the defaults apply with the warning
  } cases[] = {
      {"as written", kFullText, full_settings()},
      {"defaults as written", kDefaultText, Settings{}},
      {"empty object", "{}", Settings{}},
      {"trailing white space", "{}\n", Settings{}},
      {"any key order, mode not first",
       R"({"notificationsPause": {"until": 1749546930, "since": 1749543330}, "sessionFile": true,
           "proxy": {"username": "jeanne", "url": "http://proxy.example:3128", "mode": "manual"},
           "uploadLimit": 250000})",
       full_settings()},
      {"null limits and pause", R"({"uploadLimit": null, "downloadLimit": null, "notificationsPause": null})",
       Settings{}},
      {"limits without range check", R"({"uploadLimit": 0, "downloadLimit": 18446744073709551615})", limits},
      {"unknown keys at every level",
       R"({"theme": "dark", "sessionFile": true, "proxy": {"mode": "system", "url": 5, "extra": [1]},
           "notificationsPause": null})",
       only_session_file},
      {"none ignores the other members", R"({"proxy": {"mode": "none", "url": "http://x"}})", no_proxy},
      {"manual without username", R"({"proxy": {"mode": "manual", "url": "http://p.example:8080"}})",
       manual_without_user},
      {"manual with null username",
       R"({"proxy": {"mode": "manual", "url": "http://p.example:8080", "username": null}})",
       manual_without_user},
      {"pause without until", R"({"notificationsPause": {"since": -7, "why": "x"}})", open_pause},

      {"empty file", "", std::nullopt},
      {"white space only", " \n", std::nullopt},
      {"not JSON", "uploadLimit=5", std::nullopt},
      {"trailing content", "{} {}", std::nullopt},
      {"an array", "[]", std::nullopt},
      {"null", "null", std::nullopt},
      {"repeated key", R"({"uploadLimit": 1, "uploadLimit": 2})", std::nullopt},
      {"repeated key in the proxy", R"({"proxy": {"mode": "none", "mode": "none"}})", std::nullopt},
      {"repeated ignored key", R"({"theme": 1, "theme": 2})", std::nullopt},
      {"negative limit", R"({"uploadLimit": -1})", std::nullopt},
      {"fractional limit", R"({"downloadLimit": 1.5})", std::nullopt},
      {"quoted limit", R"({"uploadLimit": "10000"})", std::nullopt},
      {"limit out of range", R"({"uploadLimit": 18446744073709551616})", std::nullopt},
      {"boolean limit", R"({"uploadLimit": true})", std::nullopt},
      {"quoted sessionFile", R"({"sessionFile": "true"})", std::nullopt},
      {"null sessionFile", R"({"sessionFile": null})", std::nullopt},
      {"numeric sessionFile", R"({"sessionFile": 1})", std::nullopt},
      {"null proxy", R"({"proxy": null})", std::nullopt},
      {"string proxy", R"({"proxy": "system"})", std::nullopt},
      {"numeric proxy", R"({"proxy": 1})", std::nullopt},
      {"boolean proxy", R"({"proxy": false})", std::nullopt},
      {"proxy without mode", R"({"proxy": {}})", std::nullopt},
      {"null mode", R"({"proxy": {"mode": null}})", std::nullopt},
      {"unknown mode", R"({"proxy": {"mode": "auto"}})", std::nullopt},
      {"capitalised mode", R"({"proxy": {"mode": "System"}})", std::nullopt},
      {"manual without url", R"({"proxy": {"mode": "manual", "username": "u"}})", std::nullopt},
      {"manual with null url", R"({"proxy": {"mode": "manual", "url": null}})", std::nullopt},
      {"manual with numeric username", R"({"proxy": {"mode": "manual", "url": "http://p", "username": 5})",
       std::nullopt},
      {"pause not an object", R"({"notificationsPause": 1749543330})", std::nullopt},
      {"pause without since", R"({"notificationsPause": {"until": 5}})", std::nullopt},
      {"fractional since", R"({"notificationsPause": {"since": 1.5}})", std::nullopt},
      {"valid limits lost with a bad proxy",
       R"({"uploadLimit": 20000, "sessionFile": true, "proxy": {"mode": "auto"}})", std::nullopt},
      {"ill-formed UTF-8", "{\"theme\": \"\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    write_text(m_dir / "settings.json", c.text);
    Settings loaded = Settings::load(m_dir.path());
    std::vector<std::string> log = take_log();
    if (c.settings) {
      EXPECT_EQ(loaded, *c.settings) << c.name;
      EXPECT_TRUE(log.empty()) << c.name;
    } else {
      EXPECT_EQ(loaded, Settings{}) << c.name;
      EXPECT_EQ(log, std::vector<std::string>{kUnreadable}) << c.name;
    }
    EXPECT_EQ(read_text(m_dir / "settings.json"), c.text) << c.name << ": the file is left as it is";
  }
}

TEST_F(SettingsFile, WritingRoundTripsByteForByte) {
  Settings accented;
  accented.proxy = ProxyMode::Manual{"socks5h://127.0.0.1:1080", "Jos\xc3\xa9\t\"q\""};
  accented.download_limit = 10000;
  struct Case {
    Settings settings;
    std::string text;
  } cases[] = {
      {Settings{}, kDefaultText},
      {full_settings(), kFullText},
      {accented, R"({
  "uploadLimit": null,
  "downloadLimit": 10000,
  "proxy": {
    "mode": "manual",
    "url": "socks5h://127.0.0.1:1080",
    "username": "José\t\"q\""
  },
  "sessionFile": false,
  "notificationsPause": null
})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.settings.save(m_dir.path()));
    std::string written = read_text(m_dir / "settings.json");
    EXPECT_EQ(written, c.text);
    Settings loaded = Settings::load(m_dir.path());
    EXPECT_EQ(loaded, c.settings);
    ASSERT_TRUE(loaded.save(m_dir.path()));
    EXPECT_EQ(read_text(m_dir / "settings.json"), written);
    EXPECT_EQ(names_in(m_dir.path()), std::vector<std::string>{"settings.json"});
  }
  EXPECT_TRUE(take_log().empty());
}

TEST_F(SettingsFile, SaveCreatesTheDirectoryAndAFileOfTheUsualMode) {
  fs::path dir = m_dir / "data" / "quelt";
  ASSERT_TRUE(full_settings().save(dir));
  EXPECT_EQ(read_text(dir / "settings.json"), kFullText);
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(SettingsFile, FailedSaveLeavesTheOldFileAndNoTemporary) {
  // The data root is a file: no directory can be made there.
  write_text(m_dir / "root-file", "x");
  Result<void> no_dir = full_settings().save(m_dir / "root-file");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().is<error::Io>());

  // "settings.json" is a directory with content: the rename fails.
  fs::create_directories(m_dir / "blocked" / "settings.json" / "inside");
  Result<void> blocked = full_settings().save(m_dir / "blocked");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is<error::Io>());
  EXPECT_EQ(names_in(m_dir / "blocked"), std::vector<std::string>{"settings.json"});

  // A text that is not UTF-8 cannot be written as JSON; the old file stays.
  ASSERT_TRUE(full_settings().save(m_dir.path()));
  Settings broken;
  broken.proxy = ProxyMode::Manual{"http://p\xff", std::nullopt};
  Result<void> refused = broken.save(m_dir.path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error::Json>());
  EXPECT_EQ(read_text(m_dir / "settings.json"), kFullText);
  EXPECT_EQ(names_in(m_dir.path()), (std::vector<std::string>{"blocked", "root-file", "settings.json"}));
}

// A save killed midway left its temporary (the proxy password among it): the next save removes it.
TEST_F(SettingsFile, SaveRemovesTemporariesLeftByKilledSaves) {
  write_text(m_dir / ".settings.json.0123456789abcdef0123456789abcdef.tmp", kFullText);
  write_text(m_dir / "device.json.0123456789abcdef0123456789abcdef.tmp", "not ours");
  ASSERT_TRUE(full_settings().save(m_dir.path()));
  EXPECT_EQ(names_in(m_dir.path()),
            (std::vector<std::string>{"device.json.0123456789abcdef0123456789abcdef.tmp", "settings.json"}));
}

// Two writers and a reader at once: each save installs a whole file, so the reader only ever sees
// one of the two values, and the last rename decides the content.
TEST_F(SettingsFile, ConcurrentSavesNeverShowAHalfFile) {
  Settings other;
  other.download_limit = 20000;
  ASSERT_TRUE(Settings{}.save(m_dir.path()));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto writer = [&](Settings value) {
    for (int i = 0; i < 40; ++i)
      if (!value.save(m_dir.path())) ++failures;
  };
  std::thread reader([&] {
    while (!done) {
      Settings seen = Settings::load(m_dir.path());
      if (seen != Settings{} && seen != full_settings() && seen != other) ++failures;
    }
  });
  std::thread first(writer, full_settings());
  std::thread second(writer, other);
  first.join();
  second.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(take_log().empty());
  std::string last = read_text(m_dir / "settings.json");
  EXPECT_TRUE(last == kFullText || Settings::load(m_dir.path()) == other);
  EXPECT_EQ(names_in(m_dir.path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace quelt::net
