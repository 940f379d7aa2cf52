/*
 * Hands over from an old process to a new one through an environment variable carrying the old
 * process id. The old side takes the recorded program, marks its descriptors and builds arguments
 * and environment in full before the spawn. The new side reads the id, then polls that process's
 * stat file under /proc. Neither side stops on trouble: a failed spawn is logged, and the wait
 * ends at its deadline.
 */
#include "update/relaunch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "error.hpp"
#include "model/update.hpp"
#include "util/utf8.hpp"

extern char** environ;  // NOLINT: the process environment

namespace quelt::update {
namespace {

// The whole text must be a number that fits 32 bits: "+12" gives 12, while "", "-1", "12 " and
// "4294967296" give none.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// The new process's environment as "NAME=VALUE" entries: this one's, with the wait variable set and
// the AppImage runtime's traces removed. Entries that are not valid text pass on unchanged.
std::vector<std::string> relaunch_environment() {
  std::vector<std::string> entries;
  std::vector<std::pair<std::string, std::string>> text;
  std::optional<std::string> appdir;
  for (char** at = environ; at && *at; ++at) {
    const std::string_view entry(*at);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      entries.emplace_back(entry);
      continue;
    }
    const std::string_view name = entry.substr(0, equals);
    // An inherited wait variable is dropped, so the entry added at the end is the sole one.
    if (name == kWaitPidVariable) continue;
    entries.emplace_back(entry);
    const std::string_view value = entry.substr(equals + 1);
    if (!util::is_valid_utf8(name) || !util::is_valid_utf8(value)) continue;
    text.emplace_back(name, value);
    if (name == "APPDIR") appdir = std::string(value);
  }
  // A result without a value removes the variable, one with a value replaces it. Erasing first
  // also clears duplicates, and the "=" in the prefix keeps "PATH" from matching "PATHS=x".
  for (const auto& [name, value] : model::update::restart_env(text, appdir)) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&prefix](const std::string& e) { return e.starts_with(prefix); });
    if (value) entries.push_back(prefix + *value);
  }
  entries.push_back(std::string(kWaitPidVariable) + "=" + std::to_string(::getpid()));
  return entries;
}

}  // namespace

void close_on_exec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    std::uint32_t fd = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    // "." and ".." fail the number test; 0 to 2 are left alone so the new process keeps the
    // standard streams.
    if (name.empty() || ec != std::errc() || end != name.data() + name.size() || fd < 3 ||
        fd > static_cast<std::uint32_t>(INT32_MAX)) {
      continue;
    }
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

void restart_if_asked() {
  // Taking the record empties it, so a second call starts nothing.
  std::optional<Relaunch> relaunch = RESTART.take();
  if (!relaunch) return;
  close_on_exec();

  // Everything the spawn reads is built before it: other threads may still run.
  const std::string program = relaunch->program.string();
  // These pointers lead into `program`, `relaunch->args` and `environment`, which must stay
  // unchanged until the spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));  // NOLINT: posix_spawn's signature
  for (auto& arg : relaunch->args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = relaunch_environment();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t child = 0;
  // posix_spawn does no PATH search and returns the error number itself, so errno is not
  // consulted.
  const int failed = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (failed != 0) {
    spdlog::warn("updates: restart failed ({})", error::io_kind_name(error::io_kind_of_errno(failed)));
  }
}

void wait_for_previous() {
  const char* value = std::getenv(kWaitPidVariable);  // NOLINT: no other thread yet
  if (!value || !util::is_valid_utf8(value)) return;
  // `value` points into the environment, so it is parsed before the variable is removed.
  const auto pid = parse_pid(value);
  if (!pid) return;
  ::unsetenv(kWaitPidVariable);

  const std::string path = "/proc/" + std::to_string(*pid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Testing before sleeping means a process that is already gone costs no delay.
    if (model::update::exited(read_text(path))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace quelt::update
