#include "drive/engine/engine_effects.hpp"

#include <utility>

#include "drive/engine/reconcile.hpp"
#include "drive/engine/spool.hpp"
#include "rt/runtime.hpp"

namespace quelt::drive::engine {
namespace {

// Runs one file job on the blocking pool; a job that did not end gives Io.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F fn) {
  auto out = co_await rt::blocking(std::move(fn));
  co_return session::joined(std::move(out));
}

std::string parent_path(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// What one snapshot job reads and fills, owned by the job.
struct SendJob {
  std::shared_ptr<Engine> engine;
  link::Link link;
  std::shared_ptr<remote::RemoteDrive> remote;
  local::LocalEntry entry;
  std::optional<Item> stored;
  ItemMap parent;  // the only item the parent's reference reads
  PlannedFolders planned;
  std::vector<std::pair<queue::Action, remote::Op>> ops;
  SyncReport report;
};

}  // namespace

EngineEffects::EngineEffects(std::shared_ptr<Engine> engine, link::Link link,
                             std::shared_ptr<Runtime> runtime)
    : m_engine(std::move(engine)), m_link(std::move(link)), m_runtime(std::move(runtime)) {}

Result<std::set<std::string, std::less<>>> EngineEffects::remote_name_problems(const View& view) {
  return m_engine->remote_name_problems(m_link.id, view);
}

asio::awaitable<Result<std::string>> EngineEffects::hash(const local::LocalEntry& entry) {
  auto read = [copy = entry, root = m_link.local_root]() mutable { return copy.sha256(root); };
  co_return co_await on_pool(std::move(read));
}

Result<std::int64_t> EngineEffects::hold_attempts(std::string_view path, std::string_view code) {
  return m_engine->hold_attempts(m_link.id, path, code);
}

Result<bool> EngineEffects::has_too_large_hold() {
  auto guard = m_engine->state();
  auto row = TRY(guard->query_optional<std::int64_t>(
      "SELECT 1 FROM drive_hold WHERE link_id = ?1 AND code = 'TOO_LARGE' LIMIT 1", m_link.id));
  return row.has_value();
}

Result<bool> EngineEffects::held_too_large(std::string_view path, const local::LocalEntry& entry,
                                           std::optional<std::string_view> route) {
  return m_engine->held_too_large(m_link.id, path, entry, route);
}

Result<bool> EngineEffects::has_issue(std::string_view path, IssueKind kind) {
  return m_engine->has_issue(m_link.id, path, kind);
}

asio::awaitable<std::optional<std::string>> EngineEffects::upload_route() {
  api::Api api(m_engine->session());
  co_return co_await m_runtime->remote->upload_route(std::move(api));
}

Result<void> EngineEffects::touch_item(std::string_view path, const local::LocalEntry& entry) {
  return m_engine->touch_item(m_link.id, path, entry);
}

Result<void> EngineEffects::issue(std::string_view path, IssueKind kind, std::string_view detail) {
  return m_engine->issue(m_link.id, path, kind, detail);
}

Result<void> EngineEffects::soft_failure(std::string_view path, error::Error failure) {
  return m_engine->soft_failure(m_link, path, std::move(failure));
}

asio::awaitable<Result<void>> EngineEffects::keep_aside(const local::LocalEntry& entry) {
  auto step = [engine = m_engine, link = m_link, copy = entry] { return engine->keep_aside(link, copy); };
  co_return co_await on_pool(std::move(step));
}

asio::awaitable<Result<bool>> EngineEffects::download(remote::RemoteEntry entry,
                                                      std::optional<local::LocalEntry> local,
                                                      std::optional<std::string> known_sha) {
  auto step = m_engine->download(m_link, m_runtime, std::move(entry), std::move(local), std::move(known_sha));
  co_return co_await std::move(step);
}

Result<queue::Action> EngineEffects::action(const remote::Op& op, const remote::Target& target) {
  return m_runtime->remote->action(op, target);
}

asio::awaitable<Result<void>> EngineEffects::send(const local::LocalEntry& entry,
                                                  const std::optional<Item>& stored, const ItemMap& items,
                                                  PlannedFolders& planned, Plan& plan, SyncReport& report) {
  auto job = std::make_shared<SendJob>(
      SendJob{m_engine, m_link, m_runtime->remote, entry, stored, {}, planned, {}, {}});
  if (std::optional<Item> parent = items.get(parent_path(entry.rel_path()))) job->parent.put(*parent);
  auto step = [job] {
    return job->engine->send(job->link, *job->remote, job->entry, job->stored, job->parent, job->planned,
                             job->ops, job->report);
  };
  CO_TRY_VOID(co_await on_pool(std::move(step)));
  planned = std::move(job->planned);
  for (auto& op : job->ops) plan.ops.push_back(std::move(op));
  report.uploads += job->report.uploads;
  co_return Result<void>();
}

// ---- Engine ----

asio::awaitable<Result<void>> Engine::reconcile(link::Link link, std::shared_ptr<Runtime> runtime,
                                                const local::LocalTree& scan, ItemMap items, PathSet unstable,
                                                Pulled& pulled, Plan& plan, SyncReport& report,
                                                std::vector<local::Absent> missing, BusyPaths busy,
                                                remote::Rights rights) {
  EngineEffects effects(shared_from_this(), link, std::move(runtime));
  const Inputs in{link, m_config, scan, items, unstable, pulled, missing, busy, rights};
  auto decided = engine::reconcile(effects, in, plan, report);
  co_return co_await std::move(decided);
}

gate::Admission Engine::admit(const link::Link& link, const remote::RemoteEntry& entry) {
  const gate::Admission answer = m_config.gate.admit(link.id, link.local_root, entry.size);
  if (answer == gate::Admission::Closed) m_config.activity.unplan(link.id, entry.rel_path);
  return answer;
}

Result<void> Engine::too_large(const link::Link& link, std::string_view path) {
  return issue(link.id, path, IssueKind::TooLarge, kTooLargeText);
}

}  // namespace quelt::drive::engine
