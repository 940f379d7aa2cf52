#include "crash/crash.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "build.hpp"
#include "crash/dsn.hpp"
#include "crash/envelope.hpp"
#include "crash/fatal.hpp"
#include "crash/scrubber.hpp"
#include "crash/stack.hpp"
#include "crash/transport.hpp"
#include "datadir.hpp"
#include "install.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/read_file.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quelt::crash {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kSdkName = "quelt-desktop-crash";
constexpr std::string_view kSdkVersion = "0.1";
constexpr const char* kCrashTestVariable = "QUELT_DESKTOP_CRASH_TEST";
constexpr std::string_view kEventSuffix = ".event";
constexpr std::size_t kMaxDesktopTag = 40;
// Reports a previous run left behind: the newest are sent, older ones are dropped.
constexpr std::size_t kMaxPendingReports = 10;
// A ".tmp" report younger than this may still be being written by another instance.
constexpr auto kStaleTemporary = std::chrono::minutes(10);

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Where the reporting itself begins on a captured stack: the frames above the last of these go.
constexpr std::string_view kLogMachinery[] = {"spdlog::"};
constexpr std::string_view kTerminateMachinery[] = {
    "std::terminate",       "__cxxabiv1::__terminate", "__cxa_throw",          "__cxa_rethrow",
    "__cxa_call_terminate", "std::rethrow_exception",  "__gxx_personality_v0", "_Unwind_"};

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string hyphenated(std::string_view simple) {
  if (simple.size() != 32) return "00000000-0000-0000-0000-000000000000";
  return fmt::format("{}-{}-{}-{}-{}", simple.substr(0, 8), simple.substr(8, 4), simple.substr(12, 4),
                     simple.substr(16, 4), simple.substr(20));
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

json contexts() {
  json os = {{"type", "os"}, {"name", "Linux"}};
  utsname names{};
  if (::uname(&names) == 0) {
    os["version"] = util::to_valid_utf8(names.release);
    os["kernel_version"] = util::to_valid_utf8(names.version);
  }
  json runtime = {{"type", "runtime"}, {"name", "g++"}, {"version", __VERSION__}};
  json device = {{"type", "device"}, {"arch", kArch}};
  return {{"os", std::move(os)}, {"runtime", std::move(runtime)}, {"device", std::move(device)}};
}

// ---- Process-wide scope ----

// Constant-initialised, so that a report raised while other globals are still being built finds them.
constinit std::mutex g_scope_mutex;
constinit std::optional<std::string> g_user;
constinit std::optional<std::string> g_last_event_id;

void remember_event_id(const std::string& id) {
  std::lock_guard lock(g_scope_mutex);
  g_last_event_id = id;
}

std::optional<std::string> scope_user() {
  std::lock_guard lock(g_scope_mutex);
  return g_user;
}

}  // namespace

// ---- The client ----

class Client {
 public:
  // Which parts of the scope a report takes.
  enum class Scope {
    Live,     // raised in this process: tags, user and breadcrumbs
    Earlier,  // left by a previous run: tags only, the rest is the report's own
  };

  Client(Dsn dsn, std::string environment, fs::path pending_dir)
      : m_dsn(std::move(dsn)),
        m_environment(std::move(environment)),
        m_pending_dir(std::move(pending_dir)),
        m_transport(m_dsn) {}

  ~Client() { close(); }

  const fs::path& pending_dir() const { return m_pending_dir; }

  void set_tags(std::vector<std::pair<std::string, std::string>> tags) {
    std::lock_guard lock(m_mutex);
    m_tags = std::move(tags);
  }

  void add_breadcrumb(json breadcrumb) {
    auto kept = before_breadcrumb(std::move(breadcrumb));
    if (!kept) return;
    std::lock_guard lock(m_mutex);
    m_breadcrumbs.push_back(std::move(*kept));
    while (m_breadcrumbs.size() > kMaxBreadcrumbs) m_breadcrumbs.pop_front();
  }

  // Completes the report, passes it through the report hook and queues it. Its id once queued.
  std::optional<std::string> capture(json event, Scope scope, Transport::Done done = {}) {
    auto kept = prepare(std::move(event), scope);
    if (!kept) return std::nullopt;
    return queue(*kept, std::move(done));
  }

  // Captures, then waits up to kShutdownTime for the collector; a report not delivered by then is
  // kept on disk for the next start. For failures that end the process.
  void capture_and_wait(json event) {
    auto kept = prepare(std::move(event), Scope::Live);
    if (!kept) return;
    auto delivery = std::make_shared<std::atomic<int>>(-1);
    std::string id = queue(*kept, [delivery](Delivery d) { delivery->store(static_cast<int>(d)); });
    m_transport.flush(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownTime));
    int d = delivery->load();
    if (d == static_cast<int>(Delivery::Sent) || d == static_cast<int>(Delivery::Refused)) return;
    std::string name =
        fmt::format("{}-{}-{}{}", static_cast<long long>(seconds_now()), ::getpid(), id, kEventSuffix);
    // The process is ending: a report that cannot be kept either is lost, with nowhere to say so.
    (void)util::replace_file(m_pending_dir / name, util::write_compact(nlohmann::ordered_json(*kept)),
                             "." + name + ".tmp", 0600);
  }

  // Sends what earlier runs left in the pending folder, on a thread of its own.
  void send_pending() {
    m_pending_worker = std::thread([this] { send_pending_now(); });
  }

  void close() {
    if (m_closed.exchange(true)) return;
    // A few files on local disk: read in full, so that none is left half-handled.
    if (m_pending_worker.joinable()) m_pending_worker.join();
    m_transport.close(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownTime));
  }

 private:
  // The report completed with the client's members and the scope, after the report hook; none when
  // the hook dropped it.
  std::optional<json> prepare(json event, Scope scope) {
    if (m_closed.load()) return std::nullopt;
    if (!event.contains("event_id")) event["event_id"] = util::uuid_v4_simple();
    if (!event.contains("timestamp")) event["timestamp"] = seconds_now();
    if (!event.contains("release")) event["release"] = release();
    event["platform"] = "native";
    event["environment"] = m_environment;
    event["sdk"] = {{"name", kSdkName}, {"version", kSdkVersion}};
    // A report read back from disk may hold anything: members of the wrong type are replaced.
    if (!event["contexts"].is_object()) event["contexts"] = json::object();
    if (!event["tags"].is_object()) event["tags"] = json::object();
    if (!event["event_id"].is_string()) event["event_id"] = util::uuid_v4_simple();
    json& event_contexts = event["contexts"];
    json ours = contexts();
    for (auto& [name, context] : ours.items()) {
      if (!event_contexts.contains(name)) event_contexts[name] = context;
    }
    {
      std::lock_guard lock(m_mutex);
      json& tags = event["tags"];
      for (const auto& [name, value] : m_tags) {
        if (!tags.contains(name)) tags[name] = value;
      }
      if (scope == Scope::Live) {
        json breadcrumbs = json::array();
        for (const json& breadcrumb : m_breadcrumbs) breadcrumbs.push_back(breadcrumb);
        event["breadcrumbs"] = std::move(breadcrumbs);
      }
    }
    if (scope == Scope::Live) {
      if (auto user = scope_user()) event["user"] = {{"id", *user}};
    }
    return before_send(std::move(event));
  }

  std::string queue(const json& event, Transport::Done done) {
    std::string id = event.value("event_id", std::string());
    remember_event_id(id);
    m_transport.send(envelope(id, event, m_dsn.text, std::chrono::system_clock::now()), std::move(done));
    return id;
  }

  void send_pending_now();
  void send_pending_file(const fs::path& file);
  void send_pending_report(const fs::path& file);

  Dsn m_dsn;
  std::string m_environment;
  fs::path m_pending_dir;
  Transport m_transport;

  std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_tags;
  std::deque<json> m_breadcrumbs;

  std::atomic<bool> m_closed{false};
  std::thread m_pending_worker;
};

namespace {

// ---- Reports left by earlier runs ----

json signal_event(const fatal::Pending& pending) {
  Stack stack = symbolize_foreign(pending.frames, true);
  json mechanism = {{"type", "signalhandler"},
                    {"handled", false},
                    {"meta",
                     {{"signal",
                       {{"number", pending.signal},
                        {"code", pending.code},
                        {"name", fatal::signal_name(pending.signal)}}}}}};
  json exception = {{"type", fatal::signal_name(pending.signal)},
                    {"value", fatal::signal_description(pending.signal)},
                    {"mechanism", std::move(mechanism)},
                    {"stacktrace", stacktrace_json(stack)}};
  json event = {{"event_id", pending.event_id},
                {"timestamp", pending.time},
                {"level", "fatal"},
                {"exception", json::array({std::move(exception)})}};
  if (!pending.release.empty()) event["release"] = pending.release;
  if (pending.user) event["user"] = {{"id", *pending.user}};
  return event;
}

bool has_suffix(const fs::path& file, std::string_view suffix) {
  return std::string_view(file.filename().native()).ends_with(suffix);
}

}  // namespace

void Client::send_pending_now() {
  std::vector<fs::path> reports;
  std::error_code ec;
  for (fs::directory_iterator it(m_pending_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    if (has_suffix(file, ".tmp")) {
      auto written = fs::last_write_time(file, ec);
      if (!ec && fs::file_time_type::clock::now() - written > kStaleTemporary) fs::remove(file, ec);
      ec.clear();
    } else if (has_suffix(file, fatal::kPendingSuffix) || has_suffix(file, kEventSuffix)) {
      reports.push_back(file);
    }
  }
  // Names begin with the time: the newest last.
  std::sort(reports.begin(), reports.end());
  std::size_t old = reports.size() > kMaxPendingReports ? reports.size() - kMaxPendingReports : 0;
  for (std::size_t i = 0; i < old; ++i) fs::remove(reports[i], ec);
  for (std::size_t i = old; i < reports.size(); ++i) send_pending_file(reports[i]);
}

void Client::send_pending_file(const fs::path& file) {
  std::error_code ec;
  try {
    send_pending_report(file);
  } catch (const std::exception&) {
    fs::remove(file, ec);  // a report the client cannot build will never be sent
  }
}

void Client::send_pending_report(const fs::path& file) {
  std::error_code ec;
  std::optional<json> event;
  if (has_suffix(file, kEventSuffix)) {
    auto text = util::read_file(file, 4 * 1024 * 1024);
    if (text) {
      if (auto parsed = util::parse_strict(*text); parsed && parsed->is_object()) event = std::move(*parsed);
    }
  } else if (auto pending = fatal::read_pending(file)) {
    event = signal_event(*pending);
  }
  if (!event) {
    fs::remove(file, ec);  // not ours, or cut short: it will never read better
    return;
  }
  if (!ENABLED.load()) {
    fs::remove(file, ec);  // no consent: never to be sent
    return;
  }
  // A reporter closing before this report went leaves it for the next start.
  if (m_closed.load()) return;
  auto kept = prepare(std::move(*event), Scope::Earlier);
  if (!kept) {
    if (m_closed.load()) return;
    fs::remove(file, ec);  // dropped: no consent, or already reported
    return;
  }
  queue(*kept, [file](Delivery delivery) {
    if (delivery == Delivery::Failed) return;  // tried again at the next start
    std::error_code remove_ec;
    fs::remove(file, remove_ec);
  });
}

namespace {

// ---- The installed client ----

using FailureHook = void (*)();

constinit std::mutex g_client_mutex;
constinit std::shared_ptr<Client> g_client;
// The process failure hook, run by the terminate handler: the client's, or the crash test's that
// chains it.
// Atomics, not under the mutex: the terminate handler may run on a thread that holds it.
constinit std::atomic<FailureHook> g_failure_hook{nullptr};
constinit std::atomic<std::terminate_handler> g_previous_terminate{nullptr};

std::shared_ptr<Client> current_client() {
  std::lock_guard lock(g_client_mutex);
  return g_client;
}

thread_local bool t_reporting = false;

// Log events become breadcrumbs (warnings and errors) and reports (errors).
class LogSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (message.level < spdlog::level::warn || t_reporting || !ENABLED.load()) return;
    auto client = current_client();
    if (!client) return;
    t_reporting = true;
    try {
      record(*client, message);
    } catch (const std::exception&) {
      // The log line itself went out through the other sinks; only its report is lost.
    }
    t_reporting = false;
  }
  void flush_() override {}

 private:
  static void record(Client& client, const spdlog::details::log_msg& message) {
    std::string text = util::to_valid_utf8(std::string_view(message.payload.data(), message.payload.size()));
    std::string logger =
        util::to_valid_utf8(std::string_view(message.logger_name.data(), message.logger_name.size()));
    bool error = message.level >= spdlog::level::err;
    if (error) report_log_error(client, text, logger);
    json breadcrumb = {{"timestamp", seconds_now()},
                       {"type", "default"},
                       {"category", logger.empty() ? std::string("log") : logger},
                       {"level", error ? "error" : "warning"},
                       {"message", text}};
    client.add_breadcrumb(std::move(breadcrumb));
  }

  static void report_log_error(Client& client, const std::string& text, const std::string& logger) {
    Stack stack = symbolize(current_pcs(1));
    drop_machinery(stack, kLogMachinery);
    json thread = {{"current", true}, {"crashed", false}, {"stacktrace", stacktrace_json(stack)}};
    json event = {{"level", "error"}, {"message", text}, {"threads", {{"values", json::array({thread})}}}};
    if (!logger.empty()) event["logger"] = logger;
    client.capture(std::move(event), Client::Scope::Live);
  }
};

void add_log_sink_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto sink = std::make_shared<LogSink>();
    sink->set_level(spdlog::level::warn);
    util::add_log_sink(std::move(sink));
  });
}

// The report of an unhandled failure that reached std::terminate.
json report_terminate_event() {
  std::string type = "std::terminate";
  std::optional<std::string> value = "terminate called without an active exception";
  if (const std::type_info* thrown = abi::__cxa_current_exception_type()) {
    type = demangle(thrown->name());
    value.reset();
    try {
      throw;
    } catch (const std::exception& e) {
      value = util::to_valid_utf8(e.what());
    } catch (...) {
    }
  }
  Stack stack = symbolize(current_pcs(1));
  drop_machinery(stack, kTerminateMachinery);
  json exception = {{"type", type},
                    {"mechanism", {{"type", "terminate"}, {"handled", false}}},
                    {"stacktrace", stacktrace_json(stack)}};
  if (value) exception["value"] = *value;
  return {{"level", "fatal"}, {"exception", json::array({std::move(exception)})}};
}

void client_failure_hook() {
  if (!ENABLED.load()) return;
  std::shared_ptr<Client> client;
  {
    // The failing thread may hold the lock already (a failure while starting or closing).
    std::unique_lock lock(g_client_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    client = g_client;
  }
  if (client) client->capture_and_wait(report_terminate_event());
}

void write_crash_test_line() {
  std::string line = fmt::format("crash-test: événement {}\n", hyphenated(last_event_id().value_or("")));
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// The crash test's hook: the client's first, so that the line names the fatal report.
void crash_test_failure_hook() {
  client_failure_hook();
  write_crash_test_line();
}

[[noreturn]] void on_terminate() {
  static std::atomic<bool> once{false};
  if (!once.exchange(true)) {
    FailureHook hook = g_failure_hook.load();
    std::terminate_handler previous = g_previous_terminate.load();
    if (hook != nullptr) hook();
    // The abort that follows has its report already (or none, without consent).
    fatal::mark_reported();
    if (previous != nullptr) previous();
  }
  std::abort();
}

}  // namespace

// ---- Public operations ----

Config Config::for_app(std::string_view app, bool enabled) {
  return Config{std::string(kBuiltInDsn), "production", std::string(app), enabled};
}

Reporter::Reporter(std::shared_ptr<Client> client) : m_client(std::move(client)) {}

Reporter::~Reporter() {
  close();
}

Reporter& Reporter::operator=(Reporter&& other) noexcept {
  if (this != &other) {
    close();
    m_client = std::move(other.m_client);
  }
  return *this;
}

void Reporter::close() {
  if (!m_client) return;
  bool installed = false;
  {
    std::lock_guard lock(g_client_mutex);
    if (g_client == m_client) {
      installed = true;
      g_client.reset();
      g_failure_hook.store(nullptr);
      std::set_terminate(g_previous_terminate.exchange(nullptr));
    }
  }
  if (installed) fatal::uninstall();
  m_client->close();
  m_client.reset();
}

std::optional<Reporter> start(Config config) {
  ENABLED.exchange(config.enabled);
  if (config.environment != "production") return std::nullopt;
  auto dsn = parse_dsn(config.dsn);
  if (!dsn) return std::nullopt;

  fs::path pending_dir = datadir::default_data_root() / fatal::kPendingFolder;
  auto client = std::make_shared<Client>(std::move(*dsn), config.environment, pending_dir);
  client->set_tags(tags(config.app));
  bool crash_test = crash_test_requested();
  {
    std::lock_guard lock(g_client_mutex);
    if (g_client) g_client->close();  // started twice: the newer client takes over
    g_client = client;
    g_failure_hook.store(crash_test ? crash_test_failure_hook : client_failure_hook);
    std::terminate_handler previous = std::set_terminate(on_terminate);
    if (previous != on_terminate) g_previous_terminate.store(previous);
  }
  {
    std::optional<std::string> user = scope_user();
    fatal::set_user(user);
  }
  // Without the pending folder fatal signals go unreported; every other report still works.
  (void)fatal::install(pending_dir, release(), crash_test);
  add_log_sink_once();
  client->send_pending();
  return Reporter(client);
}

std::string release() {
  return fmt::format("quelt-desktop@{}+{}", build::version(), build::commit());
}

std::vector<std::pair<std::string, std::string>> tags(std::string_view app) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return {
      {"app", std::string(app)},
      {"build", std::string(build::commit())},
      {"arch", std::string(kArch)},
      {"desktop", desktop_tag(desktop != nullptr ? std::optional<std::string_view>(desktop) : std::nullopt)},
      {"packaging", std::string(install::Install::current().tag())},
  };
}

std::string desktop_tag(std::optional<std::string_view> xdg_current_desktop) {
  if (!xdg_current_desktop || !util::is_valid_utf8(*xdg_current_desktop)) return "inconnu";
  std::string kept;
  for (char c : *xdg_current_desktop) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                   c == '-' || c == '_';
    if (allowed) kept += c;
    if (kept.size() == kMaxDesktopTag) break;
  }
  return kept.empty() ? "inconnu" : kept;
}

void set_user(std::optional<std::string_view> account_id) {
  std::optional<std::string> user;
  if (account_id && !account_id->empty()) user = std::string(*account_id);
  {
    std::lock_guard lock(g_scope_mutex);
    g_user = user;
  }
  fatal::set_user(user);
}

bool crash_test_requested() {
  const char* value = std::getenv(kCrashTestVariable);
  return value != nullptr && util::is_valid_utf8(value) && std::string_view(value) == "1";
}

std::optional<std::string> last_event_id() {
  std::lock_guard lock(g_scope_mutex);
  return g_last_event_id;
}

}  // namespace quelt::crash
