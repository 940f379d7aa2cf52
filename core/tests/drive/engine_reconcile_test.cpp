// test-label: unit
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "drive/engine/reconcile.hpp"
#include "support/recording_effects.hpp"

namespace quelt::drive::engine {
namespace {

using Texts = std::vector<std::string>;

constexpr std::int64_t kWritten = 1'700'000'000'000;  // when the files were last written
constexpr std::int64_t kNow = kWritten + 3'600'000;   // the engine clock

// A stored file checked exactly 3 s after its last write: trusted without reading.
Item file(std::string path, std::uint64_t ino, std::optional<std::string> sha, std::uint64_t size = 10) {
  Item item;
  item.rel_path = path;
  item.remote_id = "r-" + path;
  item.version = "v1";
  item.sha256 = std::move(sha);
  item.size = size;
  item.mtime_ms = kWritten;
  item.checked_at = kWritten + 3000;
  item.file_id = local::FileId{1, ino};
  return item;
}
Item folder(std::string path, std::uint64_t ino) {
  Item item;
  item.rel_path = path;
  item.is_folder = true;
  item.remote_id = "r-" + path;
  item.file_id = local::FileId{1, ino};
  return item;
}
Item checked_at(Item item, std::int64_t at) {
  item.checked_at = at;
  return item;
}
Item uploaded_at(Item item, std::int64_t at) {
  item.uploaded_at = at;
  return item;
}

struct Local {
  std::string path;
  std::uint64_t ino = 0;
  std::uint64_t size = 10;
  std::int64_t mtime = kWritten;
  bool is_folder = false;
};
Local dir(std::string path, std::uint64_t ino) {
  return Local{std::move(path), ino, 0, kWritten, true};
}

struct Outcome {
  Result<void> out = std::unexpected(error::Error::io("not run"));
  Texts ops;
  Texts pending;
  Texts issues;
  Texts calls;
  Texts refused;
  SyncReport report;
};

asio::awaitable<void> run_reconcile(Effects& effects, Inputs in, Plan& plan, SyncReport& report,
                                    Result<void>& out) {
  out = co_await reconcile(effects, in, plan, report);
}

struct World {
  std::vector<Item> stored = {};
  std::vector<Local> local = {};
  Texts missing = {};  // confirmed missing, each with its stored identity
  remote::Rights rights{true, true, true};
  Texts busy = {};
  Texts unstable = {};
  link::LinkKind kind = link::Zadedo{"f1"};
  std::function<void(test::RecordingEffects&)> script = {};
};

Outcome reconcile_world(const World& world) {
  link::Link link;
  link.id = "link_1";
  link.kind = world.kind;
  link.local_root = "/nowhere";
  EngineConfig config = EngineConfig::create("Poste");
  config.clock = [] { return queue::from_millis(kNow); };

  local::LocalTree scan;
  scan.root = link.local_root;
  for (const Local& each : world.local) {
    scan.entries.emplace_back(local::FileId{1, each.ino}, queue::from_millis(kNow),
                              queue::from_millis(each.mtime), each.path, each.size, each.is_folder);
  }
  ItemMap items;
  for (const Item& item : world.stored) items.put(item);
  std::vector<local::Absent> missing;
  for (const std::string& path : world.missing)
    missing.push_back(local::Absent{items.get(path)->file_id, path});
  const PathSet unstable(world.unstable.begin(), world.unstable.end());
  Pulled pulled;

  test::RecordingEffects fx(world.kind);
  if (world.script) world.script(fx);
  Plan plan = Plan::default_();
  Outcome outcome;
  asio::io_context io;
  asio::co_spawn(
      io,
      run_reconcile(fx,
                    Inputs{link, config, scan, items, unstable, pulled, missing, world.busy, world.rights},
                    plan, outcome.report, outcome.out),
      asio::detached);
  io.run();
  for (const auto& planned : plan.ops) outcome.ops.push_back(fx.describe(planned));
  for (const auto& [path, entry] : plan.pending)
    outcome.pending.push_back(path + (entry ? " entry" : " gone"));
  outcome.issues = fx.issues;
  outcome.calls = fx.calls;
  outcome.refused.assign(plan.refused_names.begin(), plan.refused_names.end());
  std::ranges::sort(outcome.refused);
  return outcome;
}

struct Row {
  std::string name;
  World world;
  Texts ops;
  Texts calls;
  Texts issues = {};
  SyncReport report = {};
  Texts refused = {};
};

SyncReport counted(std::uint64_t uploads, std::uint64_t moved = 0, std::uint64_t downloaded = 0) {
  SyncReport report;
  report.uploads = uploads;
  report.moved = moved;
  report.downloaded = downloaded;
  return report;
}

const remote::Rights kNoUpload{true, false, true};
const std::string kMovedThreeTimes =
    "UNSYNCED b.txt: déplacé ici, mais Quelt n'a pas pu le déplacer (3 essais) : rien n'a été supprimé, à "
    "réessayer";

// Not a move, so a deletion of the only stored item: the mass-deletion guard lets it through
// once confirmed.
const std::optional<std::string> kDeleteA = R"(["L:a.txt"])";
SyncReport deleted(SyncReport report, std::uint64_t deletes = 1) {
  report.deletes = deletes;
  return report;
}

// Stored a.txt (inode 7, content h-a), gone from its place: the move candidates.
std::vector<Item> stored_a() {
  return {file("a.txt", 7, "h-a")};
}

// Phase 2: what changed here.
std::vector<Row> classification_rows() {
  return {
      {"nothing changed",
       {.stored = {file("a.txt", 1, "h-a"), folder("d", 2), file("d/e", 3, "h-e")},
        .local = {{"a.txt", 1}, dir("d", 2), {"d/e", 3}}},
       {},
       {}},
      {"checked 2999 ms after the write: read again, same content",
       {.stored = {checked_at(file("a.txt", 1, "h-a"), kWritten + 2999)},
        .local = {{"a.txt", 1}},
        .script = [](auto& fx) { fx.hashes["a.txt"] = "h-a"; }},
       {},
       {"hash a.txt", "touch a.txt"}},
      {"same content, new time: touched only",
       {.stored = {file("a.txt", 1, "h-a")},
        .local = {{"a.txt", 1, 10, kWritten + 1000}},
        .script = [](auto& fx) { fx.hashes["a.txt"] = "h-a"; }},
       {},
       {"hash a.txt", "touch a.txt"}},
      {"new content: the change is sent over its version",
       {.stored = {file("a.txt", 1, "h-a")},
        .local = {{"a.txt", 1, 11}},
        .script = [](auto& fx) { fx.hashes["a.txt"] = "h-b"; }},
       {"upload a.txt in root over v1"},
       {"hash a.txt", "send a.txt"},
       {},
       counted(1)},
      {"a stored file without hash and a new time: changed",
       {.stored = {file("a.txt", 1, std::nullopt)},
        .local = {{"a.txt", 1, 10, kWritten + 1}},
        .script = [](auto& fx) { fx.hashes["a.txt"] = "h-a"; }},
       {"upload a.txt in root over v1"},
       {"hash a.txt", "send a.txt"},
       {},
       counted(1)},
      {"over 5 GB and changed: never read",
       {.stored = {file("big", 1, "h-big", 6'000'000'000)}, .local = {{"big", 1, 6'000'000'001}}},
       {"upload big in root over v1"},
       {"send big"},
       {},
       counted(1)},
      {"a hash that fails: the path waits for the next round",
       {.stored = {file("a.txt", 1, "h-a")}, .local = {{"a.txt", 1, 10, kWritten + 1}}},
       {},
       {"hash a.txt"}},
      {"a stored folder now a file, a stored file now a folder",
       {.stored = {folder("x", 1), file("y", 2, "h-y")}, .local = {{"x", 1}, dir("y", 2)}},
       {"upload x in root", "mkdir y in root"},
       {"send x", "send y"},
       {},
       counted(2)},
  };
}

// Phases 3 and 9: local moves, queued or held.
std::vector<Row> move_rows() {
  return {
      {"renamed, same identity: one move",
       {.stored = stored_a(),
        .local = {{"b.txt", 7}},
        .missing = {"a.txt"},
        .script = [](auto& fx) { fx.hashes["b.txt"] = "h-a"; }},
       {"move a.txt -> b.txt in root id=r-a.txt"},
       {"hash b.txt"},
       {},
       counted(0, 1)},
      {"renamed into a stored folder: its id is the parent",
       {.stored = {file("a.txt", 7, "h-a"), folder("d", 2)},
        .local = {dir("d", 2), {"d/a.txt", 7}},
        .missing = {"a.txt"},
        .script = [](auto& fx) { fx.hashes["d/a.txt"] = "h-a"; }},
       {"move a.txt -> d/a.txt in folder:r-d id=r-a.txt"},
       {"hash d/a.txt"},
       {},
       counted(0, 1)},
      {"same identity, other content: no move, even with a copy elsewhere",
       {.stored = stored_a(),
        .local = {{"b.txt", 7}, {"c.txt", 9}},
        .missing = {"a.txt"},
        .script =
            [](auto& fx) {
              fx.hashes["b.txt"] = "h-x";
              fx.hashes["c.txt"] = "h-a";
              fx.confirmed = kDeleteA;
            }},
       {"delete a.txt id=r-a.txt", "upload b.txt in root", "upload c.txt in root"},
       {"hash b.txt", "send b.txt", "send c.txt"},
       {},
       deleted(counted(2))},
      {"renamed among new files: the move, then the new files",
       {.stored = stored_a(),
        .local = {{"n1", 20}, {"b.txt", 7}, {"long-name-sso.txt", 22}},
        .missing = {"a.txt"},
        .script = [](auto& fx) { fx.hashes["b.txt"] = "h-a"; }},
       {"move a.txt -> b.txt in root id=r-a.txt", "upload long-name-sso.txt in root", "upload n1 in root"},
       {"hash b.txt", "send long-name-sso.txt", "send n1"},
       {},
       counted(2, 1)},
      {"copied then deleted: matched by content",
       {.stored = stored_a(),
        .local = {{"c.txt", 9}},
        .missing = {"a.txt"},
        .script = [](auto& fx) { fx.hashes["c.txt"] = "h-a"; }},
       {"move a.txt -> c.txt in root id=r-a.txt"},
       {"hash c.txt"},
       {},
       counted(0, 1)},
      {"two identical copies: no move, two uploads",
       {.stored = stored_a(),
        .local = {{"c.txt", 9}, {"d.txt", 10}},
        .missing = {"a.txt"},
        .script =
            [](auto& fx) {
              fx.hashes["c.txt"] = "h-a";
              fx.hashes["d.txt"] = "h-a";
              fx.confirmed = kDeleteA;
            }},
       {"delete a.txt id=r-a.txt", "upload c.txt in root", "upload d.txt in root"},
       {"hash c.txt", "hash d.txt", "send c.txt", "send d.txt"},
       {},
       deleted(counted(2))},
      {"a copy of another size is not read",
       {.stored = stored_a(),
        .local = {{"c.txt", 9, 11}},
        .missing = {"a.txt"},
        .script = [](auto& fx) { fx.confirmed = kDeleteA; }},
       {"delete a.txt id=r-a.txt", "upload c.txt in root"},
       {"send c.txt"},
       {},
       deleted(counted(1))},
      {"a folder renamed: one move, its children neither deleted nor sent",
       {.stored = {folder("dir", 3), file("dir/x", 4, "h-x"), folder("dir/sub", 5),
                   file("dir/sub/y", 6, "h-y")},
        .local = {dir("new", 3), {"new/x", 4}, dir("new/sub", 5), {"new/sub/y", 6}},
        .missing = {"dir", "dir/sub", "dir/sub/y", "dir/x"}},
       {"move dir -> new in root id=r-dir"},
       {},
       {},
       counted(0, 1)},
      {"a move into a new folder waits for the folder",
       {.stored = stored_a(),
        .local = {dir("nd", 8), {"nd/a.txt", 7}},
        .missing = {"a.txt"},
        .script = [](auto& fx) { fx.hashes["nd/a.txt"] = "h-a"; }},
       {"mkdir nd in root"},
       {"hash nd/a.txt", "send nd"},
       {},
       counted(1)},
      {"a move that failed twice is sent again",
       {.stored = stored_a(),
        .local = {{"b.txt", 7}},
        .missing = {"a.txt"},
        .script =
            [](auto& fx) {
              fx.hashes["b.txt"] = "h-a";
              fx.move_attempts["b.txt"] = 2;
            }},
       {"move a.txt -> b.txt in root id=r-a.txt"},
       {"hash b.txt"},
       {},
       counted(0, 1)},
      {"a move that failed 3 times: nothing on either side",
       {.stored = stored_a(),
        .local = {{"b.txt", 7}},
        .missing = {"a.txt"},
        .script =
            [](auto& fx) {
              fx.hashes["b.txt"] = "h-a";
              fx.move_attempts["b.txt"] = 3;
            }},
       {},
       {"hash b.txt"},
       {kMovedThreeTimes}},
      {"a folder renamed and a file changed inside: the move now, the change next round",
       {.stored = {folder("dir", 3), file("dir/x", 4, "h-x")},
        .local = {dir("new", 3), {"new/x", 4, 11, kWritten + 1}},
        .missing = {"dir", "dir/x"}},
       {"move dir -> new in root id=r-dir"},
       {},
       {},
       counted(0, 1)},
      {"a folder move that failed 3 times: nothing sent under either name",
       {.stored = {folder("dir", 3), file("dir/x", 4, "h-x")},
        .local = {dir("new", 3), {"new/x", 4}},
        .missing = {"dir", "dir/x"},
        .script = [](auto& fx) { fx.move_attempts["new"] = 3; }},
       {},
       {},
       {"UNSYNCED new: déplacé ici, mais Quelt n'a pas pu le déplacer (3 essais) : rien n'a été supprimé, à "
        "réessayer"}},
      {"a source whose path is busy is not moved: the new name is sent",
       {.stored = stored_a(),
        .local = {{"b.txt", 7}},
        .missing = {"a.txt"},
        .busy = {"a.txt"},
        .script = [](auto& fx) { fx.hashes["b.txt"] = "h-a"; }},
       {"upload b.txt in root"},
       {"send b.txt"},
       {},
       counted(1)},
      {"renamed and unreadable, stored without hash: still a move",
       {.stored = {file("a.txt", 7, std::nullopt)}, .local = {{"b.txt", 7}}, .missing = {"a.txt"}},
       {"move a.txt -> b.txt in root id=r-a.txt"},
       {"hash b.txt"},
       {},
       counted(0, 1)},
      {"renamed with another size: no move, no read",
       {.stored = stored_a(),
        .local = {{"b.txt", 7, 12}},
        .missing = {"a.txt"},
        .script = [](auto& fx) { fx.confirmed = kDeleteA; }},
       {"delete a.txt id=r-a.txt", "upload b.txt in root"},
       {"send b.txt"},
       {},
       deleted(counted(1))},
      {"renamed on a source: the stored parent is the root",
       {.stored = {file("a.txt", 7, "h-a"), folder("d", 2)},
        .local = {dir("d", 2), {"d/a.txt", 7}},
        .missing = {"a.txt"},
        .kind = link::Source{"S", "/"},
        .script = [](auto& fx) { fx.hashes["d/a.txt"] = "h-a"; }},
       {"move a.txt -> d/a.txt in root id=r-a.txt"},
       {"hash d/a.txt"},
       {},
       counted(0, 1)},
  };
}

// Without the upload right: moves undone, files kept aside.
std::vector<Row> no_upload_rows() {
  return {
      {"no upload right: a renamed file comes back under its old name",
       {.stored = stored_a(),
        .local = {{"b.txt", 7}},
        .missing = {"a.txt"},
        .rights = kNoUpload,
        .script = [](auto& fx) { fx.hashes["b.txt"] = "h-a"; }},
       {},
       {"hash b.txt", "keep_aside b.txt", "download a.txt"},
       {},
       counted(0, 0, 1)},
      {"no upload right: a renamed folder is left as it is",
       {.stored = {folder("dir", 3), file("dir/x", 4, "h-x")},
        .local = {dir("new", 3), {"new/x", 4}},
        .missing = {"dir", "dir/x"},
        .rights = kNoUpload},
       {},
       {}},
      {"no upload right: a keep-aside the disk refuses brings nothing back",
       {.stored = stored_a(),
        .local = {{"b.txt", 7}},
        .missing = {"a.txt"},
        .rights = kNoUpload,
        .script =
            [](auto& fx) {
              fx.hashes["b.txt"] = "h-a";
              fx.aside_failures.insert_or_assign("b.txt",
                                                 error::Error(error::IoError::from_errno(EACCES, "rename")));
            }},
       {},
       {"hash b.txt", "keep_aside b.txt"},
       {"UNSYNCED b.txt: n'a pas pu être synchronisé (accès refusé, ou ouvert par un autre programme) : "
        "nouvel "
        "essai au prochain passage"}},
      {"no upload right: a new file is kept aside, a new folder left",
       {.local = {{"n.txt", 1}, dir("nd", 2)}, .rights = kNoUpload},
       {},
       {"keep_aside n.txt"}},
      {"no upload right: a file already kept aside is not kept aside again",
       {.local = {{"n.txt", 1}},
        .rights = kNoUpload,
        .script = [](auto& fx) { fx.not_sent.insert("n.txt"); }},
       {},
       {}},
      {"no upload right: a changed file is kept aside and the synchronised version comes back",
       {.stored = {file("a.txt", 1, "h-a")},
        .local = {{"a.txt", 1, 11}},
        .rights = kNoUpload,
        .script = [](auto& fx) { fx.hashes["a.txt"] = "h-b"; }},
       {},
       {"hash a.txt", "keep_aside a.txt", "download a.txt"},
       {},
       counted(0, 0, 1)},
      {"no upload right: a download back that places nothing counts nothing",
       {.stored = {file("a.txt", 1, "h-a")},
        .local = {{"a.txt", 1, 11}},
        .rights = kNoUpload,
        .script =
            [](auto& fx) {
              fx.hashes["a.txt"] = "h-b";
              fx.not_placed.insert("a.txt");
            }},
       {},
       {"hash a.txt", "keep_aside a.txt", "download a.txt"}},
  };
}

// Phase 11: uploads of new and changed entries.
std::vector<Row> upload_rows() {
  return {
      {"a new folder with a file inside: the folder first, the file after it",
       {.local = {dir("f", 5), {"f/x.txt", 6}, {"z.txt", 7}}},
       {"mkdir f in root", "upload z.txt in root", "upload f/x.txt in after:k1"},
       {"send f", "send z.txt", "send f/x.txt"},
       {},
       counted(3)},
      {"a new name the drive cannot hold",
       {.local = {{"a\\b.txt", 1}, {"ok.txt", 2}}},
       {"upload ok.txt in root"},
       {"send ok.txt"},
       {"NAME_REFUSED a\\b.txt: ne peut pas être synchronisé : le nom contient « \\ »"},
       counted(1),
       {"a\\b.txt"}},
      {"remote names refused are listed",
       {.script =
            [](auto& fx) {
              fx.remote_refused = {"Bad:name", "x/Clash"};
            }},
       {},
       {},
       {"NAME_REFUSED Bad:name: remote", "NAME_REFUSED x/Clash: remote"},
       {},
       {"Bad:name", "x/Clash"}},
      {"changed 30 s after its upload: skipped",
       {.stored = {uploaded_at(file("a.txt", 1, "h-a"), kNow - 30'000)},
        .local = {{"a.txt", 1, 11}},
        .script = [](auto& fx) { fx.hashes["a.txt"] = "h-b"; }},
       {},
       {"hash a.txt"}},
      {"changed 120 s after its upload: sent",
       {.stored = {uploaded_at(file("a.txt", 1, "h-a"), kNow - 120'000)},
        .local = {{"a.txt", 1, 11}},
        .script = [](auto& fx) { fx.hashes["a.txt"] = "h-b"; }},
       {"upload a.txt in root over v1"},
       {"hash a.txt", "send a.txt"},
       {},
       counted(1)},
      {"a TOO_LARGE hold: the route is asked, held paths are not sent",
       {.stored = {file("a.txt", 1, "h-a")},
        .local = {{"a.txt", 1, 11}, {"n.bin", 2}, {"o.bin", 3}},
        .script =
            [](auto& fx) {
              fx.hashes["a.txt"] = "h-b";
              fx.any_too_large = true;
              fx.too_large = {"a.txt", "n.bin"};
            }},
       {"upload o.bin in root"},
       {"hash a.txt", "upload_route", "send o.bin"},
       {},
       counted(1)},
      {"unstable and busy paths are left alone",
       {.stored = {file("a.txt", 1, "h-a"), folder("q", 2), file("q/b", 3, "h-b")},
        .local = {{"a.txt", 1, 11}, dir("q", 2), {"q/b", 3, 11}, {"q/new", 4}, {"n.txt", 5}},
        .busy = {"q"},
        .unstable = {"a.txt"}},
       {"upload n.txt in root"},
       {"send n.txt"},
       {},
       counted(1)},
      {"an operation queued on the root holds everything back",
       {.stored = {file("a.txt", 1, "h-a")}, .local = {{"a.txt", 1, 11}, {"n.txt", 5}}, .busy = {""}},
       {},
       {}},
      {"on a source, a stored parent is the root",
       {.stored = {folder("d", 2)}, .local = {dir("d", 2), {"d/n.txt", 5}}, .kind = link::Source{"S", "/"}},
       {"upload d/n.txt in root"},
       {"send d/n.txt"},
       {},
       counted(1)},
  };
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = [] {
    std::vector<Row> all;
    for (auto group : {classification_rows, move_rows, no_upload_rows, upload_rows}) {
      for (Row& row : group()) all.push_back(std::move(row));
    }
    return all;
  }();
  return table;
}

TEST(ReconcileTable, Decisions) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const Outcome got = reconcile_world(row.world);
    EXPECT_TRUE(got.out) << got.out.error().debug();
    EXPECT_EQ(got.ops, row.ops);
    EXPECT_EQ(got.calls, row.calls);
    EXPECT_EQ(got.issues, row.issues);
    EXPECT_EQ(got.report, row.report);
    EXPECT_EQ(got.refused, row.refused);
    EXPECT_EQ(got.pending, Texts{});
  }
}

TEST(ReconcileTable, FailuresOtherThanOneFilesEndTheCall) {
  World renamed{.stored = stored_a(), .local = {{"b.txt", 7}}, .missing = {"a.txt"}};

  // Setting aside without the upload right fails for another reason than the disk: no download.
  World aside = renamed;
  aside.rights = kNoUpload;
  aside.script = [](auto& fx) {
    fx.hashes["b.txt"] = "h-a";
    fx.aside_failures.insert_or_assign("b.txt", error::Error::invalid_input("bad"));
  };
  const Outcome no_aside = reconcile_world(aside);
  ASSERT_FALSE(no_aside.out);
  EXPECT_TRUE(no_aside.out.error().is<error::InvalidInput>());
  EXPECT_EQ(no_aside.calls, (Texts{"hash b.txt", "keep_aside b.txt"}));
  EXPECT_TRUE(no_aside.issues.empty());

  // The move's action cannot be built: nothing is planned after it.
  World action = renamed;
  action.local.push_back({"n.txt", 8});
  action.script = [](auto& fx) {
    fx.hashes["b.txt"] = "h-a";
    fx.action_failure = error::Error::invalid_input("no action");
  };
  const Outcome no_action = reconcile_world(action);
  ASSERT_FALSE(no_action.out);
  EXPECT_TRUE(no_action.ops.empty());
  EXPECT_EQ(no_action.calls, (Texts{"hash b.txt"}));
}

// A path of n pieces: n - 1 new folders and a file at the bottom.
World deep(std::size_t pieces) {
  World world;
  std::string path;
  for (std::size_t i = 1; i <= pieces; ++i) {
    if (!path.empty()) path += '/';
    path += "d";
    world.local.push_back(i < pieces ? dir(path, i) : Local{path + ".txt", i});
  }
  return world;
}

TEST(ReconcileTable, DepthLimit) {
  const Outcome allowed = reconcile_world(deep(32));
  EXPECT_EQ(allowed.ops.size(), 32u);
  EXPECT_TRUE(allowed.ops.back().starts_with("upload d/")) << allowed.ops.back();
  EXPECT_EQ(allowed.ops.back().substr(allowed.ops.back().size() - 9), "after:k31");
  EXPECT_TRUE(allowed.issues.empty());

  const Outcome refused = reconcile_world(deep(33));
  EXPECT_EQ(refused.ops.size(), 32u);  // the folders; not the file
  ASSERT_EQ(refused.refused.size(), 1u);
  EXPECT_EQ(std::ranges::count(refused.refused[0], '/'), 32);
  EXPECT_EQ(refused.issues,
            (Texts{"NAME_REFUSED " + refused.refused[0] +
                   ": ne peut pas être synchronisé : le chemin a 33 niveaux de dossiers (au plus 32)"}));
}

TEST(ReconcileHelpers, AbsAndOnDisk) {
  EXPECT_EQ(abs("/home/u/Drive", std::nullopt), std::filesystem::path("/home/u/Drive"));
  EXPECT_EQ(abs("/home/u/Drive", ""), std::filesystem::path("/home/u/Drive"));
  EXPECT_EQ(abs("/home/u/Drive", "a/b.txt"), std::filesystem::path("/home/u/Drive/a/b.txt"));

  const std::string decomposed = "Cafe\xcc\x81";  // as some systems spell "Café" on disk
  local::LocalTree scan;
  scan.entries.emplace_back(local::FileId{1, 1}, queue::from_millis(0), std::nullopt, decomposed, 0, true);
  LocalIndex index;
  for (const local::LocalEntry& entry : scan.entries) index.emplace(entry.rel_path(), &entry);
  EXPECT_EQ(on_disk(index, "Caf\xc3\xa9"), decomposed);
  EXPECT_EQ(on_disk(index, "ailleurs"), "ailleurs");
}

TEST(ReconcileHelpers, Absences) {
  ItemMap items{file("a.txt", 1, "h"), file(".cache/x", 2, "h"), file("skipped/x", 3, "h"),
                file("seen", 4, "h"),  folder("d", 5),           file("d/~$lock.docx", 6, "h")};
  local::LocalTree scan;
  scan.entries.emplace_back(local::FileId{1, 4}, queue::from_millis(0), std::nullopt, "seen", 10, false);
  scan.skipped.push_back(
      local::Skipped{"/r/skipped", "skipped", local::SkipReason::of(local::SkipReason::Kind::Symlink)});
  const std::vector<local::Absent> absent = absences(scan, items);
  ASSERT_EQ(absent.size(), 2u);
  EXPECT_EQ(absent[0].rel, "a.txt");
  EXPECT_EQ(absent[0].id, (local::FileId{1, 1}));
  EXPECT_EQ(absent[1].rel, "d");

  // A skipped root covers everything.
  scan.skipped.push_back(local::Skipped{"/r", "", local::SkipReason::of(local::SkipReason::Kind::Vanished)});
  EXPECT_TRUE(absences(scan, items).empty());
}

}  // namespace
}  // namespace quelt::drive::engine
