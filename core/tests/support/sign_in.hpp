// What the sign-in and restore tests share: a "browser" that is a real HTTP client in a separate
// process (curl, following redirects like a browser, never through a proxy), and access tokens
// shaped as the server issues them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "session.hpp"
#include "util/base64.hpp"

#include "support/eventually.hpp"
#include "support/log_capture.hpp"

extern char** environ;

namespace quelt::test {

// A JSON web token whose payload is `claims` (header and signature are never read by the client).
inline std::string jwt(std::string_view claims) {
  return "eyJhbGciOiJSUzI1NiJ9." + util::base64url_encode(claims) + ".c2lnbmF0dXJl";
}

inline std::string jwt_for(std::string_view id, std::string_view first = "Ana",
                           std::string_view last = "Lopez", std::string_view email = "ana@example.org") {
  return jwt(std::string(R"({"sub":"x","user":{"id":")") + std::string(id) + R"(","first_name":")" +
             std::string(first) + R"(","last_name":")" + std::string(last) + R"(","email":")" +
             std::string(email) + R"("}})");
}

// A token endpoint answer.
inline std::string token_json(std::string_view access, std::string_view refresh, long expires_in = 3600) {
  return std::string(R"({"access_token":")") + std::string(access) + R"(","refresh_token":")" +
         std::string(refresh) + R"(","expires_in":)" + std::to_string(expires_in) + "}";
}

// The user's browser: each visit is one curl process that requests its URLs in order, following
// redirects; every body is written out, each followed by a line with the final status.
class Browser {
 public:
  explicit Browser(std::filesystem::path dir) : m_dir(std::move(dir)) {
    std::filesystem::create_directories(m_dir);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser() {
    std::lock_guard lock(m_mutex);
    for (pid_t pid : m_running) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  // Starts the visit and returns at once.
  void visit(const std::vector<std::string>& urls) {
    std::lock_guard lock(m_mutex);
    const auto out = m_dir / ("visit-" + std::to_string(m_outputs.size()) + ".txt");
    std::vector<std::string> args{"curl", "-q",         "-s", "-L", "--noproxy",
                                  "*",    "--max-time", "20", "-w", "\n%{http_code}\n"};
    args.insert(args.end(), urls.begin(), urls.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("curl could not be started");
    m_running.push_back(pid);
    m_outputs.push_back(out);
  }

  // An opener that records the URL and visits it, or runs `instead` with it.
  session::Opener opener(std::function<Result<void>(const std::string&)> instead = {}) {
    return [this, instead](const std::string& url) -> Result<void> {
      {
        std::lock_guard lock(m_mutex);
        m_opened.push_back(url);
      }
      if (instead) return instead(url);
      visit({url});
      return {};
    };
  }

  std::vector<std::string> opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
  }

  // Waits for every visit to end and gives what they wrote, in the order of the visits.
  std::string finish() {
    std::vector<pid_t> running;
    std::vector<std::filesystem::path> outputs;
    {
      std::lock_guard lock(m_mutex);
      running.swap(m_running);
      outputs = m_outputs;
    }
    for (pid_t pid : running) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    std::string all;
    for (const auto& path : outputs) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

 private:
  std::filesystem::path m_dir;
  mutable std::mutex m_mutex;
  std::vector<pid_t> m_running;
  std::vector<std::filesystem::path> m_outputs;
  std::vector<std::string> m_opened;
};

}  // namespace quelt::test
