// The handle of a local endpoint through which other processes could query the status board. This
// program never opens one; only the handle's release is defined: the endpoint's token cancelled,
// its task aborted, and its socket file removed if it is still the one the endpoint made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "rt/cancel.hpp"
#include "rt/task.hpp"

namespace quelt::drive::status_endpoint {

// Removes the file at `path` when, read without following a symbolic link, it is the file of that
// device and inode; a file put there since by another process stays. Every error is ignored.
void remove_if_ours(const std::filesystem::path& path, std::uint64_t device, std::uint64_t inode);

class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(rt::CancelToken token, std::optional<rt::Task<void>> task,
           std::optional<std::filesystem::path> socket, std::uint64_t device, std::uint64_t inode);
  Endpoint(Endpoint&& other) noexcept;
  Endpoint& operator=(Endpoint&& other) noexcept;
  // The release.
  ~Endpoint();

  const rt::CancelToken& token() const { return m_token; }

 private:
  void release();

  rt::CancelToken m_token;
  std::optional<rt::Task<void>> m_task;
  std::optional<std::filesystem::path> m_socket;
  std::uint64_t m_device = 0;
  std::uint64_t m_inode = 0;
  bool m_armed = true;  // false once moved from: the release is the new owner's
};

}  // namespace quelt::drive::status_endpoint
