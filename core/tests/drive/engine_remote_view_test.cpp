// test-label: unit
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drive/engine/remote_view.hpp"

namespace quelt::drive::engine {
namespace {

using remote::ChangeKind;
using remote::RemoteChange;
using remote::RemoteEntry;
using Paths = std::vector<std::string>;
using Moves = std::vector<Move>;

// The defaults give two files the same version and size, so a case spells out only what is meant
// to differ.
RemoteEntry file(std::string path, std::optional<std::string> id = std::nullopt, std::string version = "v1",
                 std::uint64_t size = 10) {
  return RemoteEntry{std::move(path), std::move(id), false, size, std::nullopt, std::move(version)};
}
RemoteEntry folder(std::string path, std::optional<std::string> id = std::nullopt) {
  return RemoteEntry{std::move(path), std::move(id), true, 0, std::nullopt, std::nullopt};
}
// Copies every field the builders above set, so an entry stored this way and then listed again
// unchanged compares as the same.
Item item_of(const RemoteEntry& entry) {
  Item item;
  item.rel_path = entry.rel_path;
  item.is_folder = entry.is_folder;
  item.remote_id = entry.id;
  item.version = entry.version;
  item.size = entry.size;
  item.sha256 = entry.sha256;
  return item;
}
ItemMap items_of(const std::vector<RemoteEntry>& entries) {
  ItemMap items;
  for (const RemoteEntry& entry : entries) items.put(item_of(entry));
  return items;
}
// Also checks that the key of each entry equals the path inside it, so every test that calls this
// notices a move that rewrote only one of the two.
Paths keys(const View& view) {
  Paths out;
  for (const auto& [path, entry] : view.entries()) {
    EXPECT_EQ(entry.rel_path, path);
    out.push_back(path);
  }
  return out;
}
template <class M>
Paths keys_of(const M& map) {
  Paths out;
  for (const auto& [path, entry] : map) out.push_back(path);
  return out;
}

TEST(RemoteViewTest, BuildsFromItemsAndListings) {
  const View from_items = View::from_items(items_of({file("b", "f2"), folder("a", "d1")}));
  EXPECT_EQ(keys(from_items), (Paths{"a", "b"}));
  EXPECT_EQ(from_items.get("b")->id, "f2");

  const View listed = View::from_listing({file("x", "1", "v1"), file("x", "2", "v2"), folder("d")});
  EXPECT_EQ(keys(listed), (Paths{"d", "x"}));
  EXPECT_EQ(listed.get("x")->id, "2");  // the later one of a path is kept
}

TEST(RemoteViewTest, MovesAndRemovesWholeSubtreesOnly) {
  // The neighbours are chosen for byte order: space and "." sort before "/", while "b" sorts after
  // it. "a b" and "a.txt" therefore stand between "a" and "a/x", and "ab" comes after the subtree.
  // A range that starts at "a" and takes whatever begins with it would catch all three, though
  // only "a" itself and names under "a/" belong to the folder.
  View view = View::from_listing({folder("a"), file("a/x"), folder("a/y"), file("a/y/z"), file("ab"),
                                  file("a b"), file("a.txt"), file("b")});
  view.move_prefix("a", "b");  // replaces the entry at b
  EXPECT_EQ(keys(view), (Paths{"a b", "a.txt", "ab", "b", "b/x", "b/y", "b/y/z"}));
  // The file that stood at "b" is replaced by the moved folder, not merged with it.
  EXPECT_TRUE(view.get("b")->is_folder);

  view.remove_prefix("b");
  EXPECT_EQ(keys(view), (Paths{"a b", "a.txt", "ab"}));
  view.remove_prefix("");  // never the root
  EXPECT_EQ(keys(view), (Paths{"a b", "a.txt", "ab"}));

  View all = View::from_listing({file("x"), folder("d"), file("d/y")});
  all.move_prefix("", "top/");  // no "/" put in between
  EXPECT_EQ(keys(all), (Paths{"top/d", "top/d/y", "top/x"}));

  View into_itself = View::from_listing({folder("a"), file("a/b")});
  // The target lies inside the source: "a" becomes "a/b" while the old "a/b" becomes "a/b/b".
  // Moving entries one at a time in place could overwrite the old "a/b" or move an entry twice.
  into_itself.move_prefix("a", "a/b");
  EXPECT_EQ(keys(into_itself), (Paths{"a/b", "a/b/b"}));
}

TEST(RemoteViewTest, FindsThePathOfAnId) {
  // "b" is listed before "a", so the answer "a" shows that path order decides and not the order of
  // the listing. "c" has no id, and the empty id asked for below must not find it.
  const View view = View::from_listing({file("b", "same"), file("a", "same"), file("c")});
  EXPECT_EQ(view.path_of_id("same"), "a");  // first in byte order
  EXPECT_EQ(view.path_of_id(""), std::nullopt);
  EXPECT_EQ(view.path_of_id("none"), std::nullopt);
}

// The changes over stored items read in place make the view that the same steps make of a whole
// copy of them, and complete the pull alike.
TEST(RemoteViewTest, ChangesOverTheStoredItemsMatchAWholeCopy) {
  // "a b" and "a.txt" sort inside the range of the "a" subtree without belonging to it, and "keep"
  // is touched only when everything moves.
  const ItemMap items = items_of({folder("a", "A"), file("a/x", "X"), folder("a/y", "Y"), file("a/y/z", "Z"),
                                  file("a b", "AB"), file("a.txt", "AT"), file("b", "B"), file("keep", "K")});
  // The same steps run on both kinds of view, so a case needs no expected result: the whole copy
  // gives it.
  struct Case {
    const char* name;
    std::function<void(View&)> steps;
    std::optional<Move> move;  // as the pull found it
  };
  const Case cases[] = {
      {"nothing", [](View&) {}, {}},
      {"a new file", [](View& v) { v.put(file("n", "N")); }, {}},
      {"a stored file changed", [](View& v) { v.put(file("b", "B", "v2")); }, {}},
      {"a stored file the same", [](View& v) { v.put(file("b", "B")); }, {}},
      {"a subtree removed", [](View& v) { v.remove_prefix("a"); }, {}},
      {"removed, then put back in part",
       [](View& v) {
         // Only "a" returns with its old id. The stored "a/x" and "a/y" must stay hidden although
         // their parent is there again.
         v.remove_prefix("a");
         v.put(folder("a", "A"));
         v.put(file("a/new"));
       },
       {}},
      {"a removal inside a later one",
       [](View& v) {
         // The second removal covers the first, so nothing of "a/y" may come back when the two are
         // combined.
         v.remove_prefix("a/y");
         v.remove_prefix("a");
       },
       {}},
      {"a subtree moved over a file", [](View& v) { v.move_prefix("a", "b"); }, Move{"a", "b"}},
      {"a subtree moved into itself", [](View& v) { v.move_prefix("a", "a/y"); }, Move{"a", "a/y"}},
      {"everything moved", [](View& v) { v.move_prefix("", "top/"); }, {}},
      {"a new folder moved",
       [](View& v) {
         // Neither entry is stored, so this move acts only on what was put. Afterwards "n" is
         // absent and "F" is found at "a/n/f".
         v.put(folder("n", "N"));
         v.put(file("n/f", "F"));
         v.move_prefix("n", "a/n");
       },
       Move{"n", "a/n"}},
  };
  for (const Case& c : cases) {
    View whole = View::from_items(items);
    // This view reads the stored items where they are, so they have to outlive it and stay
    // unchanged while it is used.
    View over = View::over(items);
    c.steps(whole);
    c.steps(over);
    // Laying the changes over the items gives a full view, which can be compared with the whole
    // copy entry by entry.
    EXPECT_EQ(over.on(items), whole) << c.name;
    // Ids that lost their place are asked for too: once "a" has moved over "b", "A" is found at
    // "b" and "B" nowhere.
    for (const char* id : {"A", "X", "Z", "AB", "B", "N", "F", "none"})
      EXPECT_EQ(over.path_of_id(id), whole.path_of_id(id)) << c.name << ": " << id;
    for (const char* path : {"a", "a/x", "a/y/z", "a b", "b", "b/x", "n", "a/n/f", "top/keep", "keep"})
      EXPECT_EQ(over.contains(path), whole.contains(path)) << c.name << ": " << path;
    Pulled by_whole, by_over;
    // The completion compares stored items at their moved place, so it has to be told of the move.
    // "Everything moved" names none on purpose, and both views must then report the same changed
    // and gone paths.
    if (c.move) by_whole.moves = by_over.moves = {*c.move};
    // The whole view is passed as a copy because the last check of the loop still needs it; the
    // other view is moved in and not used again.
    const Pulled from_whole = Pulled::with_view(std::move(by_whole), whole, items);
    const Pulled from_over = Pulled::with_view(std::move(by_over), std::move(over), items);
    EXPECT_EQ(keys_of(from_over.changed), keys_of(from_whole.changed)) << c.name;
    EXPECT_EQ(from_over.gone, from_whole.gone) << c.name;
    EXPECT_EQ(from_over.entries.on(items), whole) << c.name;
  }
}

// Over the stored items only the names put are checked (a stored name was checked when it was
// stored), each against the stored names beside it.
TEST(RemoteViewTest, ChecksOnlyTheNamesPutOverTheStoredOnes) {
  const ItemMap items = items_of({folder("Docs"), file("Docs/rapport.pdf"), file("Docs/notes.txt"),
                                  folder("Docs/Sub"), file("Docs/Sub/a"), file("top.txt")});
  View view = View::over(items);
  // Differs from the stored "Docs/rapport.pdf" only in case, so the stored name is refused
  // together with the new one.
  view.put(file("Docs/Rapport.pdf"));
  view.put(file("Docs/ok.txt"));
  view.put(folder("bad\\new"));
  view.put(file("bad\\new/f"));
  view.put(file("Docs/Sub/A"));
  const Pulled pulled = Pulled::with_view(Pulled{}, std::move(view), items);
  const NameRefusals over = name_refusals(pulled.entries, 0);
  // The full check can serve as the reference here because the stored names raise no issue among
  // themselves.
  const NameRefusals whole = name_refusals(pulled.entries.on(items), 0);
  EXPECT_EQ(over.issues, whole.issues);
  EXPECT_EQ(over.paths, whole.paths);
  // The six are Docs/Rapport.pdf, Docs/rapport.pdf, Docs/Sub/A, Docs/Sub/a, bad\new and bad\new/f.
  EXPECT_EQ(over.paths.size(), 6u);  // both of each clash, the bad folder and what it holds

  // Stored names where nothing was put and that no issue refused, clashing or not, are not checked
  // again.
  const ItemMap clashing = items_of({file("x"), file("X"), folder("d"), file("d/y")});
  View unchanged = View::over(clashing);
  // The put lands in "d", so the clash of "x" and "X" at the root has no new name beside it and
  // stays unreported.
  unchanged.put(file("d/z"));
  const Pulled quiet = Pulled::with_view(Pulled{}, std::move(unchanged), clashing);
  EXPECT_TRUE(name_refusals(quiet.entries, 0).issues.empty());
}

// The stored items refused before are checked again, with the names beside them, as long as no
// change replaced or removed them: a refusal stays while what refused it is there.
TEST(RemoteViewTest, ChecksTheStoredNamesRefusedBeforeAgain) {
  const ItemMap items = items_of({folder("Docs"), file("Docs/Rapport.pdf"), file("Docs/rapport.pdf"),
                                  folder("bad\\old"), file("bad\\old/f"), folder("other"), file("other/x"),
                                  file("other/X")});
  // "gone" is no stored path and must be passed over. The clash in "other" is left out of this
  // list, so the view over the items does not report it.
  const Paths issues_before = {"Docs/Rapport.pdf", "Docs/rapport.pdf", "bad\\old", "gone"};
  struct Case {
    const char* name;
    std::function<void(View&)> steps;
    Paths issues;  // by path
    // The stored "bad\old/f" appears in none of these lists: what lies under a refused folder is
    // listed only when it was put, as "bad\old/g" is.
    Paths refused;
  };
  const Case cases[] = {
      {"nothing put",
       [](View&) {},
       {"Docs/Rapport.pdf", "Docs/rapport.pdf", "bad\\old"},
       {"Docs/Rapport.pdf", "Docs/rapport.pdf", "bad\\old"}},
      {"one of a clash removed", [](View& v) { v.remove_prefix("Docs/Rapport.pdf"); }, {"bad\\old"}, {"bad\\old"}},
      {"one of a clash changed",
       [](View& v) { v.put(file("Docs/Rapport.pdf", std::nullopt, "v2")); },
       {"Docs/Rapport.pdf", "Docs/rapport.pdf", "bad\\old"},
       {"Docs/Rapport.pdf", "Docs/rapport.pdf", "bad\\old"}},
      {"put under a refused folder",
       [](View& v) { v.put(file("bad\\old/g")); },
       {"Docs/Rapport.pdf", "Docs/rapport.pdf", "bad\\old", "bad\\old/g"},
       {"Docs/Rapport.pdf", "Docs/rapport.pdf", "bad\\old", "bad\\old/g"}},
      {"the refused folder removed",
       [](View& v) { v.remove_prefix("bad\\old"); },
       {"Docs/Rapport.pdf", "Docs/rapport.pdf"},
       {"Docs/Rapport.pdf", "Docs/rapport.pdf"}},
  };
  for (const Case& c : cases) {
    View whole = View::from_items(items);
    View over = View::over(items, issues_before);
    c.steps(whole);
    c.steps(over);
    const NameRefusals refusals = name_refusals(Pulled::with_view(Pulled{}, std::move(over), items).entries, 0);
    const NameRefusals all = name_refusals(whole, 0);
    Paths issues;
    // The check goes one way only: each issue found must be among those of the whole view, which
    // may hold more.
    for (const auto& issue : refusals.issues) {
      issues.push_back(issue.first);
      // As a whole view finds it (which also finds the clash in "other", that had no issue).
      EXPECT_NE(std::ranges::find(all.issues, issue), all.issues.end()) << c.name << ": " << issue.first;
    }
    // The issues do not come ordered by path, so they are sorted before the comparison.
    std::ranges::sort(issues);
    EXPECT_EQ(issues, c.issues) << c.name;
    EXPECT_EQ(Paths(refusals.paths.begin(), refusals.paths.end()), c.refused) << c.name;
  }
}

TEST(RemoteViewTest, CompletesThePullFromItsView) {
  const ItemMap items =
      items_of({file("same", "1", "v1", 10), file("sized", "2", "v1", 10), folder("kind"),
                file("nover", "3", "", 1), file("lost"), folder("a"), file("a/f.txt", "4", "v1")});
  // In items the version of "nover" is an empty string. Here it is absent, as it is in the listing
  // below, so that absent against absent can be seen to count as no change.
  ItemMap with_absent = items;
  Item no_version = *items.get("nover");
  no_version.version.reset();
  with_absent.put(no_version);

  Pulled pulled;
  pulled.moves = {{"a", "b"}};
  // Entries the pull already holds must survive the completion, even "kept", which is neither
  // stored nor in the view.
  pulled.changed.emplace("kept", file("kept"));
  pulled.gone.push_back("earlier");
  RemoteEntry absent = file("nover", "3", "", 1);
  absent.version.reset();
  // Each name is one case: "same" matches, "sized" has 99 for 10 under the same version, "kind"
  // was a folder, and "new" is not stored. "lost" is missing from the view, so it counts as gone.
  View view = View::from_listing({file("same", "1", "v1", 10), file("sized", "2", "v1", 99), file("kind"),
                                  absent, folder("b"), file("b/f.txt", "4", "v1"), file("new")});
  const Pulled done = Pulled::with_view(std::move(pulled), view, with_absent);
  // Size alone is no change, a folder turned file is one; the moved file is compared at its new place.
  EXPECT_EQ(keys_of(done.changed), (Paths{"kept", "kind", "new"}));
  EXPECT_EQ(done.gone, (Paths{"earlier", "lost"}));
  EXPECT_EQ(done.entries, view);

  // A present and an absent version differ.
  Pulled second;
  const Pulled differs =
      Pulled::with_view(std::move(second), View::from_listing({file("nover", "3", "v9", 1)}), with_absent);
  EXPECT_EQ(keys_of(differs.changed), (Paths{"nover"}));
}

TEST(RemoteViewTest, LaterMovesSeeEarlierOnes) {
  const ItemMap items = items_of({folder("a"), file("a/f.txt", "4", "v1")});
  Pulled pulled;
  // The moves apply in order: "a/f.txt" becomes "b/f.txt" and then "c/f.txt", where the listing
  // has it. If each move looked only at the stored paths, the file would stop at "b/f.txt" and be
  // reported as gone, and "c/f.txt" as changed.
  pulled.moves = {{"a", "b"}, {"b", "c"}};
  const Pulled done = Pulled::with_view(std::move(pulled),
                                        View::from_listing({folder("c"), file("c/f.txt", "4", "v1")}), items);
  EXPECT_TRUE(done.changed.empty());
  EXPECT_TRUE(done.gone.empty());
}

// In the cases below the rel paths are relative to the linked root: "" is the root itself and none
// a place outside it. The other two paths are absolute in the drive.
RemoteChange change(ChangeKind kind, std::optional<std::string> rel, std::optional<std::string> old_rel,
                    std::optional<std::string> path, std::optional<std::string> old_path,
                    std::optional<std::string> id = std::nullopt) {
  RemoteChange c;
  c.kind = kind;
  c.rel_path = std::move(rel);
  c.old_rel_path = std::move(old_rel);
  c.path = std::move(path);
  c.old_path = std::move(old_path);
  c.id = std::move(id);
  c.is_folder = true;
  return c;
}

TEST(RemoteViewTest, RootChanges) {
  using R = std::optional<RootChange>;
  const R gone = RootChange{RootChange::Gone{}};
  // A Moved without a path means that the root moved but its new place cannot be told from the
  // change.
  auto moved = [](std::optional<std::string> to) { return R{RootChange{RootChange::Moved{std::move(to)}}}; };
  const auto none = std::nullopt;
  struct Case {
    const char* name;
    RemoteChange change;
    std::optional<std::string> root_id;
    std::string root;
    // An empty result means that the change leaves the root where it is.
    R want;
  };
  // Without a root id the new path is worked out from the ancestor's move: root "/a/b" with "/a"
  // moved to "/c" keeps its "/b" and becomes "/c/b". When the ancestor goes to "/", the result is
  // "/b" and not "//b". With a root id no path is worked out, and the same move gives Moved
  // without one.
  const Case cases[] = {
      {"delete by id elsewhere", change(ChangeKind::Delete, none, none, "/x", none, "R"), "R", "/r", gone},
      {"delete of the root itself", change(ChangeKind::Delete, "", none, "/r", none), none, "/r", gone},
      {"delete above the root", change(ChangeKind::Delete, none, none, "/a", none), none, "/a/b", gone},
      {"delete of /a, root /", change(ChangeKind::Delete, none, none, "/a", none), none, "/", R{}},
      {"delete inside", change(ChangeKind::Delete, "x", none, "/r/x", none), none, "/r", R{}},
      {"the root moved", change(ChangeKind::Move, none, "", "/x/y", "/r"), none, "/r", moved("/x/y")},
      {"an ancestor moved", change(ChangeKind::Move, none, none, "/c", "/a"), none, "/a/b", moved("/c/b")},
      {"an ancestor moved to the top", change(ChangeKind::Move, none, none, "/", "/a"), none, "/a/b",
       moved("/b")},
      {"with a root id", change(ChangeKind::Move, none, none, "/c", "/a"), "R", "/a/b", moved(none)},
      {"no new path", change(ChangeKind::Move, none, "", none, "/r"), none, "/r", moved(none)},
      {"upsert of the root folder", change(ChangeKind::Upsert, "", none, "/r", none, "R"), "R", "/r", R{}},
      {"moved by id", change(ChangeKind::Move, none, none, "/z", "/q", "R"), "R", "/r", moved(none)},
      {"move inside the root", change(ChangeKind::Move, "b", "a", "/r/b", "/r/a"), none, "/r", R{}},
      {"root moved, no old path", change(ChangeKind::Move, none, "", "/n", none), none, "/r", moved(none)},
  };
  for (const Case& c : cases) EXPECT_EQ(root_change(c.change, c.root_id, c.root), c.want) << c.name;
}

// A folder's move carries its contents, so a child found at the matching place under the new
// folder gets no move of its own. With "a" moved to "b", "a/x" is expected at "b/x"; found at
// "c/x", it adds a second move, written from its stored path "a/x".
TEST(RemoteViewTest, MovesById) {
  struct Case {
    const char* name;
    std::vector<RemoteEntry> items;
    std::vector<RemoteEntry> view;
    Moves want;
  };
  const Case cases[] = {
      {"a folder and its contents",
       {folder("a", "A"), file("a/x", "X"), file("a/y", "Y")},
       {folder("b", "A"), file("b/x", "X"), file("b/y", "Y")},
       {{"a", "b"}}},
      {"a child moved further",
       {folder("a", "A"), file("a/x", "X"), file("a/y", "Y")},
       {folder("b", "A"), file("c/x", "X"), file("b/y", "Y")},
       {{"a", "b"}, {"a/x", "c/x"}}},
      {"same place", {file("a", "A")}, {file("a", "A")}, {}},
      {"no id", {file("a")}, {file("b")}, {}},
      {"unknown id", {file("a", "A")}, {file("b", "B")}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(moves_by_id(items_of(c.items), View::from_listing(c.view)), c.want) << c.name;
}

// Files without ids are paired by version and size, and only when the old path has left the view
// and exactly one new path fits. Two fitting files are ambiguous and give no move, and a path
// already stored, even as a folder, is not a new one. The reverse is allowed: "e" and "f" may both
// point to the single "g".
TEST(RemoteViewTest, MovesByVersion) {
  struct Case {
    const char* name;
    std::vector<RemoteEntry> items;
    std::vector<RemoteEntry> view;
    Moves want;
  };
  // The {} given as id is an empty optional, so nothing but version and size can link the two
  // sides.
  const Case cases[] = {
      {"one new file", {file("f", {}, "v", 10)}, {file("g", {}, "v", 10)}, {{"f", "g"}}},
      {"two new files", {file("f", {}, "v", 10)}, {file("g", {}, "v", 10), file("h", {}, "v", 10)}, {}},
      {"another size", {file("f", {}, "v", 10)}, {file("g", {}, "v", 11)}, {}},
      {"one candidate for two",
       {file("e", {}, "v", 10), file("f", {}, "v", 10)},
       {file("g", {}, "v", 10)},
       {{"e", "g"}, {"f", "g"}}},
      {"over a stored folder", {file("f", {}, "v", 10), folder("g")}, {file("g", {}, "v", 10)}, {}},
      {"folders never", {folder("d")}, {folder("e")}, {}},
      {"still there", {file("f", {}, "v", 10)}, {file("f", {}, "v", 10), file("g", {}, "v", 10)}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(moves_by_version(items_of(c.items), View::from_listing(c.view)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quelt::drive::engine
