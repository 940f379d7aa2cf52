// What the benchmarks share: medians, wall-clock timing, runs beside find or curl, a sink that only
// counts, another process's resident memory, this process's CPU, and what this machine charges for a
// system call and a thread's wake-up.
#pragma once

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "result.hpp"

namespace quelt::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Minor page faults: this process's, and its waited-for children's.
inline long minor_faults(int who) {
  rusage use{};
  ::getrusage(who, &use);
  return use.ru_minflt;
}

// Medians of a walk of `root` and of `find` listing the same tree (by default sizes and times; the
// `-printf` format is `format`), runs interleaved after one warming find, with each side's minor
// page faults. `walk` returns how many entries it saw.
struct BesideFind {
  double ours = 0;
  double find = 0;
  std::size_t entries = 0;
  double ours_faults = 0;
  double find_faults = 0;  // the shell's that starts it included
};

template <class Walk>
BesideFind beside_find(const std::filesystem::path& root, int rounds, Walk&& walk,
                       std::string_view format = "%s %T@\\n") {
  const std::string find = fmt::format("find '{}' -printf '{}' > /dev/null", root.string(), format);
  const auto run_find = [&] {
    if (std::system(find.c_str()) != 0) throw std::runtime_error("find failed");
  };
  run_find();
  std::vector<double> ours, theirs, ours_faults, find_faults;
  BesideFind result;
  for (int round = 0; round < rounds; ++round) {
    long faults = minor_faults(RUSAGE_CHILDREN);
    theirs.push_back(seconds_of(run_find));
    find_faults.push_back(double(minor_faults(RUSAGE_CHILDREN) - faults));
    faults = minor_faults(RUSAGE_SELF);
    ours.push_back(seconds_of([&] { result.entries = walk(); }));
    ours_faults.push_back(double(minor_faults(RUSAGE_SELF) - faults));
  }
  result.ours = median(std::move(ours));
  result.find = median(std::move(theirs));
  result.ours_faults = median(std::move(ours_faults));
  result.find_faults = median(std::move(find_faults));
  return result;
}

// The sum of the time_total of each transfer of one curl command (`arguments` already quoted).
// Each address needs its own "-o /dev/null", or curl prints the answers into its timings.
inline double curl_seconds(const std::string& arguments) {
  FILE* pipe = ::popen(fmt::format("curl -s -o /dev/null -w '%{{time_total}}\\n' {}", arguments).c_str(), "r");
  if (!pipe) throw std::runtime_error("curl did not start");
  double total = 0;
  int lines = 0;
  char line[128] = {};
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    total += std::strtod(line, nullptr);
    ++lines;
  }
  ::pclose(pipe);
  if (lines == 0) throw std::runtime_error("curl said nothing");
  return total;
}

// The process's CPU in seconds, its ended threads' included.
inline double cpu_self() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// The CPU this machine takes for one system call, and for one thread asleep woken by another: an
// idle process's costs are mostly these, and a virtual machine can make them ten times dearer.
struct HostCosts {
  double syscall_us = 0;
  double wake_us = 0;
};

inline HostCosts host_costs() {
  HostCosts costs;
  constexpr int kCalls = 100'000;
  double start = cpu_self();
  for (int i = 0; i < kCalls; ++i) ::syscall(SYS_getppid);
  costs.syscall_us = (cpu_self() - start) * 1e6 / kCalls;

  // Ping-pong with a pause between rounds, so that each wake-up finds its thread really asleep; the
  // pause's own wake-up is measured alone and taken off.
  constexpr int kWakes = 200;
  constexpr auto kPause = std::chrono::milliseconds(5);
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;  // 1: the other thread's, 0: ours, -1: over
  std::thread other([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return turn != 0; });
      if (turn < 0) return;
      turn = 0;
      changed.notify_one();
    }
  });
  start = cpu_self();
  for (int i = 0; i < kWakes; ++i) {
    std::this_thread::sleep_for(kPause);
    std::unique_lock lock(mutex);
    turn = 1;
    changed.notify_one();
    changed.wait(lock, [&] { return turn == 0; });
  }
  const double both = cpu_self() - start;
  start = cpu_self();
  for (int i = 0; i < kWakes; ++i) std::this_thread::sleep_for(kPause);
  const double pauses = cpu_self() - start;
  {
    std::lock_guard lock(mutex);
    turn = -1;
  }
  changed.notify_one();
  other.join();
  costs.wake_us = std::max(0.0, both - pauses) * 1e6 / (2 * kWakes);  // two wake-ups a round
  return costs;
}

// A download sink that counts the bytes and keeps none.
struct Discard {
  std::uint64_t bytes = 0;
  Result<void> operator()(std::string_view chunk) {
    bytes += chunk.size();
    return {};
  }
};

// The resident memory of a running process in MB, from /proc; 0 once it is gone.
inline double resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

}  // namespace quelt::bench
