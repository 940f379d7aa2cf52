// The program idle in the background: signed out, its window never shown, its tray item registered
// with a watcher, the update owner (a fake AppImage and a loopback feed), the pause check and the
// network watch running. Its CPU time over 30 s, beside a bare hidden libadwaita application idling
// in the same world over the same 30 s, and how often each woke: the main thread's context
// switches, and every thread's. Target: under 0.5 % of one core; the only periodic wake-up of the
// shell is the 20 s pause check. Then the same signed in, a saved session restored at start.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keychain.hpp"
#include "keychain/secret_service.hpp"
#include "model/settings.hpp"
#include "support/desktop_world.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/sign_in.hpp"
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

// Each thread's context switches now, by thread id.
std::map<std::string, long> thread_switches(pid_t pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    out[task.path().filename().string()] = switches_of(task.path() / "status");
  return out;
}

// One process watched over the window. Threads may start and end inside it: each thread counts from
// its value at the start (0 when born later) to the last value seen, the threads being read every
// 100 ms, so a thread that ends loses at most its last 100 ms.
class Watch {
 public:
  explicit Watch(pid_t pid) : m_pid(pid), m_cpu(cpu_seconds(pid)), m_start(thread_switches(pid)) {
    m_last = m_start;
  }
  void sample() {
    for (const auto& [tid, value] : thread_switches(m_pid)) {
      if (!m_start.contains(tid) && !m_last.contains(tid)) ++m_threads_started;
      m_last[tid] = value;
    }
  }
  double cpu_pct(double seconds) const { return (cpu_seconds(m_pid) - m_cpu) / seconds * 100; }
  long main_wakeups() const {
    const std::string main = std::to_string(m_pid);
    return m_last.at(main) - m_start.at(main);
  }
  long all_wakeups() const {
    long total = 0;
    for (const auto& [tid, value] : m_last) {
      const auto from = m_start.find(tid);
      total += value - (from == m_start.end() ? 0 : from->second);
    }
    return total;
  }
  long threads_started() const { return m_threads_started; }
  // "name (tid): wake-ups" of every thread that woke in the window.
  std::vector<std::string> busy_threads() const {
    std::vector<std::string> out;
    for (const auto& [tid, value] : m_last) {
      const auto from = m_start.find(tid);
      const long woke = value - (from == m_start.end() ? 0 : from->second);
      if (woke == 0) continue;
      std::ifstream in("/proc/" + std::to_string(m_pid) + "/task/" + tid + "/comm");
      std::string name;
      std::getline(in, name);
      out.push_back(name + " (" + tid + "): " + std::to_string(woke));
    }
    return out;
  }

 private:
  pid_t m_pid;
  double m_cpu;
  std::map<std::string, long> m_start;
  std::map<std::string, long> m_last;
  long m_threads_started = 0;
};

// The program and the bare application side by side: settle, then the window.
// With `service`, the requests the program made during the window go to standard error.
void measure(benchmark::State& state, test::Launch& ours, test::Launch& theirs, test::FakeService* service = nullptr) {
  // Start-up done on both sides before the window opens.
  std::this_thread::sleep_for(3s);
  const std::size_t asked = service ? service->requests().size() : 0;
  Watch ours_watch(ours.pid());
  Watch theirs_watch(theirs.pid());
  const auto end = std::chrono::steady_clock::now() + kWindow;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    ours_watch.sample();
    theirs_watch.sample();
  }
  const double seconds = std::chrono::duration<double>(kWindow).count();
  state.counters["cpu_pct"] = ours_watch.cpu_pct(seconds);
  state.counters["bare_cpu_pct"] = theirs_watch.cpu_pct(seconds);
  state.counters["main_wakeups"] = static_cast<double>(ours_watch.main_wakeups());
  state.counters["bare_main_wakeups"] = static_cast<double>(theirs_watch.main_wakeups());
  state.counters["all_wakeups"] = static_cast<double>(ours_watch.all_wakeups());
  state.counters["bare_all_wakeups"] = static_cast<double>(theirs_watch.all_wakeups());
  state.counters["threads_started"] = static_cast<double>(ours_watch.threads_started());
  state.counters["bare_threads_started"] = static_cast<double>(theirs_watch.threads_started());
  for (const auto& line : ours_watch.busy_threads()) std::fprintf(stderr, "thread woke: %s\n", line.c_str());
  if (service) {
    const auto requests = service->requests();
    state.counters["requests"] = static_cast<double>(requests.size() - asked);
    for (std::size_t i = asked; i < requests.size(); ++i)
      std::fprintf(stderr, "request in the window: %s %s\n", requests[i].method.c_str(), requests[i].path.c_str());
  }
  if (!ours.running()) state.SkipWithError("the program ended");
}

// The update owner's AppImage and a feed with nothing to offer.
std::map<std::string, std::string> as_appimage(test::DesktopWorld& world) {
  const fs::path image = world.home() / "Applications" / "Quelt_Desktop.AppImage";
  fs::create_directories(image.parent_path());
  test::write_bytes(image, "running");
  fs::permissions(image, fs::perms::owner_all);
  world.service().route("GET", "/linux/stable/manifest.json", test::Response::json(404, "{}"));
  return {{"APPIMAGE", image.string()},
          {"QUELT_DESKTOP_UPDATE_URL", world.service().url("/linux/stable/manifest.json")}};
}

const std::string& bare_program() {
  static const std::string path = std::string(QUELT_BIN_DIR) + "/bench/bare-adw-hidden";
  return path;
}

void BM_DesktopIdle(benchmark::State& state) {
  setenv("QUELT_TEST_BIN_DIR", QUELT_BIN_DIR, 1);
  for (auto _ : state) {
    test::DesktopWorld world;
    if (!world.ready()) {
      state.SkipWithError("no Xvfb");
      return;
    }
    test::FakeWatcher watcher(world.bus().address());
    auto ours = world.launch({"--background"}, as_appimage(world));
    auto theirs = world.launch_program(bare_program(), {}, world.environment());
    if (!watcher.wait_for_registrations(1, 60s) || !world.wait_for_name()) {
      state.SkipWithError(("the program did not start: " + ours->err()).c_str());
      return;
    }
    measure(state, *ours, *theirs);
  }
}
BENCHMARK(BM_DesktopIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same, signed in: a saved session in the keychain daemon restored at start, the live event
// stream open and quiet, no linked folder.
void BM_DesktopIdleSignedIn(benchmark::State& state) {
  setenv("QUELT_TEST_BIN_DIR", QUELT_BIN_DIR, 1);
  for (auto _ : state) {
    test::DesktopWorld world;
    if (!world.ready()) {
      state.SkipWithError("no Xvfb");
      return;
    }
    test::GnomeKeyring keyring(world.bus(), world.home(), std::optional<std::string>("bench-password"));
    if (!keyring.ready()) {
      state.SkipWithError("no keychain daemon");
      return;
    }
    auto& service = world.service();
    service.route("POST", "/oauth/token", test::Response::json(200, test::token_json(test::jwt_for("u1"), "r2")));
    service.route("GET", "/v1/users/u1/organisations",
                  test::Response::json(200, R"([{"id":"o1","label":"Ferme des Saules"}])"));
    service.route("GET", "/v1/me/events", test::Response::event_stream());
    keychain::OsKeychain store(world.bus().address());
    const keychain::StoredSession saved{service.base_url(), "u1", "r1", test::jwt_for("u1"), 1'900'000'000};
    if (!store.save(*keychain::entry_for(service.base_url()), saved)) {
      state.SkipWithError("the session was not saved");
      return;
    }
    const fs::path settings = world.home() / ".config";
    test::FakeWatcher watcher(world.bus().address());
    auto ours = world.launch({"--background"}, as_appimage(world));
    auto theirs = world.launch_program(bare_program(), {}, world.environment());
    // The signed-in state ends with the organisations saved.
    const bool signed_in = test::eventually(
        [&] {
          return !model::settings::Settings::load(model::settings::settings_folder(settings)).organisations.empty();
        },
        60s);
    if (!watcher.wait_for_registrations(1, 60s) || !signed_in) {
      state.SkipWithError(("the program did not sign in: " + ours->err()).c_str());
      return;
    }
    measure(state, *ours, *theirs, &service);
  }
}
BENCHMARK(BM_DesktopIdleSignedIn)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
