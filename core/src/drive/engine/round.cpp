// One synchronisation round of a link, as stages:
//   1. one job reads everything the round starts from: the link and its admission, the local root
//      checked, the lane's refusals, the rights stored and the stored state;
//   2. over the network, the link's rights and then the pull (the change feed, or a walk); the
//      writes the rights call for, or a conflict to settle, take one more job only when there is one;
//   3. the remote root moved or gone, and the remote moves carried out here, when the pull found any;
//   4. one job scans the local root and asks the stabilizer;
//   5. reconciliation decides over these values;
//   6. one job queues the plan and writes the round's last state, skipped when there is nothing to write.
// The round keeps its values in its own frame between the jobs; no file or database step runs on
// the runtime's workers.
#include "drive/engine/round.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drive/remote/helpers.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"

namespace quelt::drive::engine {

namespace {

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F fn) {
  co_return co_await rt::on_pool(std::move(fn), rt::Unfinished::Io);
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

// The plan's operations as the queue takes them, with the snapshots they own.
struct Queued {
  std::vector<queue::Action> actions;
  std::vector<KeyedOp> keyed;
  std::vector<std::filesystem::path> snapshots;
};

Queued to_queue(const Plan& plan) {
  Queued queued;
  for (const auto& [action, op] : plan.ops) {
    queued.actions.push_back(action);
    queued.keyed.emplace_back(action.key, op);
    if (const auto* upload = op.get<remote::Op::Upload>()) queued.snapshots.emplace_back(upload->spool);
  }
  return queued;
}

// The round's last job: the plan queued (its snapshots then stored, no longer fresh), the commit
// (round.hpp), the spool's leftovers.
Result<void> finish(Engine& engine, const link::Link& link, Queued queued,
                    const std::optional<activity::PlanGuard>& planned, const Commit& commit) {
  if (!queued.actions.empty()) {
    const queue::Writes writes = [&link, &queued](sqlite::Connection& tx) {
      return store_ops(tx, link.id, queued.keyed);
    };
    TRY_VOID(engine.queue().enqueue_all_with(queue::Lane::drive(link.id), std::move(queued.actions), writes));
    for (const std::filesystem::path& snapshot : queued.snapshots) engine.fresh_spool().erase(snapshot);
  }
  if (planned) planned->uploads_queued();
  {
    auto guard = engine.state();
    TRY_VOID(commit_round(*guard, link.id, commit));
  }
  return engine.gc_spool();
}

}  // namespace

asio::awaitable<Result<SyncReport>> Engine::round(link::Link given) {
  const std::shared_ptr<Engine> self = shared_from_this();

  // 1. What the round starts from (only the id of the link given is used).
  auto starting = [self, id = given.id] { return read_start(*self, id); };
  CO_TRY(RoundStart start, co_await on_pool(std::move(starting)));
  if (!start.link) co_return std::unexpected(error::Error::invalid_input("liaison inconnue"));
  link::Link link = std::move(*start.link);
  SyncReport report;
  if (start.stopped) {
    report.stop = *start.stopped;
    co_return report;
  }
  if (start.root_failure) {
    auto stop = [self, link, failure = *start.root_failure, report] {
      return self->stop_root(link, failure, report);
    };
    co_return co_await on_pool(std::move(stop));
  }

  const std::shared_ptr<Runtime> here = std::move(start.runtime);
  const queue::Lane lane = queue::Lane::drive(link.id);

  // 2. The lane's refusals and the rights of this round, then what they call for.
  for (const queue::BlockedAction& action : start.blocked) {
    if (action.lane == lane && withdraws_rights(action)) report.refused = true;
  }
  if (report.refused) *lock(here->rights) = std::nullopt;
  auto reading = rights(link, here, start.folders);
  CO_TRY(const Granted granted, co_await std::move(reading));
  if (writes_after_rights(start, granted, report.refused)) {
    auto settling = [self, link, here, granted, refused = report.refused,
                     waiting = Waiting{start.folders, start.no_access_issue, start.unsettled}] {
      return after_rights(*self, link, *here, granted, waiting, refused);
    };
    CO_TRY(AfterRights settled, co_await on_pool(std::move(settling)));
    if (settled.no_access) {
      report.stop = std::string(IssueKind(IssueKind::NoAccess).name());
      co_return report;
    }
    report.conflicts += settled.conflicts;
    if (settled.stored) start.stored = std::move(settled.stored);
  } else if (granted.answer) {
    *lock(here->rights) = granted.answer->rights;  // as stored: only the runtime's copy follows
  }
  if (report.refused) co_return report;
  StoredState state = std::move(*start.stored);
  ItemMap items = std::move(state.items);
  const BusyPaths busy = std::move(state.busy);
  std::optional<StoredRound> stored = std::move(state.round);

  // 2. The pull.
  const api::Api api(m_session);
  auto pulling = pull(link, here, api, items, busy, report, std::move(state.from));
  CO_TRY(Pulled pulled, co_await std::move(pulling));

  // 3. The remote root moved or went.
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

  // 3. The remote moves carried out here.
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

  // 4. The local side: the scan, then its skipped entries and the stabilizer heard, in one job. Only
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

  // 5. What to do.
  Plan plan = Plan::default_();
  auto deciding =
      reconcile(link, here, seen.scan, std::move(seen.items), std::move(seen.steadied.unstable), pulled, plan,
                report, std::move(seen.steadied.missing), busy, granted.rights, std::move(state.records));
  CO_TRY_VOID(co_await std::move(deciding));

  // 6. The plan queued and the round's last writes, together.
  std::optional<activity::PlanGuard> planned = std::exchange(plan.guard, std::nullopt);
  Commit commit;
  commit.settled = pulled.settled;
  commit.next_cursor = pulled.next_cursor;
  commit.walked = report.walked;
  commit.walk_due_at = pulled.walk_due_at;
  commit.rewalk = pulled.rewalk;
  commit.pending = std::move(plan.pending);
  commit.refused_names = std::move(plan.refused_names);
  // An idle round queues nothing, would write nothing and knows of no spool leftover: its job is not
  // run, which spares it a trip to the blocking pool and the database's write lock.
  if (plan.ops.empty() && stored && writes_nothing(commit, *stored) && spool_known_empty()) {
    if (planned) planned->uploads_queued();
    co_return report;
  }
  auto finishing = [self, link, queued = to_queue(plan), planned = std::move(planned),
                    commit = std::move(commit)]() mutable {
    return finish(*self, link, std::move(queued), planned, commit);
  };
  CO_TRY_VOID(co_await on_pool(std::move(finishing)));
  co_return report;
}

}  // namespace quelt::drive::engine
