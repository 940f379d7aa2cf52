#include "drive/engine/lane.hpp"

namespace quelt::drive::engine {
namespace {

constexpr const char* kWaiting = "WAITING_FOR_HANDLER";

}  // namespace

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

std::set<std::filesystem::path> SpoolSet::copy() const {
  std::lock_guard lock(m_mutex);
  return m_paths;
}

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

asio::awaitable<Result<queue::Prepared>> DriveLane::prepare(api::Api, queue::Action) {
  co_return queue::Prepared{queue::Prepared::Wait{kWaiting}};
}

Result<std::optional<std::string>> DriveLane::complete(sqlite::Connection&, const queue::Completion&) {
  // Never reached while prepare only waits; should it be, the action stays queued.
  return std::optional<std::string>(kWaiting);
}

}  // namespace quelt::drive::engine
