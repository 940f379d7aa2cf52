/*
 * Runs the background loop that turns database rows, live transfers and link statuses into one set
 * of facts per link for the status board. Feed collects signals under short locks: heard notes
 * link ids and wakes the task, and gather later takes those ids in one swap. gather rebuilds all
 * marks on each pass, but reads a link's known paths again only when the cache cannot serve them.
 * run owns that cache and lends it to a blocking job, which hands it back in a Pass for the next
 * round. Marks are appended in a fixed order: transfers, planned downloads, queued operations,
 * issues, holds, pending entries, then unreadable paths.
 */
#include "drive/runtime/status.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <random>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "datadir.hpp"
#include "drive/remote/records.hpp"
#include "drive/runtime/runtime.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::runtime::status {

namespace board = quelt::drive::status;
using quelt::drive::engine::IssueKind;

using namespace std::chrono_literals;

// ---- Feed ----

Feed::Feed(std::optional<std::string> option_text, std::chrono::milliseconds idle_window)
    : m_option_text(std::move(option_text)),
      m_idle_window(idle_window),
      m_board(std::make_shared<StatusBoard>(board::PathRules{.fold_case = false, .windows = false})) {}

// Events of other kinds record no link but still wake the task. That is enough for them, since
// marks and flags are rebuilt on every gather and only the known paths depend on the heard links.
// The links are stored before the notify, so the woken task finds them.
void Feed::heard(const ffi::drive::DriveEvent& event) {
  if (std::holds_alternative<ffi::drive::DriveEvent::AllLinks>(event.value)) {
    std::lock_guard lock(m_heard_mutex);
    m_heard.all = true;
  } else if (const auto* link = std::get_if<ffi::drive::DriveEvent::Link>(&event.value)) {
    std::lock_guard lock(m_heard_mutex);
    m_heard.links.insert(link->link_id);
  }
  m_wake.notify_one();
}

// With a 120 s window and a last demand 50 s ago this gives 70 s. With one 130 s ago the
// difference is -10 s, which the clamp turns into zero; run compares with exactly zero, so a
// negative value would not count as idle there.
std::optional<std::chrono::steady_clock::duration> Feed::idle_in() const {
  if (m_live.load() || m_clients->load() != 0) return std::nullopt;
  std::lock_guard lock(m_demand_mutex);
  if (!m_last_demand) return std::chrono::steady_clock::duration::zero();
  const auto left = m_idle_window - (std::chrono::steady_clock::now() - *m_last_demand);
  return std::max(left, std::chrono::steady_clock::duration::zero());
}

HeardLinks Feed::take_heard() {
  std::lock_guard lock(m_heard_mutex);
  // The replacement spells out all = false because a default HeardLinks has it true. That default
  // is what makes the first gather read every link.
  return std::exchange(m_heard, HeardLinks{.links = {}, .all = false});
}

// Only sets the flag and does not wake the task, so it suits a caller that is about to gather
// anyway, as run is.
void Feed::hear_all() {
  std::lock_guard lock(m_heard_mutex);
  m_heard.all = true;
}

bool Feed::sign_out() {
  m_token.cancel();
  return m_live.exchange(false);
}

// ---- Opening and reading ----

Result<sqlite::Connection> open(const std::filesystem::path& account_dir) {
  auto connection = TRY(datadir::open_state(account_dir));
  TRY_VOID(connection.exec("PRAGMA query_only = true"));
  return connection;
}

std::vector<std::string> spellings(std::string_view root) {
  std::vector<std::string> out{util::to_valid_utf8(root)};
  std::error_code failed;
  // Resolved from the bytes as given, not from the repaired text in out, because a replaced byte
  // would name a different path. The error code overload reports a missing root through failed
  // instead of throwing, and then the given spelling stands alone.
  const auto resolved = std::filesystem::canonical(std::filesystem::path(root), failed);
  if (failed) return out;
  std::string text = util::to_valid_utf8(resolved.native());
  if (text != out.front()) out.push_back(std::move(text));
  return out;
}

std::optional<PathState> issue_state(IssueKind kind) {
  // There is no default case, so a kind left out of the switch reaches the last return and marks
  // nothing.
  switch (kind) {
    case IssueKind::RootUnavailable:
    case IssueKind::NoAccess:
    case IssueKind::AccessLost:
    case IssueKind::RootMoved:
      return PathState::Stopped;
    case IssueKind::NameRefused:
    case IssueKind::TooLarge:
    case IssueKind::NotSent:
    case IssueKind::Refused:
      return PathState::Failed;
    case IssueKind::MassDeletion:
    case IssueKind::Locked:
    case IssueKind::OtherDevice:
    case IssueKind::Unsynced:
      return PathState::Warning;
    case IssueKind::DeleteRestored:
    case IssueKind::ConflictKept:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

using Marks = std::vector<std::pair<std::string, PathState>>;
using Statuses = std::map<std::string, LinkStatus, std::less<>>;

struct LinkRow {
  std::string id;
  std::string stored;  // the root's bytes as stored
  std::string root;    // the same as UTF-8, lossy
  bool stopped = false;
};

// Accepts null, which is what MarkBook::status gives for a link without a status; such a link
// counts as not offline.
bool is_offline(const LinkStatus* status) {
  return status && std::holds_alternative<ffi::drive::DriveLinkState::Offline>(status->state.value);
}

// The marks of each link, appended in the order the gather reads their sources.
class MarkBook {
 public:
  MarkBook(const Statuses& statuses, const quelt::drive::gate::ReceiveGate& gate)
      : m_statuses(statuses), m_gate(gate) {}

  // The maps use std::less<>, so a lookup works on the string_view and a std::string key is built
  // only for a link's first mark. Several marks for one path are all kept.
  void add(std::string_view link, std::string path, PathState state) {
    auto it = m_marks.find(link);
    if (it == m_marks.end()) it = m_marks.emplace(std::string(link), Marks{}).first;
    it->second.emplace_back(std::move(path), state);
  }
  // Moves the marks out, so it is good for one call per link, after the last add. Marks of a link
  // that has no drive_link row are not taken and go away with the book.
  Marks take(const std::string& link) {
    auto it = m_marks.find(link);
    return it == m_marks.end() ? Marks{} : std::move(it->second);
  }

  const LinkStatus* status(std::string_view link) const {
    auto it = m_statuses.find(link);
    return it == m_statuses.end() ? nullptr : &it->second;
  }
  // The receive gate holds the link's downloads for lack of room (asked once per link).
  bool no_room(std::string_view link) {
    // The answer is remembered so that pending_marks, which asks once per row, and the link's own
    // flag in gather agree within one pass, even if the gate changes meanwhile.
    auto it = m_no_room.find(link);
    if (it == m_no_room.end()) {
      const auto held = m_gate.held(link);
      it = m_no_room.emplace(std::string(link), held && held->no_room).first;
    }
    return it->second;
  }

 private:
  const Statuses& m_statuses;
  const quelt::drive::gate::ReceiveGate& m_gate;
  std::map<std::string, Marks, std::less<>> m_marks;
  std::map<std::string, bool, std::less<>> m_no_room;
};

void add_op_marks(MarkBook& book, std::string_view link, const quelt::drive::remote::Op& op,
                  PathState state) {
  using Op = quelt::drive::remote::Op;
  if (const auto* upload = op.get<Op::Upload>()) book.add(link, upload->rel_path, state);
  if (const auto* mkdir = op.get<Op::Mkdir>()) book.add(link, mkdir->rel_path, state);
  if (const auto* remove = op.get<Op::Delete>()) book.add(link, remove->rel_path, state);
  // A move marks both ends: moving a.txt to b/a.txt in state Pending gives two Pending marks, one
  // for each path.
  if (const auto* move = op.get<Op::Move>()) {
    book.add(link, move->from, state);
    book.add(link, move->to, state);
  }
}

Result<void> queued_marks(sqlite::Connection& db, MarkBook& book,
                          const std::unordered_set<std::string>& running) {
  // The inner join leaves out operations without a queue row and queue rows that belong to no
  // drive operation.
  auto stmt = TRY(db.prepare(
      "SELECT o.key, o.link_id, o.op, q.state, q.last_error FROM drive_op o JOIN queue_action q ON "
      "q.idempotency_key = o.key"));
  while (TRY(stmt.step())) {
    auto [key, link, text, state, last_error] =
        TRY((stmt.row<std::string, std::string, std::string_view, std::string_view,
                      std::optional<std::string>>()));
    // A running transfer has already been marked Uploading or Downloading by gather; without this
    // skip its path would carry a queue mark as well.
    if (running.contains(key)) continue;  // its transfer shows
    auto op = quelt::drive::remote::Op::deserialize(text);
    if (!op) continue;
    PathState mark = PathState::Pending;
    // The first match wins. A blocked action whose last error starts with NETWORK is therefore
    // Failed, while one in any other state but conflict with that error is Offline, even if the
    // link itself is not.
    if (state == "conflict") {
      mark = PathState::Conflict;
    } else if (state == "blocked") {
      mark = PathState::Failed;
    } else if ((last_error && last_error->starts_with("NETWORK")) || is_offline(book.status(link))) {
      mark = PathState::Offline;
    }
    add_op_marks(book, link, *op, mark);
  }
  return {};
}

Result<void> issue_marks(sqlite::Connection& db, MarkBook& book) {
  auto stmt = TRY(db.prepare("SELECT link_id, rel_path, kind FROM drive_issue"));
  while (TRY(stmt.step())) {
    auto [link, path, kind_text] = TRY((stmt.row<std::string_view, std::string, std::string_view>()));
    const auto kind = IssueKind::parse(kind_text);
    // A kind that does not parse is passed over, so one unknown row does not fail the whole
    // gather.
    if (!kind) continue;
    if (const auto state = issue_state(*kind)) book.add(link, std::move(path), *state);
  }
  return {};
}

Result<void> hold_marks(sqlite::Connection& db, MarkBook& book) {
  auto stmt = TRY(db.prepare("SELECT link_id, rel_path, code, attempts FROM drive_hold"));
  while (TRY(stmt.step())) {
    auto [link, path, code, attempts] =
        TRY((stmt.row<std::string_view, std::string, std::string_view, std::int64_t>()));
    // A failed move becomes visible from the third attempt: with attempts at 2 nothing is marked,
    // with 3 the path is Failed. A refused step-up counts at once, and holds with other codes add
    // no mark.
    const bool failed = (code == quelt::drive::engine::kHoldMoveFailed && attempts >= 3) ||
                        code == quelt::drive::engine::kHoldStepUpRefused;
    if (failed) book.add(link, std::move(path), PathState::Failed);
  }
  return {};
}

Result<void> pending_marks(sqlite::Connection& db, MarkBook& book) {
  auto stmt = TRY(db.prepare("SELECT link_id, rel_path FROM drive_pending"));
  while (TRY(stmt.step())) {
    auto [link, path] = TRY((stmt.row<std::string_view, std::string>()));
    const LinkStatus* status = book.status(link);
    PathState mark = PathState::Pending;
    // The order sets which reason is shown when several apply: a paused link that also lacks room
    // shows NoRoom, and a paused link that is offline shows Paused.
    if (book.no_room(link)) {
      mark = PathState::NoRoom;
    } else if (status && status->paused) {
      mark = PathState::Paused;
    } else if (is_offline(status)) {
      mark = PathState::Offline;
    }
    book.add(link, std::move(path), mark);
  }
  return {};
}

// The hashes of the link's drive_item paths, through the reader's prepared statement.
Result<std::shared_ptr<const board::Known>> known_of(Reader& reader, const board::PathRules& rules,
                                                     const std::string& link) {
  if (!reader.known_paths) {
    reader.known_paths.emplace(
        TRY(reader.connection.prepare("SELECT rel_path FROM drive_item WHERE link_id = ?1")));
  }
  sqlite::Statement& stmt = *reader.known_paths;
  // The statement is shared by all links and gathers, and an earlier call may have returned on an
  // error halfway through its rows. SQLite refuses to bind to a statement that has been stepped
  // and not reset.
  stmt.reset();
  TRY_VOID(stmt.bind_all(link));
  board::KnownBuilder builder(rules);
  while (TRY(stmt.step())) builder.add(TRY(stmt.column<std::string_view>(0)));
  stmt.reset();
  return std::move(builder).build();
}

}  // namespace

Result<std::vector<LinkFacts>> gather(const Shared& shared, Reader& reader, Cache& cache) {
  Feed& feed = *shared.feed();
  const board::PathRules rules = feed.board()->rules();
  // Taken before any row is read, so a change heard while the gather runs stays noted for the next
  // one.
  const HeardLinks heard = feed.take_heard();
  const Statuses statuses = shared.statuses();

  std::vector<LinkRow> rows;
  {
    auto stmt = TRY(reader.connection.prepare("SELECT id, local_root, stopped FROM drive_link"));
    while (TRY(stmt.step())) {
      LinkRow row;
      row.id = TRY(stmt.column<std::string>(0));
      // A root that is not UTF-8 is compared in its lossy form.
      row.stored = TRY(stmt.column<std::string>(1));
      row.root = util::to_valid_utf8(row.stored);
      // Any value that is not NULL means stopped, even 0 or an empty text.
      row.stopped = !stmt.column_is_null(2);
      rows.push_back(std::move(row));
    }
  }
  // Drops the entries of links whose row is gone, so the cache does not grow with removed links,
  // and an id that comes back is read afresh.
  std::erase_if(cache, [&rows](const auto& entry) {
    return std::none_of(rows.begin(), rows.end(),
                        [&entry](const LinkRow& row) { return row.id == entry.first; });
  });

  MarkBook book(statuses, shared.gate());
  const auto seen = shared.activity().snapshot();
  std::unordered_set<std::string> running;
  for (const auto& transfer : seen.running) {
    const bool upload = transfer.direction == quelt::drive::activity::Direction::Upload;
    book.add(transfer.link, transfer.path, upload ? PathState::Uploading : PathState::Downloading);
    // The action is matched against drive_op keys in queued_marks. A transfer without one still
    // gets its mark but suppresses no queued operation.
    if (transfer.action) running.insert(*transfer.action);
  }
  for (auto& [link, path] : shared.activity().planned_downloads())
    book.add(link, std::move(path), PathState::Pending);
  TRY_VOID(queued_marks(reader.connection, book, running));
  TRY_VOID(issue_marks(reader.connection, book));
  TRY_VOID(hold_marks(reader.connection, book));
  TRY_VOID(pending_marks(reader.connection, book));

  std::vector<LinkFacts> facts;
  facts.reserve(rows.size());
  // Each row yields facts, even when the link has no in-memory status; it is then neither paused
  // nor offline, and is stopped only if its row says so.
  for (auto& row : rows) {
    auto entry = cache.find(row.id);
    const bool refresh =
        heard.all || heard.links.contains(row.id) || entry == cache.end() || entry->second.root != row.root;
    if (refresh) {
      // Read before the old spellings are moved out below, so that a database error returns while
      // the cache entry is still whole.
      auto known = TRY(known_of(reader, rules, row.id));
      // Spellings depend on the root, so a link that was merely heard keeps them and skips the
      // filesystem call. A changed root or a new entry has them worked out again.
      std::vector<std::string> spelled = entry != cache.end() && entry->second.root == row.root
                                             ? std::move(entry->second.spellings)
                                             : spellings(row.stored);
      cache.insert_or_assign(row.id, Cached{row.root, std::move(spelled), std::move(known)});
      entry = cache.find(row.id);
    }
    const Cached& cached = entry->second;
    const LinkStatus* status = book.status(row.id);
    LinkFacts link;
    link.id = row.id;
    link.spellings = cached.spellings;
    link.marks = book.take(row.id);
    if (status) {
      for (const auto& path : *status->unreadable) link.marks.emplace_back(path, PathState::Warning);
      link.left_out = *status->left_out;
    }
    link.known = cached.known;
    link.paused = status && status->paused;
    link.offline = is_offline(status);
    link.no_room = book.no_room(row.id);
    link.stopped =
        row.stopped ||
        (status && std::holds_alternative<ffi::drive::DriveLinkState::Stopped>(status->state.value));
    facts.push_back(std::move(link));
  }
  return facts;
}

// ---- The task ----

namespace {

enum class Woke { Heard, Timer, Idle, Demand };

asio::awaitable<Woke> when(asio::awaitable<void> event, Woke woke) {
  co_await std::move(event);
  co_return woke;
}

// The first of the four events, tried from a random one so that none is always preferred.
asio::awaitable<Woke> first_event(std::shared_ptr<Feed> feed,
                                  std::optional<std::chrono::steady_clock::duration> idle,
                                  std::size_t start) {
  // Without an idle limit that branch never wins: the 30 s timer always comes first.
  const auto idle_limit = idle ? *idle : std::chrono::steady_clock::duration(24h);
  // All four waits are built on every call, whichever wins. The feed is held by value, which keeps
  // its notifiers alive while this coroutine is suspended.
  std::array<asio::awaitable<Woke>, 4> branches = {
      when(feed->wake().notified(), Woke::Heard),
      when(rt::sleep(30s), Woke::Timer),
      when(rt::sleep(idle_limit), Woke::Idle),
      when(feed->demand().notified(), Woke::Demand),
  };
  // Four consecutive indices modulo 4 are all different, so each branch is moved exactly once.
  // With start = 6 the order is 2, 3, 0, 1: Idle, Demand, Heard, Timer.
  auto op = rt::select(std::move(branches[start % 4]), std::move(branches[(start + 1) % 4]),
                       std::move(branches[(start + 2) % 4]), std::move(branches[(start + 3) % 4]));
  auto first = co_await std::move(op);
  co_return std::visit([](Woke woke) { return woke; }, first);
}

// What a gather job hands back: the cache returns on failure too, so a database error does not
// force every link to be read again.
struct Pass {
  Cache cache;
  std::optional<error::Error> failure;
};

// Held for the whole of a gather.
struct LockedReader {
  explicit LockedReader(sqlite::Connection connection) : reader(std::move(connection)) {}
  std::mutex mutex;
  Reader reader;
};

}  // namespace

asio::awaitable<void> run(std::shared_ptr<Shared> shared) {
  const std::shared_ptr<Feed> feed = shared->feed();
  auto opening = [dir = shared->session().dir()] { return open(dir); };
  auto opened = co_await rt::on_pool(std::move(opening), rt::Unfinished::Io);
  if (!opened) {
    spdlog::warn("status: state.sqlite could not be opened, no badges");
    co_return;
  }
  auto reader = std::make_shared<LockedReader>(std::move(*opened));
  Cache cache;
  std::minstd_rand random(std::random_device{}());
  for (;;) {
    if (feed->idle_in() == std::chrono::steady_clock::duration::zero()) {
      // While idle the board and the cache are emptied together, and hear_all makes the first
      // gather after the pause a full one.
      cache.clear();
      feed->board()->forget();
      feed->hear_all();
      // Idleness is checked again after each wake, since a demand signal may be left over from a
      // client that has already gone.
      while (feed->idle_in() == std::chrono::steady_clock::duration::zero())
        co_await feed->demand().notified();
    }
    // Signals so far are covered by this gather, which takes the heard links afresh: a burst costs
    // one gather. Those that come during it are kept for one more.
    (void)feed->wake().try_take();
    (void)feed->demand().try_take();
    // The captured shared pointers keep the drive state and the reader alive for as long as the
    // job exists, even if this coroutine is dropped first. The lambda is mutable because the cache
    // is changed in place and then moved into the Pass.
    auto work = [shared, reader, cache = std::move(cache)]() mutable {
      Result<std::vector<LinkFacts>> facts = [&] {
        std::lock_guard lock(reader->mutex);
        return gather(*shared, reader->reader, cache);
      }();
      // Failed gathers are counted as well. On failure nothing is published, so the board keeps
      // what it had.
      shared->feed()->count_gather();
      if (!facts) return Pass{std::move(cache), std::move(facts).error()};
      shared->feed()->board()->publish(std::move(*facts));
      return Pass{std::move(cache), std::nullopt};
    };
    auto done = co_await rt::blocking(std::move(work));
    if (done) {
      cache = std::move(done->cache);
      if (done->failure) spdlog::warn("status: gathering failed ({})", done->failure->display());
    } else {
      cache = {};  // lost with the job: every link is read again
      spdlog::warn("status: gathering failed ({})",
                   rt::unfinished_error(done.error(), rt::Unfinished::Io).display());
    }

    // Computed before the wait, so a client that leaves during it is noticed only on the next
    // pass; the 30 s timer bounds that delay.
    const auto idle = feed->idle_in();
    auto waiting = first_event(feed, idle, random());
    const Woke woke = co_await std::move(waiting);
    // After 30 s without another signal every link is read again, which picks up changes that no
    // event announced.
    if (woke == Woke::Timer) feed->hear_all();
    // Demand is not delayed, so a newly registered client gets its facts without the pause. Events
    // that arrive during the pause are covered by the next gather.
    if (woke == Woke::Heard || woke == Woke::Timer) co_await rt::sleep(300ms);
  }
}

}  // namespace quelt::drive::runtime::status
