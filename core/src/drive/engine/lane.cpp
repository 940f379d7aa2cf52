/*
 * Takes a queued drive operation from its stored row to an answer for the queue, and keeps the
 * mutex-guarded sets of snapshot paths. `prepare` reloads the operation and ends it with a drop
 * answer when a check fails; otherwise it sends it through the remote store. Two answers are then
 * adjusted: a too-large drop gains the upload route, and a 423 becomes a wait until enough of them
 * have been counted. The drop codes put into answers here are what `complete` later reads to
 * choose between applying an operation and recording its refusal.
 */
#include "drive/engine/lane.hpp"

#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include "drive/engine/checks.hpp"
#include "drive/engine/store.hpp"
#include "drive/remote/helpers.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "session.hpp"
#include "util/json.hpp"

namespace quelt::drive::engine {
namespace {

queue::Prepared drop(std::string_view code) {
  return queue::Prepared{queue::Prepared::Done{remote::dropped(code)}};
}

// The answer a step hands back, when it has one.
const api::ApiResponse* answer_of(const queue::Prepared& step) {
  // The pointer leads into `step`, so it holds only while `step` lives and keeps the same
  // alternative. A Wait has no answer and gives null.
  if (const auto* done = std::get_if<queue::Prepared::Done>(&step.value)) return &done->response;
  if (const auto* sent = std::get_if<queue::Prepared::Sent>(&step.value)) return &sent->response;
  return nullptr;
}

// A 2xx answer that carried the operation out. A made-up drop answer is a 200 too, but nothing
// went up: the board must not list it among the finished transfers.
bool carried_out(const queue::Prepared& step) {
  const api::ApiResponse* answer = answer_of(step);
  if (answer == nullptr || answer->status < 200 || answer->status > 299) return false;
  return !remote::dropped_code(answer->text());
}

// One more "locked" answer counted in the action's upload state; true when this one goes to the
// queue's judgement (the count then starts again).
Result<bool> count_locked(const remote::UploadStore& uploads, std::string_view key) {
  const std::optional<remote::UploadState> loaded = TRY(uploads.load(key));
  // Starts from the loaded state because `save` is given the whole record: a fresh one would lose
  // what else the upload had stored. An action without a row starts from defaults and counts as
  // its first.
  remote::UploadState next = loaded.value_or(remote::UploadState{});
  // Widened to 64 bits so that the addition cannot wrap. With kLockedRounds at 48, a stored 46
  // gives 47, which is saved and answers false; a stored 47 gives 48, which saves 0 and answers
  // true.
  const std::uint64_t seen = loaded ? std::uint64_t{loaded->locked} + 1 : 1;
  const bool hand_on = seen >= kLockedRounds;
  next.locked = hand_on ? 0 : static_cast<std::uint32_t>(seen);
  TRY_VOID(uploads.save(key, next));
  return hand_on;
}

}  // namespace

std::optional<std::int64_t> answer_size(std::string_view body) {
  auto parsed = util::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto found = parsed->find("size");
  if (found == parsed->end()) return std::nullopt;
  // The unsigned test must come first, since is_number_integer() also holds for unsigned values:
  // 9223372036854775808 would otherwise come out negative instead of being rejected as above the
  // signed range.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

bool via_job(std::string_view body) {
  auto parsed = util::parse_strict(body);
  return parsed && parsed->is_object() && parsed->contains(remote::kViaJobMember);
}

void SpoolSet::insert(std::filesystem::path path) {
  std::lock_guard lock(m_mutex);
  m_paths.insert(std::move(path));
}

void SpoolSet::erase(const std::filesystem::path& path) {
  std::lock_guard lock(m_mutex);
  m_paths.erase(path);
}

bool SpoolSet::contains(const std::filesystem::path& path) const {
  std::lock_guard lock(m_mutex);
  return m_paths.contains(path);
}

bool SpoolSet::empty() const {
  std::lock_guard lock(m_mutex);
  return m_paths.empty();
}

// The returned set is built before the guard is released, so the caller can walk it without the
// mutex while others insert.
std::set<std::filesystem::path> SpoolSet::copy() const {
  std::lock_guard lock(m_mutex);
  return m_paths;
}

// Swapping empties the set in one step under the lock: a path inserted afterwards stays for the
// next call, whereas a separate copy and clear could lose one inserted in between.
std::set<std::filesystem::path> SpoolSet::take() {
  std::set<std::filesystem::path> taken;
  std::lock_guard lock(m_mutex);
  taken.swap(m_paths);
  return taken;
}

DriveLane::DriveLane(std::string link_id, std::shared_ptr<remote::RemoteDrive> remote,
                     std::shared_ptr<remote::LockedConnection> state,
                     std::shared_ptr<ThumbnailHook> upload_hook, Clock clock,
                     std::shared_ptr<SpoolSet> released_spool, activity::Activity activity,
                     net::Throttle throttle)
    : m_link_id(std::move(link_id)),
      m_remote(std::move(remote)),
      m_state(std::move(state)),
      m_upload_hook(std::move(upload_hook)),
      m_clock(std::move(clock)),
      m_released_spool(std::move(released_spool)),
      m_activity(std::move(activity)),
      m_throttle(std::move(throttle)) {}

asio::awaitable<Result<queue::Prepared>> DriveLane::prepare(api::Api api, queue::Action action) {
  // The frame keeps its own shares: nothing of the lane is read after the first wait.
  const std::shared_ptr<remote::LockedConnection> state = m_state;
  const std::shared_ptr<remote::RemoteDrive> store = m_remote;
  const activity::Activity board = m_activity;
  const net::Throttle throttle = m_throttle;
  const std::string link_id = m_link_id;
  const std::string key = action.key;

  // The job captures its own copies, so it stays valid on the pool thread even if this coroutine
  // is dropped while waiting for it.
  auto reload = [state, key] {
    auto guard = state->lock();
    return op_of(*guard, key);
  };
  CO_TRY(std::optional<remote::Op> stored, co_await rt::on_pool(std::move(reload), rt::Unfinished::Io));
  if (!stored) co_return drop(kOpMissing);
  const remote::Op op = std::move(*stored);
  const auto* upload = op.get<remote::Op::Upload>();

  if (upload != nullptr) {
    std::error_code failed;
    // The error_code overload does not throw; a path that cannot be examined counts as missing,
    // just like a directory.
    if (!std::filesystem::is_regular_file(upload->spool, failed)) co_return drop(kSpoolMissing);
  }
  // A folder deletion takes its content along, so the remote folder is listed again just before
  // the request and compared with the items stored under that path. A difference found by `unseen`
  // ends the action as FOLDER_CHANGED before anything is deleted.
  if (const auto* deletion = op.get<remote::Op::Delete>(); deletion != nullptr && deletion->is_folder) {
    auto listing = store->walk(api, deletion->rel_path, remote::ListedReporter{});
    Result<std::vector<remote::RemoteEntry>> listed = co_await std::move(listing);
    if (listed) {
      auto read = [state, link_id, path = deletion->rel_path] {
        auto guard = state->lock();
        return items_under(*guard, link_id, path);
      };
      CO_TRY(const ItemMap known, co_await rt::on_pool(std::move(read), rt::Unfinished::Io));
      if (unseen(*listed, known)) co_return drop(kFolderChanged);
    } else if (!listed.error().is<error::InvalidResponse>()) {
      // A folder already gone (or a listing refused by status) lets the deletion go ahead.
      co_return std::unexpected(std::move(listed).error());
    }
  }

  std::optional<activity::Transfer> transfer;
  std::shared_ptr<activity::Meter> meter;
  if (upload != nullptr) {
    transfer.emplace(board.start(link_id, upload->rel_path, activity::Direction::Upload, upload->size, key));
    meter = transfer->meter();
  }
  // The throttle applies to every operation; the meter stays null for those that are not uploads.
  const activity::Current current{throttle, std::move(meter)};
  auto sending = store->send(api, action, op, remote::UploadStore(state), api::Transfer(current));
  Result<queue::Prepared> sent = co_await std::move(sending);
  if (transfer) {
    if (sent && carried_out(*sent)) transfer->finished();
    // Ends the board's transfer as soon as sending is over, before the error return and the waits
    // below, so that it does not look active while the route is asked for or the lock counted.
    transfer.reset();
  }
  if (!sent) co_return std::unexpected(std::move(sent).error());
  queue::Prepared step = std::move(*sent);

  // `complete` stores the route in the TOO_LARGE hold, which stops fitting once the route changes.
  // When the route cannot be learned the answer stays as it is, and the hold rests on size and
  // modification time alone.
  if (auto* done = std::get_if<queue::Prepared::Done>(&step.value);
      done != nullptr && upload != nullptr &&
      remote::dropped_code(done->response.text()) == remote::kTooLarge) {
    auto asking = store->upload_route(api);
    const std::optional<std::string> route = co_await std::move(asking);
    if (route) done->response = remote::dropped_too_large(*route);
  }

  if (const auto* answer = std::get_if<queue::Prepared::Sent>(&step.value);
      answer != nullptr && answer->response.status == 423) {
    auto count = [uploads = remote::UploadStore(state), key] { return count_locked(uploads, key); };
    CO_TRY(const bool hand_on, co_await rt::on_pool(std::move(count), rt::Unfinished::Io));
    // Below the threshold the 423 is replaced by a wait and the queue never sees it; on the 48th
    // it falls through unchanged for the queue to judge.
    if (!hand_on) co_return queue::Prepared{queue::Prepared::Wait{std::string(kTransferInProgress)}};
  }
  co_return std::move(step);
}

}  // namespace quelt::drive::engine
