#include "util/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace quelt::util {
namespace {

// Every event goes through this one fan-out sink, so sinks added later see the same events.
std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out() {
  static auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sinks;
}

bool colours_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace

void init_logging(const std::string& pattern) {
  static std::once_flag once;
  std::call_once(once, [&pattern] {
    std::shared_ptr<spdlog::sinks::sink> stderr_sink;
    if (colours_wanted()) {
      stderr_sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>();
    } else {
      stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    }
    stderr_sink->set_pattern(pattern);
    fan_out()->add_sink(stderr_sink);

    // Not through initialize_logger: it would give every sink the registry's default pattern.
    auto logger = std::make_shared<spdlog::logger>("quelt", fan_out());
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::warn);
    spdlog::cfg::load_env_levels();
  });
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  fan_out()->add_sink(std::move(sink));
}

}  // namespace quelt::util
