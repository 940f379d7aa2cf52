/*
 * Runs a fake wallet service on a D-Bus connection and thread of its own, so code under test talks
 * to it over real D-Bus. The constructor starts the thread and blocks until serve() has connected,
 * registered the object and requested the name, then either returns or throws. Incoming calls go
 * through on_call to answer(), which replies from the options and from the stored entries. The
 * test thread reads and changes that state through the other methods, under the same m_mutex.
 * Teardown answers held calls, stops the loop and joins the thread before it releases the
 * connection.
 */
#include "support/fake_kwallet.hpp"

#include <future>
#include <stdexcept>

namespace quelt::test {
namespace {

constexpr const char* kFolder = "Quelt Desktop";

// GDBus checks each incoming call against this XML before on_call runs: an undeclared method or a
// wrong argument signature is rejected there and is never counted in m_calls. The types must
// therefore agree with the format strings in answer().
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.KWallet">
    <method name="networkWallet"><arg type="s" direction="out"/></method>
    <method name="open">
      <arg type="s" direction="in"/><arg type="x" direction="in"/><arg type="s" direction="in"/>
      <arg type="i" direction="out"/>
    </method>
    <method name="hasFolder">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="b" direction="out"/>
    </method>
    <method name="createFolder">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="b" direction="out"/>
    </method>
    <method name="hasEntry">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="b" direction="out"/>
    </method>
    <method name="readPassword">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="out"/>
    </method>
    <method name="writePassword">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="i" direction="out"/>
    </method>
    <method name="removeEntry">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="i" direction="out"/>
    </method>
    <method name="isEnabled"><arg type="b" direction="out"/></method>
    <method name="wallets"><arg type="as" direction="out"/></method>
    <method name="isOpen"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
</node>)";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<FakeKWallet*>(data)->answer(method, parameters, invocation);
}

const GDBusInterfaceVTable kVTable{on_call, nullptr, nullptr, {}};

// Runs on the service thread, inside the loop it stops. G_SOURCE_REMOVE drops the idle source
// after this one run.
gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

FakeKWallet::FakeKWallet(const std::string& bus_address, FakeKWalletOptions options)
    : m_options(std::move(options)), m_folder(m_options.folder_present) {
  std::promise<void> ready;
  auto started = ready.get_future();
  m_thread = std::thread([this, bus_address, &ready] {
    serve(bus_address);
    ready.set_value();
    // A null m_loop means serve() failed, and the thread then simply ends.
    if (m_loop != nullptr) g_main_loop_run(m_loop);
  });
  // After this wait m_failure and m_loop are settled and can be read from the constructing thread.
  started.wait();
  if (!m_failure.empty()) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // terminates the process, so the thread is joined first.
    m_thread.join();
    throw std::runtime_error("fake kwallet: " + m_failure);
  }
}

void FakeKWallet::serve(const std::string& bus_address) {
  m_context = g_main_context_new();
  // GDBus dispatches an object's calls in the context that was thread-default at registration.
  // This push must come before the registration, or the calls would not arrive on this thread's
  // loop.
  g_main_context_push_thread_default(m_context);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    m_failure = error->message;
    g_error_free(error);
    return;
  }
  // The process must survive the private bus going away.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  m_connection = connection;
  // The object is registered before the name is requested, so a client that sees the name finds
  // the object behind it. Calls that arrive before the loop runs wait in m_context.
  m_registration = g_dbus_connection_register_object(connection, m_options.path.c_str(), node->interfaces[0],
                                                     &kVTable, this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", m_options.bus_name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    m_failure = error->message;
    g_error_free(error);
    return;
  }
  g_variant_unref(reply);
  // Created last, so a non-null m_loop also tells that the earlier steps raised no error.
  m_loop = g_main_loop_new(m_context, FALSE);
}

FakeKWallet::~FakeKWallet() {
  {
    // Held callers get an error now instead of waiting for their timeout. The lock ends with this
    // block because answer() may need it on the service thread, and joining while holding it would
    // deadlock.
    std::lock_guard lock(m_mutex);
    for (GDBusMethodInvocation* held : m_held)
      g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.NoReply", "the test ended");
    m_held.clear();
  }
  if (m_loop != nullptr) {
    // The constructor can return before g_main_loop_run has started, and a direct g_main_loop_quit
    // would then be lost. An idle source waits in the context until the loop runs.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, quit_loop, m_loop, nullptr);
    g_source_attach(source, m_context);
    g_source_unref(source);
  }
  if (m_thread.joinable()) m_thread.join();
  if (m_connection != nullptr) {
    g_dbus_connection_unregister_object(m_connection, m_registration);
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
  }
  if (m_loop != nullptr) g_main_loop_unref(m_loop);
  if (m_context != nullptr) g_main_context_unref(m_context);
}

int FakeKWallet::held_opens() const {
  std::lock_guard lock(m_mutex);
  return static_cast<int>(m_held.size());
}

// Answers only the calls held at this moment; later ones are held again. Other calls still compare
// with m_options.handle, so with handle 7, release_open(9) gives the client a handle that they
// reject.
void FakeKWallet::release_open(std::int32_t handle) {
  std::lock_guard lock(m_mutex);
  for (GDBusMethodInvocation* held : m_held)
    g_dbus_method_invocation_return_value(held, g_variant_new("(i)", handle));
  m_held.clear();
}

int FakeKWallet::calls(const std::string& method) const {
  std::lock_guard lock(m_mutex);
  auto it = m_calls.find(method);
  return it == m_calls.end() ? 0 : it->second;
}

std::map<std::string, std::string> FakeKWallet::entries() const {
  std::lock_guard lock(m_mutex);
  return m_entries;
}

// Leaves m_folder alone: hasFolder can answer false while readPassword finds the entry.
void FakeKWallet::set_entry(const std::string& key, const std::string& value) {
  std::lock_guard lock(m_mutex);
  m_entries[key] = value;
}

// Replaces what is left of an earlier request; a count of 0 cancels it.
void FakeKWallet::refuse_next(int count, const std::string& error_name) {
  std::lock_guard lock(m_mutex);
  m_refusals = count;
  m_refusal = error_name;
}

std::int64_t FakeKWallet::last_window() const {
  std::lock_guard lock(m_mutex);
  return m_window;
}

// Each path must reply exactly once or put the invocation in m_held, since a reply consumes it.
// The lock is held throughout.
void FakeKWallet::answer(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  std::lock_guard lock(m_mutex);
  std::string name = method;
  // Counted before the refusals, so refused and held calls show up in calls() too.
  ++m_calls[name];
  if (m_options.refuse) {
    g_dbus_method_invocation_return_dbus_error(invocation, m_options.refuse->c_str(), "refused by the test");
    return;
  }
  // After refuse_next(2, name) two calls of whatever method fail and the third is answered
  // normally.
  if (m_refusals > 0) {
    --m_refusals;
    g_dbus_method_invocation_return_dbus_error(invocation, m_refusal.c_str(), "refused once by the test");
    return;
  }
  // A negative configured handle makes every handle invalid, even an equal one.
  auto valid = [&](gint32 handle, const gchar* folder) {
    return handle == m_options.handle && m_options.handle >= 0 && std::string(folder) == kFolder;
  };
  if (name == "networkWallet") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", m_options.network_wallet.c_str()));
  } else if (name == "open") {
    const gchar* wallet = nullptr;
    gint64 window = 0;
    const gchar* app = nullptr;
    // The & formats borrow strings from parameters without copying, so they must not be freed or
    // kept.
    g_variant_get(parameters, "(&sx&s)", &wallet, &window, &app);
    m_window = window;
    if (m_options.hold_open) {
      m_held.push_back(invocation);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", m_options.handle));
  } else if (name == "hasFolder" || name == "createFolder") {
    gint32 handle = 0;
    const gchar* folder = nullptr;
    const gchar* app = nullptr;
    g_variant_get(parameters, "(i&s&s)", &handle, &folder, &app);
    bool answer = false;
    // Only the handle is checked here; the folder name is not compared, unlike in valid().
    if (handle == m_options.handle && m_options.handle >= 0) {
      if (name == "createFolder" && m_options.create_folder) m_folder = true;
      answer = name == "hasFolder" ? m_folder : m_options.create_folder;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", answer));
  } else if (name == "hasEntry" || name == "readPassword" || name == "removeEntry") {
    gint32 handle = 0;
    const gchar* folder = nullptr;
    const gchar* key = nullptr;
    const gchar* app = nullptr;
    g_variant_get(parameters, "(i&s&s&s)", &handle, &folder, &key, &app);
    bool ok = valid(handle, folder);
    auto it = m_entries.find(key);
    if (name == "hasEntry") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", ok && it != m_entries.end()));
    } else if (name == "readPassword") {
      // A missing entry, a bad handle and a stored empty password all read as an empty string;
      // hasEntry tells them apart.
      const char* value = ok && it != m_entries.end() ? it->second.c_str() : "";
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", value));
    } else {
      if (ok && it != m_entries.end()) m_entries.erase(it);
      // Removing an absent key still answers 0; -1 means a wrong handle or folder.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", ok ? 0 : -1));
    }
  } else if (name == "writePassword") {
    gint32 handle = 0;
    const gchar* folder = nullptr;
    const gchar* key = nullptr;
    const gchar* value = nullptr;
    const gchar* app = nullptr;
    g_variant_get(parameters, "(i&s&s&s&s)", &handle, &folder, &key, &value, &app);
    std::int32_t code = valid(handle, folder) ? m_options.write_code : -1;
    // Any other code leaves the entries as they were, so a failed write can be tested.
    if (code == 0) m_entries[key] = value;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", code));
  } else if (name == "isEnabled") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", m_options.enabled));
  } else if (name == "wallets") {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    if (m_options.wallet_listed) g_variant_builder_add(&list, "s", m_options.network_wallet.c_str());
    g_variant_builder_add(&list, "s", "other");
    // g_variant_new ends and consumes the builder, so it needs no cleanup.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
  } else if (name == "isOpen") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", m_options.wallet_open));
  } else {
    // Reached by a method that is declared in kIntrospection but has no branch above.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "no such call");
  }
}

}  // namespace quelt::test
