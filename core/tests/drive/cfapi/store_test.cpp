// The badge store against real files: strict reading, the written form, put and remove, and
// failed writes that leave both the file and the rows as they were.
#include "drive/cfapi/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::cfapi {
namespace {

namespace fs = std::filesystem;

// Checks how badge rows are kept in badges.json, first as text and then as a file. parse_store and
// serialize_store are tested on strings, and Store on real temporary folders. Store::open reads
// the file once; put and remove then rewrite it, and the rows in memory change only if the write
// succeeds. Reopening the same folder is how the tests prove that memory and disk agree. The
// helper fills the fields that do not matter with fixed values, so rows differ only by id, wanted
// and noted.
Row row_of(std::string id, bool wanted, std::vector<std::string> noted = {}) {
  return Row{.link_id = std::move(id),
             .root_path = "/home/ana/Compta",
             .root_id = "QueltDesktop!ana!1",
             .noted = std::move(noted),
             .since = 7,
             .wanted = wanted};
}

// Lists the temporary files that a write may have left behind. The folder must exist, as
// directory_iterator throws otherwise.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".badges.json.") && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

TEST(BadgeStoreTest, ReadingIsStrictAboutKnownKeysOnly) {
  const std::string good_row =
      R"({"linkId":"link_1","wanted":true,"rootPath":"/r","rootId":"QueltDesktop!u!1","since":3})";
  // Known keys must be present once and with the right type, while unknown keys may hold anything
  // and even repeat. Two known keys may be missing: "links", which then gives no rows, and
  // "noted", which the good row leaves out.
  const struct {
    std::string text;
    std::string outcome;  // "rows N" or the error text
  } cases[] = {
      {"{}", "rows 0"},
      {R"({"links":[]})", "rows 0"},
      {R"({"links":[)" + good_row + "]}", "rows 1"},
      {R"({"other":{"links":1,"links":2},"links":[)" + good_row + R"(],"x":[1,{"a":null}]})", "rows 1"},
      {R"({"links":[{"linkId":"l","wanted":true,"rootPath":"/r","rootId":"i"}]})", "missing field `since`"},
      {R"({"links":[{"wanted":true,"rootPath":"/r","rootId":"i","since":1}]})", "missing field `linkId`"},
      {R"({"links":[{"linkId":"l","wanted":true,"wanted":false,"rootPath":"/r","rootId":"i","since":1}]})",
       "duplicate field `wanted`"},
      {R"({"links":[],"links":[]})", "duplicate field `links`"},
      {R"({"links":[{"linkId":"l","wanted":true,"rootPath":"/r","rootId":"i","since":1,"extra":1,"extra":2}]})",
       "rows 1"},
      {R"({"links":[{"linkId":"l","wanted":"yes","rootPath":"/r","rootId":"i","since":1}]})",
       "invalid type: a string for field `wanted`"},
      {R"({"links":[{"linkId":"l","wanted":true,"rootPath":"/r","rootId":"i","since":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"links":[{"linkId":"l","wanted":true,"rootPath":"/r","rootId":"i","since":1,"noted":[1]}]})",
       "invalid type: an integer, expected a string"},
      {R"({"links":{}})", "invalid type: a map, expected a sequence"},
      {R"([])", "invalid type: a sequence, expected struct StoreFile"},
  };
  for (const auto& c : cases) {
    auto read = parse_store(c.text);
    // Folds success and failure into one string, so a row pins either the number of links or the
    // exact error text.
    const std::string outcome = read ? "rows " + std::to_string(read->links.size()) : read.error();
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
  // Text after the closing brace and an empty text are refused as well; only the refusal is
  // checked, not its wording.
  EXPECT_FALSE(parse_store(R"({"links":[]} trailing)"));
  EXPECT_FALSE(parse_store(""));
}

TEST(BadgeStoreTest, WrittenFormAndItsReadingBack) {
  StoreFile file{{row_of("link_a", true, {"a/b.txt", "c.txt"}), row_of("link_b", false)}};
  const auto text = serialize_store(file);
  ASSERT_TRUE(text);
  // Pins the key order, the two-space indent and the absence of a final newline. An empty noted
  // list is left out, as link_b shows.
  EXPECT_EQ(*text, R"({
  "links": [
    {
      "linkId": "link_a",
      "wanted": true,
      "rootPath": "/home/ana/Compta",
      "rootId": "QueltDesktop!ana!1",
      "since": 7,
      "noted": [
        "a/b.txt",
        "c.txt"
      ]
    },
    {
      "linkId": "link_b",
      "wanted": false,
      "rootPath": "/home/ana/Compta",
      "rootId": "QueltDesktop!ana!1",
      "since": 7
    }
  ]
})");
  auto read = parse_store(*text);
  ASSERT_TRUE(read) << read.error();
  // link_b was written without "noted" and must read back with an empty list, or the rows would
  // differ.
  EXPECT_EQ(read->links, file.links);
  EXPECT_EQ(*serialize_store(StoreFile{}), "{\n  \"links\": []\n}");

  Row broken = row_of("link_c", true);
  // The byte 0xff cannot occur in UTF-8, so this path has no JSON form and writing must fail
  // instead of altering it.
  broken.root_path = std::string("/home/\xff");
  auto refused = serialize_store(StoreFile{{broken}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::IoKind::Other);
}

TEST(BadgeStoreTest, OpeningAMissingOrBrokenFile) {
  test::TempDir dir;
  {
    // A missing file is the normal first start and must log nothing. The block ends this capture
    // before the next one begins.
    test::LogCapture log;
    EXPECT_TRUE(Store::open(dir.path()).rows().empty());
    EXPECT_TRUE(log.lines().empty());
  }
  const std::string broken = R"({"links":[{"linkId":"l","wanted":true,"rootPath":"/r","rootId":"i"}]})";
  test::write_bytes(dir / "badges.json", broken);
  test::LogCapture log;
  const Store store = Store::open(dir.path());
  EXPECT_TRUE(store.rows().empty());
  // The broken file costs exactly one log line, which names the reason given by the parser.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "badges: badges.json unreadable (missing field `since`), read as empty"});
  EXPECT_EQ(test::read_bytes(dir / "badges.json"), broken) << "left as it is until the next write";
}

TEST(BadgeStoreTest, PutReplacesAtTheEndAndRemoveForgets) {
  test::TempDir dir;
  // The account folder does not exist yet; the first put has to create it.
  Store store = Store::open(dir / "account");
  ASSERT_TRUE(store.put(row_of("link_a", true)));
  ASSERT_TRUE(store.put(row_of("link_b", true)));
  ASSERT_TRUE(store.put(row_of("link_a", false, {"x.txt"})));
  // A put with a known id drops the old row and appends the new one: a, b, then a again leaves b,
  // a.
  const std::vector<Row> expected{row_of("link_b", true), row_of("link_a", false, {"x.txt"})};
  EXPECT_EQ(store.rows(), expected);
  EXPECT_EQ(store.row("link_a"), expected[1]);
  EXPECT_EQ(store.row("link_z"), std::nullopt);
  EXPECT_EQ(Store::open(dir / "account").rows(), expected) << "what is in memory is on disk";

  struct stat info {};
  ASSERT_EQ(::stat((dir / "account" / "badges.json").c_str(), &info), 0);
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022, the
  // file must have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  // An unknown id writes nothing: the file keeps its inode.
  ASSERT_TRUE(store.remove("link_z"));
  // A rewrite through a temporary file and a rename would show up here as another inode.
  struct stat after {};
  ASSERT_EQ(::stat((dir / "account" / "badges.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, info.st_ino);

  ASSERT_TRUE(store.remove("link_b"));
  EXPECT_EQ(Store::open(dir / "account").rows(), std::vector<Row>{expected[1]});
  EXPECT_TRUE(temporaries(dir / "account").empty());
}

TEST(BadgeStoreTest, AFailedWriteKeepsTheFileAndTheRows) {
  test::TempDir dir;
  Store store = Store::open(dir.path());
  ASSERT_TRUE(store.put(row_of("link_a", true)));
  const std::string before = test::read_bytes(dir / "badges.json");

  // This write fails while the text is being made, before the file can be touched.
  Row broken = row_of("link_b", true);
  broken.root_path = std::string("/home/\xff");
  EXPECT_FALSE(store.put(broken));
  EXPECT_EQ(store.rows(), std::vector<Row>{row_of("link_a", true)});
  EXPECT_EQ(test::read_bytes(dir / "badges.json"), before);

  // The rename cannot replace a folder: the temporary goes again.
  fs::remove(dir / "badges.json");
  // A folder now sits under the file's name. The next row is valid text, so the failure comes from
  // the rename, a later step than above.
  fs::create_directory(dir / "badges.json");
  auto failed = store.put(row_of("link_c", true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(store.rows(), std::vector<Row>{row_of("link_a", true)});
  // Removing a known id needs a write too, so it fails for the same reason and the row must stay.
  EXPECT_FALSE(store.remove("link_a"));
  EXPECT_EQ(store.rows(), std::vector<Row>{row_of("link_a", true)});
  EXPECT_TRUE(temporaries(dir.path()).empty());
  EXPECT_TRUE(fs::is_directory(dir / "badges.json"));
}

}  // namespace
}  // namespace quelt::drive::cfapi
