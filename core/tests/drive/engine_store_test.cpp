/*
 * Checks how synchronised items, queued operations and pull state are kept in the account's state
 * database, and how they are read back. The tests write rows through the store functions, or by
 * raw SQL where a malformed value is wanted, then compare what the readers return. Rows belong to
 * a link, so several tests add a second link, "M", to show that a change to "L" leaves it alone.
 * The item map is also tested by itself, against a std::map. The last fixture leaves the database
 * aside and compares stored items with a file really scanned from disk.
 */
#include <gtest/gtest.h>

#include <map>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "datadir.hpp"
#include "drive/engine/store.hpp"
#include "queue/action.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local::FileId;
using local::Index;

constexpr Index kMax128 = ~Index(0);

// A new database for each test. The connection is declared after its directory, so it is closed
// before the directory object is destroyed.
class EngineStoreTest : public ::testing::Test {
 protected:
  test::TempDir m_account;
  sqlite::Connection m_db = datadir::open_state(m_account.path()).value();

  void add_link(const std::string& id) {
    ASSERT_TRUE(
        m_db.execute("INSERT INTO drive_link (id, org_id, space_id, kind, folder_id, remote_path, "
                     "local_root, root_device, root_index, created_at) VALUES (?1, 'o', 's', 'cellar', "
                     "'root', '/', '/tmp/x', 1, '2', 0)",
                     id));
  }
  std::vector<std::string> paths(const std::string& link) {
    return m_db
        .query_all<std::string>("SELECT rel_path FROM drive_item WHERE link_id = ?1 ORDER BY rel_path", link)
        .value();
  }
  // The remote id and hash derive from the path, so rows mixed up with one another show in a
  // comparison. The upload and check times differ (5 and 6) for the same reason: swapped columns
  // would be noticed.
  static Item file(std::string path, std::string version = "v1") {
    Item item;
    item.rel_path = std::move(path);
    item.remote_id = "id-" + item.rel_path;
    item.version = std::move(version);
    item.sha256 = util::sha256_hex(item.rel_path);
    item.size = 12;
    item.mtime_ms = 1'700'000'000'000;
    item.file_id = FileId{2049, 131};
    item.uploaded_at = 5;
    item.checked_at = 6;
    return item;
  }
  static Item folder(std::string path) {
    Item item;
    item.rel_path = std::move(path);
    item.is_folder = true;
    return item;
  }
};

// The index is stored as decimal text because it can take 128 bits, more than an SQLite integer
// holds. One leading plus is accepted; signs alone, a minus, spaces, letters and values from 2^128
// up are not. A bad index costs the item its identity, but the row is still read. The device is a
// signed column holding unsigned bits, so -1 reads as 2^64 - 1.
TEST_F(EngineStoreTest, FileIndexForms) {
  struct Case {
    std::optional<std::int64_t> device;
    std::string index;
    std::optional<FileId> read;
  };
  const Case cases[] = {
      {5, "12", FileId{5, 12}},
      {5, "+12", FileId{5, 12}},
      {5, "+42", FileId{5, 42}},
      {5, "0", FileId{5, 0}},
      {5, "340282366920938463463374607431768211455", FileId{5, kMax128}},
      {5, "340282366920938463463374607431768211456", std::nullopt},   // 2^128
      {5, "1234567890123456789012345678901234567890", std::nullopt},  // 40 digits
      {5, "-42", std::nullopt},
      {5, "-1", std::nullopt},
      {5, "", std::nullopt},
      {5, "+", std::nullopt},
      {5, "-", std::nullopt},
      {5, "++5", std::nullopt},
      {5, "4 2", std::nullopt},
      {5, "12a", std::nullopt},
      {5, " 12", std::nullopt},
      {std::nullopt, "42", std::nullopt},  // a device is needed as well
      {-1, "7", FileId{~std::uint64_t(0), 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ASSERT_TRUE(m_db.execute("DELETE FROM drive_item"));
    ASSERT_TRUE(
        m_db.execute("INSERT INTO drive_item (link_id, rel_path, is_folder, file_dev, file_index) VALUES "
                     "('L', 'a', 0, ?1, ?2)",
                     c.device, c.index));
    auto items = read_items(m_db, "L");
    ASSERT_TRUE(items) << items.error().debug();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->get("a")->file_id, c.read);
    if (c.device) {
      EXPECT_EQ(id_from_db(static_cast<std::uint64_t>(*c.device), c.index), c.read);
    }
  }

  // Written back without an identity, both columns are NULL.
  ASSERT_TRUE(m_db.execute("UPDATE drive_item SET file_dev = NULL, file_index = '42'"));
  // Having no device, the item was read without an identity. Writing it back must clear the
  // leftover '42' too, so that half an identity does not stay in the row.
  Item item = *read_items(m_db, "L")->get("a");
  ASSERT_TRUE(put_item(m_db, "L", item));
  auto [device, index] = m_db.query_one<std::optional<std::int64_t>, std::optional<std::string>>(
                                 "SELECT file_dev, file_index FROM drive_item WHERE link_id = 'L'")
                             .value();
  EXPECT_EQ(device, std::nullopt);
  EXPECT_EQ(index, std::nullopt);
}

TEST_F(EngineStoreTest, PutItemReplacesTheWholeRowAndReadsBack) {
  Item big = file("Docs/a.txt");
  big.size = ~std::uint64_t(0);  // kept bit for bit in the signed column
  // 2^64 + 5 = 18,446,744,073,709,551,621 does not fit in 64 bits, so a cut to the low half would
  // come back as 5.
  big.file_id = FileId{~std::uint64_t(0), (Index(1) << 64) + 5};
  ASSERT_TRUE(put_item(m_db, "L", big));
  EXPECT_EQ(m_db.query_one<std::string>("SELECT file_index FROM drive_item").value(), "18446744073709551621");
  EXPECT_EQ(m_db.query_one<std::int64_t>("SELECT size FROM drive_item").value(), -1);
  EXPECT_EQ(read_items(m_db, "L")->get("Docs/a.txt"), big);

  Item bare;
  bare.rel_path = "Docs/a.txt";
  bare.is_folder = true;
  // Same link and path as before, so this replaces the row. Nothing may survive from the former
  // one: the unset fields become NULL, not the old values.
  ASSERT_TRUE(put_item(m_db, "L", bare));
  auto row =
      m_db.query_one<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                     std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>,
                     std::optional<std::string>, std::optional<std::int64_t>, std::optional<std::int64_t>>(
              "SELECT remote_id, version, sha256, size, mtime_ms, file_dev, file_index, uploaded_at, "
              "checked_at FROM drive_item")
          .value();
  EXPECT_EQ(row, std::make_tuple(std::optional<std::string>{}, std::optional<std::string>{},
                                 std::optional<std::string>{}, std::int64_t{0}, std::optional<std::int64_t>{},
                                 std::optional<std::int64_t>{}, std::optional<std::string>{},
                                 std::optional<std::int64_t>{}, std::optional<std::int64_t>{}));
  auto items = read_items(m_db, "L").value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(*items.get("Docs/a.txt"), bare);
  EXPECT_TRUE(read_items(m_db, "other")->empty());
}

// SQLite lets a column hold a value of another type: 'x' cannot become a number and stays text.
// One such row makes the whole read fail, although row "a" is good. The update then repairs the
// size and puts a blob in sha256, so that the second failure can come from the hash alone.
TEST_F(EngineStoreTest, ReadItemsRefusesAColumnOfTheWrongType) {
  ASSERT_TRUE(put_item(m_db, "L", file("a")));
  ASSERT_TRUE(
      m_db.execute("INSERT INTO drive_item (link_id, rel_path, is_folder, size) VALUES ('L', 'b', 0, 'x')"));
  auto read = read_items(m_db, "L");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is<error::Sqlite>());
  ASSERT_TRUE(m_db.execute("UPDATE drive_item SET size = 3, sha256 = x'00' WHERE rel_path = 'b'"));
  EXPECT_FALSE(read_items(m_db, "L"));
}

// Paths sort by their bytes: space (0x20) comes before "/" (0x2F), which comes before "2" (0x32),
// and capitals come before small letters. A folder's contents therefore need not follow it
// directly: "docs 2/a" sits between "docs" and "docs/a".
TEST_F(EngineStoreTest, TheMapKeepsByteOrderAndEveryText) {
  ItemMap map{file("docs/a"), file("docs 2/a"), file("docs"), folder("docs2"), file("Z")};
  std::vector<std::string> order;
  for (auto at = map.begin(); at != map.end(); ++at) order.emplace_back(at.path());
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "docs", "docs 2/a", "docs/a", "docs2"}));

  Item odd = file("docs");
  odd.sha256 = "ABC";  // not the canonical form: kept as it is
  odd.version = std::nullopt;
  map.put(odd);
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(map.get("docs"), odd);
  EXPECT_EQ(map.get("docs/a"), file("docs/a"));
  EXPECT_EQ(map.get("doc"), std::nullopt);
  EXPECT_TRUE(map.contains("docs2"));
  EXPECT_TRUE(map.erase("docs2"));
  EXPECT_FALSE(map.erase("docs2"));
  EXPECT_FALSE(map.contains("docs2"));

  static_assert(std::forward_iterator<ItemMap::Iterator>);
  // The prefix stands for the path itself and what lies below it. "docs 2/a" falls between the two
  // matches and has to be passed over without ending the search. An empty prefix gives the whole
  // map.
  const ItemMap under = map.under("docs");
  std::vector<Item> kept(under.begin(), under.end());
  EXPECT_EQ(kept, (std::vector<Item>{odd, file("docs/a")}));
  EXPECT_EQ(map.under("").size(), map.size());

  // Stored and read again, the map is the same.
  for (const Item& item : map) ASSERT_TRUE(put_item(m_db, "L", item));
  EXPECT_EQ(read_items(m_db, "L").value(), map);
}

// Runs the same 2,000 puts and erasures on the map and on a std::map, which sorts strings by bytes
// as well, and compares both after each round. A path is erased in every third round and put back
// in the next, so erasing an absent path is covered too: f0 is erased in round 0 before it was
// ever put.
TEST_F(EngineStoreTest, TheMapStaysWholeThroughManyReplacementsAndErasures) {
  // Replaced and erased items leave room in the map's block until it is rewritten: what is read
  // must always be the latest put, whatever happened to the block meanwhile.
  ItemMap map;
  std::map<std::string, Item> expected;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 50; ++i) {
      Item item = file("f" + std::to_string(i));
      // Each put has its own size, for example round 2, i = 3 gives 203, so a stale record cannot
      // pass for the latest. The remote id varies from 0 to 60 characters, so that records change
      // length when they are replaced.
      item.size = static_cast<std::uint64_t>(round * 100 + i);
      item.remote_id = std::string(static_cast<std::size_t>(round % 7) * 10, 'r');
      if ((i + round) % 3 == 0) {
        map.erase(item.rel_path);
        expected.erase(item.rel_path);
      } else {
        map.put(item);
        expected[item.rel_path] = item;
      }
    }
    ASSERT_EQ(map.size(), expected.size()) << round;
    auto at = map.begin();
    for (const auto& [path, item] : expected) {
      ASSERT_EQ(at.path(), path) << round;
      ASSERT_EQ(*at, item) << round;
      ++at;
    }
  }
  // This map has seen one put per item and no erasure. Equality must depend on the items alone,
  // not on how the map came to hold them.
  ItemMap same;
  for (const auto& [path, item] : expected) same.put(item);
  EXPECT_EQ(map, same);
  same.put(file("extra"));
  EXPECT_FALSE(map == same);
}

// Follows the same rule as ItemMap::under, this time in the database: an empty prefix selects all
// six rows of the link, and the row of "M" is left out.
TEST_F(EngineStoreTest, ItemsUnderAPrefix) {
  for (const char* path : {"docs", "docs/a.txt", "docs/sub/b", "docs2", "docs 2/a", "e"}) {
    ASSERT_TRUE(put_item(m_db, "L", file(path)));
  }
  ASSERT_TRUE(put_item(m_db, "M", file("docs/other")));
  auto all = items_under(m_db, "L", "").value();
  EXPECT_EQ(all.size(), 6u);
  auto docs = items_under(m_db, "L", "docs").value();
  std::vector<std::string> found;
  for (auto at = docs.begin(); at != docs.end(); ++at) found.emplace_back(at.path());
  EXPECT_EQ(found, (std::vector<std::string>{"docs", "docs/a.txt", "docs/sub/b"}));
}

// An empty prefix deletes nothing here, while items_under takes it to mean everything. "docs"
// removes itself and its two descendants; "docs2", "docs 2/a" and "doc" stay because no "/"
// follows the full name.
TEST_F(EngineStoreTest, DeletePrefixKeepsNeighboursThatOnlyShareTheStart) {
  for (const char* path : {"docs", "docs/a.txt", "docs/sub/b", "docs2", "docs 2/a", "doc"}) {
    ASSERT_TRUE(put_item(m_db, "L", file(path)));
  }
  ASSERT_TRUE(put_item(m_db, "M", file("docs/a.txt")));
  ASSERT_TRUE(delete_prefix(m_db, "L", ""));
  EXPECT_EQ(paths("L").size(), 6u);
  ASSERT_TRUE(delete_prefix(m_db, "L", "docs"));
  EXPECT_EQ(paths("L"), (std::vector<std::string>{"doc", "docs 2/a", "docs2"}));
  EXPECT_EQ(paths("M"), (std::vector<std::string>{"docs/a.txt"}));
}

// Moving "a" to "b" turns "a" into "b" and "a/x" into "b/x", and leaves "ab" alone since it merely
// starts with the same letter. The row already at "b" has to give way, or two rows would claim one
// path. The moved rows keep their remote ids and hashes, so "b" still carries "id-a".
TEST_F(EngineStoreTest, RewritePrefixOntoAnExistingRow) {
  Item a = file("a", "va");
  Item ax = file("a/x", "vax");
  Item b = file("b", "vb");
  for (const Item& item : {a, ax, b, file("ab", "vab")}) ASSERT_TRUE(put_item(m_db, "L", item));
  ASSERT_TRUE(put_item(m_db, "M", file("a")));

  ASSERT_TRUE(rewrite_prefix(m_db, "L", "a", "b"));
  auto items = read_items(m_db, "L").value();
  EXPECT_EQ(paths("L"), (std::vector<std::string>{"ab", "b", "b/x"}));
  Item moved = a;
  moved.rel_path = "b";
  EXPECT_EQ(items.get("b"), moved);  // the former row of b is gone, every other column follows
  Item moved_x = ax;
  moved_x.rel_path = "b/x";
  EXPECT_EQ(items.get("b/x"), moved_x);
  EXPECT_EQ(paths("M"), (std::vector<std::string>{"a"}));

  // Deeper, then onto itself and from the root: nothing is lost.
  ASSERT_TRUE(rewrite_prefix(m_db, "L", "b", "x/y"));
  EXPECT_EQ(paths("L"), (std::vector<std::string>{"ab", "x/y", "x/y/x"}));
  // Source and target are the same, so clearing the target before the move would lose the rows. An
  // empty source, as in the next call, changes nothing.
  ASSERT_TRUE(rewrite_prefix(m_db, "L", "x/y", "x/y"));
  ASSERT_TRUE(rewrite_prefix(m_db, "L", "", "z"));
  EXPECT_EQ(paths("L"), (std::vector<std::string>{"ab", "x/y", "x/y/x"}));
}

// A scan updates the size, the modification time and the check time, the last taken from the
// moment the entry was seen. The entry's identity, 9 and 9, is not written: the item keeps 2049
// and 131, along with its version and hash. An entry without a time clears the stored one.
TEST_F(EngineStoreTest, TouchItemWritesOnlyTheScanFigures) {
  const Item stored = file("a.txt");
  ASSERT_TRUE(put_item(m_db, "L", stored));
  const auto seen = queue::Clock::time_point(1'800'000'000'456ms);
  const auto mtime = queue::Clock::time_point(1'799'999'000'123ms);
  local::LocalEntry entry(FileId{9, 9}, seen, mtime, "a.txt", 77, false);
  ASSERT_TRUE(touch_item(m_db, "L", "a.txt", entry));
  Item expected = stored;
  expected.mtime_ms = 1'799'999'000'123;
  expected.size = 77;
  expected.checked_at = 1'800'000'000'456;
  EXPECT_EQ(read_items(m_db, "L")->get("a.txt"), expected);

  local::LocalEntry timeless(FileId{9, 9}, seen, std::nullopt, "a.txt", 78, false);
  ASSERT_TRUE(touch_item(m_db, "L", "a.txt", timeless));
  EXPECT_EQ(read_items(m_db, "L")->get("a.txt")->mtime_ms, std::nullopt);

  // No row: nothing happens. Times before 1970 are 0.
  ASSERT_TRUE(touch_item(m_db, "L", "none", entry));
  EXPECT_EQ(paths("L"), (std::vector<std::string>{"a.txt"}));
  const auto before_epoch = queue::Clock::time_point(-5000ms);
  local::LocalEntry old(FileId{9, 9}, before_epoch, before_epoch, "a.txt", 1, false);
  ASSERT_TRUE(touch_item(m_db, "L", "a.txt", old));
  auto touched = read_items(m_db, "L")->get("a.txt");
  EXPECT_EQ(touched->mtime_ms, 0);
  EXPECT_EQ(touched->checked_at, 0);
}

// Operations are rows keyed by the action's key. An unknown key and an unreadable operation both
// read as no operation, not as an error.
TEST_F(EngineStoreTest, StoredOperationsAndTheirUploads) {
  const std::string k1 = util::uuid_v4();
  const std::string k2 = util::uuid_v4();
  const std::vector<KeyedOp> ops = {
      {k1, remote::Op{remote::Op::Move{"x", "y", false}}},
      {k2, remote::Op{remote::Op::Delete{"z", true}}},
  };
  const auto before = queue::millis(std::chrono::system_clock::now());
  ASSERT_TRUE(store_ops(m_db, "L", ops));
  ASSERT_TRUE(store_ops(m_db, "L", {}));
  auto [link, text, created] = m_db.query_one<std::string, std::string, std::int64_t>(
                                       "SELECT link_id, op, created_at FROM drive_op WHERE key = ?1", k1)
                                   .value();
  EXPECT_EQ(link, "L");
  EXPECT_EQ(text, ops[0].second.serialize());
  EXPECT_GE(created, before);
  EXPECT_LE(created, queue::millis(std::chrono::system_clock::now()));

  EXPECT_EQ(op_of(m_db, k2).value(), ops[1].second);
  EXPECT_EQ(op_of(m_db, util::uuid_v4()).value(), std::nullopt);
  const std::string broken = util::uuid_v4();
  ASSERT_TRUE(
      m_db.execute("INSERT INTO drive_op (key, link_id, op, created_at) VALUES (?1, 'M', '{', 0)", broken));
  EXPECT_EQ(op_of(m_db, broken).value(), std::nullopt);
  // The operation here is valid, so it is the key, not a UUID, that keeps this row out of
  // queued_ops. The broken row above is left out for its text.
  ASSERT_TRUE(
      m_db.execute("INSERT INTO drive_op (key, link_id, op, created_at) VALUES ('not-a-key', 'M', ?1, 0)",
                   ops[0].second.serialize()));

  auto queued = queued_ops(m_db).value();
  EXPECT_EQ(queued,
            (std::map<std::string, QueuedOp>{{k1, {"L", ops[0].second}}, {k2, {"L", ops[1].second}}}));

  // Forgetting an operation also removes the upload state stored under its key, and no other.
  // Forgetting an unknown key succeeds.
  ASSERT_TRUE(m_db.execute("INSERT INTO drive_upload (key, state) VALUES (?1, '{}'), ('other', '{}')", k1));
  ASSERT_TRUE(forget_op(m_db, k1));
  EXPECT_EQ(op_of(m_db, k1).value(), std::nullopt);
  EXPECT_EQ(m_db.query_all<std::string>("SELECT key FROM drive_upload").value(),
            (std::vector<std::string>{"other"}));
  ASSERT_TRUE(forget_op(m_db, util::uuid_v4()));
}

// A pending row without an entry and one whose entry cannot be parsed both come back with their
// path and no entry. The row with an empty path is dropped although its entry is valid. The result
// is sorted before comparing, so the test relies on no particular order.
TEST_F(EngineStoreTest, PendingEntriesAndThePullState) {
  const remote::RemoteEntry entry{"a/b.txt", "f1", false, 4, "abc", "v1"};
  ASSERT_TRUE(
      m_db.execute("INSERT INTO drive_pending (link_id, rel_path, entry) VALUES ('L', 'a/b.txt', ?1), ('L', "
                   "'gone', NULL), "
                   "('L', 'broken', '{'), ('L', '', ?1), ('M', 'x', ?1)",
                   entry.serialize()));
  auto found = pending(m_db, "L").value();
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(found, (std::vector<PendingEntry>{
                       {"a/b.txt", entry}, {"broken", std::nullopt}, {"gone", std::nullopt}}));

  auto missing = pull_state(m_db, "link_1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_no_row());
  add_link("link_1");
  // A link that was just added has no cursor or scope, and wants a walk.
  EXPECT_EQ(pull_state(m_db, "link_1").value(),
            (PullState{std::nullopt, std::nullopt, true, false, std::nullopt}));
  ASSERT_TRUE(
      m_db.execute("UPDATE drive_link SET cursor = 'c9', scope = 's', walk_wanted = 0, not_tracked = 1, "
                   "walk_due_at = 42 WHERE id = 'link_1'"));
  EXPECT_EQ(pull_state(m_db, "link_1").value(), (PullState{"c9", "s", false, true, 42}));
}

// The parent is looked up in steps: an empty path is the root, then a planned creation wins, then
// the stored item decides. An item without a remote id is no usable parent for the Zadedo kind,
// yet gives the root for the Source kind. A path found in neither the plan nor the items has no
// reference for both kinds, so nothing can be placed under it.
TEST_F(EngineStoreTest, ParentReferenceOfBothKinds) {
  Item known = folder("known");
  known.remote_id = "F7";
  const ItemMap items{known, folder("no-id")};
  const PlannedFolders planned{{"known", "key-1"}, {"new", "key-2"}};
  const link::LinkKind cellar = link::Zadedo{"root"};
  const link::LinkKind source = link::Source{"s", "/"};
  using remote::ParentRef;
  struct Case {
    const link::LinkKind& kind;
    std::string path;
    bool with_plan;
    std::optional<ParentRef> ref;
  };
  const Case cases[] = {
      {cellar, "", true, ParentRef::root()},
      {source, "", true, ParentRef::root()},
      {cellar, "known", true, ParentRef::after("key-1")},  // the plan wins over the stored id
      {cellar, "known", false, ParentRef::folder("F7")},
      {cellar, "no-id", false, std::nullopt},
      {cellar, "absent", false, std::nullopt},
      {cellar, "new", true, ParentRef::after("key-2")},
      {source, "new", true, ParentRef::after("key-2")},
      {source, "no-id", false, ParentRef::root()},
      {source, "absent", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_ref(c.kind, c.path, items, c.with_plan ? planned : PlannedFolders{}), c.ref);
  }
}

TEST(EngineMillisTest, WholeMillisecondsAndZeroBeforeTheEpoch) {
  using T = local::WallTime;
  // The remaining 999,999 ns are cut off, not rounded up: the result ends in 123, not 124.
  EXPECT_EQ(millis(T(std::chrono::nanoseconds(1'700'000'000'123'999'999))), 1'700'000'000'123);
  EXPECT_EQ(millis(T{}), 0);
  EXPECT_EQ(millis(T(-1ns)), 0);
  EXPECT_EQ(millis(T(-86'400s)), 0);
}

// Files come before folders, and a folder comes before its own parent: "a/b" must go before "a",
// so that no folder is deleted while something listed below it is still to come. Equals keep the
// order in which they were given.
TEST_F(EngineStoreTest, DeletionOrder) {
  std::vector<Item> items{folder("a"), folder("a/b"), file("a/b/c.txt"), file("a/d.txt"), file("e.txt")};
  std::vector<std::string> order;
  for (const Item& item : in_deletion_order(items)) order.push_back(item.rel_path);
  EXPECT_EQ(order, (std::vector<std::string>{"a/b/c.txt", "a/d.txt", "e.txt", "a/b", "a"}));
  // Stable among equals.
  order.clear();
  for (const Item& item : in_deletion_order({file("z"), file("b"), folder("y"), folder("c")})) {
    order.push_back(item.rel_path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"z", "b", "y", "c"}));
}

TEST_F(EngineStoreTest, RemoteEntryOfAnItem) {
  const Item item = file("a/b.txt");
  EXPECT_EQ(item.remote(), (remote::RemoteEntry{"a/b.txt", "id-a/b.txt", false, 12, item.sha256, "v1"}));
  EXPECT_EQ(folder("d").remote(),
            (remote::RemoteEntry{"d", std::nullopt, true, 0, std::nullopt, std::nullopt}));
}

// The item under test and the scanned entry agree on size (5 bytes, "hello") and time by default,
// so each case shows the effect of the one thing it changes.
class ItemUnchangedTest : public ::testing::Test {
 protected:
  test::TempDir m_root;
  std::optional<local::LocalEntry> m_entry;  // a real scan of "f.txt"
  std::int64_t m_m = 0;

  void SetUp() override {
    test::write_bytes(m_root / "f.txt", "hello");
    auto tree = local::LocalTree::scan(m_root.path()).value();
    for (auto& e : tree.entries) {
      if (e.rel_path() == "f.txt") m_entry = e;
    }
    ASSERT_TRUE(m_entry);
    m_m = queue::millis(*m_entry->mtime());
  }
  // The same entry for a file that cannot be read.
  local::LocalEntry unreadable() const {
    // Size and time match the real file but the path does not exist. A case that still answers
    // true with a hash stored proves that the file was not opened.
    return local::LocalEntry(m_entry->file_id(), m_entry->seen_at(), m_entry->mtime(), "gone.txt", 5, false);
  }
  Item item(std::optional<std::string> sha, std::optional<std::int64_t> checked) const {
    Item i;
    i.rel_path = "f.txt";
    i.size = 5;
    i.mtime_ms = m_m;
    i.sha256 = std::move(sha);
    i.checked_at = checked;
    return i;
  }
};

// Size and time are compared first, and a difference in either means changed. If the item was
// checked at least 3,000 ms after the write, that settles it without opening the file; at 2,999 ms
// the file is hashed. The hash found is then compared with the stored one, and a missing hash
// equals a missing hash: an unreadable file matches an item without sha256, while a readable one
// does not.
TEST_F(ItemUnchangedTest, Rules) {
  const std::string hello = util::sha256_hex("hello");
  const std::string other = util::sha256_hex("other");
  struct Case {
    std::string name;
    Item item;
    bool readable;
    bool unchanged;
  };
  Item bigger = item(std::nullopt, std::nullopt);
  bigger.size = 6;
  // The check time lies 10 s after the write and the hash matches, so the 1 ms difference in time
  // is alone in making this item count as changed.
  Item moved = item(hello, m_m + 10'000);
  moved.mtime_ms = m_m + 1;
  Item timeless = item(hello, m_m + 10'000);
  timeless.mtime_ms = std::nullopt;
  const std::vector<Case> cases = {
      // A different size answers before any read (reading would give true without a sha256).
      {"other size", bigger, false, false},
      {"other time", moved, true, false},
      {"no stored time", timeless, true, false},
      // Confirmed 3 s after the write: the file is not even opened.
      {"checked at m + 3000", item(hello, m_m + 3000), false, true},
      {"checked at m + 2999, unreadable", item(hello, m_m + 2999), false, false},
      {"checked at m + 2999, same hash", item(hello, m_m + 2999), true, true},
      {"checked at m + 2999, other hash", item(other, m_m + 2999), true, false},
      {"never checked, same hash", item(hello, std::nullopt), true, true},
      {"unreadable without sha256", item(std::nullopt, std::nullopt), false, true},
      {"unreadable with sha256", item(hello, std::nullopt), false, false},
      {"readable without sha256", item(std::nullopt, std::nullopt), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local::LocalEntry entry = c.readable ? *m_entry : unreadable();
    EXPECT_EQ(c.item.unchanged(entry, m_root.path()), c.unchanged);
  }

  // An entry without a time against an item without one: the file is hashed (here it cannot be:
  // the file on disk has a time the scan did not see).
  local::LocalEntry no_time(m_entry->file_id(), m_entry->seen_at(), std::nullopt, "f.txt", 5, false);
  // Two missing times count as equal, but with no write time to measure from, the check time
  // cannot vouch for the file. No hash can be had for it either, so the stored one finds no match;
  // once that is removed, both are missing and the item is unchanged.
  Item both_timeless = item(hello, m_m + 10'000);
  both_timeless.mtime_ms = std::nullopt;
  EXPECT_FALSE(both_timeless.unchanged(no_time, m_root.path()));
  both_timeless.sha256 = std::nullopt;
  EXPECT_TRUE(both_timeless.unchanged(no_time, m_root.path()));
}

}  // namespace
}  // namespace quelt::drive::engine
