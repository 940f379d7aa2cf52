// The program idle in the background: signed out, its window never shown, its tray item registered
// with a watcher, the update owner (a fake AppImage and a loopback feed), the pause check and the
// network watch running. Its CPU time over 30 s, beside a bare hidden libadwaita application idling
// in the same world over the same 30 s, and how often each woke: the main thread's context
// switches, and every thread's. Target: under 0.5 % of one core; the only periodic wake-up of the
// shell is the 20 s pause check.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/desktop_world.hpp"
#include "support/files.hpp"
#include "support/tray_host.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWindow = 30s;

// User and system CPU time of the process, in seconds (fields 14 and 15 of /proc/<pid>/stat).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces: count the fields after its closing one.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long switches_of(const fs::path& status) {
  std::ifstream in(status);
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return total;
}

struct Reading {
  double cpu = 0;
  long main_switches = 0;
  long all_switches = 0;
};

Reading read(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  Reading r{cpu_seconds(pid), switches_of(tasks / std::to_string(pid) / "status"), 0};
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) r.all_switches += switches_of(task.path() / "status");
  return r;
}

void BM_DesktopIdle(benchmark::State& state) {
  setenv("QUELT_TEST_BIN_DIR", QUELT_BIN_DIR, 1);
  const std::string bare = std::string(QUELT_BIN_DIR) + "/bench/bare-adw-hidden";
  for (auto _ : state) {
    test::DesktopWorld world;
    if (!world.ready()) {
      state.SkipWithError("no Xvfb");
      return;
    }
    test::FakeWatcher watcher(world.bus().address());
    const fs::path image = world.home() / "Applications" / "Quelt_Desktop.AppImage";
    fs::create_directories(image.parent_path());
    test::write_bytes(image, "running");
    fs::permissions(image, fs::perms::owner_all);
    world.service().route("GET", "/linux/stable/manifest.json", test::Response::json(404, "{}"));

    auto ours = world.launch({"--background"}, {{"APPIMAGE", image.string()},
                                                {"QUELT_DESKTOP_UPDATE_URL",
                                                 world.service().url("/linux/stable/manifest.json")}});
    auto theirs = world.launch_program(bare, {}, world.environment());
    if (!watcher.wait_for_registrations(1, 60s) || !world.wait_for_name()) {
      state.SkipWithError(("the program did not start: " + ours->err()).c_str());
      return;
    }
    // Start-up done on both sides before the window opens.
    std::this_thread::sleep_for(3s);
    const Reading ours_before = read(ours->pid());
    const Reading theirs_before = read(theirs->pid());
    std::this_thread::sleep_for(kWindow);
    const Reading ours_after = read(ours->pid());
    const Reading theirs_after = read(theirs->pid());
    const double seconds = std::chrono::duration<double>(kWindow).count();
    state.counters["cpu_pct"] = (ours_after.cpu - ours_before.cpu) / seconds * 100;
    state.counters["bare_cpu_pct"] = (theirs_after.cpu - theirs_before.cpu) / seconds * 100;
    state.counters["main_wakeups"] = static_cast<double>(ours_after.main_switches - ours_before.main_switches);
    state.counters["bare_main_wakeups"] =
        static_cast<double>(theirs_after.main_switches - theirs_before.main_switches);
    state.counters["all_wakeups"] = static_cast<double>(ours_after.all_switches - ours_before.all_switches);
    state.counters["bare_all_wakeups"] = static_cast<double>(theirs_after.all_switches - theirs_before.all_switches);
    if (!ours->running()) state.SkipWithError("the program ended");
  }
}
BENCHMARK(BM_DesktopIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
