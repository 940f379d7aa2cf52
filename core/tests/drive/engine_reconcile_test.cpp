// test-label: unit
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "drive/engine/reconcile.hpp"
#include "drive/engine/reconcile_work.hpp"
#include "drive/engine/spool.hpp"
#include "support/engine_config.hpp"
#include "support/recording_effects.hpp"

namespace quelt::drive::engine {
namespace {

using Texts = std::vector<std::string>;

// Tests the decisions of reconcile on small described worlds: stored items, a local scan, the
// pull's changes and the rights. reconcile_world turns a World into the function's inputs, runs it
// with effects that record instead of acting, and flattens the result into the texts of an
// Outcome. Tables of rows, grouped by phase and joined by rows(), are compared field by field in
// one test; further tests build worlds in code for failures, depth, the mass-deletion guard and
// source folders. A world's script must run before reconcile, since it gives the effects the
// hashes, holds and failures the case depends on.
constexpr std::int64_t kWritten = 1'700'000'000'000;  // when the files were last written
// One hour after the last write, in milliseconds.
constexpr std::int64_t kNow = kWritten + 3'600'000;   // the engine clock

// A stored file checked exactly 3 s after its last write: trusted without reading.
Item file(std::string path, std::uint64_t ino, std::optional<std::string> sha, std::uint64_t size = 10) {
  // The defaults of Local repeat this size and time, so a local entry with the same path and inode
  // is an untouched file.
  Item item;
  item.rel_path = path;
  // The same rule as in remote_file, so stored and remote entries of one path share an id, and
  // expected operations can name it, as in id=r-a.txt.
  item.remote_id = "r-" + path;
  item.version = "v1";
  item.sha256 = std::move(sha);
  item.size = size;
  item.mtime_ms = kWritten;
  // The smallest gap the table shows as trusted: the row with 2999 ms reads the file again.
  item.checked_at = kWritten + 3000;
  // The device number is 1 throughout, so two entries are the same file exactly when their inode
  // numbers agree.
  item.file_id = local::FileId{1, ino};
  return item;
}
// A folder carries no version, hash, size or time: only its identity and remote id matter to the
// rows.
Item folder(std::string path, std::uint64_t ino) {
  Item item;
  item.rel_path = path;
  item.is_folder = true;
  item.remote_id = "r-" + path;
  item.file_id = local::FileId{1, ino};
  return item;
}
// Takes and returns the item by value, so it can wrap file() inside a row's initialiser.
Item checked_at(Item item, std::int64_t at) {
  item.checked_at = at;
  return item;
}
// file() leaves uploaded_at unset; only rows about a change soon after an upload need it.
Item uploaded_at(Item item, std::int64_t at) {
  item.uploaded_at = at;
  return item;
}

// One entry of the local scan. Giving it the inode of a stored item under another path is how a
// row describes a rename.
struct Local {
  std::string path;
  std::uint64_t ino = 0;
  std::uint64_t size = 10;
  std::int64_t mtime = kWritten;
  bool is_folder = false;
};
// Size 0 and the common write time, in the field order of Local.
Local dir(std::string path, std::uint64_t ino) {
  return Local{std::move(path), ino, 0, kWritten, true};
}

// Everything a run of reconcile can show, mostly as text so that a failed comparison prints
// readable lines.
struct Outcome {
  // Replaced when the coroutine ends. If it never got that far, the row fails on this error.
  Result<void> out = std::unexpected(error::Error::io("not run"));
  Texts ops;
  Texts pending;
  Texts issues;
  Texts calls;
  Texts refused;
  SyncReport report;
  std::optional<std::string> held;  // the key list written to deletions_held
  // How many times the held and confirmed key lists were cleared; the guard tests expect exactly
  // one or none.
  int cleared = 0;
  std::string transfers;
};

// Stores the awaited result through a reference, as co_spawn with detached would drop it. Inputs
// is taken by value and so lives in the coroutine's frame: the temporary built at the call is gone
// before the body runs. The other arguments are references to locals that outlast io.run().
asio::awaitable<void> run_reconcile(Effects& effects, Inputs in, Plan& plan, SyncReport& report,
                                    Result<void>& out) {
  out = co_await reconcile(effects, in, plan, report);
}

// The whole situation of one round, with empty or permissive defaults, so a row names only what it
// needs. Designated initialisers must follow the order of the fields, which is why script stands
// before changed and gone in the rows.
struct World {
  std::vector<Item> stored = {};
  std::vector<Local> local = {};
  // Each path must also be in stored, since its identity is looked up there.
  Texts missing = {};  // confirmed missing, each with its stored identity
  remote::Rights rights{true, true, true};
  Texts busy = {};
  Texts unstable = {};
  link::LinkKind kind = link::Zadedo{"f1"};
  // Prepares the recording effects before the run: hashes, holds, listings, failures.
  std::function<void(test::RecordingEffects&)> script = {};
  std::vector<remote::RemoteEntry> changed = {};  // the pull's changed entries
  Texts gone = {};                                // the pull's gone paths
  Texts left_alone = {};
  Texts skipped = {};  // folders the scan could not read (links)
};

// Builds the inputs, runs reconcile to its end on a private io_context and turns the plan and the
// recorded effects into texts. No disk access is needed, so the link's root can be a path that
// does not exist.
Outcome reconcile_world(const World& world) {
  link::Link link;
  link.id = "link_1";
  link.kind = world.kind;
  link.local_root = "/nowhere";
  EngineConfig config = test::engine_config();
  // A fixed time, so rows can place an upload exactly 30 or 120 seconds in the past.
  config.clock = [] { return queue::from_millis(kNow); };

  local::LocalTree scan;
  scan.root = link.local_root;
  for (const std::string& path : world.skipped) {
    // The skipped folder is given as a symlink. What is stored below it cannot be seen by the
    // scan, so its absence proves nothing.
    scan.skipped.push_back(local::Skipped{"/nowhere/" + path, path,
                                          local::SkipReason::of(local::SkipReason::Kind::Symlink)});
  }
  for (const Local& each : world.local) {
    scan.entries.emplace_back(local::FileId{1, each.ino}, queue::from_millis(kNow),
                              queue::from_millis(each.mtime), each.path, each.size, each.is_folder);
  }
  ItemMap items;
  for (const Item& item : world.stored) items.put(item);
  // The identity is taken from the stored item without a check, so a path in missing that is not
  // stored would be an error in the row itself.
  std::vector<local::Absent> missing;
  for (const std::string& path : world.missing)
    missing.push_back(local::Absent{items.get(path)->file_id, path});
  const PathSet unstable(world.unstable.begin(), world.unstable.end());
  Pulled pulled;
  // Keyed by path: if a world lists the same path twice, the last entry counts.
  for (const remote::RemoteEntry& entry : world.changed) pulled.changed.insert_or_assign(entry.rel_path, entry);
  pulled.gone = world.gone;
  pulled.left_alone = world.left_alone;

  test::RecordingEffects fx(world.kind);
  // The script runs before the records are built from the effects, so that holds it sets up are
  // already there.
  if (world.script) world.script(fx);
  const Records records = fx.records(scan);
  Plan plan = Plan::default_();
  Outcome outcome;
  asio::io_context io;
  asio::co_spawn(
      io,
      run_reconcile(
          fx, Inputs{link, config, scan, items, unstable, pulled, missing, world.busy, world.rights, records},
          plan, outcome.report, outcome.out),
      asio::detached);
  // Returns once the coroutine has nothing left to do. Only after this line are plan, report and
  // out complete.
  io.run();
  for (const auto& planned : plan.ops) outcome.ops.push_back(fx.describe(planned));
  // A pending path holds an entry when a remote change waits and nothing when a remote deletion
  // waits, hence the two endings.
  for (const auto& [path, entry] : plan.pending)
    outcome.pending.push_back(path + (entry ? " entry" : " gone"));
  outcome.issues = fx.issues;
  outcome.calls = fx.calls;
  outcome.refused.assign(plan.refused_names.begin(), plan.refused_names.end());
  outcome.held = fx.held;
  outcome.cleared = fx.cleared;
  outcome.transfers = fx.transfers;
  // Sorted so that rows do not depend on the order in which the refused names were collected.
  std::ranges::sort(outcome.refused);
  return outcome;
}

// A case of the table: a world and all it must produce. Rows are written by position, so one that
// expects pending paths must fill issues, report and refused before them, if only with {}. The
// call itself must succeed; failures that end it have their own tests.
struct Row {
  std::string name;
  World world;
  Texts ops;
  Texts calls;
  Texts issues = {};
  SyncReport report = {};
  Texts refused = {};
  Texts pending = {};
};

// A report with these three counters and zero elsewhere. Creating a remote folder counts as an
// upload, so a new folder with one file gives counted(2).
SyncReport counted(std::uint64_t uploads, std::uint64_t moved = 0, std::uint64_t downloaded = 0) {
  SyncReport report;
  report.uploads = uploads;
  report.moved = moved;
  report.downloaded = downloaded;
  return report;
}

// The second right is the upload. Rows about the delete right clear the third instead.
const remote::Rights kNoUpload{true, false, true};
// Issue code, path and detail, in the form the recording effects write them.
const std::string kMovedThreeTimes =
    "UNSYNCED b.txt: déplacé ici, mais Quelt n'a pas pu le déplacer (3 essais) : rien n'a été supprimé, à "
    "réessayer";

// Not a move, so a deletion of the only stored item: the mass-deletion guard lets it through
// once confirmed.
const std::optional<std::string> kDeleteA = R"(["L:a.txt"])";
// Adds deletions to a report made by counted, so deleted(counted(2)) means two uploads and one
// deletion.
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
  // Size, time and the gap between write and check decide whether a file is read; the hash then
  // decides whether it changed. With the same size and a check 2999 ms after the write, a.txt is
  // read, found equal and only touched. A size of 11 against the stored 10 with hash h-b gives an
  // upload over v1. Without a stored hash there is nothing to compare, so a new time is enough.
  // The file of 6,000,000,001 bytes is planned without any hash call. When an entry changes
  // between file and folder, it is sent as new, without a base version.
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
  // A missing item is first paired with a new entry of the same inode, then by content with one of
  // the same size. The hash confirms a file's move, except where the new file cannot be read and
  // the item has no stored hash: then identity alone decides. Another size rules a match out
  // without reading. A folder is paired by identity alone, with no read, and its children follow
  // it. A move whose new parent is itself new is not queued this round: the folder is created
  // first and the old file is not deleted.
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
              // b.txt has the identity of a.txt but other content, as if the file had been
              // replaced.
              fx.hashes["b.txt"] = "h-x";
              // c.txt does hold the old content, but the identity match was already turned down,
              // so c.txt is not even read: the calls list only the hash of b.txt.
              fx.hashes["c.txt"] = "h-a";
              // One deletion out of one stored item would be held by the guard. The confirmation
              // lets it through, so the row shows the decision about the move alone.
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
              // Both copies match the lost file equally well. Nothing tells which one is the move,
              // so neither is taken: both are uploaded and a.txt is deleted.
              fx.hashes["c.txt"] = "h-a";
              fx.hashes["d.txt"] = "h-a";
              // Again the only stored item is deleted, which needs the confirmation.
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
              // Two failures are still under the limit of three, so the move is queued once more.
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
              // At three the move stops. The hash is still read to recognise the move, since
              // otherwise a.txt would look deleted and b.txt new, and both would be acted on.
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
  // Without the right to upload, a renamed or changed file is first set aside under another name,
  // and only then is the synchronised version downloaded. In that order the user's bytes are never
  // overwritten. A new file is set aside too, with nothing to download. New and renamed folders
  // stay where they are, and a file that already carries the mark of being kept aside is left
  // alone, otherwise each round would rename it again.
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
              // EACCES is a disk error on one file: it becomes an issue and the round goes on. The
              // download of a.txt is skipped, since the file it would replace was not set aside.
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
              // The download is called but reports that it placed no file, so the downloaded
              // counter stays 0.
              fx.not_placed.insert("a.txt");
            }},
       {},
       {"hash a.txt", "keep_aside a.txt", "download a.txt"}},
  };
}

// Phase 11: uploads of new and changed entries.
std::vector<Row> upload_rows() {
  // New entries are planned parents first. In the first row f gets the key k1, z.txt follows, and
  // f/x.txt names k1 as its parent because the folder has no remote id yet. A parent that is
  // already stored gives its id, or the root on a source. A change found 30 seconds after the
  // file's own upload is left for later, and one found after 120 seconds is sent. Paths that are
  // busy or unstable are passed over with everything below them, so an operation on the root,
  // whose path is empty, stops all of them.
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
              // Names refused by the remote side raise an issue each and are listed as refused,
              // though nothing changed for them in this world.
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
              // The hold covers a changed file and a new one. The route is asked once for both,
              // and o.bin, which has no hold, is still sent.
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

// The report's counters a row expects; the others stay 0.
struct Counts {
  // Named fields, so a remote row can say .trashed = 2 without listing zeros for the counters
  // before it.
  std::uint64_t uploads = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t adopted = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t deletes = 0;
  std::uint64_t trashed = 0;
  std::uint64_t deferred = 0;

  // Implicit on purpose: it lets a Counts stand where a Row expects a SyncReport.
  operator SyncReport() const {  // NOLINT(google-explicit-constructor)
    SyncReport report;
    report.uploads = uploads;
    report.downloaded = downloaded;
    report.adopted = adopted;
    report.conflicts = conflicts;
    report.deletes = deletes;
    report.trashed = trashed;
    report.deferred = deferred;
    return report;
  }
};

// Version v2 against the v1 of file() shows in the operations which version was recorded. An empty
// sha describes a remote entry that comes without a hash.
remote::RemoteEntry remote_file(std::string path, std::optional<std::string> sha, std::uint64_t size = 10) {
  remote::RemoteEntry entry;
  entry.rel_path = path;
  entry.id = "r-" + path;
  entry.size = size;
  entry.sha256 = std::move(sha);
  entry.version = "v2";
  return entry;
}
// Without version, size or hash, like the stored folders.
remote::RemoteEntry remote_folder(std::string path) {
  remote::RemoteEntry entry;
  entry.rel_path = path;
  entry.id = "r-" + path;
  entry.is_folder = true;
  return entry;
}

// The world with `n` more stored files, present and untouched, so that a few deletions stay under
// the mass-deletion guard.
World with_others(World world, std::size_t n) {
  // Names begin with k and inodes at 1000, apart from those the rows use, so that no filler is
  // taken for a moved file. One deletion among one stored file is held, but with three fillers it
  // is one of four and passes.
  for (std::size_t i = 0; i < n; ++i) {
    const std::string path = fmt::format("k{:03}", i);
    world.stored.push_back(file(path, 1000 + i, "h-k"));
    world.local.push_back({path, 1000 + i});
  }
  return world;
}

// Built with the engine's own function for the same kind of error, so the expected text follows
// the wording there.
const std::string kDenied = "UNSYNCED n.txt: " + unsynced_detail(error::IoError::from_errno(EACCES).kind());

// Phases 4, 6 and 7: the remote changes.
std::vector<Row> remote_change_rows() {
  const std::vector<Item> a = {file("a.txt", 1, "h-a")};
  const std::vector<Local> a_here = {{"a.txt", 1}};
  // The order protects the local version: it is renamed to the copy first, then the old record is
  // dropped, and only then does the download take the name. The copy is scanned afterwards because
  // the round's scan does not know it, and it can then be sent.
  const Texts conflict_calls = {"hash n.txt",     "conflict n.txt -> n (conflit).txt", "forget n.txt",
                                "download n.txt", "scan_one n (conflit).txt",          "send n (conflit).txt"};
  const Texts conflict_kept = {
      "CONFLICT_KEPT n.txt: modifié des deux côtés : votre version est gardée sous « n (conflit).txt »"};
  // Content decides, not the version. An equal hash only records the new version, or adopts the
  // file if it was not stored yet. Other content is downloaded over an untouched file and becomes
  // a conflict over a changed one. A remote entry without a hash is read only if its size equals
  // the local one. Whatever cannot be settled now, a busy path, an unreadable file, a full disk or
  // a download that placed nothing, leaves its entry pending, so the change is not lost.
  return {
      {"a remote edit over an untouched file: downloaded",
       {.stored = a, .local = a_here, .changed = {remote_file("a.txt", "h-b")}},
       {},
       {"download a.txt"},
       {},
       Counts{.downloaded = 1}},
      {"a new version of the same content: recorded, no transfer",
       {.stored = a, .local = a_here, .changed = {remote_file("a.txt", "h-a")}},
       {},
       {"put a.txt"}},
      // As this device's own upload comes back under a version its item does not hold.
      {"the content synchronised here under a new version, edited here since: the version recorded and "
       "the edit sent over it, no conflict",
       {.stored = a,
        .local = {{"a.txt", 1, 11}},
        .script = [](auto& fx) { fx.hashes["a.txt"] = "h-b"; },
        .changed = {remote_file("a.txt", "h-a")}},
       {"upload a.txt in root over v2"},
       {"hash a.txt", "put a.txt", "send a.txt"},
       {},
       counted(1)},
      {"another content under a new version, edited here too: a conflict as before",
       {.stored = a,
        .local = {{"a.txt", 1, 11}},
        .script = [](auto& fx) { fx.hashes["a.txt"] = "h-b"; },
        .changed = {remote_file("a.txt", "h-c")}},
       {"upload a (conflit).txt in root"},
       {"hash a.txt", "conflict a.txt -> a (conflit).txt", "forget a.txt", "download a.txt",
        "scan_one a (conflit).txt", "send a (conflit).txt"},
       {"CONFLICT_KEPT a.txt: modifié des deux côtés : votre version est gardée sous « a (conflit).txt »"},
       Counts{.uploads = 1, .downloaded = 1, .conflicts = 1}},
      {"the same new file on both sides: adopted, no transfer",
       {.local = {{"n.txt", 5}},
        .script = [](auto& fx) { fx.hashes["n.txt"] = "h-n"; },
        .changed = {remote_file("n.txt", "h-n")}},
       {},
       {"hash n.txt", "put n.txt"},
       {},
       Counts{.adopted = 1}},
      {"different content on both sides: the copy kept and queued, the remote file takes the name",
       {.local = {{"n.txt", 5}},
        .script = [](auto& fx) { fx.hashes["n.txt"] = "h-here"; },
        .changed = {remote_file("n.txt", "h-n")}},
       {"upload n (conflit).txt in root"},
       conflict_calls,
       conflict_kept,
       Counts{.uploads = 1, .downloaded = 1, .conflicts = 1}},
      {"no remote hash and the local size: fetched once, the same content adopted",
       {.local = {{"n.txt", 5}},
        .script =
            [](auto& fx) {
              fx.hashes["n.txt"] = "h-n";
              // The hash obtained by fetching the remote content equals the local one, so the file
              // is adopted. The next row sets none here, and the refused content ends in a
              // conflict.
              fx.remote_hashes["n.txt"] = "h-n";
            },
        .changed = {remote_file("n.txt", std::nullopt)}},
       {},
       {"hash n.txt", "remote_sha n.txt", "put n.txt"},
       {},
       Counts{.adopted = 1}},
      {"no remote hash, the content refused: a conflict",
       {.local = {{"n.txt", 5}},
        .script = [](auto& fx) { fx.hashes["n.txt"] = "h-n"; },
        .changed = {remote_file("n.txt", std::nullopt)}},
       {"upload n (conflit).txt in root"},
       {"hash n.txt", "remote_sha n.txt", "conflict n.txt -> n (conflit).txt", "forget n.txt", "download n.txt",
        "scan_one n (conflit).txt", "send n (conflit).txt"},
       conflict_kept,
       Counts{.uploads = 1, .downloaded = 1, .conflicts = 1}},
      {"no remote hash and another size: a conflict without reading it",
       {.local = {{"n.txt", 5}},
        .script = [](auto& fx) { fx.hashes["n.txt"] = "h-n"; },
        .changed = {remote_file("n.txt", std::nullopt, 12)}},
       {"upload n (conflit).txt in root"},
       conflict_calls,
       conflict_kept,
       Counts{.uploads = 1, .downloaded = 1, .conflicts = 1}},
      {"a conflict without the upload right: the copy stays here only",
       {.local = {{"n.txt", 5}},
        .rights = kNoUpload,
        .script = [](auto& fx) { fx.hashes["n.txt"] = "h-here"; },
        .changed = {remote_file("n.txt", "h-n")}},
       {},
       {"hash n.txt", "conflict n.txt -> n (conflit).txt", "forget n.txt", "download n.txt",
        "scan_one n (conflit).txt"},
       conflict_kept,
       Counts{.downloaded = 1, .conflicts = 1}},
      {"a conflict whose rename fails: both versions stay, the entry waits",
       {.local = {{"n.txt", 5}},
        .script =
            [](auto& fx) {
              fx.hashes["n.txt"] = "h-here";
              // The rename to the conflict name fails. The round must not download then, because
              // n.txt still holds the only copy of the local version.
              fx.failures.insert_or_assign("n.txt", error::Error(error::IoError::from_errno(EACCES)));
            },
        .changed = {remote_file("n.txt", "h-n")}},
       {},
       {"hash n.txt", "conflict n.txt failed"},
       {kDenied},
       {},
       {},
       {"n.txt entry"}},
      {"a local file that cannot be hashed: the entry waits, nothing overwritten",
       {.local = {{"n.txt", 5}}, .changed = {remote_file("n.txt", "h-n")}},
       {},
       {"hash n.txt"},
       {},
       {},
       {},
       {"n.txt entry"}},
      {"a remote change over a local deletion: the file comes back, nothing deleted",
       {.stored = a, .missing = {"a.txt"}, .changed = {remote_file("a.txt", "h-b")}},
       {},
       {"download a.txt"},
       {},
       Counts{.downloaded = 1}},
      {"a remote file over a local folder: nothing on either side",
       {.local = {dir("n", 5)}, .changed = {remote_file("n", "h-n")}},
       {},
       {}},
      {"a remote folder over a local file: nothing on either side",
       {.local = {{"n", 5}}, .changed = {remote_folder("n")}},
       {},
       {}},
      {"no room: deferred and waiting",
       {.stored = a,
        .local = a_here,
        .script = [](auto& fx) { fx.no_room.insert("a.txt"); },
        .changed = {remote_file("a.txt", "h-b")}},
       {},
       {},
       {},
       Counts{.deferred = 1},
       {},
       {"a.txt entry"}},
      {"a download that places nothing waits",
       {.stored = a,
        .local = a_here,
        .script = [](auto& fx) { fx.not_placed.insert("a.txt"); },
        .changed = {remote_file("a.txt", "h-b")}},
       {},
       {"download a.txt"},
       {},
       {},
       {},
       {"a.txt entry"}},
      {"a missing remote folder: created and recorded",
       {.changed = {remote_folder("d")}},
       {},
       {"mkdir d", "put d"}},
      {"a remote folder found here: adopted, not created",
       {.local = {dir("d", 5)}, .changed = {remote_folder("d")}},
       {},
       {"put d"},
       {},
       Counts{.adopted = 1}},
      {"busy, or held back by the stabilizer: waits",
       {.stored = {file("a.txt", 1, "h-a"), file("b.txt", 2, "h-b")},
        .local = {{"a.txt", 1}, {"b.txt", 2}},
        .busy = {"a.txt"},
        .unstable = {"b.txt"},
        .changed = {remote_file("a.txt", "h-x"), remote_file("b.txt", "h-x")}},
       {},
       {},
       {},
       {},
       {},
       {"a.txt entry", "b.txt entry"}},
      {"refused or left alone: skipped",
       {.script = [](auto& fx) { fx.remote_refused.insert("a.txt"); },
        .changed = {remote_file("a.txt", "h-a"), remote_file("b/c.txt", "h-b")},
        .left_alone = {"b"}},
       {},
       {},
       {"NAME_REFUSED a.txt: remote"},
       {},
       {"a.txt"}},
  };
}

// Phases 4 and 8: remote deletions applied here.
std::vector<Row> remote_deletion_rows() {
  const std::vector<Item> a = {file("a.txt", 1, "h-a")};
  const std::vector<Item> d = {folder("d", 1), file("d/x", 2, "h-x"), file("d/y", 3, "h-y")};
  // A folder with two files, stored as unchanged. Rows add a new file or leave it as it is, to see
  // what of it may be removed.
  return {
      {"a remote deletion of an untouched file: trashed and forgotten",
       with_others({.stored = a, .local = {{"a.txt", 1}}, .gone = {"a.txt"}}, 3),
       {},
       {"trash a.txt", "forget a.txt"},
       {},
       Counts{.trashed = 1}},
      {"a remote deletion of a locally edited file: kept, forgotten, sent as new, no issue",
       with_others({.stored = a,
                    .local = {{"a.txt", 1, 11}},
                    .script = [](auto& fx) { fx.hashes["a.txt"] = "h-x"; },
                    .gone = {"a.txt"}},
                   3),
       {"upload a.txt in root"},
       {"hash a.txt", "forget a.txt", "send a.txt"},
       {},
       Counts{.uploads = 1}},
      {"a remote deletion the trash refuses: it waits",
       with_others({.stored = a,
                    .local = {{"a.txt", 1}},
                    .script =
                        [](auto& fx) {
                          // The trash refuses the file, so the item is kept and the deletion stays
                          // pending; forgetting it would turn a.txt into a new file and send it
                          // back to the drive.
                          fx.failures.insert_or_assign("a.txt", error::Error(error::IoError::from_errno(EACCES)));
                        },
                    .gone = {"a.txt"}},
                   3),
       {},
       {"trash a.txt"},
       {"UNSYNCED a.txt: " + unsynced_detail(error::IoError::from_errno(EACCES).kind())},
       {},
       {},
       {"a.txt gone"}},
      {"a remote folder deleted with a new file in it: unchanged files trashed, the rest kept and sent",
       with_others({.stored = d,
                    .local = {dir("d", 1), {"d/x", 2}, {"d/y", 3}, {"d/new", 4}},
                    .script = [](auto& fx) { fx.full_folders.insert("d"); },
                    .gone = {"d", "d/x", "d/y"}},
                   3),
       {"mkdir d in root", "upload d/new in after:k1"},
       {"trash d/x", "trash d/y", "forget d", "send d", "send d/new"},
       {"UNSYNCED d: supprimé sur Quelt : ce qu'il contenait d'inconnu ou de modifié ici est gardé"},
       Counts{.uploads = 2, .trashed = 2}},
      {"a remote folder deleted, all unchanged: everything trashed, deepest folder first",
       with_others({.stored = {folder("d", 1), folder("d/s", 2), file("d/s/x", 3, "h-x")},
                    .local = {dir("d", 1), dir("d/s", 2), {"d/s/x", 3}},
                    .gone = {"d", "d/s", "d/s/x"}},
                   3),
       {},
       {"trash d/s/x", "trash d/s", "trash d", "forget d"},
       {},
       Counts{.trashed = 3}},
      {"a remote folder deleted that cannot be listed here: kept",
       with_others({.stored = {folder("d", 1)},
                    .local = {dir("d", 1)},
                    .script = [](auto& fx) { fx.unlistable.insert("d"); },
                    .gone = {"d"}},
                   3),
       {"mkdir d in root"},
       {"forget d", "send d"},
       {"UNSYNCED d: supprimé sur Quelt : ce qu'il contenait d'inconnu ou de modifié ici est gardé"},
       Counts{.uploads = 1}},
      {"a remote deletion never synchronised here: nothing", with_others({.gone = {"zz"}}, 3), {}, {}},
      {"deleted on both sides: forgotten, nothing sent",
       with_others({.stored = a, .missing = {"a.txt"}, .gone = {"a.txt"}}, 3),
       {},
       {"forget a.txt"}},
      {"a remote deletion over a busy path waits",
       with_others({.stored = a, .local = {{"a.txt", 1}}, .busy = {"a.txt"}, .gone = {"a.txt"}}, 3),
       {},
       {},
       {},
       {},
       {},
       {"a.txt gone"}},
      {"a remote deletion under a folder the scan could not read: nothing here",
       with_others({.stored = {folder("l", 1), file("l/x", 2, "h-x")}, .gone = {"l", "l/x"}, .skipped = {"l"}}, 3),
       {},
       {}},
      {"a remote deletion left alone by the pull: nothing",
       with_others({.stored = a, .local = {{"a.txt", 1}}, .gone = {"a.txt"}, .left_alone = {"a.txt"}}, 3),
       {},
       {}},
  };
}

// Phases 5 and 10: local deletions sent, or undone.
std::vector<Row> local_deletion_rows() {
  // The same folder as above, this time gone from the disk with all it held.
  const std::vector<Item> d = {folder("d", 1), file("d/x", 2, "h-x"), file("d/y", 3, "h-y")};
  const Texts d_missing = {"d", "d/x", "d/y"};
  // Upload is allowed, deletion is not, so a local deletion has to be undone.
  const remote::Rights no_delete{true, true, false};
  // Before a folder is deleted on the drive, its remote content is listed. If it is what was
  // stored, one deletion takes the whole folder. If there is more, the folder stays and only the
  // known files are deleted. Without the delete right, a file is downloaded again, and a folder is
  // created before its files, with one issue for the whole folder. The three extra files keep
  // these deletions under the guard: even three of six pass.
  return {
      {"a local file deletion: one remote deletion",
       with_others({.stored = {file("a.txt", 1, "h-a")}, .missing = {"a.txt"}}, 3),
       {"delete a.txt id=r-a.txt"},
       {},
       {},
       Counts{.deletes = 1}},
      {"a local folder deletion, the remote folder as stored: one deletion",
       with_others({.stored = d,
                    .missing = d_missing,
                    .script =
                        [d](auto& fx) {
                          // The lambda holds its own copy of d, because it runs long after this
                          // function has returned. The listing includes the folder itself.
                          for (const Item& item : d) fx.listings["d"].push_back(item.remote());
                        }},
                   3),
       {"delete d id=r-d"},
       {"walk d"},
       {},
       Counts{.deletes = 1}},
      {"a local folder deletion while the remote folder gained a file: the known files one by one",
       with_others({.stored = d,
                    .missing = d_missing,
                    .script =
                        [d](auto& fx) {
                          for (const Item& item : d) fx.listings["d"].push_back(item.remote());
                          // d/z exists on the drive but was never stored here. Deleting d as a
                          // whole would take a file this computer has not seen, so d/x and d/y are
                          // deleted one by one.
                          fx.listings["d"].push_back(remote_file("d/z", "h-z"));
                        }},
                   3),
       {"delete d/x id=r-d/x", "delete d/y id=r-d/y"},
       {"walk d", "forget d", "put d/x", "put d/y"},
       {"UNSYNCED d: supprimé ici, mais le dossier du Drive contient des éléments que cet ordinateur n'a pas "
        "encore : il est gardé, son contenu connu va à la corbeille"},
       Counts{.deletes = 2}},
      {"without the delete right: a file comes back",
       with_others({.stored = {file("a.txt", 1, "h-a")}, .missing = {"a.txt"}, .rights = no_delete}, 3),
       {},
       {"download a.txt"},
       {"DELETE_RESTORED a.txt: vous n'avez pas le droit de supprimer dans ce Drive : le fichier est revenu"},
       Counts{.downloaded = 1}},
      {"without the delete right: a folder comes back with its files",
       with_others({.stored = d, .missing = d_missing, .rights = no_delete}, 3),
       {},
       {"mkdir d", "download d/x", "download d/y"},
       {"DELETE_RESTORED d: vous n'avez pas le droit de supprimer dans ce Drive : le fichier est revenu"},
       Counts{.downloaded = 2}},
      {"a local deletion of a busy path waits",
       with_others({.stored = {file("a.txt", 1, "h-a")}, .missing = {"a.txt"}, .busy = {"a.txt"}}, 3),
       {},
       {}},
  };
}

const std::vector<Row>& rows() {
  // Built on the first call and kept, so the reference returned stays valid for the rest of the
  // run.
  static const std::vector<Row> table = [] {
    std::vector<Row> all;
    for (auto group : {classification_rows, move_rows, no_upload_rows, upload_rows, remote_change_rows,
                       remote_deletion_rows, local_deletion_rows}) {
      // The temporary vector lives as long as the loop, so its rows can be moved out instead of
      // copied.
      for (Row& row : group()) all.push_back(std::move(row));
    }
    return all;
  }();
  return table;
}

TEST(ReconcileTable, Decisions) {
  // All rows share one test. The trace puts the row's name in each failure, and EXPECT lets the
  // following rows run after one has failed.
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const Outcome got = reconcile_world(row.world);
    EXPECT_TRUE(got.out) << got.out.error().debug();
    EXPECT_EQ(got.ops, row.ops);
    // The calls are compared in order, which is what proves, for instance, that a file is set
    // aside before the download replaces it.
    EXPECT_EQ(got.calls, row.calls);
    EXPECT_EQ(got.issues, row.issues);
    EXPECT_EQ(got.report, row.report);
    EXPECT_EQ(got.refused, row.refused);
    EXPECT_EQ(got.pending, row.pending);
  }
}

TEST(ReconcileTable, FailuresOtherThanOneFilesEndTheCall) {
  // A plain rename, reused twice below: once stopped while being undone, once while being planned.
  World renamed{.stored = stored_a(), .local = {{"b.txt", 7}}, .missing = {"a.txt"}};

  // Setting aside without the upload right fails for another reason than the disk: no download.
  World aside = renamed;
  aside.rights = kNoUpload;
  aside.script = [](auto& fx) {
    fx.hashes["b.txt"] = "h-a";
    // Not an I/O error, so it says nothing about this one file. It is returned to the caller,
    // unlike the EACCES row of the table, which raises an issue and goes on.
    fx.aside_failures.insert_or_assign("b.txt", error::Error::invalid_input("bad"));
  };
  const Outcome no_aside = reconcile_world(aside);
  ASSERT_FALSE(no_aside.out);
  EXPECT_TRUE(no_aside.out.error().is<error::InvalidInput>());
  // The list ends with the failed step: no download follows it.
  EXPECT_EQ(no_aside.calls, (Texts{"hash b.txt", "keep_aside b.txt"}));
  EXPECT_TRUE(no_aside.issues.empty());

  // The move's action cannot be built: nothing is planned after it.
  World action = renamed;
  // A new file that would be uploaded after the move, to show that the round stops before it.
  action.local.push_back({"n.txt", 8});
  action.script = [](auto& fx) {
    fx.hashes["b.txt"] = "h-a";
    fx.action_failure = error::Error::invalid_input("no action");
  };
  const Outcome no_action = reconcile_world(action);
  ASSERT_FALSE(no_action.out);
  EXPECT_TRUE(no_action.ops.empty());
  // The hash recognised the move; n.txt was never prepared for sending.
  EXPECT_EQ(no_action.calls, (Texts{"hash b.txt"}));
}

TEST(ReconcileTable, WalkRestoreAndRemoteHashFailuresEndTheCall) {
  const error::Error offline = error::Error::io("hors ligne");
  // Two deletions among five stored items pass the guard, so the round does reach the listing of
  // d.
  World walked = with_others({.stored = {folder("d", 1), file("d/x", 2, "h-x")}, .missing = {"d", "d/x"}}, 3);
  // The folder cannot be listed, so it is unknown whether the drive holds more than was stored.
  // Nothing may be deleted on that basis.
  walked.script = [offline](auto& fx) { fx.walk_failure = offline; };
  const Outcome no_walk = reconcile_world(walked);
  ASSERT_FALSE(no_walk.out);
  EXPECT_TRUE(no_walk.ops.empty());

  World restored = walked;
  restored.rights = remote::Rights{true, true, false};
  // This replaces the script copied from walked, so the listing failure is gone and only the full
  // disk remains.
  restored.script = [](auto& fx) {
    fx.failures.insert_or_assign("d", error::Error(error::IoError::from_errno(ENOSPC)));
  };
  const Outcome no_restore = reconcile_world(restored);
  ASSERT_FALSE(no_restore.out);
  // The folder could not be created, so its file is not downloaded, and no issue claims that it
  // came back.
  EXPECT_EQ(no_restore.calls, (Texts{"mkdir d"}));
  EXPECT_TRUE(no_restore.issues.empty());

  // No remote hash and equal sizes: the one case in which the remote content has to be fetched for
  // comparison.
  World hashed = {.local = {{"n.txt", 5}}, .changed = {remote_file("n.txt", std::nullopt)}};
  hashed.script = [offline](auto& fx) {
    fx.hashes["n.txt"] = "h-n";
    fx.remote_sha_failure = offline;
  };
  const Outcome no_hash = reconcile_world(hashed);
  ASSERT_FALSE(no_hash.out);
  // Unlike a refused content, which counts as different, being offline decides nothing: no
  // conflict copy is made.
  EXPECT_EQ(no_hash.calls, (Texts{"hash n.txt", "remote_sha n.txt"}));
}

// A path of n pieces: n - 1 new folders and a file at the bottom.
World deep(std::size_t pieces) {
  World world;
  std::string path;
  for (std::size_t i = 1; i <= pieces; ++i) {
    if (!path.empty()) path += '/';
    path += "d";
    // The last piece is the file. For two pieces this gives the folder d and the file d/d.txt.
    world.local.push_back(i < pieces ? dir(path, i) : Local{path + ".txt", i});
  }
  return world;
}

TEST(ReconcileTable, DepthLimit) {
  const Outcome allowed = reconcile_world(deep(32));
  // 31 folder creations and one upload.
  EXPECT_EQ(allowed.ops.size(), 32u);
  EXPECT_TRUE(allowed.ops.back().starts_with("upload d/")) << allowed.ops.back();
  // Nine characters, the length of after:k31. The file hangs from the 31st folder, whose key is
  // k31.
  EXPECT_EQ(allowed.ops.back().substr(allowed.ops.back().size() - 9), "after:k31");
  EXPECT_TRUE(allowed.issues.empty());

  const Outcome refused = reconcile_world(deep(33));
  // One level deeper there are 32 folders, all within the limit, and the file at level 33 is
  // refused.
  EXPECT_EQ(refused.ops.size(), 32u);  // the folders; not the file
  ASSERT_EQ(refused.refused.size(), 1u);
  // A path of 33 pieces has 32 separators.
  EXPECT_EQ(std::ranges::count(refused.refused[0], '/'), 32);
  EXPECT_EQ(refused.issues,
            (Texts{"NAME_REFUSED " + refused.refused[0] +
                   ": ne peut pas être synchronisé : le chemin a 33 niveaux de dossiers (au plus 32)"}));
}

// `total` stored files, all untouched; the first `missing` deleted here, the next `gone` deleted
// remotely.
World guarded(std::size_t total, std::size_t missing, std::size_t gone = 0) {
  World world;
  for (std::size_t i = 0; i < total; ++i) {
    // Padded to three digits, so text order and number order agree in the expected key lists.
    const std::string path = fmt::format("f{:03}", i);
    world.stored.push_back(file(path, i + 1, "h"));
    // A missing file is left out of the local scan. One that is gone remotely stays in it, since
    // it is still on this disk: guarded(1000, 0, 51) marks f000 to f050 as gone.
    if (i < missing) {
      world.missing.push_back(path);
    } else {
      world.local.push_back({path, i + 1});
      if (i < missing + gone) world.gone.push_back(path);
    }
  }
  return world;
}

// The issue belongs to the link and not to a file, so the path between the code and the colon is
// empty.
std::string held_text(std::uint64_t n) {
  return fmt::format("MASS_DELETION : {} suppressions en attente de votre confirmation", n);
}

TEST(ReconcileGuard, RatioCountAndLimits) {
  // 20 of 200: 20 > 20.0 is false.
  const Outcome twenty = reconcile_world(guarded(200, 20));
  ASSERT_TRUE(twenty.out);
  EXPECT_EQ(twenty.report.deletes, 20u);
  EXPECT_EQ(twenty.report.deletions_held, 0u);
  EXPECT_FALSE(twenty.held);
  // A round that passes the guard clears what an earlier one may have held.
  EXPECT_EQ(twenty.cleared, 1);
  EXPECT_TRUE(twenty.issues.empty());

  // 21 of 200: held; nothing sent.
  const Outcome more = reconcile_world(guarded(200, 21));
  ASSERT_TRUE(more.out);
  // All 21 are held together; the guard does not let the first 20 through.
  EXPECT_TRUE(more.ops.empty());
  EXPECT_EQ(more.report.deletions_held, 21u);
  EXPECT_EQ(more.issues, (Texts{held_text(21)}));
  ASSERT_TRUE(more.held);
  EXPECT_TRUE(more.held->starts_with(R"(["L:f000","L:f001",)")) << *more.held;
  // Clearing here would wipe the list that was just written for the user to confirm.
  EXPECT_EQ(more.cleared, 0);

  // All 3 of 3, although under 5.
  EXPECT_EQ(reconcile_world(guarded(3, 3)).report.deletions_held, 3u);
  // 1 of 4 passes.
  const Outcome one = reconcile_world(guarded(4, 1));
  // One of four is more than a tenth, yet it passes: a small number of deletions is held only when
  // it empties the whole folder.
  EXPECT_EQ(one.report.deletions_held, 0u);
  EXPECT_EQ(one.ops, (Texts{"delete f000 id=r-f000"}));

  // 51 remote deletions in 1000: held, nothing trashed, each waits for the next pull.
  const Outcome remote = reconcile_world(guarded(1000, 0, 51));
  // 51 is far below a tenth of 1000, so it is the limit of 50 that holds these.
  EXPECT_EQ(remote.report.deletions_held, 51u);
  EXPECT_TRUE(remote.calls.empty());
  // The files are still on disk and each deletion is kept as pending, or it would be forgotten
  // after this round.
  EXPECT_EQ(remote.pending.size(), 51u);
  EXPECT_EQ(remote.pending.front(), "f000 gone");
  ASSERT_TRUE(remote.held);
  // R: marks a deletion made on the drive, L: one made here. Both kinds go through the same guard.
  EXPECT_TRUE(remote.held->starts_with(R"(["R:f000",)"));
  // 50 pass, and are trashed.
  EXPECT_EQ(reconcile_world(guarded(1000, 0, 50)).report.trashed, 50u);
}

TEST(ReconcileGuard, WhatCounts) {
  // A folder of 30 counts 31.
  World folder_of_30;
  // The folder itself plus the 30 files below make 31 missing items.
  folder_of_30.stored.push_back(folder("d", 1));
  folder_of_30.missing.push_back("d");
  for (std::size_t i = 0; i < 30; ++i) {
    folder_of_30.stored.push_back(file(fmt::format("d/f{:02}", i), 10 + i, "h"));
    folder_of_30.missing.push_back(fmt::format("d/f{:02}", i));
  }
  // 69 more files bring the total to 100, whose tenth is 10. Counted as one deletion the folder
  // would pass; counted with its content, 31, it is held.
  folder_of_30 = with_others(folder_of_30, 69);
  const Outcome folder_held = reconcile_world(folder_of_30);
  EXPECT_EQ(folder_held.report.deletions_held, 31u);
  // The list names only the folder, so the confirmation covers its content with it.
  EXPECT_EQ(folder_held.held, R"(["L:d"])");

  // Deleted on both sides: counted once, as a remote deletion.
  World both = guarded(3, 3);
  // The same three paths are now missing here and gone there. Adding both sides up would give six.
  both.gone = both.missing;
  const Outcome twice = reconcile_world(both);
  EXPECT_EQ(twice.report.deletions_held, 3u);
  EXPECT_EQ(twice.held, R"(["R:f000","R:f001","R:f002"])");

  // Without the delete right, local deletions count nothing: the files come back.
  World restored = guarded(3, 3);
  restored.rights = remote::Rights{true, true, false};
  const Outcome back = reconcile_world(restored);
  EXPECT_EQ(back.report.deletions_held, 0u);
  // Each file is downloaded again, although a deletion of all three would have been held.
  EXPECT_EQ(back.report.downloaded, 3u);
  EXPECT_EQ(back.calls, (Texts{"download f000", "download f001", "download f002"}));
  EXPECT_EQ(back.issues.size(), 3u);
  EXPECT_EQ(back.cleared, 0);  // nothing counted: the columns stay
}

TEST(ReconcileGuard, AConfirmationCoversExactlyTheHeldKeys) {
  const Outcome first = reconcile_world(guarded(200, 21));
  ASSERT_TRUE(first.held);
  // The exact text that was held is what a confirmation must repeat.
  const std::string keys = *first.held;

  World confirmed = guarded(200, 21);
  // The same deletions with the same keys as confirmed, so all 21 are sent.
  confirmed.script = [keys](auto& fx) { fx.confirmed = keys; };
  const Outcome carried = reconcile_world(confirmed);
  EXPECT_EQ(carried.report.deletes, 21u);
  EXPECT_EQ(carried.report.deletions_held, 0u);
  // The confirmation is used up: the lists are cleared once it has been carried out.
  EXPECT_EQ(carried.cleared, 1);
  EXPECT_TRUE(carried.issues.empty());

  // One more deletion since the confirmation: held again, with the new list.
  World grown = guarded(200, 22);
  grown.script = [keys](auto& fx) { fx.confirmed = keys; };
  const Outcome again = reconcile_world(grown);
  // All 22 are held again, not just the new one. The list differs from the confirmed one, and the
  // user has not agreed to this set.
  EXPECT_EQ(again.report.deletions_held, 22u);
  EXPECT_TRUE(again.ops.empty());
  ASSERT_TRUE(again.held);
  EXPECT_NE(*again.held, keys);

  // A stored confirmation that is not an array of texts confirms nothing.
  for (const char* text : {"{", R"({"L:f000":1})", R"(["L:f000", 3])", "[]"}) {
    // Reuses the three stored files, then marks all of them as missing below.
    World odd = guarded(3, 1);
    odd.missing = {"f000", "f001", "f002"};
    // The scan must not show files that are listed as missing.
    odd.local.clear();
    const std::string stored = text;
    odd.script = [stored](auto& fx) { fx.confirmed = stored; };
    // Broken JSON, an object, an array with a number in it and an empty array: each leaves the
    // three deletions held.
    EXPECT_EQ(reconcile_world(odd).report.deletions_held, 3u) << text;
  }
  // The well-formed case, read directly: an array of texts becomes the set of its keys.
  EXPECT_EQ(reconciliation::parse_keys(std::string(R"(["L:a","R:b"])")),
            (std::set<std::string, std::less<>>{"L:a", "R:b"}));
}

// A source folder of `files` files under "d", deleted here, its listing as stored, among 300 others.
World source_folder(std::size_t files) {
  // Used on a source link, where the size of a folder decides how its deletion is sent. The total
  // is the number of files plus one for the folder.
  World world;
  world.kind = link::Source{"S", "/"};
  world.stored.push_back(folder("d", 1));
  world.missing.push_back("d");
  for (std::size_t i = 0; i < files; ++i) {
    world.stored.push_back(file(fmt::format("d/f{:02}", i), 10 + i, "h"));
    world.missing.push_back(fmt::format("d/f{:02}", i));
  }
  // Copied before the other files are added, so the listing of d holds only d and its content.
  const std::vector<Item> listed = world.stored;
  world.script = [listed](auto& fx) {
    for (const Item& item : listed) fx.listings["d"].push_back(item.remote());
  };
  // 300 more files keep the guard out of the way: 21 deletions among 321 stored items are less
  // than a tenth.
  return with_others(world, 300);
}

TEST(ReconcileTable, SourceFolderDeletions) {
  // 20 items, the folder included: one deletion.
  const Outcome small = reconcile_world(source_folder(19));
  EXPECT_EQ(small.ops, (Texts{"delete d id=r-d"}));

  // 21: the files one by one, then the folder.
  const Outcome large = reconcile_world(source_folder(20));
  ASSERT_EQ(large.ops.size(), 21u);
  // Content goes first and the folder last, when nothing known is left inside it.
  EXPECT_EQ(large.ops.front(), "delete d/f00 id=r-d/f00");
  EXPECT_EQ(large.ops.back(), "delete d id=r-d");
  // Each piece counts as a deletion, 20 files and the folder.
  EXPECT_EQ(large.report.deletes, 21u);

  // 20 items whose deletion already asked for a stronger sign-in: piece by piece too.
  World stepped = source_folder(19);
  // Kept before stepped.script is replaced, so that the new script can still call it to fill in
  // the listing.
  const auto listing = stepped.script;
  stepped.script = [listing](auto& fx) {
    listing(fx);
    // One earlier attempt is enough to give up the single deletion, even at 20 items, where it
    // would otherwise be used.
    fx.step_up_attempts["d"] = 1;
  };
  // 19 files and the folder.
  EXPECT_EQ(reconcile_world(stepped).ops.size(), 20u);

  // A subfolder under a refused stronger sign-in: neither it nor the folder holding it is deleted.
  World refused = source_folder(19);
  // Inode 50 lies beyond those of the 19 files, which use 10 to 28.
  refused.stored.push_back(folder("d/s", 50));
  refused.missing.push_back("d/s");
  const auto listed = refused.script;
  refused.script = [listed](auto& fx) {
    listed(fx);
    // The subfolder is listed on the drive too; otherwise the remote folder would no longer match
    // what was stored.
    fx.listings["d"].push_back(folder("d/s", 50).remote());
    fx.step_up = {"d/s"};
  };
  const Outcome pieces = reconcile_world(refused);
  // Only the 19 files. Deleting d would also take d/s, whose own deletion was refused, so both
  // stay.
  ASSERT_EQ(pieces.ops.size(), 19u);
  EXPECT_TRUE(std::ranges::all_of(pieces.ops, [](const std::string& op) { return op.starts_with("delete d/f"); }));
}

TEST(ReconcileTable, PlannedTransfers) {
  World world;
  world.stored = {file("a.txt", 1, "h-a"), file("s.txt", 2, "h-s")};
  world.local = {{"a.txt", 1}, {"s.txt", 2}, {"n.txt", 3, 7}, {"b.txt", 4, 6'000'000'000}};
  // a.txt has new content, s.txt comes back with the hash already stored, and m.txt is new on the
  // drive.
  world.changed = {remote_file("a.txt", "h-b"), remote_file("s.txt", "h-s"), remote_file("m.txt", "h-m", 5)};
  // s.txt needs no transfer. Among the local files only n.txt counts, with its 7 bytes: b.txt is
  // new too, but over the size limit.
  EXPECT_EQ(reconcile_world(world).transfers, "a.txt=10 m.txt=5 ; 1 uploads, 7 bytes");
  world.rights = kNoUpload;
  // The downloads do not depend on the upload right; the announced uploads drop to zero with it.
  EXPECT_EQ(reconcile_world(world).transfers, "a.txt=10 m.txt=5 ; 0 uploads, 0 bytes");
}

TEST(ReconcileHelpers, AbsAndOnDisk) {
  // No path and an empty path both mean the root itself, without a trailing separator.
  EXPECT_EQ(abs("/home/u/Drive", std::nullopt), std::filesystem::path("/home/u/Drive"));
  EXPECT_EQ(abs("/home/u/Drive", ""), std::filesystem::path("/home/u/Drive"));
  EXPECT_EQ(abs("/home/u/Drive", "a/b.txt"), std::filesystem::path("/home/u/Drive/a/b.txt"));

  // Here é is the letter e followed by the combining accent U+0301. The lookup below uses the
  // single character U+00E9: the same text in other bytes.
  const std::string decomposed = "Cafe\xcc\x81";  // as some systems spell "Café" on disk
  local::LocalTree scan;
  scan.entries.emplace_back(local::FileId{1, 1}, queue::from_millis(0), std::nullopt, decomposed, 0, true);
  LocalIndex index;
  // The index points into scan.entries, so no entry may be added to the scan after this loop.
  for (const local::LocalEntry& entry : scan.entries) index.emplace(entry.rel_path(), &entry);
  // The composed spelling finds the entry and gives back the bytes used on disk, which file calls
  // need where names are compared byte by byte.
  EXPECT_EQ(on_disk(index, "Caf\xc3\xa9"), decomposed);
  // A name that is not on disk comes back unchanged, as for a file about to be created.
  EXPECT_EQ(on_disk(index, "ailleurs"), "ailleurs");
}

TEST(ReconcileHelpers, Absences) {
  // Six stored items, of which two are really missing. seen is in the scan, skipped/x lies under a
  // folder that was not read, and .cache/x and d/~$lock.docx have names that are not reported as
  // absences.
  ItemMap items{file("a.txt", 1, "h"), file(".cache/x", 2, "h"), file("skipped/x", 3, "h"),
                file("seen", 4, "h"),  folder("d", 5),           file("d/~$lock.docx", 6, "h")};
  local::LocalTree scan;
  scan.entries.emplace_back(local::FileId{1, 4}, queue::from_millis(0), std::nullopt, "seen", 10, false);
  scan.skipped.push_back(
      local::Skipped{"/r/skipped", "skipped", local::SkipReason::of(local::SkipReason::Kind::Symlink)});
  const std::vector<local::Absent> absent = absences(scan, items);
  // An item listed here may be deleted on the drive, so whatever the scan could not see must stay
  // out.
  ASSERT_EQ(absent.size(), 2u);
  EXPECT_EQ(absent[0].rel, "a.txt");
  EXPECT_EQ(absent[0].id, (local::FileId{1, 1}));
  EXPECT_EQ(absent[1].rel, "d");

  // A skipped root covers everything.
  scan.skipped.push_back(local::Skipped{"/r", "", local::SkipReason::of(local::SkipReason::Kind::Vanished)});
  // The empty path stands for the root. If the root itself could not be read, nothing is known to
  // be missing, and a.txt and d drop out as well.
  EXPECT_TRUE(absences(scan, items).empty());
}

}  // namespace
}  // namespace quelt::drive::engine
