#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <chrono>

#include "api.hpp"
#include "drive/activity.hpp"
#include "drive/engine/engine.hpp"
#include "drive/log_fields.hpp"
#include "drive/local/beneath.hpp"
#include "drive/local/write.hpp"
#include "drive/root.hpp"
#include "rt/pool.hpp"
#include "util/sha256.hpp"
#include "util/sys.hpp"
#include "util/uuid.hpp"
#include "util/write_out.hpp"

namespace quelt::drive::engine {
namespace {

constexpr std::string_view kMismatchText =
    "le contenu reçu ne correspond pas à celui du Drive : nouvel essai au prochain passage";

// Flushes the entries of a folder open for reading to disk; a failure changes nothing that matters.
void sync_dir(int dir) {
  (void)util::sys::fsync(dir);  // an unflushed folder is no failure
}

// The folder of one download and the temporary file in it; what this call created is removed by
// `discard` (a dropped download leaves its temporary to the clean-up of partial downloads).
struct Place {
  local::Beneath root;
  util::Fd dir;
  std::string name;  // the destination's name in `dir`
  std::string temp;  // the temporary's name in `dir`
  util::Fd file;
  util::Sha256 hasher;
  std::uint64_t written = 0;  // bytes in the temporary
  util::WriteOut write_out;

  // Hashes the chunk, then writes it whole; the disk writes while the rest arrives.
  Result<void> take(std::string_view chunk);

  void discard() {
    file.reset();
    (void)util::sys::unlinkat(dir.get(), temp.c_str(), 0);  // already gone is as good
  }
};

// Steps 3 and 4: the destination's folders beneath the root, then the temporary beside it.
Result<std::shared_ptr<Place>> prepare(const std::filesystem::path& root_path, std::string_view rel) {
  auto root = TRY(local::Beneath::open(root_path));
  const auto pieces = TRY(local::name_pieces(rel));
  // A name the file system cannot hold fails here, not after the whole transfer.
  if (pieces.back().size() > NAME_MAX)
    return std::unexpected(error::IoError::from_errno(ENAMETOOLONG, "name"));
  std::string parent;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (!parent.empty()) parent += '/';
    parent += pieces[i];
  }
  util::Fd dir;
  if (parent.empty()) {
    auto opened = util::sys::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!opened) return std::unexpected(util::sys::in_context(opened.error(), "root"));
    dir = std::move(*opened);
  } else {
    // Mostly there already (the folder's earlier files, or its own creation, made it): made only
    // when it cannot be opened, each of its missing folders once.
    auto opened = root.open(parent, O_RDONLY | O_DIRECTORY);
    if (!opened) {
      TRY_VOID(local::create_folders(root, parent));
      opened = root.open(parent, O_RDONLY | O_DIRECTORY);
    }
    dir = TRY(std::move(opened));
  }
  auto place = std::make_shared<Place>(Place{std::move(root), std::move(dir), std::string(pieces.back()),
                                             fmt::format(".quelt-dl-{}.tmp", util::uuid_v4_simple()), {}, {}, 0, {}});
  auto file = util::sys::openat(place->dir.get(), place->temp.c_str(),
                                O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (!file) return std::unexpected(util::sys::in_context(file.error(), "temporary"));
  place->file = std::move(*file);
  return place;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto put = util::sys::write(fd, bytes.data(), bytes.size());
    if (!put) return std::unexpected(util::sys::in_context(put.error(), "write"));
    bytes.remove_prefix(*put);
  }
  return {};
}

Result<void> Place::take(std::string_view chunk) {
  hasher.update(chunk);
  TRY_VOID(write_all(file.get(), chunk));
  written += chunk.size();
  write_out.wrote(file.get(), written);
  return {};
}

std::optional<std::int64_t> millis_of(const std::optional<local::WallTime>& time) {
  if (!time) return std::nullopt;
  return millis(*time);
}

// The item of a file placed from `entry`, as its metadata reads.
Item placed_item(const remote::RemoteEntry& entry, const std::string& sha256, const local::Meta& meta,
                 local::WallTime checked) {
  Item item;
  item.rel_path = entry.rel_path;
  item.remote_id = entry.id;
  item.version = entry.version;
  item.sha256 = sha256;
  item.size = meta.size;
  item.mtime_ms = millis_of(meta.mtime);
  item.file_id = meta.id;
  item.checked_at = millis(checked);
  return item;
}

}  // namespace

namespace {

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F fn) {
  co_return co_await rt::on_pool(std::move(fn), rt::Unfinished::Io);
}

// The destination's folders and the temporary beside it; a local failure recorded as UNSYNCED
// gives none.
Result<std::shared_ptr<Place>> open_place(Engine& engine, const link::Link& link, std::string_view rel_path,
                                          std::string_view rel) {
  auto prepared = prepare(link.local_root, rel);
  if (prepared) return std::move(*prepared);
  TRY_VOID(engine.soft_failure(link, rel_path, std::move(prepared.error())));
  return std::shared_ptr<Place>();
}

// What a finished transfer leaves to the blocking pool.
struct Landing {
  link::Link link;
  std::shared_ptr<Runtime> runtime;
  remote::RemoteEntry entry;
  std::optional<local::LocalEntry> local;
  std::optional<std::string> known_sha;
  std::shared_ptr<Place> place;
  std::string rel;  // beneath the root, as on disk
  Result<std::optional<std::uint16_t>> fetched;
  bool batched = false;  // the round records the item with its batch
};

// Once the transfer is over: the temporary flushed, checked against the remote hash, renamed into
// place when the destination is still what the scan saw (or nothing, never replacing what
// appeared), and the item recorded, unless batched. The placed item; none when nothing was placed.
Result<std::optional<Item>> land(Engine& engine, Landing& job) {
  const link::Link& link = job.link;
  const remote::RemoteEntry& entry = job.entry;
  Place& place = *job.place;
  // From here on the call completes: the temporary goes unless it is renamed into place.
  const auto soft_out = [&](error::Error failure) -> Result<std::optional<Item>> {
    place.discard();
    TRY_VOID(engine.soft_failure(link, entry.rel_path, std::move(failure)));
    return std::nullopt;
  };
  if (!job.fetched) return soft_out(std::move(job.fetched.error()));
  if (const std::optional<std::uint16_t> status = *job.fetched) {
    place.discard();
    spdlog::warn("{}", log_fields::line("drive: download refused",
                                        {{"status", std::to_string(*status)},
                                         {"path", log_fields::quoted(entry.rel_path)}}));
    if (*status == 403) *job.runtime->rights.lock() = std::nullopt;
    return std::nullopt;
  }
  if (auto flushed = util::sys::fsync(place.file.get()); !flushed)
    return soft_out(util::sys::in_context(flushed.error(), "fsync"));
  if (auto closed = util::sys::close(std::move(place.file)); !closed)
    return soft_out(util::sys::in_context(closed.error(), "close"));
  const std::string sha256 = place.hasher.hex_digest();

  if (entry.sha256 && *entry.sha256 != sha256) {
    place.discard();
    TRY_VOID(engine.issue(link.id, entry.rel_path, IssueKind::Unsynced, kMismatchText));
    return std::nullopt;
  }

  // Replace only nothing, or the very file the scan saw. Without a scanned file, nothing is
  // expected there: the rename below refuses to replace what appeared, without a look first.
  const std::optional<local::LocalEntry>& local = job.local;
  bool empty = !local;
  if (local) {
    if (auto there = util::sys::fstatat(place.dir.get(), place.name.c_str(), AT_SYMLINK_NOFOLLOW); !there) {
      if (util::sys::os_error_of(there.error()) != ENOENT) {
        place.discard();
        return std::nullopt;
      }
      empty = true;
    } else if (!local->unchanged_on_disk(link.local_root, job.known_sha, local->seen_at())) {
      place.discard();
      return std::nullopt;
    }
  }

  const EngineConfig& config = engine.config();
  const local::WallTime checked = config.clock ? config.clock() : std::chrono::system_clock::now();
  // A rename keeps the file's identity, size and time: the item is noted as it will read, so a
  // process killed right after the rename still has it recorded at the next round.
  auto temporary = local::meta_at(place.dir.get(), place.temp.c_str(), false);
  if (!temporary) return soft_out(std::move(temporary.error()));
  if (auto noted = engine.note_placing(link.id, Placing{placed_item(entry, sha256, *temporary, checked), job.rel});
      !noted) {
    place.discard();
    return std::unexpected(std::move(noted.error()));
  }
  auto renamed = util::sys::renameat2(place.dir.get(), place.temp.c_str(), place.dir.get(), place.name.c_str(),
                                      empty ? RENAME_NOREPLACE : 0);
  if (!renamed) {
    (void)engine.drop_placing(link.id, entry.rel_path);  // left, the next round drops it as well
    // Appeared meanwhile, no local entry for it.
    if (empty && util::sys::os_error_of(renamed.error()) == EEXIST) {
      place.discard();
      return std::nullopt;
    }
    return soft_out(util::sys::in_context(renamed.error(), "rename"));
  }
  sync_dir(place.dir.get());
  // Unreadable now, the placed file keeps its note for the next round.
  const local::Meta meta = TRY(local::meta_at(place.dir.get(), place.name.c_str(), false));

  // Whole on disk from here: the item may wait for the round's batch.
  Item item = placed_item(entry, sha256, meta, checked);
  if (!job.batched) TRY_VOID(engine.store_placed(link.id, {&item, 1}));
  TRY_VOID(engine.clear_issue(link.id, entry.rel_path, IssueKind::Unsynced));
  return item;
}

}  // namespace

asio::awaitable<Result<bool>> Engine::download(link::Link link, std::shared_ptr<Runtime> runtime,
                                               remote::RemoteEntry entry, std::optional<local::LocalEntry> local,
                                               std::optional<std::string> known_sha, PlacedFiles* placed) {
  const std::shared_ptr<Engine> self = shared_from_this();
  m_config.activity.unplan(link.id, entry.rel_path);
  std::string id = link.id;
  std::string rel = local ? local->disk_path() : entry.rel_path;

  auto opening = [self, link, rel_path = entry.rel_path, rel] { return open_place(*self, link, rel_path, rel); };
  CO_TRY(std::shared_ptr<Place> place, co_await on_pool(std::move(opening)));
  if (!place) co_return false;

  activity::Transfer transfer = m_config.activity.start(link.id, rel, activity::Direction::Download, entry.size);
  api::Transfer current = activity::Current{m_config.throttle, transfer.meter()};
  // Each chunk is hashed, then written whole before the next is taken: the write only hands the
  // chunk to the page cache, and the flush waits for the blocking pool.
  remote::Sink sink = [place](std::string_view chunk) -> Result<void> { return place->take(chunk); };
  api::Api api(m_session);
  remote::RemoteEntry wanted = entry;
  auto fetch = runtime->remote->fetch_to(std::move(api), std::move(wanted), std::move(sink), std::move(current));
  auto fetched = co_await std::move(fetch);

  auto landing = [self, job = Landing{std::move(link), std::move(runtime), std::move(entry), std::move(local),
                                      std::move(known_sha), std::move(place), std::move(rel),
                                      std::move(fetched), placed != nullptr}]() mutable {
    return land(*self, job);
  };
  CO_TRY(std::optional<Item> item, co_await on_pool(std::move(landing)));
  if (!item) co_return false;
  if (placed != nullptr) {
    placed->add(std::move(*item));
    if (placed->full()) {
      auto storing = [self, id = std::move(id), batch = placed->take()] { return self->store_placed(id, batch); };
      CO_TRY_VOID(co_await on_pool(std::move(storing)));
    }
  }
  transfer.finished();
  co_return true;
}

asio::awaitable<Result<std::optional<std::string>>> Engine::remote_sha(std::shared_ptr<Runtime> runtime,
                                                                        remote::RemoteEntry entry,
                                                                        std::optional<std::string> link_id) {
  std::optional<activity::Transfer> transfer;
  api::Transfer current;
  if (link_id) {
    transfer.emplace(
        m_config.activity.start(*link_id, entry.rel_path, activity::Direction::Download, entry.size));
    current = activity::Current{m_config.throttle, transfer->meter()};
  }
  auto hasher = std::make_shared<util::Sha256>();
  remote::Sink sink = [hasher](std::string_view chunk) -> Result<void> {
    hasher->update(chunk);
    return {};
  };
  api::Api api(m_session);
  auto fetch = runtime->remote->fetch_to(std::move(api), std::move(entry), std::move(sink), std::move(current));
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (*fetched) co_return std::optional<std::string>();
  if (transfer) transfer->finished();
  co_return std::optional<std::string>(hasher->hex_digest());
}

Result<std::optional<local::LocalEntry>> Engine::scan_one(const link::Link& link, std::string_view rel_path) {
  if (auto checked = root::check_root(link.local_root, link.root, link.id); !checked) {
    return std::unexpected(error::Error(error::IoError::other(checked.error().display())));
  }
  return local::LocalEntry::file_at(link.local_root, rel_path);
}

Item Engine::file_item(std::string_view rel_path, const remote::RemoteEntry& entry, const local::LocalEntry& local,
                       std::string_view sha256) {
  Item item;
  item.rel_path = std::string(rel_path);
  item.remote_id = entry.id;
  item.version = entry.version;
  item.sha256 = std::string(sha256);
  item.size = local.size();
  item.mtime_ms = millis_of(local.mtime());
  item.file_id = local.file_id();
  item.checked_at = millis(local.seen_at());
  return item;
}

}  // namespace quelt::drive::engine
