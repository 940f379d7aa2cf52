#include "support/log_capture.hpp"

#include <spdlog/spdlog.h>

namespace quelt::test {

LogCapture::LogCapture(std::size_t capacity, spdlog::level::level_enum level)
    : m_capacity(capacity),
      m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)),
      m_logger(std::make_shared<spdlog::logger>("test", m_sink)),
      m_previous(spdlog::default_logger()) {
  m_logger->set_level(level);
  spdlog::set_default_logger(m_logger);
}

LogCapture::~LogCapture() {
  spdlog::set_default_logger(m_previous);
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
  m_logger->sinks() = {m_sink};
}

}  // namespace quelt::test
