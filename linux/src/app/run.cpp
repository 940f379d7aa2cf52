/*
 * Takes the process from its raw arguments to its exit status. A version request is answered
 * before anything is set up; otherwise crash reporting and logging come first, then the GTK main
 * loop. Startup loads catalogs and styles, and on_command_line builds the shell once, in a Holder
 * on the stack of run, then reuses it. After the loop the shell reference and the application are
 * dropped, then a restart is considered, and the crash guard goes last.
 */
#include "app/run.hpp"

#include <adwaita.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app/args.hpp"
#include "app/shell.hpp"
#include "crash/crash.hpp"
#include "ffi.hpp"
#include "model/settings.hpp"
#include "platform/translations.hpp"
#include "ui/style.hpp"
#include "update/relaunch.hpp"
#include "util/glib.hpp"
#include "util/log.hpp"

namespace quelt::app {
namespace {

// Time, level and the message as written; the message begins with its component.
constexpr const char* kLogPattern = "%Y-%m-%dT%H:%M:%S.%f%z %^%l%$ %v";

// Filled by the first command line of the primary instance, kept to the end of the process.
struct Holder {
  std::shared_ptr<Shell> shell;
};

bool crash_reports_wanted() {
  auto settings = model::settings::Settings::load(model::settings::settings_folder(model::settings::config_dir()));
  return settings.crash_reports;
}

[[noreturn]] void raise_crash_test() {
  throw std::runtime_error("Plantage de test de Quelt Desktop (QUELT_DESKTOP_CRASH_TEST=1)");
}

// The crash test's failure: the exception reaches std::terminate, whose handler crash reporting
// installed, and the process aborts.
[[noreturn]] void crash_now() noexcept {
  // The noexcept above stops the exception at this frame; without it, unwinding would run into
  // GLib's C code.
  raise_crash_test();
}

// The crash waits for an idle turn of the main loop, so the command line that scheduled it can
// finish first.
void schedule_crash_test() {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { crash_now(); }, nullptr, nullptr);
}

std::vector<std::string> launch_arguments(GApplicationCommandLine* command_line) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> out;
  // Entry 0 is the program's name: an argc of 3 gives two arguments. Without the test, an argc of
  // 0 would make the length -1, which wraps to a huge size.
  if (argc > 1) out = arguments_text(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  g_strfreev(argv);
  return out;
}

int on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
  auto& holder = *static_cast<Holder*>(data);
  const Args args = Args::parse(launch_arguments(command_line));
  if (!holder.shell) {
    holder.shell = Shell::create(ADW_APPLICATION(application));
    // With the tour, this handler starts no services, delivers no link and presents nothing
    // itself. The flag counts only on the command line that builds the shell.
    if (args.smoke_test) {
      holder.shell->smoke_test();
      return 0;
    }
    holder.shell->start();
    if (crash::crash_test_requested()) schedule_crash_test();
  }
  if (args.uri && !ffi::deliver_deep_link(*args.uri)) {
    spdlog::info("a sign-in callback came with no sign-in waiting");
  }
  if (!args.background) holder.shell->present();
  return 0;
}

void on_startup(GApplication*, gpointer) {
  platform::use_bundled_catalogs();
  ui::load_css();
}

}  // namespace

std::string version_line() {
  return std::string("Quelt Desktop ") + kVersion + " \u2014 " + ffi::core_version();
}

int run(int argc, char** argv, std::string_view crash_dsn) {
  // An argc of 0 gives an empty span at argv itself, so argv + 1 is not formed.
  const auto seen = arguments_text(std::span<const char* const>(argv + (argc > 0 ? 1 : 0),
                                                                static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
  const bool version = std::find(seen.begin(), seen.end(), "--version") != seen.end();
  const bool smoke_test = std::find(seen.begin(), seen.end(), "--smoke-test") != seen.end();
  if (version) {
    std::printf("%s\n", version_line().c_str());
    return 0;
  }

  std::optional<crash::Reporter> crash_guard;
  if (!smoke_test) {
    auto config = crash::Config::for_app("linux", crash_reports_wanted());
    config.dsn = std::string(crash_dsn);
    crash_guard = crash::start(std::move(config));
  }
  util::init_logging(kLogPattern);
  update::wait_for_previous();

  int status = 0;
  {
    auto app = util::GRef<AdwApplication>::adopt(adw_application_new(kAppId, G_APPLICATION_HANDLES_COMMAND_LINE));
    g_signal_connect(app.get(), "startup", G_CALLBACK(on_startup), nullptr);
    Holder holder;
    // The handler gets the address of a local, which stays valid because g_application_run returns
    // before this scope ends.
    g_signal_connect(app.get(), "command-line", G_CALLBACK(on_command_line), &holder);
    status = g_application_run(G_APPLICATION(app.get()), argc, argv);
    // The shell lives to the end of the process; the application object goes now.
    holder.shell.reset();
  }
  update::restart_if_asked();
  crash_guard.reset();
  return status;
}

}  // namespace quelt::app
