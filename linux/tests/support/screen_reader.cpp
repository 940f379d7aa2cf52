/*
 * Starts an accessibility launcher on the world's session bus, asks it for the address of its own
 * bus and connects there. Queries then go from nodes(), which asks the registry for its children,
 * through walk(), which recurses and keeps labels and buttons with text, to the filters behind
 * texts(), shows() and press(). Nothing is cached between queries, so a result is a snapshot of
 * the moment it was read. A failed step in the constructor leaves the reader not ready, and its
 * queries then come back empty or false.
 */
#include "support/screen_reader.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "support/eventually.hpp"

namespace quelt::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// Deeper than any window of the program: a guard against a tree that loops.
constexpr int kDeepest = 80;

// One call on the accessibility bus; null when it failed.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* args = nullptr) {
  // Blocks for up to ten seconds. A floating `args` is consumed here, and the reply belongs to the
  // caller, which is why string_of() and children_of() release what they are given.
  return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
}

// Takes over the reply, so a call() can be nested straight inside. A failed call and a reply that
// holds no string both give "".
std::string string_of(GVariant* reply) {
  if (reply == nullptr) return "";
  GVariant* inner = g_variant_get_child_value(reply, 0);
  // A property comes boxed in a variant.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* boxed = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = boxed;
  }
  // The text is copied before the variant that owns its characters is released.
  std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner, nullptr) : "";
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

// The (bus name, object path) pairs of a GetChildren reply.
std::vector<std::pair<std::string, std::string>> children_of(GVariant* reply) {
  std::vector<std::pair<std::string, std::string>> out;
  if (reply == nullptr) return out;
  GVariantIter* iter = nullptr;
  // The iterator is allocated here and must be freed. The names read from it below are borrowed,
  // so they are copied into `out` before the reply goes.
  g_variant_get(reply, "(a(so))", &iter);
  const char* name = nullptr;
  const char* path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) out.emplace_back(name, path);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

}  // namespace

ScreenReader::ScreenReader(DesktopWorld& world) {
  if (!world.ready()) return;
  auto env = desktop_env(world.bus().address(), m_run.path());
  m_launcher = Child::spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, env);
  if (!world.bus().wait_for_name("org.a11y.Bus")) return;
  // The launcher answers once its own bus is up.
  std::string address;
  // A failed call reads as an empty address, so both cases are retried until the 30 seconds run
  // out.
  eventually(
      [&] {
        address = string_of(call(world.bus().connection(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                 "GetAddress"));
        return !address.empty();
      },
      30s);
  if (address.empty()) return;
  m_accessibility = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  m_ready = m_accessibility != nullptr;
}

ScreenReader::~ScreenReader() {
  // Our connection is closed before the launcher is stopped, while the bus at its other end is
  // still running.
  if (m_accessibility != nullptr) {
    g_dbus_connection_close_sync(m_accessibility, nullptr, nullptr);
    g_object_unref(m_accessibility);
  }
  // The launcher takes its bus down with it; the registry leaves with the session bus.
  m_launcher.stop();
}

std::map<std::string, std::string> ScreenReader::environment() {
  return {{"GTK_A11Y", "atspi"}};
}

std::vector<ScreenReader::Node> ScreenReader::nodes() {
  std::vector<Node> out;
  if (!m_ready) return out;
  const auto apps = children_of(call(m_accessibility, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                     kAccessible, "GetChildren"));
  for (const auto& [name, path] : apps) walk(name, path, 0, out);
  return out;
}

// Depth first, a parent before its children, which gives the order of the widget tree. A node that
// has gone since its parent was read gives an empty role and no children, so the walk passes over
// it.
void ScreenReader::walk(const std::string& name, const std::string& path, int depth, std::vector<Node>& out) {
  if (depth > kDeepest) return;
  const std::string role = string_of(call(m_accessibility, name, path, kAccessible, "GetRoleName"));
  if (role == "label" || role == "button") {
    std::string text = string_of(call(m_accessibility, name, path, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", kAccessible, "Name")));
    if (!text.empty()) out.push_back({role, std::move(text), name, path});
  }
  for (const auto& [child_name, child_path] : children_of(call(m_accessibility, name, path, kAccessible, "GetChildren")))
    walk(child_name, child_path, depth + 1, out);
}

std::vector<std::string> ScreenReader::texts() {
  std::vector<std::string> out;
  for (auto& node : nodes())
    if (node.role == "label") out.push_back(std::move(node.name));
  return out;
}

// Presses the first match in tree order: for "OK", a button named "OK" or "OK OK". The result
// tells whether the call was answered.
bool ScreenReader::press(const std::string& label) {
  for (const auto& node : nodes()) {
    // GTK names some buttons twice over, by their own label and by their label child's.
    if (node.role != "button" || (node.name != label && node.name != label + " " + label)) continue;
    GVariant* done = call(m_accessibility, node.bus_name, node.path, "org.a11y.atspi.Action", "DoAction",
                          g_variant_new("(i)", 0));
    if (done == nullptr) return false;
    g_variant_unref(done);
    return true;
  }
  return false;
}

bool ScreenReader::shows(const std::string& text) {
  const auto now = texts();
  return std::find(now.begin(), now.end(), text) != now.end();
}

// Each poll walks the whole tree again. With `showing` false, a text that is absent from the start
// satisfies the first poll.
bool ScreenReader::wait_for(const std::string& text, bool showing, std::chrono::milliseconds limit) {
  return eventually([&] { return shows(text) == showing; }, limit);
}

}  // namespace quelt::test
