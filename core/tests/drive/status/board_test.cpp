// test-label: unit
// The sync status board: path keys and joins, the stable path hash, the state of a path from each
// kind of fact (nesting, spellings, case and accents, propagation to ancestors, ignored and left-out
// paths, link flags), the change log with its versions and bounds, forgetting, and the release of
// a query endpoint's socket file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "drive/status.hpp"
#include "drive/status_endpoint.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::status {
namespace {

using enum PathState;
namespace fs = std::filesystem;

// ---- Keys, joins and hashes ----

TEST(PathRulesTest, KeysUnderEachSwitch) {
  // One row per rule of the key. Paths with the same key are the same path to the board, so every
  // spelling of a place has to end in one form.
  struct Case {
    PathRules rules;
    std::string path;
    std::string key;
  };
  // Runs of separators shrink to one and a trailing one goes, except for the root, which stays
  // "/". With the Windows forms, backslashes become slashes, the `\\?\` prefix is dropped and a
  // leading pair is kept, so `\\?\UNC\server\share\x` gives "//server/share/x". The two switches
  // are independent: the Windows forms alone keep "C:/Users/a" in its case, and only fold_case
  // lowers it.
  const std::vector<Case> cases = {
      {{}, "/home/a/", "/home/a"},
      {{}, "a//b", "a/b"},
      {{}, "/", "/"},
      {{}, "//", "/"},
      {{}, "", ""},
      {{}, "/home///a//x.txt//", "/home/a/x.txt"},
      {{}, "//server/share", "/server/share"},  // no UNC prefix without the Windows forms
      {{}, "/Docs/X.txt", "/Docs/X.txt"},
      {{}, "/caf\u0065\u0301", "/caf\u00e9"},  // decomposed accent composed
      {{.fold_case = true}, "/Docs/X.txt/", "/docs/x.txt"},
      {{.fold_case = true}, "/\u00c9T\u00c9", "/\u00e9t\u00e9"},
      {{.windows = true}, R"(\\?\UNC\server\share\x)", "//server/share/x"},
      {{.windows = true}, R"(\\?\C:\Users\a\)", "C:/Users/a"},
      {{.windows = true}, R"(C:\Users\\a\\x)", "C:/Users/a/x"},
      {{.windows = true}, R"(\\server\\share)", "//server/share"},
      {{.windows = true}, R"(\\)", "//"},
      {{.fold_case = true, .windows = true}, R"(C:\Users\A)", "c:/users/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rules.key(c.path), c.key) << c.path;
}

// Unlike key(), join() keeps the root as it was spelled, because its result is a path to use and
// not one to compare.
TEST(PathRulesTest, Joins) {
  struct Case {
    bool windows;
    std::string root;
    std::string rest;
    std::string joined;
  };
  // An empty rest returns the root untouched, even with its trailing slash. Otherwise the root's
  // trailing separators are replaced by a single one, so "/" and "x" give "/x" and not "//x". On
  // Windows only the joined part gets backslashes: "C:/Users/a/" and "x" give `C:/Users/a\x`.
  const std::vector<Case> cases = {
      {false, "/home/a", "", "/home/a"},
      {false, "/home/a/", "", "/home/a/"},
      {false, "/home/a//", "x/y", "/home/a/x/y"},
      {false, "/", "x", "/x"},
      {true, R"(C:\Users\a\)", "x/y.txt", R"(C:\Users\a\x\y.txt)"},
      {true, "C:/Users/a/", "x", R"(C:/Users/a\x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathRules::join(c.windows, c.root, c.rest), c.joined) << c.root;
}

// The expected values come from CPython's own SipHash-1-3 (its bytes hash, which uses the all-zero
// key when PYTHONHASHSEED=0): PYTHONHASHSEED=0 python3 -c 'print(hex(hash(b"a\xff") % 2**64))'.
TEST(HashTest, SipHash13WithTheZeroKeyAndAnEndByte) {
  // The hash must give the same value in every process and build, so the expected values are fixed
  // numbers and not computed by the code under test.
  struct Case {
    std::string text;
    std::uint64_t hash;
  };
  // The lengths are chosen around the eight-byte word the hash reads at a time: a partial word, an
  // exact one, one byte over, and 100 characters for many rounds. The accented row shows that the
  // UTF-8 bytes are hashed, not the characters.
  const std::vector<Case> cases = {
      {"", 0x30406ea523c53defULL},
      {"a", 0x719b50b9a4f0e9f3ULL},
      {"1234567", 0xb9a4f30e757fe044ULL},   // with the end byte: one whole word
      {"12345678", 0x40cc4e544a5af2cdULL},  // one whole word and one byte
      {"Docs/a.txt", 0xb26b5ab024d54a3cULL},
      {"\u00e9/\u00fc", 0x2d05a554b7e04228ULL},
      {std::string(100, 'x'), 0x0026afd5632bbea8ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_of(c.text), c.hash) << c.text;
}

// The published SipHash-2-4 vectors (key 00..0f, messages 00, 00 01, ...), through the same code
// with the rounds of the reference function.
TEST(HashTest, RoundsMatchThePublishedSipHash24Vectors) {
  // The key bytes 00 to 0f are read as two little-endian words, so the first byte is the lowest
  // one of k0.
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<std::uint8_t> message;
  for (std::uint8_t i = 0; i < 15; ++i) message.push_back(i);
  // The three lengths cover no input at all, exactly one word with nothing left over, and one word
  // followed by the longest possible tail of seven bytes.
  EXPECT_EQ((siphash<2, 4>(k0, k1, std::span<const std::uint8_t>(message.data(), 0))), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((siphash<2, 4>(k0, k1, std::span<const std::uint8_t>(message.data(), 8))), 0x93f5f5799a932462ULL);
  EXPECT_EQ((siphash<2, 4>(k0, k1, message)), 0xa129ca6149be45e5ULL);
}

// Two sets are compared by fingerprint, that is by count and sum, so a duplicate must not weigh
// twice. Four names go in here, "a" is repeated, and the count is 3. The decomposed accent is
// composed before hashing, so it is found under the composed spelling.
TEST(KnownTest, FingerprintCountsEachHashOnce) {
  auto known = Known::build({}, {"a", "b/c", "a", "caf\u0065\u0301"});
  EXPECT_EQ(known->count(), 3u);
  EXPECT_EQ(known->sum(), hash_of("a") + hash_of("b/c") + hash_of("caf\u00e9"));
  EXPECT_TRUE(known->contains(hash_of("caf\u00e9")));
  EXPECT_FALSE(known->contains(hash_of("b")));
  // The order of the names and the spelling of the accent do not matter; the next line shows that
  // one name less does.
  EXPECT_TRUE(known->same_as(*Known::build({}, {"caf\u00e9", "b/c", "a"})));
  EXPECT_FALSE(known->same_as(*Known::build({}, {"a", "b/c"})));
  // The names are folded when the set is built, but contains() takes a finished hash, so the
  // caller has to hash a path keyed by the same rules.
  EXPECT_TRUE(Known::build({.fold_case = true}, {"A.TXT"})->contains(hash_of("a.txt")));
}

// The lookup has to hold for any spread of hashes, so the set mixes crowded values with even ones
// and is given unsorted, each value twice.
TEST(KnownTest, FindsEveryMemberAndNothingElse) {
  // Hashes crowded at both ends and in one spot, besides evenly spread ones.
  std::vector<std::uint64_t> members = {0, 1, 2, ~0ULL, ~0ULL - 1, 1ULL << 63, (1ULL << 63) + 1};
  for (std::uint64_t i = 0; i < 20'000; ++i) members.push_back(hash_of(std::to_string(i)));
  std::vector<std::uint64_t> twice = members;
  twice.insert(twice.end(), members.begin(), members.end());
  const Known known(twice);
  // There are 20,007 distinct values, seven crowded ones and 20,000 hashed numbers, although
  // 40,014 were passed in.
  EXPECT_EQ(known.count(), members.size());
  for (std::uint64_t hash : members) ASSERT_TRUE(known.contains(hash)) << hash;
  for (std::uint64_t i = 0; i < 20'000; ++i)
    ASSERT_FALSE(known.contains(hash_of("x" + std::to_string(i)))) << i;
  // These are the direct neighbours of the crowded values, where a search that stops one place too
  // early or too late would answer wrongly.
  for (std::uint64_t hash : {3ULL, ~0ULL - 2, (1ULL << 63) - 1, (1ULL << 63) + 2})
    EXPECT_FALSE(known.contains(hash));
  // The smallest sets are checked apart: an empty one contains nothing, not even 0, and a set of
  // one value must reject the values just below and just above it.
  EXPECT_FALSE(Known().contains(0));
  EXPECT_TRUE(Known({5}).contains(5));
  EXPECT_FALSE(Known({5}).contains(4));
  EXPECT_FALSE(Known({5}).contains(6));
}

// ---- States ----

LinkFacts link(std::string id, std::vector<std::string> spellings, std::vector<std::string> known = {},
               std::vector<std::pair<std::string, PathState>> marks = {}) {
  // The known set is always built with the default rules, so a case that folds case has to replace
  // it, as "case folded" does. Flags keep their defaults and are changed through with().
  LinkFacts facts;
  facts.id = std::move(id);
  facts.spellings = std::move(spellings);
  facts.known = Known::build({}, known);
  facts.marks = std::move(marks);
  return facts;
}

// The facts are taken by value, so the change touches a copy and a shared base such as `a` in
// WhatEachPublicationRecords stays as it was for the next step.
template <class F>
LinkFacts with(LinkFacts facts, F change) {
  change(facts);
  return facts;
}

struct Query {
  std::string path;
  PathAnswer answer;
};

// The rules come last and have a default, so that only the case that needs others names them.
struct StateCase {
  std::string name;
  std::optional<std::vector<LinkFacts>> published;  // none: never published
  std::vector<Query> queries;
  PathRules rules{};
};

// Each row publishes one set of links and asks for several paths. The deepest root that contains a
// path decides its link. A path that is neither known nor marked reads Pending, yet does not
// affect its root: "/home/a" stays Synced while "/home/a/bc/y" is Pending. Marks do climb to every
// ancestor, and the strongest one wins: with Downloading on "f/p.txt" and Conflict on "f/c.txt",
// "/r/f" reads Conflict, and "/r" reads Failed because of "u.txt".
std::vector<StateCase> state_cases() {
  return {
      {"never published", std::nullopt, {{"/home/a", PathAnswer::NotReady}, {"/x", PathAnswer::NotReady}}},
      {"empty publication",
       std::vector<LinkFacts>{},
       {{"/home/a", PathAnswer::Outside}, {"", PathAnswer::Outside}}},
      {"nested roots",
       std::vector<LinkFacts>{link("outer", {"/home/a"}, {"bc/x"}),
                              with(link("inner", {"/home/a/b"}, {"x"}), [](auto& f) { f.paused = true; })},
       {{"/home/a/b/x", PathAnswer::Synced},
        {"/home/a/b/new", PathAnswer::Paused},  // the inner, paused link
        {"/home/a/b", PathAnswer::Paused},
        {"/home/a/bc/x", PathAnswer::Synced},  // the outer link: a match needs a "/" after the root
        {"/home/a/bc/y", PathAnswer::Pending},
        {"/home/a", PathAnswer::Synced},
        {"/home/a/", PathAnswer::Synced},
        {"/home/ab", PathAnswer::Outside},
        {"/home", PathAnswer::Outside}}},
      {"two spellings of one folder",
       std::vector<LinkFacts>{
           link("l", {"/home/ana/Drive", "/mnt/data/Drive"}, {"a.txt", "b.txt"}, {{"b.txt", Failed}})},
       {{"/home/ana/Drive/a.txt", PathAnswer::Synced},
        {"/mnt/data/Drive/a.txt", PathAnswer::Synced},
        {"/home/ana/Drive/b.txt", PathAnswer::Failed},
        {"/mnt/data//Drive/b.txt", PathAnswer::Failed},
        {"/mnt/data/Drive", PathAnswer::Failed},
        {"/mnt/data/Drive/c.txt", PathAnswer::Pending}}},
      {"case kept apart, accents matched",
       std::vector<LinkFacts>{
           link("l", {"/r"}, {"Docs/X.txt", "caf\u00e9.txt"}, {{"d\u0065\u0301j\u00e0", Conflict}})},
       {{"/r/Docs/X.txt", PathAnswer::Synced},
        {"/r/Docs/x.txt", PathAnswer::Pending},
        {"/r/caf\u0065\u0301.txt", PathAnswer::Synced},
        {"/r/caf\u00e9.txt", PathAnswer::Synced},
        {"/r/d\u00e9j\u00e0", PathAnswer::Conflict}}},
      {"case folded",
       std::vector<LinkFacts>{
           with(link("l", {"/R"}, {}, {{"Docs/X.txt", Failed}}),
                [](auto& f) { f.known = Known::build({.fold_case = true}, {"Docs/Y.txt"}); })},
       {{"/r/docs/x.TXT", PathAnswer::Failed},
        {"/r/DOCS/y.txt", PathAnswer::Synced},
        {"/R/docs", PathAnswer::Failed}},
       {.fold_case = true}},
      {"a failure marks every ancestor",
       std::vector<LinkFacts>{
           link("l", {"/r"}, {"a", "a/b", "a/b/c.txt", "a/d.txt"}, {{"a/b/c.txt", Failed}})},
       {{"/r", PathAnswer::Failed},
        {"/r/a", PathAnswer::Failed},
        {"/r/a/b", PathAnswer::Failed},
        {"/r/a/b/c.txt", PathAnswer::Failed},
        {"/r/a/d.txt", PathAnswer::Synced}}},
      {"the higher state wins",
       std::vector<LinkFacts>{link("l", {"/r"}, {"f", "f/p.txt", "f/c.txt", "u.txt"},
                                   {{"f/p.txt", Pending},
                                    {"f/c.txt", Conflict},
                                    {"u.txt", Uploading},
                                    {"/u.txt/", Failed},
                                    {"f/p.txt", Downloading}})},
       {{"/r/f", PathAnswer::Conflict},
        {"/r/f/p.txt", PathAnswer::Downloading},
        {"/r/u.txt", PathAnswer::Failed},
        {"/r", PathAnswer::Failed}}},
      {"ignored and left out",
       std::vector<LinkFacts>{
           with(link("l", {"/r"}, {"~$doc.docx", ".cache/x", "out/a"}, {{"out/a", Failed}}),
                [](auto& f) {
                  // Left-out entries are keyed like other paths, so "/out/" and "out" are the
                  // same. They cover everything below them and win over both the known set and a
                  // mark: "out/a" is known and Failed, yet reads Ignored. The match is on whole
                  // names, so "/r/outside" is not covered. The mark still climbs to the root,
                  // which reads Failed.
                  f.left_out = {"/out/", "lnk"};
                })},
       {{"/r/~$doc.docx", PathAnswer::Ignored},
        {"/r/.cache/x", PathAnswer::Ignored},
        {"/r/.cache", PathAnswer::Ignored},
        {"/r/a/b.tmp", PathAnswer::Ignored},
        {"/r/out", PathAnswer::Ignored},
        {"/r/out/a", PathAnswer::Ignored},
        {"/r/lnk/deep/x", PathAnswer::Ignored},
        {"/r/outside", PathAnswer::Pending},
        {"/r", PathAnswer::Failed}}},
      {"a stopped link stops everything under it",
       std::vector<LinkFacts>{
           with(link("l", {"/r"}, {"a"}, {{"a", Failed}}), [](auto& f) { f.stopped = true; })},
       {{"/r", PathAnswer::Stopped},
        {"/r/a", PathAnswer::Stopped},
        {"/r/~$x", PathAnswer::Stopped},
        {"/r/new", PathAnswer::Stopped}}},
      {"paused, offline and held links",
       std::vector<LinkFacts>{
           with(link("p", {"/p"}, {"a"}), [](auto& f) { f.paused = true; }),
           with(link("o", {"/o"}, {"a"}), [](auto& f) { f.offline = true; }),
           with(link("n", {"/n"}, {"a"}),
                [](auto& f) {
                  // Both flags are set to show which one wins where. The root reports the lack of
                  // room, while a new file under it reads Paused. In the links around it, a paused
                  // link's known file still reads Synced, and a Conflict mark beats the pause on
                  // the root.
                  f.no_room = true;
                  f.paused = true;
                }),
           with(link("w", {"/w"}, {"a"}, {{"a", Conflict}}), [](auto& f) { f.paused = true; })},
       {{"/p", PathAnswer::Paused},
        {"/p/a", PathAnswer::Synced},
        {"/p/new.txt", PathAnswer::Paused},
        {"/o", PathAnswer::Offline},
        {"/o/new.txt", PathAnswer::Offline},
        {"/n", PathAnswer::NoRoom},
        {"/n/new.txt", PathAnswer::Paused},
        {"/w", PathAnswer::Conflict}}},
  };
}

TEST(StatusBoardTest, StateOfEachPath) {
  // The loop variable is not const because the facts are moved out of the case into the board.
  for (auto& c : state_cases()) {
    StatusBoard board(c.rules);
    // A case without facts skips the call altogether, which differs from publishing an empty list:
    // the first answers NotReady, the second Outside.
    if (c.published) board.publish(std::move(*c.published));
    for (const auto& q : c.queries) {
      // The states are compared as integers so that a failure prints readable values.
      EXPECT_EQ(static_cast<int>(board.state(q.path)), static_cast<int>(q.answer))
          << c.name << ": " << q.path;
    }
  }
}

// ---- The change log ----

TEST(StatusBoardTest, NeverPublishedHasNoRootsAndNoChanges) {
  StatusBoard board({});
  EXPECT_TRUE(board.roots().empty());
  auto [version, changes] = board.changes_since(0);
  EXPECT_EQ(version, 0u);
  EXPECT_TRUE(changes.empty());
}

TEST(StatusBoardTest, EmptyPublicationIsReadyWithoutAVersion) {
  StatusBoard board({});
  // The subscription is taken before publishing, so it would notice a new version. An empty first
  // publication changes the answer from NotReady to Outside, but there is no path to refresh and
  // nobody is woken.
  auto versions = board.subscribe();
  board.publish({});
  EXPECT_EQ(board.version(), 0u);
  EXPECT_FALSE(versions.has_changed());
  EXPECT_EQ(board.state("/a"), PathAnswer::Outside);
}

TEST(StatusBoardTest, WhatEachPublicationRecords) {
  // The steps run in order on one board, and each row holds what changed since the row before it,
  // so moving or removing a row changes what the later ones must expect.
  struct Step {
    std::string name;
    std::vector<LinkFacts> facts;
    std::uint64_t version;  // after it
    std::set<std::string> roots;
    std::set<std::string> paths;
  };
  const auto a = link("a", {"/a"}, {"x", "y"});
  const auto b = link("b", {"/b"}, {"z"});
  // A change in the marks is reported path by path, with the ancestors whose state changed: a
  // Warning on "d/x" gives "/a", "/a/d" and "/a/d/x", and taking it away gives the same three. A
  // change in the known set, a flag or a spelling reports whole roots instead, since it can alter
  // any path below. A root that disappears is reported too, so that what was shown there gets
  // refreshed.
  const std::vector<Step> steps = {
      {"first publication: every root", {a, b}, 1, {"/a", "/b"}, {}},
      {"the same facts again: nothing", {a, b}, 1, {}, {}},
      {"a new known set copied: same fingerprint, nothing",
       {with(a,
             [](auto& f) {
               f.known = Known::build({}, {"y", "x"});
             }),
        b},
       1,
       {},
       {}},
      {"one issue on one file: that path",
       {with(a,
             [](auto& f) {
               f.marks = {{"d/x", Warning}};
             }),
        b},
       2,
       {},
       {"/a", "/a/d", "/a/d/x"}},
      {"the issue gone: the same paths", {a, b}, 3, {}, {"/a", "/a/d", "/a/d/x"}},
      {"a known set changed: the whole root",
       {with(a, [](auto& f) { f.known = Known::build({}, {"x"}); }), b},
       4,
       {"/a"},
       {}},
      {"a flag changed",
       {with(a, [](auto& f) { f.known = Known::build({}, {"x"}); }),
        with(b, [](auto& f) { f.paused = true; })},
       5,
       {"/b"},
       {}},
      {"a root moved: old and new",
       {with(a,
             [](auto& f) {
               f.known = Known::build({}, {"x"});
               f.spellings = {"/a2"};
             }),
        with(b, [](auto& f) { f.paused = true; })},
       6,
       {"/a", "/a2"},
       {}},
      {"a link removed: its root", {with(b, [](auto& f) { f.paused = true; })}, 7, {"/a2"}, {}},
  };
  StatusBoard board({});
  auto versions = board.subscribe();
  for (const auto& step : steps) {
    const auto before = board.version();
    board.publish(step.facts);
    ASSERT_EQ(board.version(), step.version) << step.name;
    // A step that records nothing has no version of its own to inspect; the version check above
    // has already covered it.
    if (step.version == before) continue;
    EXPECT_TRUE(versions.has_changed()) << step.name;
    // Reading the value also marks it as seen, so has_changed() in the next step can only be true
    // because of that step.
    EXPECT_EQ(versions.borrow_and_update(), step.version) << step.name;
    auto [version, changes] = board.changes_since(before);
    EXPECT_EQ(version, step.version) << step.name;
    EXPECT_EQ(changes.roots, step.roots) << step.name;
    EXPECT_EQ(changes.paths, step.paths) << step.name;
  }
}

TEST(StatusBoardTest, MoreThanAThousandPathsCollapseToTheirRoot) {
  StatusBoard board({});
  // This first publication is version 1 and reports both roots; the tests below ask for changes
  // after it.
  board.publish({link("a", {"/a"}), link("b", {"/b"})});
  std::vector<std::pair<std::string, PathState>> marks;
  for (int i = 0; i < 1'000; ++i) marks.emplace_back("f" + std::to_string(i), Pending);
  // 1,000 files and the root: 1,001 paths.
  board.publish({with(link("a", {"/a"}), [&](auto& f) { f.marks = marks; }), link("b", {"/b"})});
  auto [version, changes] = board.changes_since(1);
  EXPECT_EQ(version, 2u);
  EXPECT_TRUE(changes.paths.empty());
  // Only the root whose paths were too many is reported whole; "/b" did not change and stays out.
  EXPECT_EQ(changes.roots, std::set<std::string>{"/a"});

  // 999 files and the root stay paths.
  marks.pop_back();
  // With two marks gone, f0 to f997 remain. Only f998 and f999 differ from the last publication,
  // and the root is still Pending because of the others, so just two paths are recorded.
  marks.pop_back();
  board.publish({with(link("a", {"/a"}), [&](auto& f) { f.marks = marks; }), link("b", {"/b"})});
  EXPECT_EQ(board.changes_since(2).second.paths, (std::set<std::string>{"/a/f998", "/a/f999"}));
}

TEST(StatusBoardTest, ChangesSinceAVersionTheLogNoLongerHolds) {
  StatusBoard board({});
  // Each turn moves the only mark to a new file, so every publication makes exactly one version.
  // From the second on, it records two paths, the file that lost the mark and the one that gained
  // it.
  for (int i = 1; i <= 65; ++i) {
    board.publish({link("a", {"/a"}, {}, {{"f" + std::to_string(i), Pending}}), link("b", {"/b"})});
  }
  ASSERT_EQ(board.version(), 65u);
  struct Case {
    std::uint64_t since;
    std::set<std::string> roots;
    std::size_t paths;
  };
  // The log reaches back 64 versions, here 2 to 65. A reader at version 1 can still be served path
  // by path, but one at 0 needs version 1 and gets every root instead. A number beyond the current
  // version, such as 70, gives no changes and the real version.
  const std::vector<Case> cases = {
      {0, {"/a", "/b"}, 0},  // version 1 is gone: every current root
      {1, {}, 65},           // versions 2 to 65: f1 to f65 (the root's state never changed)
      {64, {}, 2},           // version 65: f64 gone, f65 new
      {65, {}, 0},          {70, {}, 0},
  };
  for (const auto& c : cases) {
    auto [version, changes] = board.changes_since(c.since);
    EXPECT_EQ(version, 65u);
    EXPECT_EQ(changes.roots, c.roots) << c.since;
    EXPECT_EQ(changes.paths.size(), c.paths) << c.since;
  }
}

// Forgetting drops the facts but keeps the version count. Were it to restart, a reader holding
// version 1 would take the next publication for one it had already seen.
TEST(StatusBoardTest, ForgetMakesItNotReadyAndTheNextPublicationReportsEveryRoot) {
  StatusBoard board({});
  const std::vector<LinkFacts> facts = {link("a", {"/a"}, {"x"}), link("b", {"/b"})};
  board.publish(facts);
  board.forget();
  EXPECT_EQ(board.state("/a/x"), PathAnswer::NotReady);
  EXPECT_TRUE(board.roots().empty());
  EXPECT_EQ(board.version(), 1u);
  // The facts are the same as before, which would normally record nothing. After forgetting there
  // is nothing to compare them with, so they count as a first publication and make version 2.
  board.publish(facts);
  EXPECT_EQ(board.state("/a/x"), PathAnswer::Synced);
  auto [version, changes] = board.changes_since(1);
  EXPECT_EQ(version, 2u);
  EXPECT_EQ(changes.roots, (std::set<std::string>{"/a", "/b"}));
}

// ---- The endpoint's socket file ----

TEST(StatusEndpointTest, RemovesOnlyTheFileItMade) {
  test::TempDir temp;
  const fs::path socket = temp.path() / "status.sock";
  // The temporary stream closes at the end of the statement, so the file exists on disk when lstat
  // reads its identity. A plain file is enough, since only that identity is compared.
  std::ofstream(socket) << "ours";
  struct stat made {};
  ASSERT_EQ(::lstat(socket.c_str(), &made), 0);

  // Another process put its own file at the path since (ours moved away keeps its inode taken).
  fs::rename(socket, temp.path() / "moved");
  std::ofstream(socket) << "theirs";
  {
    rt::CancelToken token;
    // The endpoint is given the identity of the moved file while the path now leads to another
    // one, so its release must leave that file alone.
    status_endpoint::Endpoint endpoint(token, std::nullopt, socket, made.st_dev, made.st_ino);
  }
  EXPECT_TRUE(fs::exists(socket));

  struct stat theirs {};
  ASSERT_EQ(::lstat(socket.c_str(), &theirs), 0);
  rt::CancelToken token;
  {
    status_endpoint::Endpoint endpoint(token, std::nullopt, socket, theirs.st_dev, theirs.st_ino);
    // After a move the old object owns nothing. Both objects end with this block, yet the token
    // must still be uncancelled right after the move and the file must go only when the new owner
    // is released.
    status_endpoint::Endpoint moved = std::move(endpoint);  // the release is the new owner's
    EXPECT_FALSE(token.cancelled());
  }
  EXPECT_TRUE(token.cancelled());
  EXPECT_FALSE(fs::exists(socket));
  // Calling this on a path that no longer exists has to be harmless, since the file may be gone
  // before the release gets to it.
  status_endpoint::remove_if_ours(socket, theirs.st_dev, theirs.st_ino);  // gone: nothing to do
}

}  // namespace
}  // namespace quelt::drive::status
