// The log lines a test causes: while a LogCapture lives, the default logger writes into memory (at
// level info unless told otherwise); the previous default logger comes back when it goes.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quelt::test {

class LogCapture {
 public:
  // Keeps the last `capacity` lines of `level` and above.
  explicit LogCapture(std::size_t capacity = 64, spdlog::level::level_enum level = spdlog::level::info);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged since the capture began or was last cleared, oldest first.
  std::vector<std::string> lines() const;
  // The same messages, each ended by a line feed.
  std::string text() const;
  // Forgets the lines logged so far.
  void clear();

 private:
  std::size_t m_capacity;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
  // Lets clear() swap the buffer under the lock other threads log through.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> m_fan;
  std::shared_ptr<spdlog::logger> m_logger;
  std::shared_ptr<spdlog::logger> m_previous;
};

}  // namespace quelt::test
