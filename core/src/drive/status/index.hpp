// A publication's facts about each link, and the immutable lookup form the board makes of them: per
// link its root spellings, the state marked on each path and on anything beneath it, the paths its
// last round left out, its known paths and its flags.
//
//   LinkIndex link = LinkIndex::build(rules, std::move(facts));
//   Index index{.links = {std::move(link)}, .ready = true};
//   PathAnswer answer = index.state(rules, "/home/ana/Drive/a.txt");
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drive/status/known.hpp"
#include "drive/status/rules.hpp"
#include "drive/status/state.hpp"

namespace quelt::drive::status {

// What the feed hands over for one link.
struct LinkFacts {
  std::string id;
  // How the link's local root may be written; the first is the root as stored with the link.
  std::vector<std::string> spellings;
  // States of paths relative to the root ("/"-separated); a path may appear several times.
  std::vector<std::pair<std::string, PathState>> marks;
  // Relative paths the last round left out: they and everything under them answer Ignored.
  std::vector<std::string> left_out;
  std::shared_ptr<const Known> known = std::make_shared<const Known>();
  bool paused = false;
  bool offline = false;  // the last round failed for lack of network
  bool no_room = false;  // the receive gate holds the link's downloads for lack of room
  bool stopped = false;
};

// The marks of one path: the highest state on the path itself, and on anything strictly under it.
struct Mark {
  std::optional<PathState> own;
  std::optional<PathState> below;
  bool operator==(const Mark&) const = default;
};

// A marked path as first met (NFC, relative, "/"-separated) and its mark.
struct MarkEntry {
  std::string path;
  Mark mark;
};

// Looks texts up by view, without a copy.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using MarkMap = std::unordered_map<std::string, MarkEntry, KeyHash, std::equal_to<>>;
using KeySet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

// Where a key lies under one of a link's spellings: the length of the matched spelling key and
// the rest after it (and after its separator).
struct Under {
  std::size_t matched = 0;
  std::string_view rest;
};

struct LinkIndex {
  std::string id;
  std::vector<std::string> keys;  // PathRules::key of each spelling, in order
  std::string root;               // the first spelling as given, or empty
  std::shared_ptr<const Known> known;
  MarkMap marks;  // by key; the root is the empty key
  KeySet left_out;
  bool paused = false;
  bool offline = false;
  bool no_room = false;
  bool stopped = false;

  static LinkIndex build(const PathRules& rules, LinkFacts facts);
  // The longest of the link's spelling keys that `key` is or lies under (the later one on equal
  // length), with the rest; none when it lies under none. `rest` views into `key`.
  std::optional<Under> under(std::string_view key) const;
  // Same keys, flags, known fingerprint and left-out set.
  bool same_shape(const LinkIndex& other) const;
};

struct Index {
  std::vector<LinkIndex> links;  // in the order of the published facts
  bool ready = false;            // false until the first publication, and after forget

  PathAnswer state(const PathRules& rules, std::string_view path) const;
};

}  // namespace quelt::drive::status
