// Fatal signals. A signal handler may not allocate, lock or talk HTTP, so it only writes what the
// report needs (program counters, the process's mappings, the signal) to a file of its own in the
// pending folder, with async-signal-safe calls and buffers prepared beforehand; the next start
// reads the file, symbolises and sends it.
#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/stack.hpp"
#include "result.hpp"

namespace quelt::crash::fatal {

// The signals that end the process with a report.
inline constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Pending reports are "<time>-<pid>-<id>.crash" in this folder of the data root; a report being
// written ends in ".tmp" until it is complete.
inline constexpr std::string_view kPendingFolder = "crash-pending";
inline constexpr std::string_view kPendingSuffix = ".crash";

// Installs the handlers of kSignals, with an alternate stack for the calling thread, writing their
// reports into `pending_dir` (created 0700 when missing). `crash_test`: the handler also writes the
// crash-test line with the report's id. The previous handlers come back with uninstall().
Result<void> install(const std::filesystem::path& pending_dir, std::string_view release, bool crash_test);
void uninstall();

// The account id written into later reports (none: no user). Ids longer than 256 bytes are left out.
void set_user(std::optional<std::string_view> account_id);

// The fatal failure already has its report (the terminate handler's): the signal that follows
// (std::abort's) writes none.
void mark_reported();

// One report read back.
struct Pending {
  std::string event_id;   // 32 hexadecimal digits
  std::int64_t time = 0;  // seconds since the epoch
  int signal = 0;
  int code = 0;  // si_code
  std::string release;
  std::optional<std::string> user;
  std::vector<ModuleAddress> frames;  // innermost first; the first is the failing instruction
};

// Reads a pending file; InvalidData for anything this program did not write whole.
Result<Pending> read_pending(const std::filesystem::path& file);

// "SIGSEGV" and "Segmentation fault", and so on for kSignals; "SIGNAL" and "Fatal signal" for others.
std::string_view signal_name(int signal);
std::string_view signal_description(int signal);

}  // namespace quelt::crash::fatal
