#include "support/kill_child.hpp"

#include <spawn.h>

#include <cstdlib>
#include <filesystem>
#include <variant>

#include "drive/activity.hpp"
#include "support/session_world.hpp"

extern char** environ;

namespace quelt::test {

pid_t spawn_self(std::string_view test_name, const std::vector<std::pair<std::string, std::string>>& env,
                 const std::vector<std::string>& launcher) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=" + std::string(test_name);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& word : launcher) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(self.c_str()));
  argv.push_back(const_cast<char*>(filter.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int failed = launcher.empty() ? posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data())
                                      : posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
  return failed != 0 ? -1 : pid;
}

void send_until_done(rt::Runtime& runtime, drive::remote::RemoteDrive& store, const api::Api& api,
                     const queue::Action& action, const drive::remote::Op& op,
                     const drive::remote::UploadStore& uploads, const net::Network& network) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const api::Transfer paced = drive::activity::Current{network.throttle(), nullptr};
    auto outcome = run(runtime, store.send(api, action, op, uploads, paced));
    if (!outcome) continue;  // a failed attempt: the queue tries again
    if (std::holds_alternative<queue::Prepared::Wait>(outcome->value)) continue;
    const auto* done = std::get_if<queue::Prepared::Done>(&outcome->value);
    const auto* sent = std::get_if<queue::Prepared::Sent>(&outcome->value);
    const bool success = done != nullptr || (sent != nullptr && sent->response.is_success());
    runtime.shutdown();
    std::_Exit(success ? 0 : 2);
  }
  std::_Exit(3);
}

}  // namespace quelt::test
