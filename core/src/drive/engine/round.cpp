// One synchronisation round of a link, step by step: admission, the local root, the lane's
// refusals and the link's rights, conflicts settled, the pull and what it found about the remote
// root and moves, the scan through the stabilizer, reconciliation, the queue, and the commit.
// Every file and database step runs as a job on the blocking pool that owns what it reads; the
// round keeps its values in its own frame between them.
#include "drive/engine/round.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drive/engine/spool.hpp"
#include "drive/remote/helpers.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"

namespace quelt::drive::engine {

namespace {

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F fn) {
  co_return co_await rt::on_pool(std::move(fn), rt::Unfinished::Io);
}

// A root check or scan whose job did not finish counts as a root failure with the job's text.
root::ScanError unfinished_root(const rt::JoinError& failure) {
  return root::ScanError(error::IoError::other(failure.message()));
}

// A root check or scan that throws counts as the root's failure, as one whose job did not finish.
template <class F>
auto or_root_failure(F step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    return std::unexpected(unfinished_root(rt::JoinError::from_current_exception()));
  }
}

// What the steps before the pull leave: the stop for want of access, or the conflicts kept, the
// stored state and where the pull starts.
struct Prepared {
  bool no_access = false;
  std::uint64_t conflicts = 0;
  ItemMap items;
  BusyPaths busy;
  Records records;
  PullStart from;
  // What the commit would meet, when read with the rest in one transaction.
  std::optional<StoredRound> stored;
};

// The link as stored and whether it is stopped; for a link that goes on, its root's failure, or
// else the queue's refusals and the link's access mode.
struct Admitted {
  std::optional<link::Link> link;
  std::optional<std::string> stopped;
  std::optional<root::ScanError> root_failure;
  std::vector<queue::BlockedAction> blocked;
  bool folders = false;
  // The link's issues that a round clears, as the admission read them: only the round records
  // them, so a clear is written only where one was there.
  bool root_unavailable_issue = false;
  bool no_access_issue = false;
  // Read ahead for a round whose rights change nothing: the rights this engine stored last, and
  // what the steps before the pull would read.
  std::optional<std::string> stored_rights;
  std::optional<Prepared> ahead;
};

// The admission's reads of the link, in one read transaction: each statement outside one takes
// and drops the database's read lock. The access mode and issues only for a link that goes on.
Result<void> read_admission(sqlite::Connection& db, std::string_view id, Admitted& admitted) {
  sqlite::Transaction reading = TRY(db.begin(sqlite::Begin::Deferred));
  admitted.link = TRY(link::Link::load(db, id));
  if (admitted.link) admitted.stopped = TRY(link::Link::stopped(db, id));
  if (admitted.link && !admitted.stopped) {
    admitted.folders = TRY(link::Link::folder_access(db, id));
    for (const IssueKind kind : TRY(link_issues(db, id))) {
      if (kind == IssueKind::RootUnavailable) admitted.root_unavailable_issue = true;
      if (kind == IssueKind::NoAccess) admitted.no_access_issue = true;
    }
  }
  return reading.commit();
}

// The stored state and where the pull starts, in one read transaction, when no orphan row and no
// placed download wait to be written first; else false, and nothing read.
Result<bool> read_prepared(Engine& engine, sqlite::Connection& db, const link::Link& link, Prepared& prepared) {
  sqlite::Transaction reading = TRY(db.begin(sqlite::Begin::Deferred));
  if (TRY(has_orphan_rows(db, link.id)) || TRY(has_placings(db, link.id))) {
    TRY_VOID(reading.commit());
    return false;
  }
  prepared.items = TRY(read_items(db, link.id));
  prepared.busy = TRY(busy_paths(db, link.id));
  prepared.records = TRY(read_records(db, link.id));
  prepared.from = TRY(read_pull_start(db, link, millis(engine.config().clock())));
  prepared.stored = TRY(stored_round(db, link.id, prepared.from.at));
  TRY_VOID(reading.commit());
  return true;
}

// What the steps before the pull would read, read with the admission: it serves a round whose rights
// come back as stored. Nothing when no rights are known stored (the round stores them), the lane
// holds a conflict to settle, or an orphan row or a placed download waits to be written first.
Result<void> read_ahead(Engine& engine, const link::Link& link, Admitted& admitted) {
  admitted.stored_rights = engine.stored_rights(link.id);
  if (!admitted.stored_rights) return {};
  const queue::Lane lane = queue::Lane::drive(link.id);
  const std::vector<queue::BlockedAction> conflicts = TRY(engine.queue().conflicts());
  const auto of_lane = [&lane](const queue::BlockedAction& action) { return action.lane == lane; };
  if (std::any_of(conflicts.begin(), conflicts.end(), of_lane)) return {};
  Prepared prepared;
  auto guard = engine.state();
  if (TRY(read_prepared(engine, *guard, link, prepared))) admitted.ahead = std::move(prepared);
  return {};
}

// The rights the store gave kept; without the view right, NoAccess recorded and nothing more. Else
// access back (`no_access_issue`: the admission found the issue) and, unless refused, conflicts
// settled, orphan rows gone, placed downloads recorded, the stored state read and where the pull
// starts. One job, in that order: each trip to the blocking pool costs an idle round two thread
// wake-ups.
Result<Prepared> prepare(Engine& engine, const link::Link& link, Runtime& runtime, const Granted& granted,
                         bool folders, bool refused, bool no_access_issue) {
  if (granted.answer) TRY_VOID(engine.keep_rights(link.id, runtime, *granted.answer, folders));
  Prepared prepared;
  if (!granted.rights.view) {
    TRY_VOID(engine.issue(link.id, "", IssueKind::NoAccess, kNoAccessText));
    prepared.no_access = true;
    return prepared;
  }
  if (no_access_issue) TRY_VOID(engine.clear_issue(link.id, "", IssueKind::NoAccess));
  if (refused) return prepared;
  prepared.conflicts = TRY(engine.settle_conflicts(link));
  {
    auto guard = engine.state();
    if (TRY(read_prepared(engine, *guard, link, prepared))) return prepared;
    TRY_VOID(delete_orphan_rows(*guard, link.id));
    // Downloads an earlier process placed without recording them, before anything reads the items.
    TRY_VOID(settle_placings(*guard, link));
  }
  prepared.items = TRY(engine.items(link.id));
  prepared.busy = TRY(engine.busy_paths(link.id));
  prepared.records = TRY(engine.records(link.id));
  prepared.from = TRY(engine.pull_start(link));
  return prepared;
}

// What the remote moves leave: the items re-keyed, the pull, the report.
struct AfterMoves {
  ItemMap items;
  Pulled pulled;
  SyncReport report;
};

// What the scan leaves once its skipped entries and the stabilizer are heard.
struct AfterScan {
  local::LocalTree scan;
  ItemMap items;
  SyncReport report;
  Steadied steadied;
};

}  // namespace

asio::awaitable<Result<SyncReport>> Engine::round(link::Link given) {
  const std::shared_ptr<Engine> self = shared_from_this();

  // Load, then admission: only the id of the link given is used; a stopped link does nothing
  // until it is resumed; the link's access mode is read with it. Then the local root, before
  // anything beneath it is touched (found, its issue goes), and the lane's refusals: one job, in
  // that order.
  auto admit = [self, id = given.id]() -> Result<Admitted> {
    Admitted admitted;
    {
      auto guard = self->state();
      TRY_VOID(read_admission(*guard, id, admitted));
    }
    if (!admitted.link || admitted.stopped) return admitted;
    const link::Link& link = *admitted.link;
    auto checked = or_root_failure([&] { return root::check_root(link.local_root, link.root, link.id); });
    if (!checked) {
      admitted.root_failure.emplace(std::move(checked).error());
      return admitted;
    }
    if (admitted.root_unavailable_issue) TRY_VOID(self->clear_issue(link.id, "", IssueKind::RootUnavailable));
    admitted.blocked = TRY(self->queue().blocked());
    TRY_VOID(read_ahead(*self, link, admitted));
    return admitted;
  };
  CO_TRY(Admitted admitted, co_await on_pool(std::move(admit)));
  if (!admitted.link) co_return std::unexpected(error::Error::invalid_input("liaison inconnue"));
  link::Link link = std::move(*admitted.link);
  SyncReport report;
  if (admitted.stopped) {
    report.stop = *admitted.stopped;
    co_return report;
  }
  if (admitted.root_failure) {
    auto stop = [self, link, failure = *admitted.root_failure, report] {
      return self->stop_root(link, failure, report);
    };
    co_return co_await on_pool(std::move(stop));
  }

  const std::shared_ptr<Runtime> here = runtime(link);
  const queue::Lane lane = queue::Lane::drive(link.id);

  // Temporaries of downloads cut short by an earlier process: once per runtime.
  if (!here->cleaned.exchange(true)) {
    auto clean = [root = link.local_root] { clean_partial_downloads(root); };
    auto cleaned = co_await rt::blocking(std::move(clean));
    (void)cleaned;  // a failed clean-up changes nothing of the round
  }

  // The lane's refusals and the rights of this round.
  for (const queue::BlockedAction& action : admitted.blocked) {
    if (action.lane == lane && withdraws_rights(action)) report.refused = true;
  }
  if (report.refused) *lock(here->rights) = std::nullopt;
  auto reading = rights(link, here, admitted.folders);
  CO_TRY(const Granted granted, co_await std::move(reading));
  // The rights kept and everything up to the pull's start: one job (prepare), unless the rights come
  // back as stored (or stand in for a failed read) for a link that goes on: then nothing is written
  // and what the admission read ahead serves, without that trip to the blocking pool.
  const bool ahead_serves =
      admitted.ahead && granted.rights.view && !admitted.no_access_issue && !report.refused &&
      (!granted.answer || keeps_as_stored(*granted.answer, admitted.folders, admitted.stored_rights));
  Prepared prepared;
  if (ahead_serves) {
    if (granted.answer) *lock(here->rights) = granted.answer->rights;
    prepared = std::move(*admitted.ahead);
  } else {
    auto preparing = [self, link, here, granted, folders = admitted.folders, refused = report.refused,
                      no_access_issue = admitted.no_access_issue] {
      return prepare(*self, link, *here, granted, folders, refused, no_access_issue);
    };
    CO_TRY(prepared, co_await on_pool(std::move(preparing)));
  }
  if (prepared.no_access) {
    report.stop = std::string(IssueKind(IssueKind::NoAccess).name());
    co_return report;
  }
  if (report.refused) co_return report;
  report.conflicts += prepared.conflicts;
  ItemMap items = std::move(prepared.items);
  const BusyPaths busy = std::move(prepared.busy);
  std::optional<StoredRound> stored = std::move(prepared.stored);

  // The remote side.

  const api::Api api(m_session);
  auto pulling = pull(link, here, api, items, busy, report, std::move(prepared.from));
  CO_TRY(Pulled pulled, co_await std::move(pulling));

  // The remote root moved or went.
  if (pulled.root) {
    std::optional<std::string> moved_to;
    if (const auto* moved = std::get_if<RootChange::Moved>(&pulled.root->value)) {
      moved_to = moved->path;
      if (!moved_to) {
        auto resolving = here->remote->resolve_root_path(api);
        CO_TRY(moved_to, co_await std::move(resolving));
      }
    }
    if (!moved_to) {
      auto stop = [self, link, report] { return self->stop_link(link, IssueKind::AccessLost, report); };
      co_return co_await on_pool(std::move(stop));
    }
    link.remote_path = remote::normalize_path(*moved_to);
    // The second pull starts from a state of its own: the path followed, a walk asked.
    auto follow = [self, link, path = *moved_to]() -> Result<PullStart> {
      {
        auto guard = self->state();
        TRY_VOID(link::Link::set_remote_path(*guard, link.id, path));
      }
      TRY_VOID(self->want_walk(link.id));
      return self->pull_start(link);
    };
    CO_TRY(PullStart from, co_await on_pool(std::move(follow)));
    here->remote->set_root_path(*moved_to);
    report = SyncReport{};
    stored.reset();
    auto again = pull(link, here, api, items, busy, report, std::move(from));
    CO_TRY(Pulled second, co_await std::move(again));
    pulled = std::move(second);
    // The second pull walks, and a walk follows a root found elsewhere by recording its path: a
    // path other than the one just followed is a second move.
    auto reread = [self, id = link.id] {
      auto guard = self->state();
      return link::Link::load(*guard, id);
    };
    CO_TRY(const std::optional<link::Link> now, co_await on_pool(std::move(reread)));
    const bool moved_again = now && remote::normalize_path(now->remote_path) != link.remote_path;
    if (pulled.root || moved_again) {
      auto stop = [self, link, report] { return self->stop_link(link, IssueKind::RootMoved, report); };
      co_return co_await on_pool(std::move(stop));
    }
  }
  if (pulled.root_gone) {
    auto stop = [self, link, report] { return self->stop_link(link, IssueKind::AccessLost, report); };
    co_return co_await on_pool(std::move(stop));
  }

  // Remote moves carried out here.
  if (!pulled.moves.empty()) {
    auto follow = [self, link, busy,
                   job = AfterMoves{std::move(items), std::move(pulled), std::move(report)}]() mutable
        -> Result<AfterMoves> {
      TRY_VOID(follow_remote_moves(*self, link, job.items, job.pulled, busy, job.report));
      return std::move(job);
    };
    CO_TRY(AfterMoves moved, co_await on_pool(std::move(follow)));
    items = std::move(moved.items);
    pulled = std::move(moved.pulled);
    report = std::move(moved.report);
  }

  // The local side: the scan, then its skipped entries and the stabilizer heard, in one job. Only
  // the scan's failure (or a job that never ran) stops the link; the rest's is the round's error.
  auto scanning = [self, link, here, job = AfterScan{{}, std::move(items), report, {}}]() mutable
      -> std::expected<Result<AfterScan>, root::ScanError> {
    // The stored items are about what the last scan found: room for them is made once.
    const std::size_t expected = job.items.size();
    auto scan = or_root_failure(
        [&] { return local::LocalTree::scan_checked(link.local_root, link.root, link.id, expected); });
    if (!scan) return std::unexpected(std::move(scan).error());
    job.scan = std::move(*scan);
    auto steadied = [&]() -> Result<AfterScan> {
      TRY_VOID(note_skipped(*self, link, job.scan, job.report));
      job.steadied = TRY(steady(*self, link, *here, job.scan, job.items));
      return std::move(job);
    };
    try {
      return steadied();
    } catch (...) {
      return Result<AfterScan>(
          std::unexpected(rt::unfinished_error(rt::JoinError::from_current_exception(), rt::Unfinished::Io)));
    }
  };
  auto scanned = co_await rt::blocking(std::move(scanning));
  if (!scanned || !*scanned) {
    root::ScanError failure = !scanned ? unfinished_root(scanned.error()) : scanned->error();
    auto stop = [self, link, failure = std::move(failure), report] { return self->stop_root(link, failure, report); };
    co_return co_await on_pool(std::move(stop));
  }
  CO_TRY(AfterScan seen, std::move(**scanned));
  report = std::move(seen.report);

  // What to do, then queued.
  Plan plan = Plan::default_();
  auto deciding =
      reconcile(link, here, seen.scan, std::move(seen.items), std::move(seen.steadied.unstable), pulled, plan,
                report, std::move(seen.steadied.missing), busy, granted.rights, std::move(prepared.records));
  CO_TRY_VOID(co_await std::move(deciding));

  const std::optional<activity::PlanGuard> planned = std::exchange(plan.guard, std::nullopt);
  if (!plan.ops.empty()) {
    std::vector<queue::Action> actions;
    std::vector<KeyedOp> keyed;
    std::vector<std::filesystem::path> snapshots;
    for (const auto& [action, op] : plan.ops) {
      actions.push_back(action);
      keyed.emplace_back(action.key, op);
      if (const auto* upload = op.get<remote::Op::Upload>()) snapshots.emplace_back(upload->spool);
    }
    auto enqueue = [self, lane, id = link.id, actions = std::move(actions), keyed = std::move(keyed)]() mutable
        -> Result<void> {
      const queue::Writes writes = [&id, &keyed](sqlite::Connection& tx) { return store_ops(tx, id, keyed); };
      TRY_VOID(self->queue().enqueue_all_with(lane, std::move(actions), writes));
      return {};
    };
    CO_TRY_VOID(co_await on_pool(std::move(enqueue)));
    for (const std::filesystem::path& snapshot : snapshots) fresh_spool().erase(snapshot);
  }
  if (planned) planned->uploads_queued();

  // The round's last writes, together.
  Commit commit;
  commit.settled = pulled.settled;
  commit.next_cursor = pulled.next_cursor;
  commit.walked = report.walked;
  commit.walk_due_at = pulled.walk_due_at;
  commit.rewalk = pulled.rewalk;
  commit.pending = std::move(plan.pending);
  commit.refused_names = std::move(plan.refused_names);
  // An idle round's commit would write nothing and find no spool leftover: it is not run, which
  // spares the round a trip to the blocking pool and the database's write lock.
  if (stored && writes_nothing(commit, *stored) && spool_known_empty()) co_return report;
  // Then the spool's leftovers, in the same job.
  auto committing = [self, id = link.id, commit = std::move(commit)]() -> Result<void> {
    {
      auto guard = self->state();
      TRY_VOID(commit_round(*guard, id, commit));
    }
    return self->gc_spool();
  };
  CO_TRY_VOID(co_await on_pool(std::move(committing)));
  co_return report;
}

}  // namespace quelt::drive::engine
