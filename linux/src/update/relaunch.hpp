// Starting the new version after an install: the old process records what to start, starts it once
// its main loop has ended and hands it its process id; the new process waits for the old one to be
// gone before it builds its application.
//
//   if (updates->apply_for_restart(model::update::restart_args(visible))) app.quit();
//   ... after the main loop:    update::restart_if_asked();
//   ... early in every start:   update::wait_for_previous();
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelt::update {

// Names the starting process to the one it starts.
inline constexpr const char* kWaitPidVariable = "QUELT_DESKTOP_WAIT_PID";

// What to start after the main loop: the AppImage this process runs, never a path from elsewhere.
struct Relaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// The process-wide record of the relaunch.
class RestartSlot {
 public:
  void set(Relaunch relaunch) {
    const std::lock_guard lock(m_mutex);
    m_value = std::move(relaunch);
  }
  std::optional<Relaunch> take() {
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_value, std::nullopt);
  }

 private:
  std::mutex m_mutex;
  std::optional<Relaunch> m_value;
};

inline RestartSlot RESTART;  // NOLINT: one per process by design

// Marks every descriptor from 3 up close-on-exec, as listed in /proc/self/fd (nothing when it
// cannot be listed).
void close_on_exec();

// Starts the recorded program, if any, with its arguments, the standard streams, this process's id
// in QUELT_DESKTOP_WAIT_PID and the environment cleaned of the AppImage runtime's variables; does
// not wait for it. A failure is only logged.
void restart_if_asked();

// Waits, at most 20 s in 100 ms polls, until the process named by a valid QUELT_DESKTOP_WAIT_PID has
// ended, after removing the variable. Call before any other thread exists. Never fails.
void wait_for_previous();

}  // namespace quelt::update
