// test-label: unit
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/engine/checks.hpp"

namespace quelt::drive::engine {
namespace {

Item file(std::string path, std::optional<std::string> version) {
  Item item;
  item.rel_path = std::move(path);
  item.version = std::move(version);
  return item;
}
Item folder(std::string path) {
  Item item;
  item.rel_path = std::move(path);
  item.is_folder = true;
  return item;
}
remote::RemoteEntry listed_file(std::string path, std::optional<std::string> version) {
  remote::RemoteEntry entry;
  entry.rel_path = std::move(path);
  entry.version = std::move(version);
  return entry;
}
remote::RemoteEntry listed_folder(std::string path) {
  remote::RemoteEntry entry;
  entry.rel_path = std::move(path);
  entry.is_folder = true;
  return entry;
}

TEST(EngineChecksTest, UnseenNamesWhatTheRemoteFolderHoldsBeyondTheStoredItems) {
  // "d/b" is stored without a version, so the cases can tell "no version on both sides" from "a
  // version on one side only".
  const ItemMap stored{folder("d"), file("d/a", "v1"), file("d/b", std::nullopt), folder("d/s")};
  struct Case {
    const char* name;
    std::vector<remote::RemoteEntry> listed;
    ItemMap stored;
    bool expected;
  };
  // One listed entry that differs from its stored item in path, version or kind is enough for
  // true: "d/a" is known but "d/c" is not. Stored items absent from the listing do not count,
  // hence false for an empty listing. For "d/s" listed as a file neither side has a version, so
  // the kind alone decides.
  const Case cases[] = {
      {"empty listing", {}, stored, false},
      {"empty listing, nothing stored", {}, {}, false},
      {"nothing stored", {listed_file("d/a", "v1")}, {}, true},
      {"all known", {listed_file("d/a", "v1"), listed_file("d/b", std::nullopt), listed_folder("d/s")}, stored, false},
      {"other version", {listed_file("d/a", "v2")}, stored, true},
      {"version where none was stored", {listed_file("d/b", "v1")}, stored, true},
      {"no version where one was stored", {listed_file("d/a", std::nullopt)}, stored, true},
      {"new path", {listed_file("d/a", "v1"), listed_file("d/c", "v1")}, stored, true},
      {"a file where a folder was", {listed_file("d/s", std::nullopt)}, stored, true},
      {"a folder where a file was", {listed_folder("d/a")}, stored, true},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(unseen(each.listed, each.stored), each.expected) << each.name;
  }
}

TEST(EngineChecksTest, StuckOnlyWhenEveryFolderBelowHoldsARefusedPath) {
  // "e" lies outside "d": it plays no part when the path is "d", but counts when the path is
  // empty.
  const ItemMap folders{folder("d"), folder("d/x"), folder("e")};
  const ItemMap with_file{folder("d"), folder("d/x"), file("d/x/f", "v")};
  struct Case {
    const char* name;
    ItemMap stored;
    std::vector<std::string> refused;
    std::string path;
    bool expected;
  };
  // The answer is true when no item at or below the path is left free, each being a folder with a
  // refused path under it. With "d/x/y" refused, both "d" and "d/x" are blocked; with "d/y"
  // refused, "d/x" is still free, so the answer is false. A single file below also makes it false.
  // When nothing is stored there, nothing is free and the answer is true.
  const Case cases[] = {
      {"nothing refused", folders, {}, "d", false},
      {"nothing stored", {}, {"d/x/y"}, "d", true},
      {"every folder holds the refused path", folders, {"d/x/y"}, "d", true},
      {"a file below", with_file, {"d/x/y"}, "d", false},
      {"a folder below without a refused path", folders, {"d/y"}, "d", false},
      {"another folder's refusal does not count", folders, {"e/z"}, "d", false},
      {"prefix of a name is not a parent", folders, {"dd/x"}, "d", false},
      {"empty path checks every item", folders, {"d/x/y"}, "", false},
      {"empty path, every folder blocked", ItemMap{folder("d"), folder("d/x")}, {"d/x/y"}, "", true},
      {"nothing stored at the path", folders, {"d/x/y"}, "q", true},
  };
  // Refused paths are compared by whole path components: "dd/x" starts with the letter d but is
  // not inside "d".
  for (const Case& each : cases) {
    EXPECT_EQ(stuck(each.stored, each.refused, each.path), each.expected) << each.name;
  }
}

}  // namespace
}  // namespace quelt::drive::engine
