/*
 * Runs programs as child processes on a private X server and session bus, and watches them from
 * outside through Xlib, the bus and their output files. The constructor brings up the server, the
 * connection in m_x, the home folders and, when asked, the notification daemon, and sets m_ready
 * last, so an early return leaves a world that is not ready. launch merges the environment and
 * hands down to launch_bare and launch_program, whose Launch then owns the process and reaps it.
 * The program maps and unmaps windows in its own time, so the waiting methods poll, while the
 * others answer for this instant.
 */
#include "support/desktop_world.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/eventually.hpp"
#include "support/page_world.hpp"

// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// The test's own leak suppressions (support/gui.cpp).
extern "C" const char* __lsan_default_suppressions();

namespace quelt::test {
namespace {

using namespace std::chrono_literals;

// The same text as the default title in the header: the two change together, or wait_for_unmapped
// watches another window than wait_for_window.
constexpr const char* kTitle = "Quelt Desktop";

// A file that cannot be opened reads as empty text. A program still running may not have written
// everything yet.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads one byte at a time, so it returns as soon as the newline arrives. End of file or a read
// error also ends it: an empty result means that no line came.
std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

// Starts `argv` with exactly `env`, its standard output and error in the two files.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& out, const std::filesystem::path& err) {
  // `vars` is filled completely before any pointer into it is taken: a growing vector moves its
  // strings, and short ones carry their characters with them.
  std::vector<std::string> vars;
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // A copy, since the spawn call wants writable char pointers and `argv` is const.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as input, a program that reads gets end of file at once instead of waiting on
  // the test's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // No PATH search is done, so argv[0] must name the file itself. On failure the pid is
  // unspecified, hence the reset to -1 that callers test for.
  if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The ASan and UBSan settings of the test reach the program too.
void add_sanitizer_options(std::map<std::string, std::string>& env) {
  // A variable the test does not have stays out of `env`, rather than being passed on as empty.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
}

// IsViewable also requires every ancestor to be mapped. A window already destroyed gives 0 here,
// provided the constructor's error handler is in place: Xlib's default one ends the process.
bool viewable(::Display* x, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(x, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// Looks only at direct children of the root, which is where top-level windows sit as long as no
// window manager wraps them in frames. The title must match exactly; whether the window is mapped
// is asked separately.
std::optional<Window> find_titled(::Display* x, const char* title) {
  Window root = DefaultRootWindow(x);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x, root, &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    // The child list is a snapshot: a window gone since then has no name to fetch and is passed
    // over.
    if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
      if (std::strcmp(name, title) == 0) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

// ---- Launch ----

Launch::~Launch() {
  // This test also keeps the signal from a process id of -1, left by a failed start: kill(-1)
  // would reach every process the user may signal.
  if (running()) {
    ::kill(m_pid, SIGTERM);
    if (!wait_exit(20s)) {
      ::kill(m_pid, SIGKILL);
      // SIGKILL cannot be refused, but the child still has to be reaped, or it stays a zombie.
      wait_exit(20s);
    }
  }
}

// The kernel hands out a child's status once, so it is kept in m_status for later calls. It is the
// raw wait status: exit code 3 reads as 768 until WEXITSTATUS is applied.
std::optional<int> Launch::wait_exit(std::chrono::milliseconds limit) {
  if (m_status) return m_status;
  eventually(
      [&] {
        int status = 0;
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) m_status = status;
        // A negative result means there is no such child to wait for, so polling ends at once with
        // no status instead of running to the limit.
        return m_status.has_value() || done < 0;
      },
      limit);
  return m_status;
}

// Asking may reap the child; the status is then stored, so a later wait_exit still has it. waitpid
// gives 0 only for a child that has not ended.
bool Launch::running() {
  if (m_status || m_pid <= 0) return false;
  int status = 0;
  pid_t done = ::waitpid(m_pid, &status, WNOHANG);
  if (done == m_pid) m_status = status;
  return done == 0;
}

std::string Launch::out() const {
  return read_text(m_out);
}

std::string Launch::err() const {
  return read_text(m_err);
}

// ---- DesktopWorld ----

DesktopWorld::DesktopWorld(Options options) {
  // The program keeps what the toolkit's libraries keep, as the tests do: it ends with the same
  // leak suppressions as the test itself.
  m_leak_suppressions = m_logs.path() / "lsan.supp";
  // The temporary stream closes at the end of this statement, so the file is complete before any
  // launch names it in LSAN_OPTIONS.
  std::ofstream(m_leak_suppressions) << __lsan_default_suppressions();
  int read_end = -1;
  // With -displayfd the server picks a free display number itself and writes it to descriptor 3
  // when it is ready, so reading that line is also the wait for its start.
  m_xvfb = Child::spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset",
                         "-dpi", "96"},
                        {{"PATH", "/usr/bin:/bin"}}, std::nullopt, 3, &read_end);
  std::string number = read_line(read_end);
  ::close(read_end);
  if (number.empty()) return;
  m_display = ":" + number;
  m_x = XOpenDisplay(m_display.c_str());
  if (m_x == nullptr) return;
  // A window that goes between two questions is no failure of the test.
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  for (const char* dir : {".config", ".local/share", ".cache", "run"}) std::filesystem::create_directories(home() / dir);
  // The XDG rules want the runtime folder open to its owner alone (0700).
  std::filesystem::permissions(home() / "run", std::filesystem::perms::owner_all);
  if (options.notification_daemon) {
    // The system interpreter, which has the Debian package: the test may run under another first in PATH.
    m_daemon = Child::spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
                            {{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", m_bus.address()}});
    // Returns before m_ready is set when the daemon does not take its name, as a notification sent
    // earlier would find nobody to record it.
    if (!m_bus.wait_for_name("org.freedesktop.Notifications")) return;
  }
  m_ready = true;
}

// The body runs before the members are destroyed, so the connection closes while the server is
// still up. Xlib ends the whole process when a connection breaks under it.
DesktopWorld::~DesktopWorld() {
  if (m_x != nullptr) XCloseDisplay(static_cast<::Display*>(m_x));
  m_daemon.stop();
}

std::filesystem::path DesktopWorld::program() {
  const char* bin = std::getenv("QUELT_TEST_BIN_DIR");
  return std::filesystem::path(bin != nullptr ? bin : ".") / "linux" / "quelt-desktop";
}

// Built from nothing: apart from the sanitizer options, no variable of the test's own environment
// reaches the program.
std::map<std::string, std::string> DesktopWorld::environment() const {
  std::map<std::string, std::string> env{
      {"PATH", "/usr/bin:/bin"},
      {"DISPLAY", m_display},
      {"GDK_BACKEND", "x11"},
      {"GSK_RENDERER", "cairo"},
      {"GDK_DEBUG", "gl-disable"},  // no GL driver loaded (see gui.cpp)
      {"GTK_A11Y", "none"},
      {"NO_AT_BRIDGE", "1"},
      {"GSETTINGS_BACKEND", "memory"},
      {"GNOTIFICATION_BACKEND", "freedesktop"},
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", (home() / ".config").string()},
      {"XDG_DATA_HOME", (home() / ".local/share").string()},
      {"XDG_CACHE_HOME", (home() / ".cache").string()},
      {"XDG_RUNTIME_DIR", (home() / "run").string()},
      {"DBUS_SESSION_BUS_ADDRESS", m_bus.address()},
      {"QUELT_DESKTOP_API", m_service.base_url()},
  };
  add_sanitizer_options(env);
  auto& leaks = env["LSAN_OPTIONS"];
  leaks += (leaks.empty() ? "" : ":") + std::string("suppressions=") + m_leak_suppressions.string();
  return env;
}

std::unique_ptr<Launch> DesktopWorld::launch(const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& env) {
  auto all = environment();
  for (const auto& [name, value] : env) all[name] = value;
  return launch_bare(args, all);
}

std::unique_ptr<Launch> DesktopWorld::launch_bare(const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& env) {
  return launch_program(program(), args, env);
}

std::unique_ptr<Launch> DesktopWorld::launch_program(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // One counter serves all the launch methods, so the first run writes launch-1.out and
  // launch-1.err and no later run overwrites them.
  const int n = ++m_launches;
  auto out = m_logs.path() / ("launch-" + std::to_string(n) + ".out");
  auto err = m_logs.path() / ("launch-" + std::to_string(n) + ".err");
  pid_t pid = spawn(argv, env, out, err);
  // A failed start is recorded as a test failure, yet a Launch still comes back; its pid is -1 and
  // running() answers false.
  EXPECT_GT(pid, 0) << "the program did not start";
  return std::make_unique<Launch>(pid, out, err);
}

bool DesktopWorld::wait_for_name(bool owned) {
  return m_bus.wait_for_name("fr.queltapp.Desktop", owned, 60);
}

std::optional<unsigned long> DesktopWorld::mapped_window(const std::string& title) {
  auto* x = static_cast<::Display*>(m_x);
  auto window = find_titled(x, title.c_str());
  if (window && viewable(x, *window)) return *window;
  return std::nullopt;
}

// Each poll overwrites `found`, so on success it holds the window that ended the wait, and after
// the limit it is empty.
std::optional<unsigned long> DesktopWorld::wait_for_window(const std::string& title) {
  std::optional<unsigned long> found;
  eventually([&] { return (found = mapped_window(title)).has_value(); }, 60s);
  return found;
}

bool DesktopWorld::window_mapped(const std::string& title) {
  return mapped_window(title).has_value();
}

// A window that has not appeared yet counts as unmapped too, so call this only after
// wait_for_window has seen it.
bool DesktopWorld::wait_for_unmapped() {
  return eventually([&] { return !mapped_window(kTitle); }, 60s);
}

// Only asks the program to close: on return the window may still be there, and wait_for_unmapped
// tells when it has gone.
void DesktopWorld::close(unsigned long window) {
  auto* x = static_cast<::Display*>(m_x);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  // Format 32 makes the receiver read the data as the long values in data.l.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the server delivers the event to the client that created the window.
  XSendEvent(x, window, False, NoEventMask, &event);
  // Nothing here waits for a reply, so without the flush the event could stay in Xlib's buffer.
  XFlush(x);
}

bool DesktopWorld::press_key(unsigned long window, unsigned long keysym) {
  // libXtst is loaded at run time, as by the widget tests' clicks.
  using Key = int (*)(::Display*, unsigned int, int, unsigned long);
  static void* xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  if (xtst == nullptr) return false;
  auto key = reinterpret_cast<Key>(dlsym(xtst, "XTestFakeKeyEvent"));
  if (key == nullptr) return false;
  auto* x = static_cast<::Display*>(m_x);
  // Only the key is looked up, not its modifiers: the keysym for "A" presses the same key as "a",
  // without Shift.
  const unsigned int code = XKeysymToKeycode(x, keysym);
  // Test key events go to whichever window has the focus. Requests on one connection are handled
  // in order, so the focus moves before the key is pressed; the window must be viewable to take
  // it.
  XSetInputFocus(x, window, RevertToParent, CurrentTime);
  key(x, code, True, CurrentTime);
  key(x, code, False, CurrentTime);
  XFlush(x);
  return true;
}

std::filesystem::path DesktopWorld::shot(unsigned long window, const std::string& name) {
  auto png = screenshots_dir() / (name + ".png");
  // A picture left by an earlier run would otherwise satisfy the exists check below.
  std::filesystem::remove(png);
  auto out = m_logs.path() / "import.out";
  auto err = m_logs.path() / "import.err";
  pid_t pid = spawn({"/usr/bin/import", "-display", m_display, "-window", std::to_string(window), png.string()},
                    {{"PATH", "/usr/bin:/bin"}, {"HOME", home().string()}}, out, err);
  if (pid <= 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !std::filesystem::exists(png)) {
    ADD_FAILURE() << "import: " << read_text(err);
    return {};
  }
  return png;
}

std::optional<WindowImage> DesktopWorld::grab(unsigned long window) {
  auto* x = static_cast<::Display*>(m_x);
  XWindowAttributes attributes{};
  // XGetImage on a window that is not viewable is a protocol error, so that case is sorted out
  // first.
  if (XGetWindowAttributes(x, window, &attributes) == 0 || attributes.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(x, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  WindowImage out{attributes.width, attributes.height, {}};
  // Both factors are widened before multiplying, so the product is not computed in int.
  out.pixels.reserve(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
  for (int y = 0; y < out.height; ++y) {
    for (int column = 0; column < out.width; ++column) {
      const unsigned long value = XGetPixel(image, column, y);
      // Keeps the low 24 bits, so 0xff336699 becomes 0x336699. Pushing row by row puts pixel (5,
      // 2) of a 100 wide window at index 205, where WindowImage::at looks.
      out.pixels.push_back(static_cast<std::uint32_t>(value & 0xffffffUL));
    }
  }
  XDestroyImage(image);
  return out;
}

std::vector<std::string> DesktopWorld::notified() {
  return notified_titles(m_bus.connection());
}

std::vector<std::string> notified_titles(GDBusConnection* bus) {
  std::vector<std::string> titles;
  GError* error = nullptr;
  // Blocks for up to 20 seconds. GLib checks the reply against the given type and reports a
  // mismatch as an error, so the child indexes below need no checks of their own.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Notify"), G_VARIANT_TYPE("(a(tav))"),
      G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << "GetMethodCalls: " << (error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    return titles;
  }
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* entry = g_variant_get_child_value(list, i);
    GVariant* args = g_variant_get_child_value(entry, 1);
    // The arguments of Notify are application name, replaced id, icon, then summary, so index 3 is
    // the title. Each argument is boxed in a variant of its own.
    GVariant* boxed = g_variant_get_child_value(args, 3);
    GVariant* summary = g_variant_get_variant(boxed);
    // The string belongs to `summary`, so it is copied before the references are dropped.
    titles.emplace_back(g_variant_get_string(summary, nullptr));
    g_variant_unref(summary);
    g_variant_unref(boxed);
    g_variant_unref(args);
    g_variant_unref(entry);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return titles;
}

}  // namespace quelt::test
