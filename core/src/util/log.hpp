// The process's logging: spdlog to standard error, one line per event exactly as written.
#pragma once

#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>

namespace quelt::util {

// Sets up the default logger once (later calls do nothing): standard error, `pattern` (spdlog's
// syntax; the message alone by default), level from SPDLOG_LEVEL (default "warn"; unknown level
// names are ignored), and no colours when NO_COLOR is set to a non-empty value or standard error is
// not a terminal.
void init_logging(const std::string& pattern = "%v");

// Adds a sink that receives the same events (e.g. crash-report breadcrumbs); usable before or after
// init_logging. The sink keeps its own level and formatter.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace quelt::util
