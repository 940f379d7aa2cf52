#include "support/log_capture.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace quelt::test {

namespace {

// A thread of the code under test may have taken the default logger's raw pointer just before the
// capture ended, and still be logging through it: a capture's logger is never freed before the
// process ends.
void keep_alive(std::shared_ptr<spdlog::logger> logger) {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<spdlog::logger>> retired;
  std::lock_guard lock(mutex);
  retired.push_back(std::move(logger));
}

}  // namespace

LogCapture::LogCapture(std::size_t capacity, spdlog::level::level_enum level)
    : m_capacity(capacity),
      m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)),
      m_fan(std::make_shared<spdlog::sinks::dist_sink_mt>(std::vector<spdlog::sink_ptr>{m_sink})),
      m_logger(std::make_shared<spdlog::logger>("test", m_fan)),
      m_previous(spdlog::default_logger()) {
  m_logger->set_level(level);
  spdlog::set_default_logger(m_logger);
}

LogCapture::~LogCapture() {
  spdlog::set_default_logger(m_previous);
  keep_alive(std::move(m_logger));
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> lines;
  for (const auto& msg : m_sink->last_raw()) lines.emplace_back(msg.payload.data(), msg.payload.size());
  return lines;
}

std::string LogCapture::text() const {
  std::string all;
  for (const std::string& line : lines()) {
    all += line;
    all += '\n';
  }
  return all;
}

void LogCapture::clear() {
  m_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(m_capacity);
  m_fan->set_sinks({m_sink});
}

}  // namespace quelt::test
