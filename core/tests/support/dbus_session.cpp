/*
 * Runs real daemons for tests: a private message bus and a keyring service on it, each a child
 * process that is stopped with its owner. Child::spawn forks and wires up the pipes, and the bus
 * uses one of them to learn its own address. The keyring gets that address through its environment
 * and counts as ready once its name appears on the bus. The bus must outlive the keyring, whose
 * stop waits on the bus for the name to vanish.
 */
#include "support/dbus_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace quelt::test {
namespace {

namespace fs = std::filesystem;

// The pointers refer into texts, which must therefore stay alive and unchanged while they are
// used. The closing null pointer is how exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Shared by the two callbacks and the waiting loop: owned is the state waited for, and done is set
// only by the callback that matches it.
struct Watch {
  bool owned;
  bool done = false;
};

void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (watch->owned) watch->done = true;
}

// GIO also calls this at the start if the name has no owner. Waiting for an absent name to go
// therefore ends at once, and waiting for it to appear must ignore this first call.
void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (!watch->owned) watch->done = true;
}

// Removing the source makes the timeout fire once.
gboolean on_deadline(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

// The child gets env as its whole environment, and input, if given, on its standard input. With
// address_fd >= 0, whatever it writes to that descriptor arrives at *read_end, which the caller
// must close.
Child Child::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::optional<std::string>& input, int address_fd, int* read_end) {
  // These copies give exec writable strings. They are built before the fork because allocating
  // memory is not async-signal-safe in the child.
  std::vector<std::string> args = argv;
  std::vector<std::string> vars;
  for (const auto& [key, value] : env) vars.push_back(key + "=" + value);
  auto c_args = c_strings(args);
  auto c_vars = c_strings(vars);

  // Close-on-exec keeps the original pipe ends out of the started program. The copies dup2 makes
  // in the child do not carry the flag, so they survive.
  int in_pipe[2] = {-1, -1};
  if (input && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int out_pipe[2] = {-1, -1};
  if (address_fd >= 0 && pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The child goes with the test, even a crashed one.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, its death signal would never arrive. A changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(127);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(input ? in_pipe[0] : null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (address_fd >= 0) dup2(out_pipe[1], address_fd);
    // Looks the program up in the PATH of the test process, not in the one passed through c_vars.
    execvpe(c_args[0], c_args.data(), c_vars.data());
    // Reached only if exec failed. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  if (input) {
    close(in_pipe[0]);
    std::size_t written = 0;
    // A pipe may take only part of the data: if 4 of 10 bytes go through, the next round sends the
    // remaining 6.
    while (written < input->size()) {
      ssize_t n = write(in_pipe[1], input->data() + written, input->size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    // Gives the child end-of-file, so a program that reads all of its input can go on.
    close(in_pipe[1]);
  }
  if (address_fd >= 0) {
    // While the parent held a write end, a reader would never see end-of-file, even after the
    // child had died.
    close(out_pipe[1]);
    *read_end = out_pipe[0];
  }
  return Child(pid);
}

// The source is left with -1, so its destructor has no process to stop.
Child::Child(Child&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    m_pid = std::exchange(other.m_pid, -1);
  }
  return *this;
}

Child::~Child() {
  stop();
}

// Asks the process to end and waits until it has, which also reaps it. The pid then becomes -1, so
// a second call does nothing. The check at the top matters for more than that: kill with -1 would
// signal every process the user may signal.
void Child::stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  int status = 0;
  while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

PrivateBus::PrivateBus() {
  // The session configuration without its service folders: nothing is started on demand, so a
  // test sees only the daemons it started itself. Its limits are the session bus's, which lets a
  // client wait for far more answers at once than the daemon's built-in defaults.
  fs::path config = m_dir / "bus.conf";
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << m_dir.path().string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy>"
                           "<limit name=\"max_replies_per_connection\">50000</limit></busconfig>\n";
  int read_end = -1;
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
  // Descriptor 3 must match --print-address=3. With --nofork the spawned pid is the daemon itself,
  // so stopping it stops the bus.
  m_daemon =
      Child::spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"}, env,
                   std::nullopt, 3, &read_end);
  // The address is printed once the bus listens.
  std::string line;
  // Reads up to the newline. If the daemon could not start, the pipe closes without data and the
  // empty line leads to the exception below.
  char c = 0;
  while (read(read_end, &c, 1) == 1 && c != '\n') line += c;
  close(read_end);
  if (line.empty()) throw std::runtime_error("dbus-daemon printed no address");
  m_address = line;
}

// The connection is closed while the daemon still runs, then the daemon is stopped.
PrivateBus::~PrivateBus() {
  if (m_connection != nullptr) {
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
  }
  m_daemon.stop();
}

// Connects on first use and returns the same connection afterwards. It belongs to the bus, so
// callers must not release it.
GDBusConnection* PrivateBus::connection() {
  if (m_connection == nullptr) {
    GError* error = nullptr;
    m_connection = g_dbus_connection_new_for_address_sync(
        m_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (m_connection == nullptr) {
      std::string text = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot reach the private bus: " + text);
    }
    // Otherwise GIO could end the test process when the bus goes away.
    g_dbus_connection_set_exit_on_close(m_connection, FALSE);
  }
  return m_connection;
}

// Returns true once the name is owned, or unowned if owned is false, and false if the time runs
// out first.
bool PrivateBus::wait_for_name(const std::string& name, bool owned, unsigned seconds) {
  // GDBus delivers the callbacks to the context that is the thread's default when the watch is
  // made. The push must therefore come first, and the loop needs to drive only this context.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Watch watch{owned};
  guint id = g_bus_watch_name_on_connection(connection(), name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            on_appeared, on_vanished, &watch, nullptr);
  bool late = false;
  // Attached to the same context, so a blocking iteration wakes at the deadline even if the bus
  // stays silent.
  GSource* deadline = g_timeout_source_new_seconds(seconds);
  g_source_set_callback(deadline, on_deadline, &late, nullptr);
  g_source_attach(deadline, context);
  while (!watch.done && !late) g_main_context_iteration(context, TRUE);
  g_source_destroy(deadline);
  g_source_unref(deadline);
  g_bus_unwatch_name(id);
  // Lets the watcher's pending callbacks run against live data before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return watch.done;
}

// Every XDG directory lies under home, which keeps a daemon away from the user's own files.
std::map<std::string, std::string> desktop_env(const std::string& bus_address,
                                               const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "data");
  std::filesystem::create_directories(home / "config");
  std::filesystem::create_directories(home / "cache");
  std::filesystem::create_directories(home / "run");
  // The runtime directory must be accessible to its owner alone, whatever the umask left.
  chmod((home / "run").c_str(), 0700);
  return {
      {"PATH", "/usr/bin:/bin"},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address},
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
  };
}

// The password goes in through standard input, where --unlock reads it, and not on the command
// line. A service that fails to appear does not throw; m_ready records it.
GnomeKeyring::GnomeKeyring(PrivateBus& bus, const std::filesystem::path& home,
                           const std::optional<std::string>& password)
    : m_bus(bus) {
  std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (password) argv.push_back("--unlock");
  m_daemon = Child::spawn(argv, desktop_env(bus.address(), home), password);
  m_ready = bus.wait_for_name("org.freedesktop.secrets");
}

GnomeKeyring::~GnomeKeyring() {
  stop();
}

// Returns void because ASSERT_NE needs that. A failed call is recorded in the running test and
// leaves before the null reply is released.
void GnomeKeyring::lock_login() {
  GError* error = nullptr;
  const gchar* paths[] = {"/org/freedesktop/secrets/collection/login"};
  GVariant* reply = g_dbus_connection_call_sync(m_bus.connection(), "org.freedesktop.secrets",
                                                "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                                "Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(reply, nullptr) << error->message;
  g_variant_unref(reply);
}

// Waits until the bus has seen the name go, so a keyring started next is not mistaken for this
// one. After an explicit stop the destructor's call returns at once.
void GnomeKeyring::stop() {
  if (m_daemon.pid() <= 0) return;
  m_daemon.stop();
  m_bus.wait_for_name("org.freedesktop.secrets", false);
}

}  // namespace quelt::test
