// The file-system watcher under the local watcher: inotify on every folder of a linked root, read
// by one thread of its own that sends raw notifications into an unbounded queue.
//
// Only the kinds that can change a synchronised file are asked for: creation, modification,
// attributes, close after writing, deletion, moves, and the watched folders' own deletion and move;
// reads, opens and closes without writing never reach the queue. A full kernel queue comes as one
// notification with the overflow flag. Folders created or moved in are watched as they appear; a
// folder renamed inside the root keeps its watches under its new path, one moved out loses them.
// No folder is watched through a symbolic link or on another device than the root: each is opened
// beneath the root without following links, and the watch is put on that open folder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "drive/local/beneath.hpp"
#include "result.hpp"
#include "util/fd.hpp"

namespace quelt::drive::local {

// One raw notification: the absolute path it concerns, or the overflow flag, or a watcher error.
struct RawEvent {
  enum class Kind {
    Created,
    Modified,
    Attributes,
    Written,
    Removed,
    MovedFrom,
    MovedTo,
    SelfRemoved,
    SelfMoved
  };
  Kind kind = Kind::Modified;
  std::filesystem::path path;
  bool overflow = false;
  std::optional<std::string> error;  // the watcher failed (a watch could not be added …)
};

// An unbounded queue between the reading thread and the collections; any thread.
class RawQueue {
 public:
  void push(std::vector<RawEvent> events);
  // Everything queued so far, oldest first; never waits.
  std::vector<RawEvent> drain();
  bool empty();

 private:
  std::mutex m_mutex;
  std::vector<RawEvent> m_events;
};

class FsWatcher {
 public:
  // Starts the reading thread; nothing is watched yet.
  static Result<std::unique_ptr<FsWatcher>> create(std::shared_ptr<RawQueue> queue);
  // Stops and joins the reading thread.
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Watches `root` and every folder below it on the same device; the watches held before are
  // dropped first.
  Result<void> watch(const std::filesystem::path& root);
  // Drops every watch.
  void unwatch_all();
  // The number of folders watched.
  std::size_t watched() const;

  // Tests: while held, the reading thread reads nothing, so the kernel's queue fills up.
  void hold_reading(bool held);

 private:
  FsWatcher(util::Fd inotify, util::Fd wake, std::shared_ptr<RawQueue> queue);
  void run();
  void handle(const char* buffer, std::size_t length, std::vector<RawEvent>& out);
  // Adds watches to the folder `rel` beneath the root (opened from `dir`) and below it.
  void add_tree(int dir, const std::filesystem::path& path, std::vector<RawEvent>& errors);
  bool add_one(int fd, const std::filesystem::path& path, std::vector<RawEvent>& errors);
  void add_path(const std::filesystem::path& path, std::vector<RawEvent>& errors);
  // False when `from` itself was not watched.
  bool rename_tree(const std::filesystem::path& from, const std::filesystem::path& to);
  void drop_tree(const std::filesystem::path& path);
  void drop_all_locked();

  util::Fd m_inotify;
  util::Fd m_wake;  // an eventfd: shut down
  std::shared_ptr<RawQueue> m_queue;

  mutable std::mutex m_mutex;  // the watches; held by the reading thread while it handles a batch
  std::optional<Beneath> m_root;
  std::filesystem::path m_root_path;
  std::uint64_t m_device = 0;
  std::unordered_map<int, std::filesystem::path> m_paths;  // watch descriptor -> folder

  std::mutex m_hold_mutex;
  std::condition_variable m_hold_changed;
  bool m_held = false;
  bool m_stopping = false;

  std::thread m_thread;
};

}  // namespace quelt::drive::local
