/*
 * Builds the lookup form of each link's facts and answers a path's state from it. Marks and
 * left-out paths are stored under the same kind of key that a query is turned into, so a lookup is
 * a plain map search on the part after the link's root. build passes each state up to the
 * ancestors in advance, which lets state() answer for a folder without visiting what lies in it. A
 * query first picks the link with the longest matching spelling, then weighs exclusions, marks,
 * known paths and flags.
 */
#include "drive/status/index.hpp"

#include <algorithm>

#include "drive/names.hpp"
#include "drive/status/hash.hpp"

namespace quelt::drive::status {

namespace {

// "//a/b/" becomes "a/b"; a text of slashes alone becomes empty, which is the root's key.
std::string_view trim_slashes(std::string_view text) {
  const auto first = text.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of('/');
  return text.substr(first, last - first + 1);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A relative path as marks and left-out paths are kept: NFC, no leading or trailing "/".
std::string relative(std::string_view path) {
  if (is_ascii(path)) return std::string(trim_slashes(path));  // its own NFC form
  return std::string(trim_slashes(names::normalize(path)));
}

// The key of a text already in NFC.
std::string key_of_nfc(const PathRules& rules, const std::string& nfc) {
  // Has to agree with PathRules::key: state() searches the maps with a piece of that key, and a
  // different form would never match.
  return rules.fold_case ? names::key(nfc) : nfc;
}

// The first spelling met stays as the entry's path; later ones with the same key share the entry.
MarkEntry& entry_of(MarkMap& marks, std::string key, std::string_view path) {
  auto it = marks.find(key);
  if (it == marks.end()) it = marks.emplace(std::move(key), MarkEntry{std::string(path), {}}).first;
  return it->second;
}

// The entry of an ancestor's text (NFC), made only when absent.
MarkEntry& ancestor_of(MarkMap& marks, const PathRules& rules, std::string_view parent) {
  // Without folding the view itself is the key, so an ancestor already present is found without
  // building a string.
  if (rules.fold_case) return entry_of(marks, names::key(parent), parent);
  auto it = marks.find(parent);
  if (it == marks.end()) it = marks.emplace(std::string(parent), MarkEntry{std::string(parent), {}}).first;
  return it->second;
}

}  // namespace

LinkIndex LinkIndex::build(const PathRules& rules, LinkFacts facts) {
  LinkIndex link;
  link.id = std::move(facts.id);
  // A null `known` becomes an empty one, because same_shape() and state() dereference it
  // unchecked.
  link.known = facts.known ? std::move(facts.known) : std::make_shared<const Known>();
  link.paused = facts.paused;
  link.offline = facts.offline;
  link.no_room = facts.no_room;
  link.stopped = facts.stopped;
  link.keys.reserve(facts.spellings.size());
  // The keys are made before the first spelling is moved into `root`. With no spellings there are
  // no keys, and the link matches no path.
  for (const auto& spelling : facts.spellings) link.keys.push_back(rules.key(spelling));
  if (!facts.spellings.empty()) link.root = std::move(facts.spellings.front());

  for (const auto& [path, state] : facts.marks) {
    std::string p = relative(path);
    MarkEntry& own = entry_of(link.marks, key_of_nfc(rules, p), p);
    own.mark.own = higher(own.mark.own, state);
    // Each ancestor up to the root (the empty key) gets the state below it. An ancestor that
    // already holds as much below it has passed it on to its own ancestors.
    std::string_view rest = p;
    // A mark on "a/b/c.txt" sets `below` on "a/b", "a" and the empty key in turn. A mark on the
    // root itself has no ancestors and skips the loop.
    while (!rest.empty()) {
      const auto cut = rest.rfind('/');
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(0, cut);
      MarkEntry& above = ancestor_of(link.marks, rules, rest);
      if (rank(above.mark.below) >= rank(state)) break;
      above.mark.below = state;
    }
  }
  for (const auto& path : facts.left_out) link.left_out.insert(key_of_nfc(rules, relative(path)));
  return link;
}

std::optional<Under> LinkIndex::under(std::string_view key) const {
  std::optional<Under> best;
  for (const auto& spelling : keys) {
    std::string_view rest;
    if (key.size() == spelling.size()) {
      if (key != spelling) continue;
    } else if (key.size() > spelling.size() && key.starts_with(spelling)) {
      // The separator check keeps "/d/ab" from counting as under "/d/a". A spelling that ends in
      // "/" already includes its separator: "/home" under "/" leaves "home", as "/d/a/x" under
      // "/d/a" leaves "x".
      if (!spelling.empty() && spelling.back() == '/') {
        rest = key.substr(spelling.size());
      } else if (key[spelling.size()] == '/') {
        rest = key.substr(spelling.size() + 1);
      } else {
        continue;
      }
    } else {
      continue;
    }
    if (!best || spelling.size() >= best->matched) best = Under{spelling.size(), rest};
  }
  return best;
}

// Marks are not compared here; diff() goes through them one by one once the shapes agree.
bool LinkIndex::same_shape(const LinkIndex& other) const {
  return keys == other.keys && paused == other.paused && offline == other.offline &&
         no_room == other.no_room && stopped == other.stopped && known->same_as(*other.known) &&
         left_out == other.left_out;
}

namespace {

// Tests every piece, not just the last, so a file inside an ignored folder is ignored too.
bool any_piece_ignored(std::string_view rest) {
  for (;;) {
    const auto cut = rest.find('/');
    if (names::is_ignored(rest.substr(0, cut))) return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

// Tries the path and then its ancestors: "a/b/c", "a/b", "a". The empty root key is not tried
// after them.
bool left_out(const LinkIndex& link, std::string_view rest) {
  if (link.left_out.empty()) return false;
  for (;;) {
    if (link.left_out.contains(rest)) return true;
    const auto cut = rest.rfind('/');
    if (cut == std::string_view::npos) return false;
    rest = rest.substr(0, cut);
  }
}

}  // namespace

PathAnswer Index::state(const PathRules& rules, std::string_view path) const {
  if (!ready) return PathAnswer::NotReady;
  const std::string key = rules.key(path);
  const LinkIndex* link = nullptr;
  Under where;
  for (const auto& candidate : links) {
    auto under = candidate.under(key);
    // The longest match wins, so a link nested in another link's folder answers for its own paths;
    // on equal length the later link does.
    if (under && (!link || under->matched >= where.matched)) {
      link = &candidate;
      where = *under;
    }
  }
  if (!link) return PathAnswer::Outside;
  if (link->stopped) return PathAnswer::Stopped;

  auto mark_of = [link](std::string_view rest) -> const Mark* {
    const auto found = link->marks.find(rest);
    return found == link->marks.end() ? nullptr : &found->second.mark;
  };
  // The root counts as Synced unless marked, with no look at the known paths. One flag, the first
  // set of no room, paused and offline, then competes by rank with its marks, whereas below the
  // root a flag only fills in for an unknown path.
  if (where.rest.empty()) {
    const Mark* mark = mark_of(where.rest);
    const PathState own = mark && mark->own ? *mark->own : PathState::Synced;
    const std::optional<PathState> below = mark ? mark->below : std::nullopt;
    std::optional<PathState> flag;
    if (link->no_room) {
      flag = PathState::NoRoom;
    } else if (link->paused) {
      flag = PathState::Paused;
    } else if (link->offline) {
      flag = PathState::Offline;
    }
    return answer_of(*higher(higher(own, below), flag));
  }
  // The known hashes lie far in memory: they load while the rest is looked at.
  const std::uint64_t hash = hash_of(where.rest);
  link->known->prefetch(hash);
  // Checked before the marks, so a path that is left out answers Ignored even if it carries a
  // mark.
  if (any_piece_ignored(where.rest) || left_out(*link, where.rest)) return PathAnswer::Ignored;
  const Mark* mark = mark_of(where.rest);
  const std::optional<PathState> below = mark ? mark->below : std::nullopt;
  PathState own;
  if (mark && mark->own) {
    // A path's own mark comes first, then the known hashes. Only a path with neither takes Paused
    // or Offline from its link, or Pending when neither flag is set.
    own = *mark->own;
  } else if (link->known->contains(hash)) {
    own = PathState::Synced;
  } else if (link->paused) {
    own = PathState::Paused;
  } else if (link->offline) {
    own = PathState::Offline;
  } else {
    own = PathState::Pending;
  }
  // A known folder with a mark beneath it answers with the higher of Synced and that mark's state.
  // `own` always holds a value, so the result can be dereferenced.
  return answer_of(*higher(own, below));
}

}  // namespace quelt::drive::status
