/*
 * Gives one owner at a time the duty to shut an endpoint down and remove its socket file. Moves
 * pass that duty on with the task and path and disarm the source, so the release runs once per
 * armed handle.
 */
#include "drive/status_endpoint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace quelt::drive::status_endpoint {

// Device and inode together identify a file on a running system, so a different file under the
// same name does not match.
void remove_if_ours(const std::filesystem::path& path, std::uint64_t device, std::uint64_t inode) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (static_cast<std::uint64_t>(info.st_dev) != device || static_cast<std::uint64_t>(info.st_ino) != inode)
    return;
  (void)::unlink(path.c_str());  // another process may have taken the path meanwhile: nothing to do then
}

Endpoint::Endpoint(rt::CancelToken token, std::optional<rt::Task<void>> task,
                   std::optional<std::filesystem::path> socket, std::uint64_t device, std::uint64_t inode)
    : m_token(std::move(token)),
      m_task(std::move(task)),
      m_socket(std::move(socket)),
      m_device(device),
      m_inode(inode) {}

Endpoint::Endpoint(Endpoint&& other) noexcept
    : m_token(other.m_token),
      m_task(std::exchange(other.m_task, std::nullopt)),
      m_socket(std::exchange(other.m_socket, std::nullopt)),
      m_device(other.m_device),
      m_inode(other.m_inode),
      m_armed(std::exchange(other.m_armed, false)) {}

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
  if (this != &other) {
    // What this handle held is released before its fields are overwritten, or its task and socket
    // file would be left behind.
    release();
    m_token = other.m_token;
    m_task = std::exchange(other.m_task, std::nullopt);
    m_socket = std::exchange(other.m_socket, std::nullopt);
    m_device = other.m_device;
    m_inode = other.m_inode;
    m_armed = std::exchange(other.m_armed, false);
  }
  return *this;
}

Endpoint::~Endpoint() {
  release();
}

void Endpoint::release() {
  // Disarmed before the work, so a second call returns here.
  if (!std::exchange(m_armed, false)) return;
  m_token.cancel();
  if (auto task = std::exchange(m_task, std::nullopt)) task->abort();
  if (auto socket = std::exchange(m_socket, std::nullopt)) remove_if_ours(*socket, m_device, m_inode);
}

}  // namespace quelt::drive::status_endpoint
