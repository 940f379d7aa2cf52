// Crash reporting: reports of fatal failures and of errors raised while the program runs, sent to
// a Sentry-compatible collector once the scrubber has removed everything personal. The client is
// our own: events, envelopes, a background transport, the terminate handler and the fatal signal
// handlers, whose reports wait on disk for the next start.
//
// The user's consent, ENABLED, is read by every hook at the moment it runs: changing it takes
// effect for the next report or breadcrumb without restarting anything.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::crash {

// The user's consent to crash reports; off when the process starts. Defined with the scrubber.
extern std::atomic<bool> ENABLED;

inline constexpr std::size_t kMaxBreadcrumbs = 50;
inline constexpr std::chrono::seconds kShutdownTime{2};
// The collector the program reports to.
// The collector's endpoint is deployment configuration, fixed when the program is built
// (-DQUELT_CRASH_DSN=…). A build without one has no destination: crash reporting stays off.
#ifndef QUELT_CRASH_DSN
#define QUELT_CRASH_DSN ""
#endif
inline constexpr std::string_view kBuiltInDsn = QUELT_CRASH_DSN;

struct Config {
  std::string dsn;          // the collector's endpoint, DSN form
  std::string environment;  // nothing starts unless "production"
  std::string app;          // sent as the tag "app"
  bool enabled = false;     // the user's consent at start

  // The built-in collector, "production", `app` and `enabled`.
  static Config for_app(std::string_view app, bool enabled);
};

class Client;

// The running client. While it lives the client is installed for the whole process (log sink,
// terminate handler, fatal signal handlers); dropping it uninstalls them and sends what is still
// queued, waiting at most kShutdownTime.
class Reporter {
 public:
  explicit Reporter(std::shared_ptr<Client> client);
  ~Reporter();
  Reporter(Reporter&& other) noexcept = default;
  Reporter& operator=(Reporter&& other) noexcept;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

 private:
  void close();

  std::shared_ptr<Client> m_client;
};

// Stores config.enabled into ENABLED first, always; then, for the environment "production" and an
// endpoint that parses, installs the client, sets its tags and sends the fatal reports a previous
// run left on disk. None when nothing was started.
std::optional<Reporter> start(Config config);

// The release every report names: application, version and the build's commit,
// "quelt-desktop@0.1.3+<12 hexadecimal digits>".
std::string release();

// The scope's tags, in order: "app", "build", "arch", "desktop", "packaging".
std::vector<std::pair<std::string, std::string>> tags(std::string_view app);

// The "desktop" tag from XDG_CURRENT_DESKTOP's value: ASCII letters, digits, ":", "-" and "_" kept,
// at most 40 of them; "inconnu" when unset, not UTF-8, or nothing is left.
std::string desktop_tag(std::optional<std::string_view> xdg_current_desktop);

// Sets (a non-empty id) or clears (none or empty) the user of later reports: the id only.
void set_user(std::optional<std::string_view> account_id);

// True exactly when QUELT_DESKTOP_CRASH_TEST is "1".
bool crash_test_requested();

// The id of the last report this process captured, 32 hexadecimal digits; none before the first.
std::optional<std::string> last_event_id();

}  // namespace quelt::crash
