#include "update/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "update/files.hpp"
#include "util/fd.hpp"
#include "util/sha256.hpp"
#include "util/sys.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "util/write_out.hpp"

namespace quelt::update {
namespace {

using util::sys::io_error_of;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A blocking job that gave no value: it threw, or the pool is gone.
UpdateError unfinished(const rt::JoinError& error) {
  return UpdateError::file(error.message());
}

template <class T>
UpdateResult<T> joined(std::expected<UpdateResult<T>, rt::JoinError> out) {
  if (!out) return std::unexpected(unfinished(out.error()));
  return std::move(*out);
}

// The jobs of one kind (writing, or hashing) take their turns in the body's order, each waiting on
// the pool for the one before, so that the next batch's job is on the pool as soon as the previous
// one ends instead of a round trip through the check later (a few jobs wait: kInFlight batches).
class Turns {
 public:
  // Blocks until every earlier turn has ended; false when one of them failed.
  bool wait(std::uint64_t turn) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_next == turn; });
    return !m_failed;
  }
  void end(bool ok) {
    {
      std::lock_guard lock(m_mutex);
      ++m_next;
      if (!ok) m_failed = true;
    }
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::uint64_t m_next = 0;
  bool m_failed = false;
};

// A download being written: the file, the digest of what was received, and the guard that deletes
// the file. Shared with the blocking jobs writing and hashing it, so that an aborted check deletes
// the file only once those jobs have returned.
struct Partial {
  explicit Partial(std::filesystem::path path) : guard(std::move(path)) {}
  Remove guard;  // declared first: the file is closed before it is deleted
  util::Fd fd;
  util::Sha256 hasher;        // by the hashing jobs only, one at a time, in the body's order
  std::uint64_t written = 0;  // by the writing jobs only, one at a time
  util::WriteOut write_out;   // likewise
  Turns writes;
  Turns hashes;
};

// One job's turn: ended once, as failed when the job never ran (its task aborted, the pool gone), so
// that the later jobs do not wait for it forever.
class Turn {
 public:
  Turn(std::shared_ptr<Partial> partial, Turns Partial::*turns, std::uint64_t number)
      : m_partial(std::move(partial)), m_turns(turns), m_number(number) {}
  Turn(Turn&& other) noexcept
      : m_partial(std::move(other.m_partial)), m_turns(other.m_turns), m_number(other.m_number) {}
  Turn& operator=(Turn&&) = delete;
  ~Turn() { end(false); }

  Partial& partial() { return *m_partial; }
  bool wait() { return ((*m_partial).*m_turns).wait(m_number); }
  // Ends the turn and lets the file go.
  void end(bool ok) {
    if (!m_partial) return;
    ((*m_partial).*m_turns).end(ok);
    m_partial.reset();
  }

 private:
  std::shared_ptr<Partial> m_partial;
  Turns Partial::*m_turns;
  std::uint64_t m_number;
};

using Batch = std::vector<std::string>;

// Writes the batch with as few system calls as its chunks allow.
UpdateResult<void> write_all(Partial& partial, const Batch& batch) {
  std::vector<iovec> pieces;
  pieces.reserve(batch.size());
  for (const std::string& chunk : batch)
    if (!chunk.empty()) pieces.push_back(iovec{const_cast<char*>(chunk.data()), chunk.size()});
  std::size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    auto n = util::sys::writev(partial.fd.get(), pieces.data() + first, count);
    if (!n) return std::unexpected(UpdateError::file(io_error_of(n.error())));
    partial.written += *n;
    // Skips what was written, trimming a piece written in part.
    std::size_t left = *n;
    while (left > 0 && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  partial.write_out.wrote(partial.fd.get(), partial.written);
  return {};
}

UpdateResult<void> hash_all(Partial& partial, const Batch& batch) {
  for (const std::string& chunk : batch) partial.hasher.update(chunk);
  return {};
}

// One step of a batch on the blocking pool, in its turn. The job lets the file go itself: the pool
// drops a job only after waking the check, and the file must not outlive the check's answer.
template <class Step>
asio::awaitable<UpdateResult<void>> on_pool(Turn turn, std::shared_ptr<const Batch> batch, Step step) {
  auto job = [turn = std::move(turn), batch = std::move(batch), step]() mutable -> UpdateResult<void> {
    UpdateResult<void> done = std::unexpected(UpdateError::file("étape précédente en échec"));
    if (turn.wait()) done = step(turn.partial(), *batch);
    turn.end(done.has_value());
    return done;
  };
  auto out = co_await rt::blocking(std::move(job));
  co_return joined<void>(std::move(out));
}

// A batch on the blocking pool while the next ones arrive: written by one job and added to the
// digest by another, side by side, since hashing alone runs no faster than the download.
using Step = rt::Task<UpdateResult<void>>;
struct InFlight {
  std::size_t bytes;
  Step writing;
  Step hashing;
};

// Batches handed to the pool before the download waits for the oldest.
constexpr std::size_t kInFlight = 2;

InFlight take_batch(const asio::any_io_executor& executor, const std::shared_ptr<Partial>& partial,
                    std::uint64_t number, Batch batch, std::size_t bytes) {
  auto shared = std::make_shared<const Batch>(std::move(batch));
  auto write = [](Partial& file, const Batch& chunks) { return write_all(file, chunks); };
  auto hash = [](Partial& file, const Batch& chunks) { return hash_all(file, chunks); };
  return InFlight{bytes, rt::spawn(executor, on_pool(Turn(partial, &Partial::writes, number), shared, write)),
                  rt::spawn(executor, on_pool(Turn(partial, &Partial::hashes, number), shared, hash))};
}

// Waits for the oldest batch in flight, if any: both its jobs have ended when this returns. Gives the
// bytes it wrote.
asio::awaitable<UpdateResult<std::size_t>> settle(std::deque<InFlight>& in_flight) {
  if (in_flight.empty()) co_return 0;
  InFlight batch = std::move(in_flight.front());
  in_flight.pop_front();
  auto written = co_await batch.writing.join();
  auto hashed = co_await batch.hashing.join();
  CO_TRY_VOID(joined<void>(std::move(written)));
  CO_TRY_VOID(joined<void>(std::move(hashed)));
  co_return batch.bytes;
}

// The file is flushed to disk while the download goes on (kFlushStep): starting the write-out alone
// left the disk's own cache to the final flush, which then took about half as long as the download.
struct Flushing {
  std::optional<Step> running;
  std::uint64_t unflushed = 0;
};

asio::awaitable<UpdateResult<void>> flush_on_pool(std::shared_ptr<Partial> partial) {
  auto job = [partial = std::move(partial)]() mutable -> UpdateResult<void> {
    auto flushed = util::sys::fsync(partial->fd.get());
    partial.reset();
    // Fails the download: the final flush would not report this failure again.
    if (!flushed) return std::unexpected(UpdateError::file(io_error_of(flushed.error())));
    return {};
  };
  auto out = co_await rt::blocking(std::move(job));
  co_return joined<void>(std::move(out));
}

// Waits for the flush in flight, if any.
asio::awaitable<UpdateResult<void>> end_flush(Flushing& flushing) {
  if (!flushing.running) co_return UpdateResult<void>{};
  Step running = std::move(*flushing.running);
  flushing.running.reset();
  auto flushed = co_await running.join();
  co_return joined<void>(std::move(flushed));
}

// Counts `written` more bytes in the file, takes the outcome of a flush that has ended, and starts
// the next one when enough is new.
asio::awaitable<UpdateResult<void>> keep_flushing(Flushing& flushing, const asio::any_io_executor& executor,
                                                  const std::shared_ptr<Partial>& partial,
                                                  std::size_t written) {
  flushing.unflushed += written;
  if (flushing.running && flushing.running->is_finished()) CO_TRY_VOID(co_await end_flush(flushing));
  if (!flushing.running && flushing.unflushed >= kFlushStep) {
    flushing.running.emplace(rt::spawn(executor, flush_on_pool(partial)));
    flushing.unflushed = 0;
  }
  co_return UpdateResult<void>{};
}

// Lets the partial file go on the blocking pool, where its guard deletes it.
asio::awaitable<void> discard(std::shared_ptr<Partial> partial) {
  auto job = [partial = std::move(partial)]() mutable { partial.reset(); };
  auto gone = co_await rt::blocking(std::move(job));
  (void)gone;  // without a pool the guard deletes the file wherever the last owner lets it go
}

asio::awaitable<UpdateResult<std::shared_ptr<Partial>>> create_partial(std::filesystem::path path) {
  auto job = [path = std::move(path)]() -> UpdateResult<std::shared_ptr<Partial>> {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    auto fd = util::sys::openat(AT_FDCWD, path.c_str(), kFlags, 0600);
    if (!fd) return std::unexpected(not_writable(io_error_of(fd.error())));
    auto partial = std::make_shared<Partial>(path);
    partial->fd = std::move(*fd);
    return partial;
  };
  auto out = co_await rt::blocking(std::move(job));
  co_return joined<std::shared_ptr<Partial>>(std::move(out));
}

// The announced body length, when the answer has a readable one.
std::optional<std::uint64_t> content_length(const net::Response& response) {
  const auto value = response.headers().get("content-length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

asio::awaitable<UpdateResult<net::Response>> get(const net::HttpClient& client, std::string address) {
  auto sent = co_await client.send(net::Request(std::move(address)));
  if (!sent) co_return std::unexpected(UpdateError::from_client(sent.error()));
  if (sent->status() != 200) co_return std::unexpected(UpdateError::Http{sent->status()});
  co_return std::move(*sent);
}

asio::awaitable<UpdateResult<std::string>> read_feed(const net::HttpClient& client, const url::Url& feed) {
  CO_TRY(net::Response response, co_await get(client, feed.serialize()));
  const auto announced = content_length(response);
  if (announced && *announced > kManifestMaxBytes)
    co_return std::unexpected(UpdateError::manifest("trop long"));
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(UpdateError::from_client(chunk.error()));
    if (!*chunk) break;
    if ((*chunk)->size() > kManifestMaxBytes - body.size())
      co_return std::unexpected(UpdateError::manifest("trop long"));
    body += **chunk;
  }
  co_return body;
}

// Receives the body into the partial file: each chunk counted as it arrives, then hashed and written
// in batches on the blocking pool while the next batches arrive, the file flushed as it grows. Gives
// the digest of what was written.
asio::awaitable<UpdateResult<std::string>> receive(Updater& updater, net::Response& response,
                                                   const Manifest& manifest,
                                                   std::shared_ptr<Partial> partial) {
  const auto executor = co_await asio::this_coro::executor;
  std::deque<InFlight> in_flight;
  std::uint64_t taken = 0;
  Flushing flushing;
  Batch batch;
  std::size_t batch_bytes = 0;
  std::uint64_t received = 0;
  std::optional<UpdateError> failure;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) {
      failure = UpdateError::from_client(chunk.error());
      break;
    }
    if (!*chunk) break;
    std::string data = std::move(**chunk);
    if (data.empty()) continue;
    received += data.size();
    if (received > manifest.size) {
      failure = UpdateError::rejected(fmt::format("plus de {} octets", manifest.size));
      break;
    }
    updater.set_progress(Progress{manifest.version, received, manifest.size});
    batch_bytes += data.size();
    batch.push_back(std::move(data));
    if (batch_bytes >= kWriteBatch) {
      UpdateResult<std::size_t> previous = 0;
      if (in_flight.size() >= kInFlight) previous = co_await settle(in_flight);
      if (!previous) {
        failure = std::move(previous).error();
        break;
      }
      if (auto flushed = co_await keep_flushing(flushing, executor, partial, *previous); !flushed) {
        failure = std::move(flushed).error();
        break;
      }
      in_flight.push_back(
          take_batch(executor, partial, taken++, std::exchange(batch, {}), std::exchange(batch_bytes, 0)));
    }
  }
  // Whatever happened, no job is left running once this returns.
  if (!failure && !batch.empty())
    in_flight.push_back(take_batch(executor, partial, taken++, std::move(batch), batch_bytes));
  while (!in_flight.empty()) {
    auto previous = co_await settle(in_flight);
    if (!failure && !previous) failure = std::move(previous).error();
  }
  auto flushed = co_await end_flush(flushing);
  if (failure) co_return std::unexpected(std::move(*failure));
  CO_TRY_VOID(std::move(flushed));
  if (received != manifest.size)
    co_return std::unexpected(
        UpdateError::rejected(fmt::format("{} octets reçus, {} attendus", received, manifest.size)));
  co_return partial->hasher.hex_digest();
}

asio::awaitable<UpdateResult<void>> flush_and_rename(std::shared_ptr<Partial> partial,
                                                     std::filesystem::path kept) {
  auto step = [](Partial& file, const std::filesystem::path& kept) -> UpdateResult<void> {
    if (auto flushed = util::sys::fsync(file.fd.get()); !flushed)
      return std::unexpected(UpdateError::file(io_error_of(flushed.error())));
    if (auto closed = util::sys::close(std::move(file.fd)); !closed)
      return std::unexpected(UpdateError::file(io_error_of(closed.error())));
    auto renamed = util::sys::renameat2(AT_FDCWD, file.guard.path()->c_str(), AT_FDCWD, kept.c_str(), 0);
    if (!renamed) return std::unexpected(not_writable(io_error_of(renamed.error())));
    file.guard.keep();
    return {};
  };
  auto job = [partial, kept = std::move(kept), step]() mutable -> UpdateResult<void> {
    auto done = step(*partial, kept);
    partial.reset();
    return done;
  };
  auto out = co_await rt::blocking(std::move(job));
  co_return joined<void>(std::move(out));
}

asio::awaitable<UpdateResult<Ready>> fetch(Updater& updater, net::HttpClient client, Manifest manifest,
                                           std::shared_ptr<Partial> partial) {
  CO_TRY(net::Response response, co_await get(client, manifest.url));
  if (const auto announced = content_length(response); announced && *announced != manifest.size)
    co_return std::unexpected(
        UpdateError::rejected(fmt::format("{} octets annoncés, {} attendus", *announced, manifest.size)));
  CO_TRY(std::string digest, co_await receive(updater, response, manifest, partial));
  if (digest != manifest.sha256) co_return std::unexpected(UpdateError::rejected("sha256 différent"));
  Ready ready{updater.kept_path(manifest.version), manifest.sha256, manifest.version, manifest.size};
  CO_TRY_VOID(co_await flush_and_rename(partial, ready.path));
  co_return ready;
}

// Clears the progress slot once the download ends, aborted included.
struct ProgressCleared {
  Updater& updater;
  ~ProgressCleared() { updater.set_progress(std::nullopt); }
};

asio::awaitable<UpdateResult<std::optional<Ready>>> run_check(std::shared_ptr<Updater> self,
                                                              net::HttpClient client) {
  CO_TRY(std::string body, co_await read_feed(client, self->feed()));
  CO_TRY(Manifest manifest, parse_manifest(body, self->feed()));
  // Before anything is decided on it: an unsigned offer neither downloads nor sweeps.
  if (self->key()) CO_TRY_VOID(check_signature(manifest, *self->key()));

  if (!manifest.version.is_newer_than(self->current())) {
    *self->lock() = std::nullopt;
    auto sweep_all = [self] { self->sweep(std::nullopt); };
    auto swept = co_await rt::blocking(std::move(sweep_all));
    (void)swept;  // a sweep that did not run leaves files a later one deletes
    co_return std::optional<Ready>();
  }
  if (auto ready = self->ready();
      ready && ready->version == manifest.version && ready->sha256 == manifest.sha256)
    co_return ready;

  Ready staged{self->kept_path(manifest.version), manifest.sha256, manifest.version, manifest.size};
  auto check_kept = [staged] { return verify(staged.path, staged.size, staged.sha256); };
  auto kept = co_await rt::blocking(std::move(check_kept));
  if (!kept || !*kept) {
    // Not there or not the offered file: the download replaces it.
    self->set_progress(Progress{manifest.version, 0, manifest.size});
    ProgressCleared cleared{*self};
    CO_TRY(staged, co_await self->download(client, std::move(manifest)));
  }
  auto sweep_others = [self, keep = staged.path] { self->sweep(keep); };
  auto swept = co_await rt::blocking(std::move(sweep_others));
  (void)swept;
  *self->lock() = staged;
  co_return std::optional<Ready>(std::move(staged));
}

}  // namespace

std::optional<std::filesystem::path> appimage_target(const std::optional<std::string>& variable) {
  if (!variable || variable->empty()) return std::nullopt;
  std::error_code ec;
  auto path = std::filesystem::canonical(*variable, ec);
  if (ec) return std::nullopt;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
  return path;
}

std::shared_ptr<Updater> Updater::from_env() {
  auto target = appimage_target(env("APPIMAGE"));
  if (!target) return nullptr;
  auto feed = env("QUELT_DESKTOP_UPDATE_URL");
  if (!feed || !util::is_valid_utf8(*feed)) feed = std::string(kDefaultFeed);
  std::optional<SigningKey> key;
  if (auto text = env("QUELT_DESKTOP_UPDATE_KEY"); text && !text->empty()) {
    key = SigningKey::parse(*text);
    if (!key) {
      spdlog::warn("updates: feed refused ({})",
                   UpdateError::manifest("clé de publication illisible").display());
      return nullptr;
    }
  }
  auto updater = create(std::move(*target), *feed, current_version(), std::move(key));
  if (!updater) {
    spdlog::warn("updates: feed refused ({})", updater.error().display());
    return nullptr;
  }
  return std::move(*updater);
}

UpdateResult<std::shared_ptr<Updater>> Updater::create(std::filesystem::path target, std::string_view feed,
                                                       Version current, std::optional<SigningKey> key) {
  auto address = url::Url::parse(feed);
  if (!address) return std::unexpected(UpdateError::manifest("adresse du manifeste"));
  if (auto checked = check_url(*address); !checked) return std::unexpected(std::move(checked).error());
  return std::make_shared<Updater>(Private{}, std::move(*address), std::move(target), std::move(current),
                                   std::move(key));
}

Updater::Updater(Private, url::Url feed, std::filesystem::path target, Version current,
                 std::optional<SigningKey> key)
    : m_feed(std::move(feed)),
      m_target(std::move(target)),
      m_current(std::move(current)),
      m_key(std::move(key)) {}

std::string Updater::name() const {
  const auto file_name = m_target.filename();
  if (file_name.empty()) return std::string(kDefaultName);
  return util::to_valid_utf8(file_name.native());
}

std::filesystem::path Updater::dir() const {
  auto parent = m_target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::filesystem::path Updater::kept_path(const Version& version) const {
  return dir() / fmt::format(".{}.update-{}", name(), version.text());
}

void Updater::sweep(const std::optional<std::filesystem::path>& keep) const {
  const std::string prefix = fmt::format(".{}.update-", name());
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir(), ec);
  if (ec) return;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (!util::to_valid_utf8(path.filename().native()).starts_with(prefix)) continue;
    if (keep && path == *keep) continue;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

std::optional<Ready> Updater::ready() const {
  std::lock_guard lock(m_ready_mutex);
  return m_ready;
}

std::optional<Progress> Updater::progress() const {
  std::lock_guard lock(m_progress_mutex);
  return m_progress;
}

void Updater::set_progress(std::optional<Progress> progress) {
  std::lock_guard lock(m_progress_mutex);
  m_progress = std::move(progress);
}

asio::awaitable<UpdateResult<std::optional<Ready>>> Updater::check(net::HttpClient client) {
  return run_check(shared_from_this(), std::move(client));
}

asio::awaitable<UpdateResult<Ready>> Updater::download(net::HttpClient client, Manifest manifest) {
  auto self = shared_from_this();
  const auto path = dir() / fmt::format(".{}.update-{}.part", name(), util::uuid_v4());
  CO_TRY(std::shared_ptr<Partial> partial, co_await create_partial(path));
  auto fetched = co_await fetch(*self, std::move(client), std::move(manifest), partial);
  if (!fetched) co_await discard(std::move(partial));
  co_return fetched;
}

UpdateResult<std::optional<Version>> Updater::apply() {
  std::optional<Ready> staged = std::exchange(*lock(), std::nullopt);
  if (!staged) return std::optional<Version>{};
  if (auto verified = verify(staged->path, staged->size, staged->sha256); !verified) {
    std::error_code ignored;
    std::filesystem::remove(staged->path, ignored);
    return std::unexpected(std::move(verified.error()));
  }
  if (auto replaced = replace(m_target, staged->path); !replaced) {
    *lock() = staged;
    return std::unexpected(std::move(replaced.error()));
  }
  return std::optional<Version>{std::move(staged->version)};
}

}  // namespace quelt::update
