/*
 * Plays the cloud-files interface in memory, without touching the disk. A call from the code under
 * test takes m_mutex, records itself as one line of text, asks `failure` where the operation can
 * fail, and only then changes the roots, states or notes. A failed call is therefore still
 * recorded but leaves everything as it was. The tests' own setters and getters work on the same
 * data under the same mutex and record nothing. States and notes are keyed by the path's text, so
 * two spellings of one path are two entries.
 */
#include "support/recording_cloud_files.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quelt::test {

namespace cfapi = drive::cfapi;
namespace fs = std::filesystem;

namespace {

class Connection final : public cfapi::Connected {
 public:
  // Counts itself open for as long as it lives. The destructor runs wherever the owner drops it,
  // without m_mutex, hence an atomic counter; sharing its ownership lets a connection outlive the
  // object that made it.
  explicit Connection(std::shared_ptr<std::atomic<int>> open) : m_open(std::move(open)) { ++*m_open; }
  ~Connection() override { --*m_open; }

 private:
  std::shared_ptr<std::atomic<int>> m_open;
};

std::string flag(bool is_folder) {
  return is_folder ? "folder" : "file";
}

// "none" keeps a removed note apart from note 0, which reads "0".
std::string note_text(std::optional<std::uint8_t> note) {
  return note ? std::to_string(*note) : "none";
}

// Whether `path` is `root` or lies under it, part by part.
bool holds(const fs::path& root, const fs::path& path) {
  // Comparing parts instead of text keeps siblings apart: "/a/b" holds "/a/b/c" but not "/a/bc",
  // since "b" and "bc" differ.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    // A path that runs out of parts first lies above the root, not in it.
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

std::optional<error::IoError> RecordingCloudFiles::failure(const std::string& operation,
                                                           const fs::path& path) const {
  // A failure set for one path wins over one set for the whole operation: after `fail("convert",
  // e1)` and `fail_at("convert", "/a", e2)`, converting "/a" gives e2 and "/b" gives e1. The
  // caller holds m_mutex.
  if (auto at = m_failures_at.find({operation, path.string()}); at != m_failures_at.end()) return at->second;
  if (auto any = m_failures.find(operation); any != m_failures.end()) return any->second;
  return std::nullopt;
}

void RecordingCloudFiles::record(std::string call) {
  // With recording off, calls still take effect or fail as usual; they just leave no line. The
  // caller holds m_mutex.
  if (m_recording) m_calls.push_back(std::move(call));
}

std::string RecordingCloudFiles::user() {
  std::lock_guard lock(m_mutex);
  record("user");
  return m_user;
}

std::optional<cfapi::Refusal> RecordingCloudFiles::check(const fs::path& folder) {
  std::lock_guard lock(m_mutex);
  record("check " + folder.string());
  return m_refusal;
}

cfapi::IoResult<void> RecordingCloudFiles::register_(const fs::path& folder, const std::string& root_id,
                                                     const std::string& display_name) {
  std::lock_guard lock(m_mutex);
  record(fmt::format("register {} {} {}", folder.string(), root_id, display_name));
  if (auto failed = failure("register", folder)) return std::unexpected(*failed);
  // Registering a known id replaces its root, so the id keeps one entry, now last in the list.
  std::erase_if(m_roots, [&](const cfapi::RootInfo& r) { return r.id == root_id; });
  m_roots.push_back(cfapi::RootInfo{root_id, folder});
  return {};
}

cfapi::IoResult<void> RecordingCloudFiles::unregister(const std::string& root_id) {
  std::lock_guard lock(m_mutex);
  record("unregister " + root_id);
  // The id stands in the path's place here, so `fail_at("unregister", id, ...)` targets one root.
  // An unknown id is no error.
  if (auto failed = failure("unregister", root_id)) return std::unexpected(*failed);
  std::erase_if(m_roots, [&](const cfapi::RootInfo& r) { return r.id == root_id; });
  return {};
}

cfapi::IoResult<std::vector<cfapi::RootInfo>> RecordingCloudFiles::roots() {
  std::lock_guard lock(m_mutex);
  record("roots");
  if (auto failed = failure("roots", {})) return std::unexpected(*failed);
  return m_roots;
}

std::optional<std::string> RecordingCloudFiles::root_of(const fs::path& path) {
  std::lock_guard lock(m_mutex);
  record("root_of " + path.string());
  // The first match in list order wins, even if a later root is nested deeper. Roots without a
  // path are passed over.
  for (const auto& root : m_roots)
    if (root.path && holds(*root.path, path)) return root.id;
  return std::nullopt;
}

cfapi::IoResult<std::unique_ptr<cfapi::Connected>> RecordingCloudFiles::connect(const fs::path& folder) {
  std::lock_guard lock(m_mutex);
  record("connect " + folder.string());
  if (auto failed = failure("connect", folder)) return std::unexpected(*failed);
  return std::make_unique<Connection>(m_open);
}

cfapi::Placeholder RecordingCloudFiles::state(const fs::path& path) {
  std::lock_guard lock(m_mutex);
  record("state " + path.string());
  auto it = m_states.find(path.string());
  // A path never given a state is a plain one, so tests need to set up only the exceptions.
  return it == m_states.end() ? Placeholder::Plain : it->second;
}

cfapi::IoResult<void> RecordingCloudFiles::convert(const fs::path& path, bool is_folder, bool in_sync) {
  std::lock_guard lock(m_mutex);
  record(
      fmt::format("convert {} {} {}", path.string(), flag(is_folder), in_sync ? "in-sync" : "out-of-sync"));
  if (auto failed = failure("convert", path)) return std::unexpected(*failed);
  // Any path is accepted, whatever its earlier state; `is_folder` shows only in the recorded line.
  m_states[path.string()] = in_sync ? Placeholder::InSync : Placeholder::OutOfSync;
  return {};
}

cfapi::IoResult<void> RecordingCloudFiles::set_in_sync(const fs::path& path, bool is_folder, bool in_sync) {
  std::lock_guard lock(m_mutex);
  record(fmt::format("set_in_sync {} {} {}", path.string(), flag(is_folder),
                     in_sync ? "in-sync" : "out-of-sync"));
  if (auto failed = failure("set_in_sync", path)) return std::unexpected(*failed);
  m_states[path.string()] = in_sync ? Placeholder::InSync : Placeholder::OutOfSync;
  return {};
}

cfapi::IoResult<void> RecordingCloudFiles::set_note(const fs::path& path, std::optional<std::uint8_t> note) {
  std::lock_guard lock(m_mutex);
  record(fmt::format("set_note {} {}", path.string(), note_text(note)));
  if (auto failed = failure("set_note", path)) return std::unexpected(*failed);
  if (note)
    m_notes[path.string()] = *note;
  else
    m_notes.erase(path.string());
  return {};
}

cfapi::IoResult<void> RecordingCloudFiles::revert(const fs::path& path, bool is_folder) {
  std::lock_guard lock(m_mutex);
  record(fmt::format("revert {} {}", path.string(), flag(is_folder)));
  if (auto failed = failure("revert", path)) return std::unexpected(*failed);
  // Without entries the path reads as Plain with no note again, just like one never converted.
  m_states.erase(path.string());
  m_notes.erase(path.string());
  return {};
}

void RecordingCloudFiles::set_user(std::string user) {
  std::lock_guard lock(m_mutex);
  m_user = std::move(user);
}

void RecordingCloudFiles::set_refusal(std::optional<cfapi::Refusal> refusal) {
  std::lock_guard lock(m_mutex);
  m_refusal = refusal;
}

void RecordingCloudFiles::add_root(std::string id, std::optional<fs::path> path) {
  std::lock_guard lock(m_mutex);
  // Unlike `register_`, this keeps existing entries with the same id, and the path may be absent.
  m_roots.push_back(cfapi::RootInfo{std::move(id), std::move(path)});
}

void RecordingCloudFiles::set_state(const fs::path& path, Placeholder state) {
  std::lock_guard lock(m_mutex);
  m_states[path.string()] = state;
}

void RecordingCloudFiles::set_note_of(const fs::path& path, std::optional<std::uint8_t> note) {
  std::lock_guard lock(m_mutex);
  if (note)
    m_notes[path.string()] = *note;
  else
    m_notes.erase(path.string());
}

void RecordingCloudFiles::fail(const std::string& operation, error::IoError error) {
  std::lock_guard lock(m_mutex);
  // The failure repeats on each call until `heal`; a second one for the same operation replaces
  // the first.
  m_failures.insert_or_assign(operation, std::move(error));
}

void RecordingCloudFiles::fail_at(const std::string& operation, const fs::path& path, error::IoError error) {
  std::lock_guard lock(m_mutex);
  m_failures_at.insert_or_assign({operation, path.string()}, std::move(error));
}

void RecordingCloudFiles::heal(const std::string& operation) {
  std::lock_guard lock(m_mutex);
  m_failures.erase(operation);
  // The key is the operation and the path, so this drops the operation's failures at every path
  // along with the general one.
  std::erase_if(m_failures_at, [&](const auto& entry) { return entry.first.first == operation; });
}

void RecordingCloudFiles::set_recording(bool on) {
  std::lock_guard lock(m_mutex);
  m_recording = on;
}

std::vector<std::string> RecordingCloudFiles::calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

void RecordingCloudFiles::clear_calls() {
  std::lock_guard lock(m_mutex);
  m_calls.clear();
}

int RecordingCloudFiles::count(const std::string& operation) const {
  std::lock_guard lock(m_mutex);
  return static_cast<int>(std::count_if(m_calls.begin(), m_calls.end(), [&](const std::string& call) {
    // The added space makes a whole-word match: "set_note /a" counts "set_note /a 3" but not
    // "set_note /ab 3". The equality covers calls without arguments, such as "roots".
    return call == operation || call.starts_with(operation + " ");
  }));
}

cfapi::Placeholder RecordingCloudFiles::state_of(const fs::path& path) const {
  std::lock_guard lock(m_mutex);
  auto it = m_states.find(path.string());
  // Answers like `state` but records nothing, so a test's own checks don't alter the counts.
  return it == m_states.end() ? Placeholder::Plain : it->second;
}

std::optional<std::uint8_t> RecordingCloudFiles::note_of(const fs::path& path) const {
  std::lock_guard lock(m_mutex);
  auto it = m_notes.find(path.string());
  if (it == m_notes.end()) return std::nullopt;
  return it->second;
}

std::vector<cfapi::RootInfo> RecordingCloudFiles::root_list() const {
  std::lock_guard lock(m_mutex);
  return m_roots;
}

}  // namespace quelt::test
