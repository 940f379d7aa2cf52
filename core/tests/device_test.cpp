/*
 * Checks how a device's identity is kept in device.json and how its name is shown and validated.
 * The DeviceFile tests let load_or_create or save work in a temporary directory, then compare the
 * bytes on disk, the directory listing and the captured log lines. Loading again after a creation
 * or a save shows that the returned value and the stored file agree. One test forks several
 * processes on the same empty directory and compares the ids they send back through a pipe. The
 * DeviceName tests touch no files.
 */
#include "device.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/uuid.hpp"

namespace quelt::device {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

// Sorted because directory_iterator promises no order. Comparing the whole listing, and not just
// looking for device.json, also shows that no temporary stayed beside it.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// In the 8-4-4-4-12 text form, index 14 (8 + 1 + 4 + 1) is the version digit. is_uuid has to come
// first: it stops the && before a short string is indexed past its end.
bool is_lower_v4(const std::string& id) {
  return util::is_uuid(id) && id[14] == '4' && id.find_first_of("ABCDEF") == std::string::npos;
}

// GoogleTest builds a new fixture for each test, so no device.json carries over from one test to
// the next.
class DeviceFile : public ::testing::Test {
 protected:
  std::vector<std::string> logs() { return m_log.lines(); }

  test::TempDir m_dir;
  test::LogCapture m_log{16};
};

TEST_F(DeviceFile, CreatesANewIdentityOnce) {
  auto device = Device::load_or_create(m_dir.path());
  ASSERT_TRUE(device) << device.error().debug();
  EXPECT_TRUE(is_lower_v4(device->id)) << device->id;
  EXPECT_EQ(device->name, std::nullopt);
  // The exact bytes matter: a missing name is written as null instead of being left out, and no
  // newline follows the closing brace.
  EXPECT_EQ(read_bytes(m_dir / "device.json"), "{\n  \"id\": \"" + device->id + "\",\n  \"name\": null\n}");
  EXPECT_EQ(entries(m_dir.path()), std::vector<std::string>{"device.json"});
  EXPECT_EQ(fs::status(m_dir / "device.json").permissions() & fs::perms::all, fs::perms(0666 & ~[] {
              // umask can only be read by setting it, so it is set to 0 and put back at once. With
              // a mask of 022, for instance, the file must have mode 0644.
              mode_t mask = ::umask(0);
              ::umask(mask);
              return mask;
            }()));

  // A second creation would draw another id, so equality shows that this call read the file.
  EXPECT_EQ(Device::load_or_create(m_dir.path()).value(), *device);
  EXPECT_TRUE(logs().empty());
}

TEST_F(DeviceFile, ReadsWhatIsThere) {
  const std::string id = "0b7e2f4c-9a1d-4c3e-8f00-123456789abc";
  struct Case {
    std::string content;
    std::optional<std::string> name;
  };
  // A missing name and a null one both give nullopt, key order and extra keys make no difference,
  // and an uppercase id comes back in lowercase, since each row is compared with the same id.
  const Case cases[] = {
      {"{\"id\": \"" + id + "\"}", std::nullopt},
      {"{\"id\": \"" + id + "\", \"name\": null}", std::nullopt},
      {"{\"name\": \"Bureau\", \"extra\": [1, {}], \"id\": \"" + id + "\"}", "Bureau"},
      {"{\"id\": \"0B7E2F4C-9A1D-4C3E-8F00-123456789ABC\", \"name\": \"Portable\"}", "Portable"},
  };
  for (const auto& c : cases) {
    write_bytes(m_dir / "device.json", c.content);
    auto device = Device::load_or_create(m_dir.path());
    ASSERT_TRUE(device) << c.content << ": " << device.error().debug();
    EXPECT_EQ(*device, (Device{id, c.name})) << c.content;
    // Loading must not normalise the file: even the uppercase id and the extra key stay on disk as
    // they were.
    EXPECT_EQ(read_bytes(m_dir / "device.json"), c.content);
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(DeviceFile, ReplacesAnUnreadableFileAfterWaiting) {
  // A file that parses is still refused when its id is missing or malformed, or when its name is
  // not a string. In the last row one bad field costs a valid id.
  const std::string cases[] = {
      "not json",
      "",
      "{\"id\": \"not-a-uuid\", \"name\": null}",
      "{\"name\": \"Bureau\"}",
      "{\"id\": \"0b7e2f4c-9a1d-4c3e-8f00-123456789abc\", \"name\": 3}",
  };
  for (const auto& content : cases) {
    write_bytes(m_dir / "device.json", content);
    m_log.clear();
    auto started = std::chrono::steady_clock::now();
    auto device = Device::load_or_create(m_dir.path());
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(device) << content << ": " << device.error().debug();
    // Nine pauses of 50 ms make the 450. There is no upper bound, as a busy machine may take
    // longer.
    EXPECT_GE(waited, std::chrono::milliseconds(450)) << content;  // nine pauses between ten reads
    EXPECT_TRUE(is_lower_v4(device->id));
    EXPECT_EQ(device->name, std::nullopt);
    // This load finds the replacement and logs nothing, which is why one line is still expected
    // below.
    EXPECT_EQ(Device::load_or_create(m_dir.path()).value(), *device);
    ASSERT_EQ(logs().size(), 1u) << content;
    EXPECT_TRUE(logs()[0].starts_with("device.json unreadable (")) << logs()[0];
    EXPECT_TRUE(logs()[0].ends_with("): a new device identity replaces it")) << logs()[0];
    EXPECT_EQ(entries(m_dir.path()), std::vector<std::string>{"device.json"});
  }
}

// Unlike bad content, these failures are returned as errors, log nothing and leave the disk as it
// was: no directory is created and nothing is replaced.
TEST_F(DeviceFile, ReportsFileSystemFailures) {
  auto missing = Device::load_or_create(m_dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error::Io>()) << missing.error().debug();
  EXPECT_FALSE(fs::exists(m_dir / "missing"));

  fs::create_directory(m_dir / "device.json");
  auto directory = Device::load_or_create(m_dir.path());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().is<error::Io>()) << directory.error().debug();
  EXPECT_TRUE(fs::is_directory(m_dir / "device.json"));
  EXPECT_TRUE(logs().empty());
}

TEST_F(DeviceFile, SaveReplacesTheWholeFile) {
  auto device = Device::load_or_create(m_dir.path()).value();
  // The quotes must come out escaped, while é stays as plain UTF-8 bytes.
  device.name = "Portable \"Léa\"";
  ASSERT_TRUE(device.save(m_dir.path()));
  EXPECT_EQ(read_bytes(m_dir / "device.json"),
            "{\n  \"id\": \"" + device.id + "\",\n  \"name\": \"Portable \\\"Léa\\\"\"\n}");
  EXPECT_EQ(Device::load_or_create(m_dir.path()).value(), device);
  EXPECT_EQ(entries(m_dir.path()), std::vector<std::string>{"device.json"});

  auto failed = device.save(m_dir / "missing");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error::Io>());
}

// Saves killed midway left their temporaries: the next save, or the first creation, removes them.
TEST_F(DeviceFile, SavesRemoveTemporariesLeftByKilledSaves) {
  const std::string left = "device.json.0123456789abcdef0123456789abcdef.tmp";
  write_bytes(m_dir / left, "{");
  auto device = Device::load_or_create(m_dir.path()).value();
  EXPECT_EQ(entries(m_dir.path()), std::vector<std::string>{"device.json"});
  // The load above removed the first leftover, so it is planted again for save to deal with.
  write_bytes(m_dir / left, "{");
  ASSERT_TRUE(device.save(m_dir.path()));
  EXPECT_EQ(entries(m_dir.path()), std::vector<std::string>{"device.json"});
}

// Processes of one account starting at once all end with the identity the first one stored.
TEST_F(DeviceFile, FirstIdentityStoredWinsAcrossProcesses) {
  // A race may stay hidden in one attempt. Each round has its own empty directory, so the creation
  // is contested anew.
  constexpr int kRounds = 10;
  constexpr int kProcesses = 6;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path dir = m_dir / std::to_string(round);
    fs::create_directory(dir);
    // No byte ever goes through the gate. The children block on reading it until its last write
    // end is closed, which the parent does after the final fork.
    int gate[2];
    int results[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child must close its own copy of gate[1], or its read would never see EOF. It leaves
      // through _exit so that the fixture's destructors do not run in the child.
      if (pid == 0) {
        ::close(gate[1]);
        ::close(results[0]);
        char byte;
        (void)!::read(gate[0], &byte, 1);  // EOF: everyone starts together
        auto device = Device::load_or_create(dir);
        std::string line = (device ? device->id : "error " + device.error().debug()) + "\n";
        (void)!::write(results[1], line.data(), line.size());  // one short write: atomic on a pipe
        ::_exit(device ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(results[1]);
    ::close(gate[1]);
    std::string output;
    char buffer[512];
    // The loop ends once the last child has closed its write end by exiting; the parent closed its
    // own above.
    for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;)
      output.append(buffer, std::size_t(n));
    ::close(results[0]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> ids;
    std::istringstream lines(output);
    int count = 0;
    // Six equal lines give a count of 6 and a set of one. A child that failed adds its error text
    // as a second element.
    for (std::string line; std::getline(lines, line); ++count) ids.insert(line);
    EXPECT_EQ(count, kProcesses);
    ASSERT_EQ(ids.size(), 1u) << output;
    auto stored = Device::load_or_create(dir).value();
    EXPECT_EQ(stored.id, *ids.begin());
    EXPECT_EQ(entries(dir), std::vector<std::string>{"device.json"});
  }
}

TEST(DeviceName, DisplayNameFallsBackToTheFirstName) {
  struct Case {
    std::optional<std::string> name;
    const char* first_name;
    const char* expected;
  };
  // A stored name is returned untouched, outer spaces included. Only the first name is trimmed, of
  // Unicode spaces such as U+3000 and U+00A0 too, and a blank one counts as absent.
  const Case cases[] = {
      {"Bureau", "Léa", "Bureau"},
      {"  Bureau ", "", "  Bureau "},
      {std::nullopt, "  Léa\t", "PC de Léa"},
      {std::nullopt, "\xE3\x80\x80Zoé\xC2\xA0", "PC de Zoé"},
      {std::nullopt, "", "PC Quelt Desktop"},
      {std::nullopt, " \t\n ", "PC Quelt Desktop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Device{"0b7e2f4c-9a1d-4c3e-8f00-123456789abc", c.name}.display_name(c.first_name)),
              c.expected);
  }
}

TEST(DeviceName, CheckNameTrimsAndRefuses) {
  std::string e_acute = "\xC3\xA9";
  std::string sixty_four;
  // é takes two bytes, so this is 128 bytes long but 64 characters: the limit counts characters.
  for (int i = 0; i < 64; ++i) sixty_four += e_acute;
  struct Case {
    std::string name;
    std::optional<std::string> stored;
  };
  // Trimming comes before counting, so 64 characters between spaces pass. Control characters
  // inside are refused up to U+009F, while U+00A0, the next one, is kept. The literals are split
  // because a hex escape would swallow the "ab" of "able" as further digits.
  const Case cases[] = {
      {"  Portable de Léa \n", "Portable de Léa"},
      {sixty_four, sixty_four},
      {" " + sixty_four + "\xE2\x80\x83", sixty_four},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {sixty_four + e_acute, std::nullopt},
      {"", std::nullopt},
      {" \t \xC2\xA0", std::nullopt},
      {"Port\table", std::nullopt},
      {"Port\xC2\x85"
       "able",
       std::nullopt},
      {"Port\x7F"
       "able",
       std::nullopt},
      {"Port\xC2\x9F"
       "able",
       std::nullopt},
      {"Port\xC2\xA0"
       "able",
       "Port\xC2\xA0"
       "able"},
      {"Port\xFF"
       "able",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = check_name(c.name);
    if (c.stored) {
      ASSERT_TRUE(checked) << c.name;
      EXPECT_EQ(*checked, *c.stored);
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().display(),
                "valeur refusée : le nom de l'appareil doit faire 1 à 64 caractères");
    }
  }
}

}  // namespace
}  // namespace quelt::device
