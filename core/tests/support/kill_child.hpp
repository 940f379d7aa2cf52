// Tests that kill a process in the middle of its work: the test program starts itself again as a
// child running one test, and that child sends a queued drive action attempt after attempt.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <random>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api.hpp"
#include "drive/remote/contract.hpp"
#include "net/network.hpp"
#include "queue.hpp"
#include "rt/runtime.hpp"

namespace quelt::test {

// This test program started again with only `test_name` selected ("Suite.Name") and `env` added to
// its environment; -1 when it cannot start. With `launcher` (a program found on PATH and its
// arguments, such as setpriv and the identity to take), that program starts it.
pid_t spawn_self(std::string_view test_name, const std::vector<std::pair<std::string, std::string>>& env,
                 const std::vector<std::string>& launcher = {});

// The parent's side: `kills` children started by `spawn`, each killed with SIGKILL at a random
// moment up to `longest`, then a last child left to run to its end. Fails when a child could not
// start, or when one that ended on its own (or the last) did not exit 0.
testing::AssertionResult kill_then_finish(const std::function<pid_t()>& spawn, std::mt19937_64& random,
                                          std::chrono::milliseconds longest, int kills);

// The child's side: `send` attempts as the queue would make them, paced by the network's throttle,
// until one completes the action. Exits 0 when done, 2 on an answer that is not a success, 3 when
// 200 attempts were not enough.
[[noreturn]] void send_until_done(rt::Runtime& runtime, drive::remote::RemoteDrive& store, const api::Api& api,
                                  const queue::Action& action, const drive::remote::Op& op,
                                  const drive::remote::UploadStore& uploads, const net::Network& network);

}  // namespace quelt::test
