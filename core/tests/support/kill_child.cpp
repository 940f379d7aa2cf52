/*
 * Drives crash tests with real processes. The parent starts this same binary with a filter for one
 * test, kills it at random moments, and finally lets one child run out. The child retries its
 * action in a loop and leaves through an exit code, which is all that the parent's waitpid learns
 * from it.
 */
#include "support/kill_child.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <variant>

#include "drive/activity.hpp"
#include "support/session_world.hpp"

extern char** environ;

namespace quelt::test {

pid_t spawn_self(std::string_view test_name, const std::vector<std::pair<std::string, std::string>>& env,
                 const std::vector<std::string>& launcher) {
  // Resolved here, in the parent: inside a launcher the same link would name the launcher's
  // program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=" + std::string(test_name);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  // The pointers are taken only once env_strings is complete, because a growing vector moves its
  // strings and would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& word : launcher) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(self.c_str()));
  argv.push_back(const_cast<char*>(filter.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Both calls return an error number instead of setting errno. Only the launcher is searched for
  // on PATH; self is already a full path.
  const int failed = launcher.empty() ? posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data())
                                      : posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
  return failed != 0 ? -1 : pid;
}

testing::AssertionResult kill_then_finish(const std::function<pid_t()>& spawn, std::mt19937_64& random,
                                          std::chrono::milliseconds longest, int kills) {
  std::uniform_int_distribution<int> moment(0, static_cast<int>(longest.count()));
  // The counter hides the function of the same name inside the loop, hence the "::" on the call.
  for (int kill = 0; kill < kills; ++kill) {
    const pid_t child = spawn();
    if (child <= 0) return testing::AssertionFailure() << "the child did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));  // the random moment of the kill
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping here keeps children from overlapping. Until then a child that has already exited
    // keeps its pid, so the signal cannot hit another process.
    if (::waitpid(child, &status, 0) != child) return testing::AssertionFailure() << "the child was lost";
    // Death by the signal passes, and so does an exit with 0 before it came; an exit with 2 or 3
    // fails the test.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      return testing::AssertionFailure() << "a child ended on its own but not done (" << WEXITSTATUS(status) << ")";
    }
  }
  const pid_t last = spawn();
  if (last <= 0) return testing::AssertionFailure() << "the last child did not start";
  int status = 0;
  if (::waitpid(last, &status, 0) != last) return testing::AssertionFailure() << "the last child was lost";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return testing::AssertionFailure() << "the last child did not finish (status " << status << ")";
  }
  return testing::AssertionSuccess();
}

void send_until_done(rt::Runtime& runtime, drive::remote::RemoteDrive& store, const api::Api& api,
                     const queue::Action& action, const drive::remote::Op& op,
                     const drive::remote::UploadStore& uploads, const net::Network& network) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const api::Transfer paced = drive::activity::Current{network.throttle(), nullptr};
    auto outcome = run(runtime, store.send(api, action, op, uploads, paced));
    if (!outcome) continue;  // a failed attempt: the queue tries again
    // Waiting is not slept out: the next attempt follows at once and counts towards the 200.
    if (std::holds_alternative<queue::Prepared::Wait>(outcome->value)) continue;
    const auto* done = std::get_if<queue::Prepared::Done>(&outcome->value);
    const auto* sent = std::get_if<queue::Prepared::Sent>(&outcome->value);
    // Done needs no response to count as success, while Sent needs a successful one.
    const bool success = done != nullptr || (sent != nullptr && sent->response.is_success());
    runtime.shutdown();
    // Ends the process without running destructors or exit handlers, so the runtime is shut down
    // explicitly first.
    std::_Exit(success ? 0 : 2);
  }
  std::_Exit(3);
}

}  // namespace quelt::test
