/*
 * Plays the desktop's side of a tray icon on a test bus: FakeWatcher receives the registrations of
 * items, while TrayHost reads an item's properties and menu, clicks entries and records signals.
 * Both build on BusPeer, which owns a bus connection and a thread running its own GLib context.
 * Handlers are registered through on_thread() so that they run on that thread, while tests make
 * blocking calls from theirs. Lists that both threads use are guarded by a mutex, and a condition
 * variable wakes the waiting test. Derived destructors remove their handlers and stop the thread
 * before their members go.
 */
#include "support/tray_host.hpp"

#include <exception>
#include <future>
#include <stdexcept>

#include "support/eventually.hpp"

namespace quelt::test {
namespace {

// GDBus checks incoming calls against this description, so a method reaches the handler with the
// argument types declared here and answer() can unpack them directly.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Lives on the stack of on_thread(), which waits for `done` before it returns.
struct Work {
  const std::function<void()>* work;
  std::promise<void> done;
};

gboolean run_work(gpointer data) {
  auto* w = static_cast<Work*>(data);
  (*w->work)();
  // The last use of `w`: once the promise is set, the waiting thread may return and destroy it.
  // The work itself must not throw, as the exception would have to cross GLib's C frames.
  w->done.set_value();
  return G_SOURCE_REMOVE;
}

void on_watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<FakeWatcher*>(data)->answer(sender, method, parameters, invocation);
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GError**, gpointer) {
  std::string n(name);
  if (n == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  // GDBus asks for declared properties alone, so what is left here is ProtocolVersion.
  return g_variant_new_int32(0);
}

const GDBusInterfaceVTable kWatcherVTable{on_watcher_call, on_watcher_property, nullptr, {}};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
               gpointer data) {
  static_cast<TrayHost*>(data)->received(name);
}

// Takes ownership of `error`, which must not be null, and copies its message before freeing it.
std::string take_error(GError* error) {
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace

// The new thread reports through `ready`, with an empty string for success. The promise is a local
// captured by reference, which holds because the constructor waits for the report before going on.
BusPeer::BusPeer(const std::string& bus_address) {
  m_context = g_main_context_new();
  m_loop = g_main_loop_new(m_context, FALSE);
  std::promise<std::string> ready;
  auto started = ready.get_future();
  m_thread = std::thread([this, bus_address, &ready] {
    // GDBus delivers calls and signals to the context that is the thread's default when a handler
    // is registered. Pushing it here makes what on_thread() registers run on this thread.
    g_main_context_push_thread_default(m_context);
    GError* error = nullptr;
    m_connection = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (m_connection == nullptr) {
      ready.set_value(take_error(error));
      g_main_context_pop_thread_default(m_context);
      return;
    }
    // With exit-on-close set, losing the bus would end the whole test process.
    g_dbus_connection_set_exit_on_close(m_connection, FALSE);
    m_unique_name = g_dbus_connection_get_unique_name(m_connection);
    // The connection and its unique name are written before this, so the constructing thread sees
    // both once it has the result.
    ready.set_value("");
    g_main_loop_run(m_loop);
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    // Runs what is still queued after the close, while the context is still there to dispatch it.
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    g_main_context_pop_thread_default(m_context);
  });
  std::string failure = started.get();
  if (!failure.empty()) {
    // The destructor does not run for a constructor that throws, so everything is released by
    // hand. The join matters most: destroying a joinable std::thread terminates the process.
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
    throw std::runtime_error("bus peer: " + failure);
  }
}

BusPeer::~BusPeer() {
  stop();
  if (m_connection != nullptr) g_object_unref(m_connection);
  g_main_loop_unref(m_loop);
  g_main_context_unref(m_context);
}

// May be called more than once: derived destructors call it first, and ~BusPeer then finds the
// thread already joined.
void BusPeer::stop() {
  if (!m_thread.joinable()) return;
  // The quit is posted as a source because g_main_loop_quit() called before the loop starts
  // running would be lost. A source waits in the context until the loop picks it up.
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, quit_loop, m_loop, nullptr);
  g_source_attach(source, m_context);
  g_source_unref(source);
  m_thread.join();
}

// Runs `work` on the peer's thread and blocks until it is done. Calling it from that thread would
// wait forever, and so would calling it after stop(), when nothing runs the context any more.
void BusPeer::on_thread(const std::function<void()>& work) {
  Work w{&work, {}};
  auto done = w.done.get_future();
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, run_work, &w, nullptr);
  g_source_attach(source, m_context);
  g_source_unref(source);
  done.wait();
}

FakeWatcher::FakeWatcher(const std::string& bus_address, WatcherOptions options)
    : BusPeer(bus_address), m_options(options) {
  // The object is exported before the name is requested, so a client that sees the name appear
  // finds the object behind it.
  on_thread([this] {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    m_registration = g_dbus_connection_register_object(
        connection(), "/StatusNotifierWatcher", node->interfaces[0], &kWatcherVTable, this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description.
    g_dbus_node_info_unref(node);
  });
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) throw std::runtime_error("fake watcher: " + take_error(error));
  g_variant_unref(reply);
}

FakeWatcher::~FakeWatcher() {
  // Held calls are answered so that their callers do not wait for their timeouts. m_unanswered
  // needs no lock, because it is touched on the peer's thread alone, here and in answer().
  on_thread([this] {
    for (auto* invocation : m_unanswered) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "watcher gone");
    }
    m_unanswered.clear();
    g_dbus_connection_unregister_object(connection(), m_registration);
  });
  // Stopped here and not left to ~BusPeer, because the mutex and the lists of this class are
  // destroyed before the base destructor runs.
  stop();
}

// Runs on the peer's thread. A registration is recorded before it is answered, so a client that
// has its answer is already in registrations(), and refused or unanswered attempts count too.
void FakeWatcher::answer(const gchar* sender, const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") != 0) {
    // A null value sends an empty reply, enough for a method that returns nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  {
    std::lock_guard lock(m_mutex);
    // `service` points into the call's parameters, so it is copied before an answer below can
    // release the invocation.
    m_registrations.push_back({service, sender});
  }
  m_arrived.notify_all();
  // `silent` wins over `refuse` when both are set. The call then stays open until the destructor
  // answers it.
  if (m_options.silent) {
    m_unanswered.push_back(invocation);
  } else if (m_options.refuse) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "no more items here");
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

std::vector<FakeWatcher::Registration> FakeWatcher::registrations() const {
  std::lock_guard lock(m_mutex);
  return m_registrations;
}

// Counts from the watcher's construction, so registrations that came before this call are included
// and the wait may end at once.
bool FakeWatcher::wait_for_registrations(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_arrived.wait_for(lock, limit, [&] { return m_registrations.size() >= count; });
}

TrayHost::TrayHost(const std::string& bus_address) : BusPeer(bus_address) {
  on_thread([this] {
    m_subscription =
        g_dbus_connection_signal_subscribe(connection(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  });
  // The subscription's match rule reaches the bus before any later call of this connection.
  GVariant* reply = g_dbus_connection_call_sync(connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // The content of the reply is not used. The call is made for its round trip, after which signals
  // sent to the bus are caught.
  if (reply != nullptr) g_variant_unref(reply);
}

TrayHost::~TrayHost() {
  // Unsubscribing on the peer's thread means that on_signal() cannot be running at that moment.
  // The thread is then stopped before the members it uses go away.
  on_thread([this] { g_dbus_connection_signal_unsubscribe(connection(), m_subscription); });
  stop();
}

void TrayHost::received(const gchar* name) {
  std::string n(name);
  // The bus's own news about names is left out, or it would add to the count in
  // wait_for_signals().
  if (n == "NameAcquired" || n == "NameOwnerChanged" || n == "NameLost") return;
  {
    std::lock_guard lock(m_mutex);
    m_signals.push_back(n);
  }
  m_arrived.notify_all();
}

std::vector<std::string> TrayHost::signals() const {
  std::lock_guard lock(m_mutex);
  return m_signals;
}

// The waits below also look at signals already recorded, so clear before the action whose signal
// is awaited, not after it.
void TrayHost::clear_signals() {
  std::lock_guard lock(m_mutex);
  m_signals.clear();
}

bool TrayHost::wait_for_signal(const std::string& name, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_arrived.wait_for(lock, limit, [&] {
    for (const auto& s : m_signals) {
      if (s == name) return true;
    }
    return false;
  });
}

// Counts signals of all recorded names together, repeats included.
bool TrayHost::wait_for_signals(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_arrived.wait_for(lock, limit, [&] { return m_signals.size() >= count; });
}

// The caller owns the returned dictionary and must unref it. On failure the result is null and the
// reason goes to `error_text`, if given.
GVariant* TrayHost::get_all(const std::string& item, std::string* error_text) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection(), item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &error);
  if (reply == nullptr) {
    std::string text = take_error(error);
    if (error_text != nullptr) *error_text = text;
    return nullptr;
  }
  GVariant* properties = g_variant_get_child_value(reply, 0);
  g_variant_unref(reply);
  return properties;
}

namespace {

// Turns the nested layout into a list, a parent before its children. The root comes in at depth -1
// and gets no entry, so its children are at 0 and the items of a submenu among them at 1.
void flatten(GVariant* node, int depth, std::vector<HostEntry>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" forms return new references, released at the end of the function.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  if (depth >= 0) {
    HostEntry e;
    e.id = id;
    e.depth = depth;
    const gchar* text = nullptr;
    // A property that is absent leaves the default of HostEntry in place.
    if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    if (g_variant_lookup(props, "icon-name", "&s", &text)) e.icon_name = text;
    if (g_variant_lookup(props, "children-display", "&s", &text)) e.submenu = std::string(text) == "submenu";
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled != FALSE;
    out.push_back(e);
  }
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The children are an array of variants, so each one is unboxed before it can be read as a
    // node.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    flatten(child, depth + 1, out);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

}  // namespace

std::vector<HostEntry> TrayHost::menu(const std::string& item, std::uint32_t* revision) {
  GError* error = nullptr;
  // In the dbusmenu protocol, parent 0 is the root, depth -1 asks for all levels and an empty list
  // of names asks for all properties.
  GVariant* reply = g_dbus_connection_call_sync(
      connection(), item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) throw std::runtime_error("GetLayout: " + take_error(error));
  guint32 rev = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &rev, &layout);
  if (revision != nullptr) *revision = rev;
  std::vector<HostEntry> out;
  flatten(layout, -1, out);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// Gives "" when the item answered, otherwise the error's text. A floating `parameters` is consumed
// by the call.
std::string TrayHost::event(const std::string& item, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection(), item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return take_error(error);
  g_variant_unref(reply);
  return "";
}

std::string TrayHost::click(const std::string& item, std::int32_t id) {
  return event(item, g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

std::string TrayHost::activate(const std::string& item) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection(), item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
      g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return take_error(error);
  g_variant_unref(reply);
  return "";
}

// The marker tells a missing property, or one of another type, from one that is present but empty.
std::string string_property(GVariant* properties, const char* name) {
  const gchar* text = nullptr;
  if (!g_variant_lookup(properties, name, "&s", &text)) return "<absent>";
  return text;
}

// The lookup leaves `value` untouched when it fails, so -1 stands for a missing property or one
// that is not an int32.
std::int32_t int_property(GVariant* properties, const char* name) {
  gint32 value = -1;
  g_variant_lookup(properties, name, "i", &value);
  return value;
}

// menu() throws while the item cannot answer, for instance before it is on the bus, and that
// counts here as not yet. The first layout received ends the wait, even an empty one, and running
// out of time gives an empty list.
std::vector<HostEntry> menu_when_answered(TrayHost& host, const std::string& item,
                                          std::chrono::milliseconds limit) {
  std::vector<HostEntry> entries;
  eventually(
      [&] {
        try {
          entries = host.menu(item);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      limit);
  return entries;
}

// Entries inside submenus are left out, and separators appear as "—" so that a test can check the
// grouping too.
std::vector<std::string> top_labels(TrayHost& host, const std::string& item) {
  std::vector<std::string> out;
  for (const auto& entry : menu_when_answered(host, item))
    if (entry.depth == 0) out.push_back(entry.type == "separator" ? "—" : entry.label);
  return out;
}

// Searches all depths and takes the first match. 0 can mean "not found" because dbusmenu keeps
// that id for the root, which has no entry in the list.
std::int32_t entry_id(TrayHost& host, const std::string& item, const std::string& label) {
  for (const auto& entry : menu_when_answered(host, item))
    if (entry.label == label) return entry.id;
  return 0;
}

}  // namespace quelt::test
