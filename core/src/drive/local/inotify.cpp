/*
 * Keeps an inotify watch on each folder it can reach below a root and turns what the kernel
 * reports into RawEvent batches for a queue. create starts the thread, which waits in run; watch
 * then opens the root and walks it with add_tree. handle translates the records of a batch through
 * m_paths and updates that map as folders appear, move or go, so that later records get the right
 * path. Both sides change the watches under m_mutex; the stop and hold flags have their own mutex.
 */
#include "drive/local/inotify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drive/names.hpp"
#include "util/sys.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::local {
namespace {

using error::IoError;

// IN_ONLYDIR refuses a watch on anything but a folder; IN_EXCL_UNLINK silences files unlinked but
// still open. IN_Q_OVERFLOW and IN_IGNORED arrive without being asked for.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_EXCL_UNLINK;
constexpr std::size_t kBuffer = 64 * 1024;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Strictly below: with top /r/a, the path /r/a/x is under it, but neither /r/a itself nor /r/ab
// is.
bool is_under(const std::string& path, const std::string& top) {
  return path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/';
}

RawEvent error_event(std::string text) {
  RawEvent e;
  e.error = std::move(text);
  return e;
}

}  // namespace

void RawQueue::push(std::vector<RawEvent> events) {
  std::lock_guard lock(m_mutex);
  // An empty queue takes the batch whole, without moving events one by one.
  if (m_events.empty()) {
    m_events = std::move(events);
    return;
  }
  m_events.insert(m_events.end(), std::make_move_iterator(events.begin()),
                  std::make_move_iterator(events.end()));
}

std::vector<RawEvent> RawQueue::drain() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_events, {});
}

bool RawQueue::empty() {
  std::lock_guard lock(m_mutex);
  return m_events.empty();
}

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(std::shared_ptr<RawQueue> queue) {
  util::Fd inotify = TRY(util::sys::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  util::Fd wake = TRY(util::sys::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  std::unique_ptr<FsWatcher> watcher(new FsWatcher(std::move(inotify), std::move(wake), std::move(queue)));
  try {
    // The thread keeps a plain pointer: the object stays at one heap address, and its destructor
    // joins the thread before the members go.
    watcher->m_thread = std::thread([w = watcher.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_error_code(e.code()));
  }
  return watcher;
}

FsWatcher::FsWatcher(util::Fd inotify, util::Fd wake, std::shared_ptr<RawQueue> queue)
    : m_inotify(std::move(inotify)), m_wake(std::move(wake)), m_queue(std::move(queue)) {}

FsWatcher::~FsWatcher() {
  {
    std::lock_guard lock(m_hold_mutex);
    m_stopping = true;
  }
  // The thread may be waiting in either of two places: this notification ends a hold, the eventfd
  // write ends the poll.
  m_hold_changed.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
  if (m_thread.joinable()) m_thread.join();
}

void FsWatcher::hold_reading(bool held) {
  {
    std::lock_guard lock(m_hold_mutex);
    m_held = held;
  }
  m_hold_changed.notify_all();
}

std::size_t FsWatcher::watched() const {
  std::lock_guard lock(m_mutex);
  return m_paths.size();
}

void FsWatcher::run() {
  alignas(inotify_event) static thread_local char buffer[kBuffer];
  pollfd fds[2] = {{m_inotify.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
  for (;;) {
    if (auto ready = util::sys::poll(fds, 2, -1); !ready) {
      m_queue->push({error_event(fmt::format("inotify: {}", std::strerror(util::sys::os_error_of(ready.error()))))});
      return;
    }
    if (fds[1].revents != 0) return;
    {
      std::unique_lock lock(m_hold_mutex);
      m_hold_changed.wait(lock, [this] { return !m_held || m_stopping; });
      if (m_stopping) return;
    }
    auto n = util::sys::read(m_inotify.get(), buffer, sizeof buffer);
    if (!n) {
      const int err = util::sys::os_error_of(n.error());
      if (err == EAGAIN) continue;
      m_queue->push({error_event(fmt::format("inotify: {}", std::strerror(err)))});
      return;
    }
    std::vector<RawEvent> out;
    {
      std::lock_guard lock(m_mutex);
      handle(buffer, *n, out);
    }
    if (!out.empty()) m_queue->push(std::move(out));
  }
}

void FsWatcher::handle(const char* buffer, std::size_t length, std::vector<RawEvent>& out) {
  std::unordered_map<std::uint32_t, std::filesystem::path> moved_from;  // folders, by cookie
  auto push = [&out](RawEvent::Kind kind, std::filesystem::path path) {
    RawEvent e;
    e.kind = kind;
    e.path = std::move(path);
    out.push_back(std::move(e));
  };
  for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
    // Records vary in size: a header, then len bytes of padded name. With a 16-byte header and len
    // 16, the next one starts 32 bytes on.
    at += sizeof(inotify_event) + e->len;
    // Tested before the lookup: an overflow belongs to no watch, its descriptor is -1.
    if ((e->mask & IN_Q_OVERFLOW) != 0) {
      RawEvent overflow;
      overflow.overflow = true;
      out.push_back(std::move(overflow));
      continue;
    }
    const auto found = m_paths.find(e->wd);
    if (found == m_paths.end()) continue;
    // The kernel has ended this watch, for example after its folder was deleted, so the descriptor
    // is forgotten.
    if ((e->mask & IN_IGNORED) != 0) {
      m_paths.erase(found);
      continue;
    }
    const std::filesystem::path folder = found->second;
    if ((e->mask & IN_DELETE_SELF) != 0) {
      push(RawEvent::Kind::SelfRemoved, folder);
      continue;
    }
    if ((e->mask & IN_MOVE_SELF) != 0) {
      push(RawEvent::Kind::SelfMoved, folder);
      continue;
    }
    // The name is padded with NUL bytes up to len; a record without one concerns the watched
    // folder itself.
    const std::size_t name_length = e->len == 0 ? 0 : ::strnlen(e->name, e->len);
    const std::filesystem::path path = name_length == 0 ? folder : folder / std::string(e->name, name_length);
    const bool is_folder = (e->mask & IN_ISDIR) != 0;
    if ((e->mask & IN_MOVED_FROM) != 0) {
      // Both halves of a move carry the same cookie. If the second comes only in the next batch,
      // the tree is dropped at the end of this one and add_path then watches it anew under its new
      // name.
      if (is_folder) moved_from[e->cookie] = path;
      push(RawEvent::Kind::MovedFrom, path);
    } else if ((e->mask & IN_MOVED_TO) != 0) {
      if (is_folder) {
        if (auto from = moved_from.find(e->cookie); from != moved_from.end()) {
          // A folder that was not watched (its old name is one the drive ignores) is from now on.
          if (!rename_tree(from->second, path)) add_path(path, out);
          moved_from.erase(from);
        } else {
          add_path(path, out);
        }
      }
      push(RawEvent::Kind::MovedTo, path);
    } else if ((e->mask & IN_CREATE) != 0) {
      if (is_folder) add_path(path, out);
      push(RawEvent::Kind::Created, path);
    } else if ((e->mask & IN_DELETE) != 0) {
      push(RawEvent::Kind::Removed, path);
    } else if ((e->mask & IN_CLOSE_WRITE) != 0) {
      push(RawEvent::Kind::Written, path);
    } else if ((e->mask & IN_MODIFY) != 0) {
      push(RawEvent::Kind::Modified, path);
    } else if ((e->mask & IN_ATTRIB) != 0) {
      push(RawEvent::Kind::Attributes, path);
    }
  }
  // Folders moved out of the root: their watches must not report under their old paths.
  for (const auto& [cookie, path] : moved_from) drop_tree(path);
}

bool FsWatcher::add_one(int fd, const std::filesystem::path& path, std::vector<RawEvent>& errors) {
  // The watch goes on the folder this descriptor holds, whatever its path leads to now.
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  // The /proc entry is itself a link that has to be followed, so IN_DONT_FOLLOW is left out here.
  auto wd = util::sys::inotify_add_watch(m_inotify.get(), proc.c_str(), kMask);
  // The path is used only where /proc/self/fd is not there; otherwise ENOENT stays an error.
  if (!wd && util::sys::os_error_of(wd.error()) == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    wd = util::sys::inotify_add_watch(m_inotify.get(), path.c_str(), kMask | IN_DONT_FOLLOW);
  }
  if (!wd) {
    const int err = util::sys::os_error_of(wd.error());
    errors.push_back(error_event(fmt::format("cannot watch a folder: {}", std::strerror(err))));
    return false;
  }
  // inotify gives the same descriptor for a folder already watched, so a second add only replaces
  // its path.
  m_paths[*wd] = path;
  return true;
}

void FsWatcher::add_tree(int dir, const std::filesystem::path& path, std::vector<RawEvent>& errors) {
  // Watched before it is listed: a subfolder created in between shows up in the listing, as an
  // event, or both. Listed first, it could be missed.
  if (!add_one(dir, path, errors)) return;
  // closedir also closes the descriptor under the listing, so that gets a duplicate and dir stays
  // the caller's.
  const int listing_fd = ::dup(dir);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::unique_ptr<DIR, CloseDir> owned(listing);
  while (const dirent* item = ::readdir(listing)) {
    const std::string_view name(item->d_name);
    if (name == "." || name == ".." || names::is_ignored(name) || !util::is_valid_utf8(name)) continue;
    if (item->d_type != DT_DIR && item->d_type != DT_UNKNOWN) continue;
    util::Fd sub(::openat(dir, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (sub.get() < 0) continue;  // a file, a link, or gone
    auto meta = meta_of(sub.get());
    if (!meta || meta->id.device != m_device) continue;
    add_tree(sub.get(), path / std::string(name), errors);
  }
}

void FsWatcher::add_path(const std::filesystem::path& path, std::vector<RawEvent>& errors) {
  if (!m_root) return;
  const std::string& full = path.native();
  if (!is_under(full, m_root_path.native())) return;
  // is_under has shown a slash after the root: with root /data/docs (10 characters),
  // /data/docs/a/b gives a/b from offset 11.
  const std::string_view rel = std::string_view(full).substr(m_root_path.native().size() + 1);
  if (names::is_ignored_path(rel)) return;
  auto fd = m_root->open(rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!fd) return;  // gone again, or a link: nothing to watch
  auto meta = meta_of(fd->get());
  if (!meta || meta->id.device != m_device) return;
  add_tree(fd->get(), path, errors);
}

bool FsWatcher::rename_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string& old = from.native();
  bool watched = false;
  // The kernel's watches are tied to the folders, not to their names, so changing the map is
  // enough. Moving /r/a to /r/b turns /r/a/x into /r/b plus /x.
  for (auto& [wd, path] : m_paths) {
    if (path.native() == old) {
      path = to;
      watched = true;
    } else if (is_under(path.native(), old)) {
      path = std::filesystem::path(to.native() + path.native().substr(old.size()));
    }
  }
  return watched;
}

void FsWatcher::drop_tree(const std::filesystem::path& top) {
  for (auto it = m_paths.begin(); it != m_paths.end();) {
    if (it->second == top || is_under(it->second.native(), top.native())) {
      ::inotify_rm_watch(m_inotify.get(), it->first);
      it = m_paths.erase(it);
    } else {
      ++it;
    }
  }
}

// The caller holds m_mutex. Without m_root, add_path returns at once, so no folder is added again
// before the next watch.
void FsWatcher::drop_all_locked() {
  for (const auto& [wd, path] : m_paths) ::inotify_rm_watch(m_inotify.get(), wd);
  m_paths.clear();
  m_root.reset();
}

void FsWatcher::unwatch_all() {
  std::lock_guard lock(m_mutex);
  drop_all_locked();
}

Result<void> FsWatcher::watch(const std::filesystem::path& root) {
  // Kept until the tree is complete: the reading thread waits before handle and then finds the new
  // descriptors in m_paths.
  std::lock_guard lock(m_mutex);
  drop_all_locked();
  auto beneath = Beneath::open(root);
  if (!beneath) return std::unexpected(std::move(beneath).error());
  auto dir = beneath->open("", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!dir) return std::unexpected(std::move(dir).error());
  auto meta = meta_of(dir->get());
  if (!meta) return std::unexpected(std::move(meta).error());
  // Set before add_tree, which compares each subfolder's device with m_device.
  m_root = std::move(*beneath);
  m_root_path = root;
  m_device = meta->id.device;
  std::vector<RawEvent> errors;
  add_tree(dir->get(), root, errors);
  // One folder that cannot be watched fails the whole call, and all watches go rather than leave
  // the root partly watched.
  if (!errors.empty()) {
    drop_all_locked();
    return std::unexpected(IoError::other(*errors.front().error));
  }
  return {};
}

}  // namespace quelt::drive::local
