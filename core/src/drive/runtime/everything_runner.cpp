// The sync-everything runner: one task per drive that makes the managed links match the plan of
// every organisation's drives under the base, and retires those no longer planned.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "api.hpp"
#include "drive/runtime/everything/all.hpp"
#include "drive/link.hpp"
#include "drive/names.hpp"
#include "drive/runtime/browse.hpp"
#include "drive/runtime/everything.hpp"
#include "drive/runtime/links.hpp"
#include "ffi/organisations.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "util/json.hpp"

namespace quelt::drive::runtime::everything {

namespace store = quelt::drive::everything;
namespace link = quelt::drive::link;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The longest a runner waits between two looks at the start guard and the state.
constexpr auto kTurn = 2s;
// Between two reconciliations nobody asked for.
constexpr auto kReconcileEvery = 300s;

constexpr const char* kGone = "UPDATE drive_everything_org SET gone_at = COALESCE(gone_at, ?2) WHERE org_id = ?1";
constexpr const char* kRetiring = "UPDATE drive_link SET managed_retiring = ?2 WHERE id = ?1";

using Engine = quelt::drive::engine::Engine;

// One database step on the blocking pool, under the engine's state lock for that step only.
template <class F>
auto on_db(std::shared_ptr<Engine> engine, F step) {
  auto job = [engine = std::move(engine), step = std::move(step)]() mutable {
    auto db = engine->state();
    return step(*db);
  };
  return rt::on_pool(std::move(job), rt::Unfinished::Io);
}

link::LinkKind kind_of(const ffi::drive::DriveTarget& target) {
  if (const auto* zadedo = std::get_if<ffi::drive::DriveTarget::Zadedo>(&target.value))
    return link::Zadedo{zadedo->folder_id};
  const auto& source = std::get<ffi::drive::DriveTarget::Source>(target.value);
  return link::Source{source.source_id, source.path};
}

// An organisation as this pass read it: no parts when its drives could not be read.
struct Kept {
  store::OrgRow row;
  std::optional<std::vector<store::Part>> parts;
};

// The place's local folder made and resolved, refused when it leads out of the base (a symbolic
// link on the way), with the link already made for it if any.
struct Folder {
  fs::path root;
  std::optional<link::Link> existing;
};

Result<Folder> prepare_folder(const std::shared_ptr<Engine>& engine, const store::Place& place, const fs::path& base) {
  std::error_code ec;
  fs::create_directories(place.local_root, ec);
  if (ec) return std::unexpected(error::Error(error::IoError::from_error_code(ec)));
  fs::path root = fs::canonical(place.local_root, ec);
  if (ec) return std::unexpected(error::Error(error::IoError::from_error_code(ec)));
  // A folder that resolves out of the base would be retired by the next pass and made again by the
  // one after.
  if (!store::lies_under(root, base))
    return std::unexpected(error::Error::invalid_input("son dossier mène hors du dossier choisi"));
  std::vector<link::Link> links;
  {
    auto db = engine->state();
    links = TRY(link::Link::all_in(*db));
  }
  Folder out{root, std::nullopt};
  if (const link::Link* found = link::find_planned(links, root, place.space_id, kind_of(place.target)))
    out.existing = *found;
  return out;
}

// What a pass reads first: the settings and the base as it lies on disk.
struct Start {
  store::Settings settings;
  fs::path base;
};

// The managed links as they stand before the pass changes them, and the places planned.
struct Planned {
  std::vector<store::Managed> managed;
  std::vector<store::Place> places;
};

// The base as it lies on disk: a base that is a symbolic link counts as the folder it leads to.
fs::path resolved_base(const fs::path& base) {
  std::error_code ec;
  fs::path out = fs::canonical(base, ec);
  return ec ? base : out;
}

bool exists_on_disk(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

bool network_or_session(const error::Error& error) {
  return error.is_signed_out() || error.is<error::Network>() || error.is<error::Offline>();
}

Result<std::vector<std::pair<std::string, std::string>>> organisations_answer(const api::ApiResponse& answer) {
  if (!answer.is_success()) return std::unexpected(answer.status_error("organisations"));
  const auto document = TRY(util::parse_strict(answer.text()));
  return store::organisations_of(document);
}

// Adds one planned place: its folder, its link (made, or the existing one for that very folder taken
// over), its gate closed until receiving starts, its managed key, its follow task.
asio::awaitable<Result<void>> add_place(std::shared_ptr<Shared> shared, api::Api api, store::Place place,
                                        fs::path base, bool started) {
  const auto engine = shared->engine();
  auto prepare = [engine, place, base] { return prepare_folder(engine, place, base); };
  CO_TRY(Folder folder, co_await rt::on_pool(std::move(prepare), rt::Unfinished::Io));
  link::Link made;
  if (folder.existing) {
    made = std::move(*folder.existing);
  } else {
    link::NewLink wanted{place.org_id, place.space_id, folder.root, kind_of(place.target)};
    auto creating = engine->create_link(std::move(api), std::move(wanted));
    CO_TRY(made, co_await std::move(creating));
  }
  if (!started) shared->gate().close(made.id);
  auto mark = [id = made.id, key = place.key](sqlite::Connection& db) -> Result<void> {
    TRY_VOID(db.execute("UPDATE drive_link SET managed = ?2, managed_retiring = 0 WHERE id = ?1", id, key));
    return {};
  };
  CO_TRY_VOID(co_await on_db(engine, std::move(mark)));
  if (!shared->follows(made.id)) start_following(shared, made);
  shared->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::AllLinks{}});
  co_return Result<void>();
}

// A retiring link planned again: no longer retiring, no longer paused, woken.
asio::awaitable<Result<void>> bring_back(std::shared_ptr<Shared> shared, std::string id) {
  auto clear = [id](sqlite::Connection& db) -> Result<void> {
    TRY_VOID(db.execute(kRetiring, id, false));
    return {};
  };
  CO_TRY_VOID(co_await on_db(shared->engine(), std::move(clear)));
  shared->set(id, [](LinkStatus& status) { status.paused = false; });
  shared->wake(id);
  shared->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{id}});
  co_return Result<void>();
}

asio::awaitable<Result<void>> retire_all(std::shared_ptr<Shared> shared) {
  auto read = [](sqlite::Connection& db) { return store::managed(db); };
  CO_TRY(const std::vector<store::Managed> managed, co_await on_db(shared->engine(), std::move(read)));
  for (const store::Managed& each : managed) {
    auto retiring = retire(shared, each.link_id);
    CO_TRY_VOID(co_await std::move(retiring));
  }
  shared->set_everything_problems({});
  co_return Result<void>();
}

asio::awaitable<void> woken(rt::Notify wake) { co_await wake.notified(); }

}  // namespace

asio::awaitable<Result<void>> retire(std::shared_ptr<Shared> shared, std::string link_id) {
  auto look = [shared, link_id]() -> Result<bool> {
    const auto rows = TRY(shared->queue().pending_rows());
    return std::any_of(rows.begin(), rows.end(), [&](const queue::Row& row) {
      return row.lane.kind() == queue::Lane::Kind::Drive && row.lane.id() == link_id;
    });
  };
  CO_TRY(const bool pending, co_await rt::on_pool(std::move(look), rt::Unfinished::Io));
  if (!pending) {
    auto unlinking = unlink(shared, link_id);
    co_return co_await std::move(unlinking);
  }
  // Its queued operations still run on its lane; a later pass retires it again.
  auto mark = [link_id](sqlite::Connection& db) -> Result<void> {
    TRY_VOID(db.execute(kRetiring, link_id, true));
    return {};
  };
  CO_TRY_VOID(co_await on_db(shared->engine(), std::move(mark)));
  if (!shared->paused(link_id)) {
    shared->set(link_id, [](LinkStatus& status) { status.paused = true; });
    shared->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Link{link_id}});
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> reconcile(std::shared_ptr<Shared> shared) {
  const auto engine = shared->engine();
  // Each trip to the blocking pool costs two thread wake-ups, a lot on a busy machine: a pass with
  // nothing to change makes three, each step within them under the lock for that step only.
  auto read_settings = [engine]() -> Result<Start> {
    Start start;
    {
      auto db = engine->state();
      start.settings = TRY(store::settings(*db));
    }
    if (start.settings.base) start.base = resolved_base(*start.settings.base);
    return start;
  };
  CO_TRY(const Start start, co_await rt::on_pool(std::move(read_settings), rt::Unfinished::Io));
  const store::Settings& settings = start.settings;
  if (settings.mode != store::Mode::All) {
    auto retiring = retire_all(shared);
    co_return co_await std::move(retiring);
  }
  if (!settings.base) co_return Result<void>();
  const fs::path base = start.base;

  // The organisations, in the service's order.
  const api::Api api(shared->session());
  auto asking = api.get(ffi::organisations_path(shared->user_id()));
  CO_TRY(const api::ApiResponse answer, co_await std::move(asking));
  CO_TRY(const auto organisations, organisations_answer(answer));
  shared->heard_organisations(organisations);

  const std::int64_t now = link::now_ms();
  // Every organisation met in one trip to the blocking pool: the rows read at once, and only a new
  // organisation or a new name is written, each under the lock for its own step.
  auto meet_all = [engine, organisations]() -> Result<std::vector<store::OrgRow>> {
    std::map<std::string, store::OrgRow, std::less<>> known;
    {
      auto db = engine->state();
      for (store::OrgRow& row : TRY(store::orgs(*db))) known.insert_or_assign(row.org_id, std::move(row));
    }
    std::vector<store::OrgRow> rows;
    rows.reserve(organisations.size());
    for (const auto& [id, name] : organisations) {
      if (const auto found = known.find(id); found != known.end() && found->second.name == name) {
        rows.push_back(found->second);
        continue;
      }
      auto db = engine->state();
      rows.push_back(TRY(store::met(*db, id, name)));
    }
    return rows;
  };
  CO_TRY(std::vector<store::OrgRow> rows, co_await rt::on_pool(std::move(meet_all), rt::Unfinished::Io));

  std::set<std::string, std::less<>> listed;
  std::vector<Kept> kept;
  std::vector<std::pair<std::string, bool>> marks;  // (organisation, gone) in the service's order
  std::optional<error::Error> ended;
  for (store::OrgRow& row : rows) {
    listed.insert(row.org_id);
    if (row.excluded) {
      kept.push_back(Kept{std::move(row), std::vector<store::Part>{}});
      continue;
    }
    auto reading = org_spaces(shared, api, row.org_id);
    auto spaces = co_await std::move(reading);
    if (!spaces) {
      if (network_or_session(spaces.error())) {
        ended.emplace(error::Offline{"drive"});
        break;
      }
      spdlog::info("drive: an organisation's Drive not read ({})", spaces.error().kind_code());
      kept.push_back(Kept{std::move(row), std::nullopt});
      continue;
    }
    std::vector<store::Part> parts = *spaces ? store::parts_of(**spaces) : std::vector<store::Part>{};
    // Only a change is written: a gone organisation keeps its first time, and one not gone is back already.
    if (parts.empty() != row.gone) marks.emplace_back(row.org_id, parts.empty());
    kept.push_back(Kept{std::move(row), std::move(parts)});
  }

  // Gone (kept from its first time) or back for each organisation read; then, after a whole list,
  // the organisations the service no longer lists are gone (one gone already keeps its time, so it
  // needs no write). Answers the rows read after a whole list when nothing was written after them.
  auto mark_all = [engine, marks = std::move(marks), listed = std::move(listed), now,
                   whole = !ended]() -> Result<std::optional<std::vector<store::OrgRow>>> {
    for (const auto& [id, gone] : marks) {
      auto db = engine->state();
      if (gone) {
        TRY_VOID(db->execute(kGone, id, now));
      } else {
        TRY_VOID(store::back(*db, id));
      }
    }
    if (!whole) return std::nullopt;
    auto db = engine->state();
    std::vector<store::OrgRow> rows = TRY(store::orgs(*db));
    bool written = false;
    for (const store::OrgRow& row : rows) {
      if (listed.contains(row.org_id) || row.gone) continue;
      TRY_VOID(db->execute(kGone, row.org_id, now));
      written = true;
    }
    if (written) return std::nullopt;
    return std::optional(std::move(rows));
  };
  if (ended) {
    auto marking = [mark_all = std::move(mark_all)]() -> Result<void> {
      TRY_VOID(mark_all());
      return {};
    };
    CO_TRY_VOID(co_await rt::on_pool(std::move(marking), rt::Unfinished::Io));
    co_return std::unexpected(std::move(*ended));
  }

  std::set<std::string, std::less<>> unread;
  for (const Kept& org : kept)
    if (!org.parts) unread.insert(org.row.org_id);

  // The plan, from the managed links and the organisation rows as they stand after the marks, and
  // the folders on disk.
  auto marking_and_planning = [engine, mark_all = std::move(mark_all), kept = std::move(kept),
                               base]() -> Result<Planned> {
    std::optional<std::vector<store::OrgRow>> marked = TRY(mark_all());
    Planned out;
    {
      auto db = engine->state();
      out.managed = TRY(store::managed(*db));
    }
    // The rows just read stand as they were unless a gone organisation was written.
    std::vector<store::OrgRow> rows;
    if (marked) {
      rows = std::move(*marked);
    } else {
      auto db = engine->state();
      rows = TRY(store::orgs(*db));
    }
    const store::ManagedRoots roots = store::managed_roots(out.managed, base);
    store::Keys taken;
    for (const store::OrgRow& row : rows) taken.insert(quelt::drive::names::key(row.folder));
    for (const auto& [key, root] : roots)
      if (auto first = store::first_name_under(base, root)) taken.insert(quelt::drive::names::key(*first));
    for (const Kept& org : kept) {
      if (!org.parts) continue;
      for (store::Place& place : store::plan(base, org.row, *org.parts, roots, taken, exists_on_disk))
        out.places.push_back(std::move(place));
    }
    return out;
  };
  CO_TRY(const Planned planned_now, co_await rt::on_pool(std::move(marking_and_planning), rt::Unfinished::Io));
  const std::vector<store::Managed>& managed = planned_now.managed;
  const std::vector<store::Place>& places = planned_now.places;
  std::set<std::string_view> planned;
  for (const store::Place& place : places) planned.insert(place.key);

  // Each managed link under the base by its key, the first one made for a key.
  std::vector<bool> under(managed.size());
  std::map<std::string_view, std::size_t, std::less<>> by_key;
  for (std::size_t i = 0; i < managed.size(); ++i) {
    under[i] = store::lies_under(managed[i].local_root, base);
    if (under[i]) by_key.try_emplace(managed[i].key, i);
  }

  // Retiring before adding: a folder that moves frees its old place first.
  for (std::size_t i = 0; i < managed.size(); ++i) {
    const store::Managed& each = managed[i];
    if (!under[i] || (!planned.contains(each.key) && !unread.contains(each.org_id))) {
      auto retiring = retire(shared, each.link_id);
      CO_TRY_VOID(co_await std::move(retiring));
    }
  }

  Shared::Problems problems;
  for (const store::Place& place : places) {
    if (const auto found = by_key.find(place.key); found != by_key.end()) {
      const store::Managed* have = &managed[found->second];
      if (!have->retiring) continue;
      auto returning = bring_back(shared, have->link_id);
      auto back = co_await std::move(returning);
      if (!back) problems.insert_or_assign(place.org_id, store::problem_text(back.error()));
      continue;
    }
    auto adding = add_place(shared, api, place, base, settings.started);
    auto added = co_await std::move(adding);
    if (!added) problems.insert_or_assign(place.org_id, store::problem_text(added.error()));
  }
  shared->set_everything_problems(std::move(problems));
  co_return Result<void>();
}

asio::awaitable<void> run(std::shared_ptr<Shared> shared) {
  std::optional<std::chrono::steady_clock::time_point> last;
  for (;;) {
    const bool poked = shared->everything().take_poked();
    const auto now = std::chrono::steady_clock::now();
    if (poked || !last || now - *last >= kReconcileEvery) {
      last = now;
      auto pass = reconcile(shared);
      auto done = co_await std::move(pass);
      if (!done) spdlog::info("drive: « tout synchroniser » not read ({})", done.error().kind_code());
      shared->everything().passed();
    }
    auto turn = [shared] {
      if (auto started = try_start(*shared); !started)
        spdlog::warn("drive: « tout synchroniser » start ({})", started.error().kind_code());
      tell_if_changed(*shared);
    };
    (void)co_await rt::blocking(std::move(turn));
    auto wait = rt::select(woken(shared->everything().wake()), rt::sleep(kTurn));
    (void)co_await std::move(wait);
  }
}

}  // namespace quelt::drive::runtime::everything
