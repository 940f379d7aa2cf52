/*
 * Brings the placeholders under one linked folder in line with the codes of a status callback, and
 * can turn them all plain again. `pass` scans the folder and `apply` filters a list of changed
 * paths; both hand each entry to `one`, which asks the back-end for the present state, then sets
 * the mark, then the note. What was applied and which paths carry a note are remembered between
 * runs, so that a note is not written twice. `revert_all` needs no keeper: it walks the disk
 * itself and trusts only the state the back-end reports.
 */
#include "drive/cfapi/keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "drive/local/tree.hpp"
#include "drive/names.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::cfapi {

namespace fs = std::filesystem;

namespace {

// The parts of a path as compared: empty and "." parts dropped, as repeated or trailing slashes
// give them.
std::vector<std::string> parts_of(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

// `path` relative to `root`, part by part; none when it does not lie under `root`.
std::optional<std::vector<std::string>> relative_parts(const fs::path& path, const fs::path& root) {
  std::vector<std::string> parts = parts_of(path);
  const std::vector<std::string> base = parts_of(root);
  // Whole parts are compared, so "/r/ab" is not under "/r/a". Case counts here, unlike in
  // `is_under`, and ".." parts are not resolved.
  if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(base.size()));
  return parts;
}

error::IoError io_error_of(const error::Error& failure) {
  if (const auto* io = failure.get<error::Io>()) return io->error;
  // Any failure that is not an I/O error keeps its debug text as the message.
  return error::IoError::other(failure.debug());
}

// The key under which Windows compares two paths.
std::string path_key(std::string_view text) {
  std::string key = names::lowered(util::to_valid_utf8(text));
  std::replace(key.begin(), key.end(), '/', '\\');
  while (!key.empty() && key.back() == '\\') key.pop_back();
  constexpr std::string_view kLongUnc = "\\\\?\\unc\\";
  constexpr std::string_view kLong = "\\\\?\\";
  // The key is already lowered, hence "unc" in small letters. This form is tested first because it
  // also begins with the plain long prefix: "\\?\UNC\srv\share" becomes "\\srv\share", where the
  // next test would leave "unc\srv\share".
  if (key.starts_with(kLongUnc)) return "\\\\" + key.substr(kLongUnc.size());
  if (key.starts_with(kLong)) return key.substr(kLong.size());
  return key;
}

void pause_now_and_then(std::uint64_t i, const Pace& pace, std::uint64_t total, const Progress& progress) {
  // An `every` of 0 turns off both the reports and the pauses, and keeps the remainder from
  // dividing by zero. With 200, entries 200, 400 and so on report and then sleep.
  if (pace.every == 0 || i % pace.every != 0) return;
  progress(i, total);
  if (pace.pause.count() > 0) std::this_thread::sleep_for(pace.pause);
}

}  // namespace

std::uint64_t Tally::failures() const {
  // The 64-bit zero sets the type of the sum; a plain 0 would add up in an int.
  return std::accumulate(codes.begin(), codes.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const auto& entry) { return sum + entry.second; });
}

std::optional<Wanted> wanted_of(std::uint8_t code) {
  switch (code) {
    case 0:
      return Wanted{.in_sync = true, .note = std::nullopt};
    case 1:
    case 2:
    case 3:
      return Wanted{.in_sync = false, .note = std::nullopt};
    case 4:
      return Wanted{.in_sync = false, .note = 1};
    case 5:
      // Note 0 is a note kind of its own, not the absence of one; only an empty optional clears
      // the note.
      return Wanted{.in_sync = false, .note = 0};
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
      return Wanted{.in_sync = false, .note = 2};
    default:
      return std::nullopt;
  }
}

// `noted` is what an earlier keeper left behind. Nothing counts as applied yet, so the first run
// writes the note of such a path again even if it is unchanged.
Keeper::Keeper(std::shared_ptr<CloudFiles> cf, fs::path root, const std::vector<std::string>& noted,
               Pace pace)
    : m_cf(std::move(cf)), m_root(std::move(root)), m_pace(pace), m_noted(noted.begin(), noted.end()) {}

void Keeper::one(const std::string& rel, bool is_folder, const PathStatus& status, Tally& tally) {
  const fs::path path = abs(m_root, rel);
  const Placeholder current = m_cf->state(path);
  // Neither the back-end nor the remembered state is touched, and the path counts as neither done
  // nor left.
  if (current == Placeholder::Unknown) {
    ++tally.unknown;
    return;
  }
  const std::optional<Wanted> wanted = wanted_of(status(path));
  if (!wanted) {
    // Nothing to show for it: only a plain entry is made a placeholder, out of sync.
    if (current != Placeholder::Plain) {
      // An existing placeholder keeps its mark and its note, and counts as done.
      ++tally.first;
      return;
    }
    if (auto converted = m_cf->convert(path, is_folder, false); converted) {
      ++tally.first;
    } else {
      ++tally.second;
      tally.count(converted.error());
    }
    return;
  }

  const Placeholder mark = wanted->in_sync ? Placeholder::InSync : Placeholder::OutOfSync;
  // Starts out as success, so a placeholder that already has the right mark makes no call here and
  // goes straight on to the note.
  IoResult<void> marked;
  if (current == Placeholder::Plain)
    marked = m_cf->convert(path, is_folder, wanted->in_sync);
  else if (current != mark)
    marked = m_cf->set_in_sync(path, is_folder, wanted->in_sync);
  if (!marked) {
    // Only a failed conversion counts as left. A failed mark change on an existing placeholder
    // shows in the codes alone, so done, left and unknown need not add up to the total.
    if (current == Placeholder::Plain) ++tally.second;
    tally.count(marked.error());
    // Forgetting the entry makes the next run write the note again if the path is still listed as
    // noted, since there is then no previous note to match.
    m_applied.erase(rel);
    return;
  }
  // Counted before the note step, so a path whose note fails is both done and present in the
  // failure codes.
  ++tally.first;

  const auto before = m_applied.find(rel);
  const std::optional<std::uint8_t> previous =
      before != m_applied.end() ? before->second.note : std::optional<std::uint8_t>();
  const bool was_noted = m_noted.contains(rel);
  // A noted path needs a call when its note must go or differs from the last one applied; another
  // path only when it gains a note. Noted with 1 and wanting 1 again makes no call; wanting 2
  // replaces it, and wanting none clears it.
  const bool change = was_noted ? (!wanted->note || wanted->note != previous) : wanted->note.has_value();
  if (change) {
    if (auto noted = m_cf->set_note(path, wanted->note); !noted) {
      tally.count(noted.error());
      // `m_noted` stays as it was, so a clear that failed is tried again on the next run.
      m_applied.erase(rel);
      return;
    }
    if (wanted->note)
      m_noted.insert(rel);
    else
      m_noted.erase(rel);
  }
  // Recorded only once both mark and note are in place.
  m_applied[rel] = *wanted;
}

IoResult<Tally> Keeper::pass(const PathStatus& status, const KeepGoing& keep_going,
                             const Progress& progress) {
  auto tree = local::LocalTree::scan(m_root);
  // A failed scan returns before any progress is reported.
  if (!tree) return std::unexpected(io_error_of(tree.error()));
  Tally tally;
  tally.total = tree->entries.size();
  progress(0, tally.total);
  std::uint64_t i = 0;
  for (const local::LocalEntry& entry : tree->entries) {
    ++i;
    if (!keep_going()) {
      // Entry `i` is already counted but not handled, hence the + 1: a stop at the 4th of 10
      // entries leaves 7.
      tally.second += tally.total - i + 1;
      break;
    }
    one(entry.disk_path(), entry.is_folder(), status, tally);
    pause_now_and_then(i, m_pace, tally.total, progress);
  }
  progress(tally.total, tally.total);
  return tally;
}

Tally Keeper::apply(const std::vector<fs::path>& changed, const PathStatus& status) {
  Tally tally;
  for (const fs::path& path : changed) {
    const auto parts = relative_parts(path, m_root);
    if (!parts || parts->empty()) continue;
    // One ignored part anywhere is enough, so everything inside an ignored folder is left out too.
    if (std::any_of(parts->begin(), parts->end(),
                    [](const std::string& part) { return names::is_ignored(part); }))
      continue;
    // Rebuilt from the cleaned parts, so "/r//a/./b" under "/r" gives "a/b" and different
    // spellings of one path share one key in the remembered state.
    std::string rel;
    for (const std::string& part : *parts) {
      if (!rel.empty()) rel += '/';
      rel += part;
    }
    struct stat info {};
    // `lstat` looks at the link itself, not its target. A path that has gone since it was reported
    // is skipped too, and neither enters the total.
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    ++tally.total;
    one(rel, S_ISDIR(info.st_mode), status, tally);
  }
  return tally;
}

std::vector<std::string> Keeper::noted() const {
  return {m_noted.begin(), m_noted.end()};
}

std::optional<Wanted> Keeper::applied(const std::string& rel) const {
  const auto found = m_applied.find(rel);
  // None is also the answer after a failed mark or note, and for a path that has so far only had
  // codes without a badge.
  if (found == m_applied.end()) return std::nullopt;
  return found->second;
}

std::vector<std::pair<fs::path, bool>> walk_all(const fs::path& folder) {
  std::vector<std::pair<fs::path, bool>> out;
  // An explicit stack instead of recursion, so deep trees do not use up the call stack.
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(current.c_str());
    // A folder that cannot be opened is still in the list, put there by its parent; only its
    // content is missing.
    if (!dir) continue;
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info {};
      // Looked up relative to the open directory and without following links, so a link to a
      // parent folder cannot make the walk loop.
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        out.emplace_back(current / name, true);
        stack.push_back(out.back().first);
      } else if (S_ISREG(info.st_mode)) {
        out.emplace_back(current / name, false);
      }
    }
    ::closedir(dir);
  }
  return out;
}

Tally revert_all(CloudFiles& cf, const fs::path& folder, const KeepGoing& keep_going,
                 const Progress& progress, Pace pace) {
  struct Entry {
    fs::path path;
    bool is_folder;
    std::size_t depth;
  };
  std::vector<Entry> entries;
  for (auto& [path, is_folder] : walk_all(folder)) {
    const auto& text = path.native();
    // Counted before the path is moved into the entry below, because `text` refers to it.
    const std::size_t depth = static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
    entries.push_back(Entry{std::move(path), is_folder, depth});
  }
  // With folders "/r/a" and "/r/a/b" and files "/r/a/b/f" and "/r/g", the order is f, g, b, a: a
  // folder comes after everything inside it.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_folder != b.is_folder) return !a.is_folder;
    return a.depth > b.depth;
  });

  Tally tally;
  tally.total = entries.size();
  progress(0, tally.total);
  std::uint64_t i = 0;
  for (const Entry& entry : entries) {
    ++i;
    if (!keep_going()) {
      tally.second += tally.total - i + 1;
      break;
    }
    // The state is asked for right before each revert, so running again after a stop passes over
    // what is already plain. Successful reverts are not counted anywhere.
    switch (cf.state(entry.path)) {
      case Placeholder::InSync:
      case Placeholder::OutOfSync:
        if (auto reverted = cf.revert(entry.path, entry.is_folder); !reverted) {
          ++tally.first;
          tally.count(reverted.error());
        }
        break;
      case Placeholder::Unknown:
        ++tally.unknown;
        break;
      case Placeholder::Plain:
        break;
    }
    pause_now_and_then(i, pace, tally.total, progress);
  }
  progress(tally.total, tally.total);
  return tally;
}

fs::path abs(const fs::path& root, std::string_view rel) {
  fs::path out = root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    // A part holds no slash, so it is never absolute and `/=` cannot replace the root with it. An
    // empty `rel` appends an empty part, giving "/r/" for "/r".
    out /= rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_under(std::string_view path, std::string_view root) {
  const std::string path_text = path_key(path);
  const std::string root_text = path_key(root);
  if (path_text == root_text) return true;
  // The separator after the root keeps "C:\Database" out of "C:\Data". A root of "/" has an empty
  // key, and "/a", compared as "\a", still counts as inside it.
  return path_text.size() > root_text.size() && path_text.starts_with(root_text) &&
         path_text[root_text.size()] == '\\';
}

bool is_under(const fs::path& path, const fs::path& root) {
  // The explicit views select the text overload; a plain string would convert to a path just as
  // well and make the call ambiguous.
  return is_under(std::string_view(path.native()), std::string_view(root.native()));
}

}  // namespace quelt::drive::cfapi
