// The remote side of one round: what is stored, the change feed from the stored cursor, or a full
// walk of the remote tree, as the link's feed state asks.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drive/activity.hpp"
#include "drive/engine/engine.hpp"
#include "drive/remote/helpers.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"

namespace quelt::drive::engine {

namespace {

using remote::Feed;

// Runs one job of statements on the blocking pool; a job that did not end gives Io.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F fn) {
  co_return co_await rt::on_pool(std::move(fn), rt::Unfinished::Io);
}

// Records whether the feed can follow this link; way_of reads the flag at the next round. The
// shared pointer keeps the connection alive while a pool job runs this.
Result<void> set_not_tracked(const std::shared_ptr<remote::LockedConnection>& state, const std::string& id,
                             bool not_tracked) {
  auto guard = state->lock();
  TRY_VOID(guard->execute(not_tracked ? "UPDATE drive_link SET not_tracked = 1 WHERE id = ?1"
                                      : "UPDATE drive_link SET not_tracked = 0 WHERE id = ?1",
                          id));
  return {};
}

// The result points into `text`, so it is valid only as long as that string is.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

enum class Way { Walk, Incremental, Stored };

// The order of the tests matters. For a source with a cursor and walk_due_at 5000, a start of 4999
// gives Incremental, or Stored when not tracked, and 5000 gives Walk. A tracked link that is not a
// source never looks at the date.
Way way_of(const PullState& at, bool source, std::int64_t start) {
  if (at.walk_wanted || !at.cursor) return Way::Walk;
  if (!source && !at.not_tracked) return Way::Incremental;
  // A missing date counts as due.
  if (!at.walk_due_at || start >= *at.walk_due_at) return Way::Walk;
  if (at.not_tracked) return Way::Stored;
  return Way::Incremental;
}

}  // namespace

Result<PullStart> read_pull_start(sqlite::Connection& db, const link::Link& link, std::int64_t start) {
  const bool source = std::holds_alternative<link::Source>(link.kind);
  PullStart from{start, {}, {}, {}};
  from.at = TRY(pull_state(db, link.id));
  const Way way = way_of(from.at, source, from.start);
  // Only the incremental way lays these over the stored items; a walk builds its view from the
  // whole listing.
  if (way == Way::Incremental) from.pending = TRY(engine::pending(db, link.id));
  // Over the stored items the names refused before are checked again (a walk checks every name).
  if (way != Way::Walk) from.refused = TRY(refused_name_paths(db, link.id));
  return from;
}

Result<PullStart> Engine::pull_start(const link::Link& link) {
  const std::int64_t start = millis(m_config.clock());
  // One guard covers all the reads, so the feed state, the pending entries and the refused names
  // belong together.
  auto guard = state();
  return read_pull_start(*guard, link, start);
}

// Runs as far as the feed state allows: stored items alone, or pending entries and feed pages over
// them, falling through to the walk when the feed cannot carry on. `items` and `report` are
// references held across suspensions, so the caller keeps both alive until the end.
asio::awaitable<Result<Pulled>> Engine::pull(link::Link link, std::shared_ptr<Runtime> runtime, api::Api api,
                                             const ItemMap& items, BusyPaths busy, SyncReport& report,
                                             PullStart from) {
  // Copied so that the pool jobs below can capture them by value.
  const std::shared_ptr<remote::LockedConnection> state = m_state;
  const std::string id = link.id;
  const bool source = std::holds_alternative<link::Source>(link.kind);
  const std::shared_ptr<remote::RemoteDrive> store = runtime->remote;
  const std::int64_t start = from.start;
  const PullState at = std::move(from.at);

  View view = View::over(items, from.refused);
  Pulled pulled;
  // (cursor, scope) of a page that ended the feed because its scope changed: the walk keeps it.
  std::optional<std::pair<std::string, std::string>> walk_cursor;

  // Same state and same start as in read_pull_start, so the same way comes out and what it needs
  // is already loaded in `from`.
  const Way way = way_of(at, source, start);
  if (way == Way::Stored) co_return Pulled::with_view(std::move(pulled), std::move(view), items);

  if (way == Way::Incremental) {
    // Entries left by earlier rounds go in before the feed's pages, so a newer change to the same
    // path wins.
    for (auto& [path, entry] : from.pending) {
      if (entry) {
        entry->rel_path = path;
        view.put(std::move(*entry));
      } else {
        view.remove_prefix(path);
      }
    }
    std::optional<std::string> cursor = at.cursor;
    std::optional<std::string> scope = at.scope;
    const std::optional<std::string> root_id = store->root_id();
    const std::string root_path = store->root_path();
    bool walk = false;
    for (;;) {
      CO_TRY(Feed feed, co_await store->changes(api, cursor));
      // Leaves walk_cursor empty, so the walk asks for a fresh one.
      if (feed.get<Feed::Gone>()) {
        walk = true;
        break;
      }
      if (feed.get<Feed::NotTracked>()) {
        // Written at once: it keeps later rounds off the feed, and the end of this walk reads it
        // to set the next date.
        auto mark = [state, id] { return set_not_tracked(state, id, true); };
        CO_TRY_VOID(co_await on_pool(std::move(mark)));
        walk = true;
        break;
      }
      if (!feed.get<Feed::Page>()) {  // Busy or NoAccess: go on with what was read
        if (feed.get<Feed::NoAccess>()) *lock(runtime->rights) = std::nullopt;
        pulled.settled = false;
        // Cursors of pages already read are dropped as well. With two pages applied and the third
        // Busy, the view holds both pages but no new cursor is handed on.
        pulled.next_cursor.reset();
        co_return Pulled::with_view(std::move(pulled), std::move(view), items);
      }
      remote::ChangePage page = std::move(std::get<Feed::Page>(feed.value).page);
      // With no scope known yet the first page's is accepted. On a difference the page's changes
      // are not applied, as the listing replaces the view.
      if (scope && *scope != page.scope) {  // what the feed covers changed
        walk_cursor.emplace(std::move(page.cursor), std::move(page.scope));
        walk = true;
        break;
      }
      scope = page.scope;
      const bool empty = page.changes.empty();
      for (remote::RemoteChange& change : page.changes) {
        // A change to the root itself ends the pull: what was applied so far is dropped for a
        // fresh view over the stored items, with no cursor.
        if (std::optional<RootChange> moved = root_change(change, root_id, root_path)) {
          pulled.root = std::move(moved);
          pulled.settled = false;
          pulled.next_cursor.reset();
          co_return Pulled::with_view(std::move(pulled), View::over(items, from.refused), items);
        }
        CO_TRY_VOID(co_await view.apply(store, api, std::move(change), busy, pulled));
        if (pulled.walk_request) break;
      }
      if (pulled.walk_request) {
        // Cleared because the request is met by the walk in this same call.
        pulled.walk_request = false;
        walk = true;
        break;
      }
      // Guards against an endless loop: an empty page that announces more but returns cursor "c7"
      // for "c7" would be asked for again forever.
      const bool stuck = empty && cursor && page.cursor == *cursor;
      pulled.next_cursor.emplace(page.cursor, page.scope);
      cursor = std::move(page.cursor);
      if (!page.more || stuck) break;
    }
    if (!walk) co_return Pulled::with_view(std::move(pulled), std::move(view), items);
  }

  // The walk. First where the root is now, unless it is the drive's top folder.
  if (store->root_id() || source) {
    const std::string root_path = store->root_path();
    CO_TRY(std::optional<std::string> where, co_await store->resolve_root_path(api));
    if (!where) {
      pulled.root_gone = true;
      pulled.settled = false;
      co_return Pulled::with_view(std::move(pulled), View::over(items, from.refused), items);
    }
    std::string now = remote::normalize_path(*where);
    if (now != root_path) {
      auto record = [state, id, now]() -> Result<void> {
        auto guard = state->lock();
        return link::Link::set_remote_path(*guard, id, now);
      };
      CO_TRY_VOID(co_await on_pool(std::move(record)));
    }
  }
  // The cursor comes before the listing, so nothing changed during the walk is missed.
  if (!walk_cursor) {
    // Only the cursor and scope of this page are used. Any answer other than a page leaves the
    // walk without a cursor, but does not stop it.
    CO_TRY(Feed feed, co_await store->changes(api, std::nullopt));
    if (const Feed::Page* first = feed.get<Feed::Page>()) {
      walk_cursor.emplace(first->page.cursor, first->page.scope);
      // A page came back, so the feed follows the link again.
      if (at.not_tracked) {
        auto unmark = [state, id] { return set_not_tracked(state, id, false); };
        CO_TRY_VOID(co_await on_pool(std::move(unmark)));
      }
    } else if (feed.get<Feed::NotTracked>()) {
      auto mark = [state, id] { return set_not_tracked(state, id, true); };
      CO_TRY_VOID(co_await on_pool(std::move(mark)));
    }
  }
  activity::KnownFiles known;
  for (auto it = items.begin(); it != items.end(); ++it) {
    const Item item = *it;
    if (!item.is_folder) known.emplace(item.rel_path, activity::Known{item.version, item.sha256, item.size});
  }
  activity::ExploreGuard exploring = m_config.activity.explore(id, std::move(known));
  const activity::Reporter reporter = activity::exploring(exploring.exploration());
  remote::ListedReporter listed = [reporter](const remote::RemoteEntry& file) {
    activity::listed(reporter, file.rel_path, file.size, view_of(file.version), view_of(file.sha256));
  };
  std::string whole;
  CO_TRY(std::vector<remote::RemoteEntry> listing,
         co_await store->walk(api, std::move(whole), std::move(listed)));
  // Throws away pending entries and feed changes applied before the fall to the walk.
  view = View::from_listing(std::move(listing));
  // Handed to the result so that the exploration outlives this function.
  pulled.exploration.emplace(std::move(exploring));

  // A listing shows only where things are now, so moves are worked out by comparing it with the
  // stored items, by id or by version depending on the link's kind.
  pulled.moves = std::holds_alternative<link::Zadedo>(link.kind) ? moves_by_id(items, view)
                                                                 : moves_by_version(items, view);
  for (const Move& move : pulled.moves) {
    // Either end counts: with "a/b" busy, a move from "a/b/x" to "c/x" asks for another walk.
    const bool touches = std::ranges::any_of(busy, [&](const std::string& path) {
      return at_or_under(move.first, path) || at_or_under(move.second, path);
    });
    if (touches) pulled.rewalk = true;
  }
  pulled.next_cursor = std::move(walk_cursor);
  report.walked = true;

  // Read again rather than taken from `at`, which predates the marks made above.
  auto read_tracked = [state, id] {
    auto guard = state->lock();
    return guard->query_one<std::int64_t>("SELECT not_tracked FROM drive_link WHERE id = ?1", id);
  };
  CO_TRY(const std::int64_t not_tracked, co_await on_pool(std::move(read_tracked)));
  if (not_tracked == 1 || source) {
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(m_config.walk_interval);
    // Counted from the round's start, not the walk's end: a start of 1000000 and an interval of
    // ten minutes give 1600000.
    pulled.walk_due_at = start + interval.count();
  }
  co_return Pulled::with_view(std::move(pulled), std::move(view), items);
}

}  // namespace quelt::drive::engine
