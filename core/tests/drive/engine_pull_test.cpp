// test-label: net
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "drive/engine.hpp"
#include "queue.hpp"
#include "support/engine_config.hpp"
#include "support/fake_drive.hpp"
#include "support/fake_remote_drive.hpp"
#include "support/files.hpp"
#include "support/session_world.hpp"

namespace quelt::drive::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::ChangeKind;
using remote::ChangePage;
using remote::Feed;
using remote::RemoteChange;
using remote::RemoteEntry;
using Calls = std::vector<std::string>;
using Paths = std::vector<std::string>;

// No hash is given, so only id, version and size can tell two entries apart here. The defaults, v1
// and 10 bytes, make a stored item and a later listing of the same path and id describe the same
// content.
RemoteEntry file(std::string path, std::optional<std::string> id = std::nullopt, std::string version = "v1",
                 std::uint64_t size = 10) {
  return RemoteEntry{std::move(path), std::move(id), false, size, std::nullopt, std::move(version)};
}
RemoteEntry folder(std::string path, std::optional<std::string> id = std::nullopt) {
  return RemoteEntry{std::move(path), std::move(id), true, 0, std::nullopt, std::nullopt};
}
// Hash, modification time and file identity keep their defaults. What is copied is enough for a
// pull that lists the same entry again to report no change.
Item item_of(const RemoteEntry& entry) {
  Item item;
  item.rel_path = entry.rel_path;
  item.is_folder = entry.is_folder;
  item.remote_id = entry.id;
  item.version = entry.version;
  item.size = entry.size;
  return item;
}
// Builds deletes and moves as well, through `kind`. Version v2 and size 3 differ from the v1 and
// 10 that file() gives, so the result never looks like an entry made there with its defaults.
// `is_folder` and `walk` stay unset, and a test that needs them sets them on the result.
RemoteChange upsert(std::optional<std::string> rel, std::optional<std::string> id = std::nullopt,
                    std::optional<std::string> old_rel = std::nullopt, ChangeKind kind = ChangeKind::Upsert) {
  RemoteChange change;
  change.kind = kind;
  change.rel_path = std::move(rel);
  change.old_rel_path = std::move(old_rel);
  change.id = std::move(id);
  change.version = "v2";
  change.size = 3;
  return change;
}
// With `more` true the pull asks again from `cursor`; with false it stops after this page.
Feed page(std::vector<RemoteChange> changes, std::string cursor, bool more = false, std::string scope = "") {
  return Feed{Feed::Page{ChangePage{std::move(changes), std::move(cursor), more, std::move(scope)}}};
}
// Nothing is sorted here, so expected lists must follow the view's own order. Paths compare as
// plain strings: "a", "a/x", "ab", because '/' comes before the letters.
Paths keys(const View& view) {
  Paths out;
  for (const auto& [path, entry] : view.entries()) out.push_back(path);
  return out;
}
template <class M>
Paths keys_of(const M& map) {
  Paths out;
  for (const auto& entry : map) out.push_back(std::string(entry.first));
  return out;
}
// ItemMap iterators give the path through path() and not as the first half of a pair, so the
// template above does not fit. Overload resolution prefers this non-template version for an
// ItemMap.
Paths keys_of(const ItemMap& items) {
  Paths out;
  for (auto it = items.begin(); it != items.end(); ++it) out.emplace_back(it.path());
  return out;
}

// Members are initialised in the order declared, and that order matters: the session comes from
// the world, the API from the session, the queue opens in the world's folder, and make_engine()
// reads the session, the queue and the clock value. The engine must stay after those three.
class EnginePullTest : public ::testing::Test {
 protected:
  test::World m_world;
  session::Session m_session = m_world.open(test::tokens_of("a0", "r0", 3600s));
  api::Api m_api{m_session};
  queue::Queue m_queue = queue::Queue::open(m_world.dir).value();
  test::TempDir m_disk;
  // Milliseconds since the epoch, shared with the engine's clock, which holds its own reference.
  // No test advances it, so due times can be compared exactly. Starting at 1,000,000 leaves room
  // for times in the past, such as 5,000 ms earlier.
  std::shared_ptr<std::atomic<std::int64_t>> m_now = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::shared_ptr<Engine> m_engine = make_engine();

  // Runs while the fixture is being constructed and returns a value, where an ASSERT macro cannot
  // be used; a throw makes the test fail with the engine's own error text.
  std::shared_ptr<Engine> make_engine() {
    EngineConfig config = test::engine_config();
    config.clock = [now = m_now] { return queue::from_millis(now->load()); };
    auto engine = Engine::create(m_session, m_queue, std::move(config));
    if (!engine) throw std::runtime_error(engine.error().debug());
    return *engine;
  }
  // The local folder is created before the link that points to it. The state guard ends with the
  // helper, so a test holds nothing when it goes on to call the engine.
  link::Link add_link(const std::string& name, link::LinkKind kind = link::Zadedo{"f1"}) {
    fs::create_directories(m_disk / name);
    auto guard = m_engine->state();
    return link::Link::create(*guard, link::NewLink{"org1", "space1", m_disk / name, std::move(kind)},
                              "/" + name)
        .value();
  }
  // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
  // carries on with its next statement.
  template <class... A>
  void run_sql(const std::string& sql, const A&... args) {
    auto guard = m_engine->state();
    ASSERT_TRUE(guard->execute(sql, args...));
  }
  PullState state_of(const link::Link& link) {
    auto guard = m_engine->state();
    return pull_state(*guard, link.id).value();
  }
  ItemMap stored(const link::Link& link) { return m_engine->items(link.id).value(); }
  void store(const link::Link& link, const std::vector<RemoteEntry>& entries) {
    for (const RemoteEntry& entry : entries) ASSERT_TRUE(m_engine->put_item(link.id, item_of(entry)));
  }
  // A link that follows its feed from cursor "c0".
  void tracked(const link::Link& link, std::optional<std::string> scope = std::nullopt) {
    // walk_wanted has to be cleared, since a link that is asked to walk does so even when it has a
    // cursor. Without `scope` the column is NULL, and a page that names a scope is then followed
    // instead of causing a walk.
    run_sql("UPDATE drive_link SET cursor = 'c0', scope = ?2, walk_wanted = 0 WHERE id = ?1", link.id, scope);
  }
  // The caller's Link is a copy that run_sql does not refresh; pull_start() picks up the stored
  // cursor, flags and due time, so columns changed just before the call take effect. Nothing is
  // committed for the caller afterwards: items and feed position stay as they were, and a second
  // pull starts from the same place.
  Result<Pulled> pull(const link::Link& link, std::shared_ptr<test::FakeRemoteDrive> remote,
                      BusyPaths busy = {}, SyncReport* report = nullptr) {
    auto runtime = m_engine->attach_with(link, remote);
    SyncReport own;
    const ItemMap items = stored(link);
    return test::run(*m_world.runtime,
                     m_engine->pull(link, runtime, m_api, items, std::move(busy), report ? *report : own,
                                    m_engine->pull_start(link).value()));
  }
  // Exercises the view alone, with no link or stored items. `view` is changed in place, while
  // moves and flags gather in `pulled`, so a test wanting one change's effect passes a new Pulled.
  Result<void> apply(View& view, std::shared_ptr<test::FakeRemoteDrive> remote, RemoteChange change,
                     const BusyPaths& busy, Pulled& pulled) {
    return test::run(*m_world.runtime, view.apply(remote, m_api, std::move(change), busy, pulled));
  }
};

// ---- Remote moves carried out locally ----

TEST_F(EnginePullTest, RemoteMovesFollowOnDiskAndInTheStore) {
  const link::Link link = add_link("Compta");
  const fs::path root = link.local_root;
  fs::create_directories(root / "a");
  test::write_bytes(root / "a" / "f.txt", "f");
  // "ab" begins with the same letter as the folder "a" but does not lie under it, so moving "a"
  // must leave it where it is.
  test::write_bytes(root / "ab", "ab");
  store(link, {folder("a"), file("a/f.txt"), file("ab"), folder("gone"), file("gone/x")});
  ItemMap items = stored(link);

  // The parents "new" and "new/deep" do not exist yet and are made on disk, but they get no items.
  // The stored child is carried along: "a/f.txt" becomes "new/deep/b/f.txt".
  EXPECT_EQ(m_engine->apply_remote_move(link, items, "a", "new/deep/b").value(), MoveOutcome::Moved);
  EXPECT_EQ(test::read_bytes(root / "new" / "deep" / "b" / "f.txt"), "f");
  EXPECT_EQ(keys_of(items), (Paths{"ab", "gone", "gone/x", "new/deep/b", "new/deep/b/f.txt"}));
  // The path is held twice, as the map key and inside the item, and both must be rewritten.
  EXPECT_EQ(items.get("new/deep/b/f.txt")->rel_path, "new/deep/b/f.txt");
  EXPECT_EQ(stored(link), items);

  // "gone" has items but was never created on disk. With nothing to rename, its item and the one
  // below it are dropped, and none appears at "there".
  EXPECT_EQ(m_engine->apply_remote_move(link, items, "gone", "there").value(), MoveOutcome::Missing);
  EXPECT_EQ(keys_of(items), (Paths{"ab", "new/deep/b", "new/deep/b/f.txt"}));
  EXPECT_EQ(stored(link), items);

  // A name of 200 characters but 400 bytes: the system refuses it, nothing moves.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "é";
  auto refused = m_engine->apply_remote_move(link, items, "ab", long_name);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error::Io>()) << refused.error().debug();
  EXPECT_EQ(stored(link), items);

  test::write_bytes(root / "taken", "t");
  // "taken" exists on disk without an item, so the check for an occupied destination has to look
  // at the disk and not just at the items.
  EXPECT_EQ(m_engine->apply_remote_move(link, items, "new", "taken").value(), MoveOutcome::Skipped);
  EXPECT_TRUE(fs::exists(root / "new" / "deep" / "b" / "f.txt"));
  EXPECT_EQ(stored(link), items);
}

// The pairs share one disk and one store, so a refused move must leave both untouched for the next
// pair as well as for the final checks.
TEST_F(EnginePullTest, HostileRemoteMovesTouchNothing) {
  const link::Link link = add_link("Compta");
  const fs::path root = link.local_root;
  const fs::path outside = m_disk / "outside";
  fs::create_directories(outside);
  test::write_bytes(root / "f.txt", "mine");
  fs::create_directories(root / "d");
  // A folder link inside the root that leads out of it. A destination such as "out/x" looks like a
  // path under the root but would be written in `outside`.
  fs::create_directory_symlink(outside, root / "out");
  store(link, {file("f.txt"), folder("d")});
  const ItemMap before = stored(link);

  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "a".
  const std::string nul("a\0b", 3);
  // Covers paths that climb out, empty names, zero bytes, an absolute path and destinations
  // through the link. "d/./x" and "d//x" would stay inside the root, yet are skipped because they
  // are not in plain form; "../Compta/f.txt" is skipped although it leads back to an existing
  // file.
  const std::pair<std::string, std::string> moves[] = {
      {"f.txt", "../x"},
      {"f.txt", "a/../../x"},
      {"f.txt", ""},
      {"", "x"},
      {"f.txt", nul},
      {nul, "x"},
      {"../Compta/f.txt", "x"},
      {"f.txt", "out/x"},
      {"f.txt", "out/n/x"},
      {"f.txt", "d/./x"},
      {"f.txt", "d//x"},
      {"f.txt", "/x"},
      {"out", "y"},
  };
  for (const auto& [from, to] : moves) {
    ItemMap items = before;
    auto outcome = m_engine->apply_remote_move(link, items, from, to);
    ASSERT_TRUE(outcome) << from << " -> " << to << ": " << outcome.error().debug();
    if (from == "out") {
      // A link at the source is moved as a link, inside the root.
      EXPECT_EQ(*outcome, MoveOutcome::Moved);
      // Puts the link back under its old name, so the root again looks as it did before the move.
      fs::rename(root / "y", root / "out");
      continue;
    }
    EXPECT_EQ(*outcome, MoveOutcome::Skipped) << from << " -> " << to;
    EXPECT_EQ(items, before);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // Both "../x" and "a/../../x", taken from the link's root, would land at this path, one level
  // above it.
  EXPECT_FALSE(fs::exists(m_disk / "x"));
  EXPECT_EQ(test::read_bytes(root / "f.txt"), "mine");
  EXPECT_EQ(stored(link), before);
}

// ---- Remote names ----

TEST_F(EnginePullTest, RefusesRemoteNamesThatCannotExistHere) {
  const link::Link link = add_link("Compta");
  std::string deep = "p";
  for (int i = 1; i < 32; ++i) deep += "/p";  // 32 pieces
  // The listing pairs refused names with neighbours that must pass: `deep` has 32 pieces and is
  // accepted, one more piece is refused; "z/.." is refused while "z/ok" is kept.
  const View view = View::from_listing(
      {file("Docs/Rapport.pdf"), file("Docs/rapport.pdf"), folder("bad\\name"), file("bad\\name/x"),
       folder("bad\\name/y"), file("bad\\name/y/z"), file(std::string(256, 'n')), file("fine.txt"),
       file(deep), file(deep + "/q"), file("."), file("z/.."), file("z/ok")});
  const auto refused = m_engine->remote_name_problems(link.id, view).value();
  // Neither of two names that differ only by case wins: both are refused. A bad folder name also
  // refuses what lies below it, at any depth, hence the four entries under "bad\name".
  EXPECT_EQ(std::vector<std::string>(refused.begin(), refused.end()),
            (Paths{".", "Docs/Rapport.pdf", "Docs/rapport.pdf", "bad\\name", "bad\\name/x", "bad\\name/y",
                   "bad\\name/y/z", std::string(256, 'n'), deep + "/q", "z/.."}));
  std::map<std::string, std::string> details;
  const std::vector<Issue> issues = m_engine->issues(link.id).value();
  for (const Issue& issue : issues) {
    EXPECT_EQ(issue.kind, IssueKind::NameRefused);
    EXPECT_TRUE(issue.detail.starts_with("ne peut pas être synchronisé : ")) << issue.detail;
    // Dropping the first character breaks the prefix at the start, so a match here would be a
    // second one. An entry refused because of its parent must not repeat the phrase inside its own
    // detail.
    EXPECT_FALSE(issue.detail.substr(1).contains("ne peut pas être synchronisé")) << issue.detail;
    details[issue.rel_path] = issue.detail;
  }
  EXPECT_EQ(details.size(), 10u);  // every refused entry its own issue
  EXPECT_EQ(details["Docs/Rapport.pdf"],
            "ne peut pas être synchronisé : « Rapport.pdf » ne diffère de « rapport.pdf » que par la casse");
  EXPECT_EQ(details["Docs/rapport.pdf"],
            "ne peut pas être synchronisé : « rapport.pdf » ne diffère de « Rapport.pdf » que par la casse");
  // The detail gives the depth that was found: 32 pieces plus "q" make 33.
  EXPECT_TRUE(details[deep + "/q"].contains("33")) << details[deep + "/q"];
}

// ---- Feed changes applied to the view ----

TEST_F(EnginePullTest, FeedChangesFollowMovesAndFlagWhatTheViewCannotPlace) {
  auto remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
  // `busy` holds paths the round is working on, with "" standing for the whole root. `rewalk` and
  // `walk_request` are separate results: the first comes from a change that meets a busy path, the
  // second from a change whose place cannot be worked out.
  struct Case {
    const char* name;
    RemoteChange change;
    BusyPaths busy;
    Paths view_after;
    std::vector<Move> moves;
    bool rewalk;
    bool walk_request;
  };
  // The starting view holds a, a/x, ab and c. Busy paths are compared by whole pieces: with "ab"
  // busy, "abc" is unrelated but "ab/n" sets `rewalk`. A busy path below the deleted folder counts
  // too, as "a/b" does for "a". An id without a path leaves the view alone and asks for a walk,
  // unless the former path is given. A move to the root itself removes the old entry and adds
  // none.
  const Case cases[] = {
      {"move",
       upsert("b", "A", "a", ChangeKind::Move),
       {},
       {"ab", "b", "b/x", "c"},
       {{"a", "b"}},
       false,
       false},
      {"move inferred from the id",
       upsert("b", "A"),
       {},
       {"ab", "b", "b/x", "c"},
       {{"a", "b"}},
       false,
       false},
      {"same place by id", upsert("c", "C"), {}, {"a", "a/x", "ab", "c"}, {}, false, false},
      {"former place holds no entry",
       upsert("b", std::nullopt, "a/x/none", ChangeKind::Move),
       {},
       {"a", "a/x", "ab", "b", "c"},
       {},
       false,
       false},
      {"gone somewhere unknown", upsert(std::nullopt, "A"), {"a"}, {"a", "a/x", "ab", "c"}, {}, false, true},
      {"moved out of the link",
       upsert(std::nullopt, std::nullopt, "a", ChangeKind::Move),
       {"a"},
       {"ab", "c"},
       {},
       false,
       false},
      {"delete under a busy path",
       upsert("a", std::nullopt, std::nullopt, ChangeKind::Delete),
       {"a/b"},
       {"ab", "c"},
       {},
       true,
       false},
      {"delete with the root busy",
       upsert("a", std::nullopt, std::nullopt, ChangeKind::Delete),
       {""},
       {"ab", "c"},
       {},
       true,
       false},
      {"delete by id, no paths",
       upsert(std::nullopt, "A", std::nullopt, ChangeKind::Delete),
       {},
       {"a", "a/x", "ab", "c"},
       {},
       false,
       true},
      {"delete by id from a known place",
       upsert(std::nullopt, "A", "a", ChangeKind::Delete),
       {"a/x"},
       {"ab", "c"},
       {},
       true,
       false},
      {"upsert near a busy path",
       upsert("abc", "N"),
       {"ab"},
       {"a", "a/x", "ab", "abc", "c"},
       {},
       false,
       false},
      {"upsert at a busy path",
       upsert("ab/n", "N"),
       {"ab"},
       {"a", "a/x", "ab", "ab/n", "c"},
       {},
       true,
       false},
      {"the root named", upsert("", "R", "c", ChangeKind::Move), {""}, {"a", "a/x", "ab"}, {}, false, false},
  };
  // View and Pulled are made anew for each case, since apply() changes the one and adds to the
  // other.
  for (const Case& c : cases) {
    View view = View::from_listing({folder("a", "A"), file("a/x", "X"), file("ab", "AB"), file("c", "C")});
    Pulled pulled;
    ASSERT_TRUE(apply(view, remote, c.change, c.busy, pulled)) << c.name;
    EXPECT_EQ(keys(view), c.view_after) << c.name;
    EXPECT_EQ(pulled.moves, c.moves) << c.name;
    EXPECT_EQ(pulled.rewalk, c.rewalk) << c.name;
    EXPECT_EQ(pulled.walk_request, c.walk_request) << c.name;
    // After a folder moves, the entries below it must carry their new path inside as well as in
    // the key.
    for (const auto& [path, entry] : view.entries()) EXPECT_EQ(entry.rel_path, path) << c.name;
  }
  // None of these changes has `walk` set, so the view must settle them from what it holds. Even
  // those that end with `walk_request` only raise the flag.
  EXPECT_TRUE(remote->calls().empty());
}

// Listing one folder again merges what it finds: "d/new" is added and "d/old" stays although the
// listing lacks it. "e" lies outside the folder and does not enter the view.
TEST_F(EnginePullTest, AFolderListedAgainOnlyAdds) {
  auto remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
  remote->set_tree({folder("d", "D"), file("d/new", "N"), file("e", "E")});
  View view = View::from_listing({folder("d", "D"), file("d/old", "O")});
  Pulled pulled;
  RemoteChange change = upsert("d", "D");
  change.is_folder = true;
  change.walk = true;
  ASSERT_TRUE(apply(view, remote, change, {}, pulled));
  EXPECT_EQ(keys(view), (Paths{"d", "d/new", "d/old"}));
  EXPECT_EQ(remote->calls(), (Calls{"walk d"}));

  // `is_folder` is left unset, so the wish to walk is ignored and the call list does not grow.
  RemoteChange on_file = upsert("e", "E");
  on_file.walk = true;
  ASSERT_TRUE(apply(view, remote, on_file, {}, pulled));
  EXPECT_EQ(remote->calls(), (Calls{"walk d"}));

  // A listing that fails makes apply() fail too, so the caller cannot mistake a partly read folder
  // for a complete one.
  remote->fail_next_walk(error::Error::io("listing failed"));
  EXPECT_FALSE(apply(view, remote, change, {}, pulled));
}

// ---- The pull ----

TEST_F(EnginePullTest, ChoosesBetweenStoredFeedAndWalk) {
  struct Case {
    const char* name;
    bool source;
    int walk_wanted;
    bool cursor;
    int not_tracked;
    std::optional<std::int64_t> due;  // from the start time
    const char* way;                  // "walk", "feed" or "stored"
  };
  // A requested walk or a missing cursor decides first, whatever the due time. After that a drive
  // link with a feed ignores the due time, while a source walks once it is reached or if none was
  // ever set. Due exactly now counts as due; one millisecond later does not. A link without a feed
  // works from the stored items until its walk is due.
  const Case cases[] = {
      {"asked to walk", false, 1, true, 0, std::nullopt, "walk"},
      {"no cursor", false, 0, false, 0, 5'000, "walk"},
      {"drive with its feed, walk due long ago", false, 0, true, 0, -5'000, "feed"},
      {"source never walked", true, 0, true, 0, std::nullopt, "walk"},
      {"source due now", true, 0, true, 0, 0, "walk"},
      {"source due in a millisecond", true, 0, true, 0, 1, "feed"},
      {"no feed, due", false, 0, true, 1, -1, "walk"},
      {"no feed, not due", false, 0, true, 1, 1, "stored"},
      {"source without feed, not due", true, 0, true, 1, 1, "stored"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "L" + std::to_string(n++);
    const link::Link link =
        c.source ? add_link(name, link::Source{"src1", "/" + name}) : add_link(name, link::Zadedo{"f1"});
    auto remote = c.source ? test::FakeRemoteDrive::source("space1", "/" + name)
                           : test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/" + name);
    store(link, {folder("a", "A"), file("a/x", "X")});
    std::optional<std::int64_t> due;
    if (c.due) due = m_now->load() + *c.due;
    run_sql(
        "UPDATE drive_link SET walk_wanted = ?2, cursor = ?3, not_tracked = ?4, walk_due_at = ?5 WHERE id = "
        "?1",
        link.id, c.walk_wanted, c.cursor ? std::optional<std::string>("c0") : std::nullopt, c.not_tracked,
        due);
    // The remote holds just what is stored, so whichever way is taken, the pull has nothing to
    // settle.
    remote->set_tree({folder("a", "A"), file("a/x", "X")});
    SyncReport report;
    auto pulled = pull(link, remote, {}, &report);
    ASSERT_TRUE(pulled) << c.name << ": " << pulled.error().debug();
    const Calls calls = remote->calls();
    // The fake logs "walk " followed by the path, so the trailing blank with nothing after it
    // means a walk from the root.
    const bool walked = std::ranges::find(calls, "walk ") != calls.end();
    const bool fed = std::ranges::find(calls, "changes c0") != calls.end();
    // The walk is tested first because one pull can do both: it may read the feed and then turn to
    // a walk.
    const std::string way = walked ? "walk" : fed ? "feed" : "stored";
    EXPECT_EQ(way, c.way) << c.name;
    EXPECT_EQ(report.walked, walked) << c.name;
    if (way == "stored") {
      EXPECT_TRUE(calls.empty()) << c.name;
      EXPECT_EQ(pulled->entries.on(stored(link)), View::from_items(stored(link))) << c.name;
      EXPECT_TRUE(pulled->changed.empty() && pulled->gone.empty()) << c.name;
    }
    EXPECT_TRUE(pulled->settled) << c.name;
    EXPECT_FALSE(pulled->walk_request) << c.name;
  }
}

TEST_F(EnginePullTest, ReplaysPendingEntriesThenFollowsTheFeedPages) {
  const link::Link link = add_link("Compta");
  auto remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
  store(link, {folder("a", "A"), file("a/b", "B"), file("ab", "AB"), file("bad", "BAD"), file("keep", "K")});
  tracked(link);
  // Three kinds of pending row. A NULL entry removes the path and what lies below it, so "a/b"
  // goes but "ab" stays. An entry that cannot be parsed counts as a removal. A readable one is
  // placed at the row's path "p", not at the "elsewhere" written inside it.
  run_sql(
      "INSERT INTO drive_pending (link_id, rel_path, entry) VALUES (?1, 'a', NULL), (?1, 'bad', '{nope'), "
      "(?1, 'p', ?2)",
      link.id, file("elsewhere", "P", "v7").serialize());
  remote->push_feed(page({upsert("n1", "N1")}, "c1", true, "S1"));
  remote->push_feed(page({upsert("n2", "N2")}, "c2", true, "S1"));
  remote->push_feed(page({}, "c2", true, "S1"));  // nothing new, same cursor: the end
  // Waits for a fourth request that must not come: the page before it promises more but does not
  // advance the cursor, and following it would loop.
  remote->push_feed(page({upsert("never", "X")}, "c3"));

  auto pulled = pull(link, remote);
  ASSERT_TRUE(pulled) << pulled.error().debug();
  EXPECT_EQ(remote->calls(), (Calls{"root_path", "changes c0", "changes c1", "changes c2"}));
  // A feed pull gives its entries as differences from the stored items, so they are laid over
  // those items to obtain the full tree.
  EXPECT_EQ(keys(pulled->entries.on(stored(link))), (Paths{"ab", "keep", "n1", "n2", "p"}));
  EXPECT_EQ(pulled->entries.get("p")->rel_path, "p");
  EXPECT_EQ(keys_of(pulled->changed), (Paths{"n1", "n2", "p"}));
  EXPECT_EQ(pulled->gone, (Paths{"a", "a/b", "bad"}));
  EXPECT_EQ(pulled->next_cursor, (std::pair<std::string, std::string>{"c2", "S1"}));
  EXPECT_TRUE(pulled->settled);
}

TEST_F(EnginePullTest, ABusyOrClosedFeedKeepsTheStoredPosition) {
  for (const bool no_access : {false, true}) {
    const link::Link link = add_link(no_access ? "Closed" : "Busy");
    auto remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/x");
    // Attached by hand instead of through pull(), because the test looks at the runtime's rights
    // afterwards. They are filled in first so that clearing them can be seen.
    auto runtime = m_engine->attach_with(link, remote);
    *lock(runtime->rights) = remote::Rights{};
    tracked(link);
    remote->push_feed(page({upsert("n1", "N1")}, "c1", true));
    remote->push_feed(no_access ? Feed{Feed::NoAccess{}} : Feed{Feed::Busy{60}});
    SyncReport report;
    auto pulled = test::run(*m_world.runtime, m_engine->pull(link, runtime, m_api, stored(link), {}, report,
                                                             m_engine->pull_start(link).value()));
    ASSERT_TRUE(pulled) << pulled.error().debug();
    // The first page's change is still handed over, but with no next cursor the stored "c0" stays.
    // The next pull reads that page again, so applying a change twice must do no harm.
    EXPECT_EQ(keys(pulled->entries.on(stored(link))), (Paths{"n1"}));
    EXPECT_FALSE(pulled->settled);
    EXPECT_EQ(pulled->next_cursor, std::nullopt);
    // Losing access empties the cached rights; a feed that is merely busy leaves them.
    EXPECT_EQ(lock(runtime->rights)->has_value(), !no_access);
    EXPECT_EQ(remote->calls(), (Calls{"root_path", "changes c0", "changes c1"}));
  }
}

TEST_F(EnginePullTest, AScopeChangeWalksFromThatPage) {
  const link::Link link = add_link("Compta");
  auto remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
  tracked(link, "S0");
  // The stored scope is S0 and this page says S1. Its change "n1" is not applied and its promise
  // of more is not followed; the page supplies just the new position, c9 with S1. As that was
  // obtained before the walk, changes made during the walk come up in the next feed read.
  remote->push_feed(page({upsert("n1", "N1")}, "c9", true, "S1"));
  remote->set_tree({file("t", "T")});
  auto pulled = pull(link, remote);
  ASSERT_TRUE(pulled) << pulled.error().debug();
  EXPECT_EQ(remote->calls(), (Calls{"root_path", "changes c0", "root_path", "resolve_root_path", "walk "}));
  EXPECT_EQ(keys(pulled->entries), (Paths{"t"}));
  EXPECT_EQ(pulled->next_cursor, (std::pair<std::string, std::string>{"c9", "S1"}));
  EXPECT_EQ(pulled->walk_due_at, std::nullopt);  // a drive link with its feed walks only when asked
  ASSERT_TRUE(pulled->exploration.has_value());
  EXPECT_EQ(pulled->exploration->exploration()->found(), 1u);  // the walk's files were counted
}

TEST_F(EnginePullTest, AnUntrackedFeedWalksAndComesBackLater) {
  const link::Link link = add_link("Compta");
  auto remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
  tracked(link);
  // Two answers for two requests in one pull: the first meets "changes c0", the second the
  // "changes -" that asks for a new position without a cursor before the walk.
  remote->push_feed(Feed{Feed::NotTracked{}});
  remote->push_feed(Feed{Feed::NotTracked{}});
  remote->set_tree({file("t", "T")});
  const std::int64_t start = m_now->load();
  auto pulled = pull(link, remote);
  ASSERT_TRUE(pulled) << pulled.error().debug();
  EXPECT_EQ(remote->calls(),
            (Calls{"root_path", "changes c0", "root_path", "resolve_root_path", "changes -", "walk "}));
  EXPECT_TRUE(state_of(link).not_tracked);
  EXPECT_EQ(pulled->next_cursor, std::nullopt);
  // The clock stands still, so this is exactly 1,000,000 + 600,000 = 1,600,000.
  EXPECT_EQ(pulled->walk_due_at, start + 600'000);

  // Due again: the cursor request gets a page, and the feed is tracked once more.
  run_sql("UPDATE drive_link SET walk_due_at = ?2 WHERE id = ?1", link.id, start);
  // This page answers the request without a cursor, so just its position and scope are used. Its
  // change is left out because the walk that follows lists the whole tree.
  remote->push_feed(page({upsert("ignored", "I")}, "c5", false, "S"));
  auto again = pull(link, remote);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_FALSE(state_of(link).not_tracked);
  EXPECT_EQ(again->next_cursor, (std::pair<std::string, std::string>{"c5", "S"}));
  EXPECT_EQ(again->walk_due_at, std::nullopt);
  EXPECT_FALSE(again->entries.contains("ignored"));
}

TEST_F(EnginePullTest, ARootChangeStopsAtThatChange) {
  const link::Link link = add_link("Compta");
  auto remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
  store(link, {file("s", "S")});
  tracked(link);
  // An empty path with the linked folder's own id, "f1", speaks of the root itself and not of an
  // entry in it.
  RemoteChange gone = upsert("", "f1", std::nullopt, ChangeKind::Delete);
  remote->push_feed(page({upsert("n1", "N1")}, "c1", true));
  remote->push_feed(page({upsert("n2", "N2"), gone, upsert("n3", "N3")}, "c2"));
  auto pulled = pull(link, remote);
  ASSERT_TRUE(pulled) << pulled.error().debug();
  EXPECT_EQ(pulled->root, (RootChange{RootChange::Gone{}}));
  // Stopping drops more than "n3": "n1" and "n2", read before the root change, are not handed over
  // either. With no next cursor, those pages remain to be read again.
  EXPECT_EQ(keys(pulled->entries.on(stored(link))), (Paths{"s"}));
  EXPECT_FALSE(pulled->settled);
  EXPECT_EQ(pulled->next_cursor, std::nullopt);
}

TEST_F(EnginePullTest, AWalkChecksTheRootAndFindsMoves) {
  const link::Link link = add_link("Compta");
  auto remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
  store(link, {folder("a", "A"), file("a/x", "X", "v1")});
  remote->push_root_answer(std::optional<std::string>("/Partage//Compta"));
  // Two folders are listed at "b", and the one with the known id "A" comes second. The move must
  // still be recognised by that id. "X" travels with its folder, so it gives no move of its own.
  remote->set_tree({folder("b", "B0"), folder("b", "A"), file("b/x", "X", "v1")});
  // The pulls can be repeated because the stored items still say "a" after each one. A busy path
  // at the move's former place, or the busy root, asks for another walk; one below the new place
  // does not.
  for (const auto& [busy, rewalk] :
       std::vector<std::pair<std::string, bool>>{{"b/x", false}, {"", true}, {"a", true}}) {
    SyncReport report;
    auto pulled = pull(link, remote, {busy}, &report);
    ASSERT_TRUE(pulled) << pulled.error().debug();
    EXPECT_EQ(pulled->moves, (std::vector<Move>{{"a", "b"}})) << busy;
    EXPECT_EQ(pulled->rewalk, rewalk) << busy;
    EXPECT_TRUE(pulled->changed.empty());
    EXPECT_TRUE(pulled->gone.empty());
    EXPECT_TRUE(report.walked);
  }
  auto guard = m_engine->state();
  // The pull itself stores the path the remote answered, with the doubled slash reduced to one.
  EXPECT_EQ(link::Link::load(*guard, link.id).value()->remote_path, "/Partage/Compta");
}

TEST_F(EnginePullTest, ARootThatIsGoneIsNotWalked) {
  const link::Link link = add_link("Compta", link::Source{"src1", "/Compta"});
  auto remote = test::FakeRemoteDrive::source("space1", "/Compta");
  store(link, {file("s")});
  // An empty answer means that the remote no longer has a root for this link.
  remote->push_root_answer(std::optional<std::string>());
  SyncReport report;
  auto pulled = pull(link, remote, {}, &report);
  ASSERT_TRUE(pulled) << pulled.error().debug();
  EXPECT_TRUE(pulled->root_gone);
  EXPECT_FALSE(pulled->settled);
  EXPECT_FALSE(report.walked);
  // The stored entries are kept as they were: a missing root must not be read as the deletion of
  // everything in it.
  EXPECT_EQ(keys(pulled->entries.on(stored(link))), (Paths{"s"}));
  EXPECT_EQ(remote->calls(), (Calls{"root_path", "resolve_root_path"}));
}

TEST_F(EnginePullTest, AFailedWalkEndsThePull) {
  const link::Link link = add_link("Compta");
  auto remote = test::FakeRemoteDrive::zadedo("org1", "space1", "f1", "/Compta");
  // A new link has no cursor, so the pull has to walk, and the listing error comes back as the
  // result of the whole pull.
  remote->fail_next_walk(error::Error::io("listing failed"));
  auto pulled = pull(link, remote);
  EXPECT_FALSE(pulled);
}

TEST_F(EnginePullTest, FollowsTheOrganisationDriveThroughItsBackEnd) {
  test::FakeDrive drive(m_world.service);
  drive.add_org("org1");
  const std::string compta = drive.add_folder("org1", "root", "Compta");
  const std::string docs = drive.add_folder("org1", compta, "Docs");
  const std::string a = drive.add_file("org1", docs, "a.txt", "hello");
  fs::create_directories(m_disk / "Compta");
  const link::Link link = [&] {
    auto guard = m_engine->state();
    return link::Link::create(
               *guard, link::NewLink{"org1", "space1", m_disk / "Compta", link::Zadedo{compta}}, "/Compta")
        .value();
  }();
  // Uses the engine's own runtime for the link, so requests go through the API to the fake service
  // instead of a fake remote. The same runtime serves both pulls.
  auto runtime = m_engine->runtime(link);

  SyncReport report;
  auto first = test::run(*m_world.runtime, m_engine->pull(link, runtime, m_api, stored(link), {}, report,
                                                          m_engine->pull_start(link).value()));
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_TRUE(report.walked);
  EXPECT_EQ(keys(first->entries), (Paths{"Docs", "Docs/a.txt"}));
  EXPECT_EQ(keys_of(first->changed), (Paths{"Docs", "Docs/a.txt"}));
  ASSERT_TRUE(first->next_cursor);

  // What the round commits after it: the items and the feed position.
  for (const auto& [path, entry] : first->entries.entries())
    ASSERT_TRUE(m_engine->put_item(link.id, item_of(entry)));
  // Cursor and scope are stored together, since a position belongs to the scope it was read in.
  // Clearing walk_wanted lets the second pull follow the feed.
  run_sql("UPDATE drive_link SET cursor = ?2, scope = ?3, walk_wanted = 0 WHERE id = ?1", link.id,
          first->next_cursor->first, first->next_cursor->second);

  drive.move("org1", docs, compta, "Papiers");
  // The file leaves a folder that has just been renamed, so its former path depends on the first
  // move having been applied.
  drive.move("org1", a, compta, "b.txt");
  SyncReport second_report;
  auto second =
      test::run(*m_world.runtime, m_engine->pull(link, runtime, m_api, stored(link), {}, second_report,
                                                 m_engine->pull_start(link).value()));
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_FALSE(second_report.walked);
  EXPECT_EQ(keys(second->entries), (Paths{"Papiers", "b.txt"}));
  // Order matters to whoever carries these out: the second move starts from "Papiers/a.txt", a
  // path that exists only once "Docs" has become "Papiers".
  EXPECT_EQ(second->moves, (std::vector<Move>{{"Docs", "Papiers"}, {"Papiers/a.txt", "b.txt"}}));
  EXPECT_TRUE(second->gone.empty());
  EXPECT_TRUE(second->changed.empty());  // compared at their new places
  EXPECT_TRUE(second->settled);
  EXPECT_TRUE(second->next_cursor);
}

}  // namespace
}  // namespace quelt::drive::engine
