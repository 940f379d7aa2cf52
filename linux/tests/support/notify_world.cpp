/*
 * Drives desktop notifications through a mock daemon on a private bus. The constructor brings up
 * the bus, the daemon and then the registered application, and any failure on the way leaves the
 * world not ready. Tests then poll the daemon's log for Notify calls, have it emit ActionInvoked,
 * and read the targets that come back through the application's action. Replies and actions are
 * handled on the main context, so the waiting methods have to run it themselves.
 */
#include "support/notify_world.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/eventually.hpp"
#include "support/gui.hpp"

namespace quelt::test {
namespace {

constexpr const char* kDaemon = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

void drain() { drain_ready(); }

// Lives on the stack of the waiting loop, which must not leave before `done` is set.
struct Reply {
  GVariant* value = nullptr;
  bool done = false;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* reply = static_cast<Reply*>(data);
  // A failed call or a timeout gives a null value, yet still sets `done`, so the waiting loop ends
  // either way.
  reply->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  reply->done = true;
}

}  // namespace

// The bus is declared before the members that use its address, so it is built first and destroyed
// last.
NotifyWorld::NotifyWorld(Options options)
    : m_session("DBUS_SESSION_BUS_ADDRESS", m_bus.address()),
      m_backend("GNOTIFICATION_BACKEND", "freedesktop") {
  // The system interpreter, which has the Debian package: the test may run under another first in PATH.
  m_daemon = Child::spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
                          {{"PATH", "/usr/bin:/bin"}, {"DBUS_SESSION_BUS_ADDRESS", m_bus.address()}});
  // The daemon is a Python program: on a loaded machine it takes a while to own its name.
  if (!m_bus.wait_for_name(kDaemon, true, 90)) return;

  if (options.adwaita) {
    // GTK joins the session bus as it starts: it must start on this one.
    if (!start_gui()) return;
    m_app = G_APPLICATION(adw_application_new("fr.queltapp.Desktop", G_APPLICATION_DEFAULT_FLAGS));
  } else {
    m_app = g_application_new("fr.queltapp.Desktop", G_APPLICATION_DEFAULT_FLAGS);
    GSimpleAction* open = g_simple_action_new("open-target", G_VARIANT_TYPE_STRING);
    // The handler keeps a bare pointer to this world, one reason it cannot be copied.
    g_signal_connect(open, "activate", G_CALLBACK(on_open_target), this);
    g_action_map_add_action(G_ACTION_MAP(m_app), G_ACTION(open));
    g_object_unref(open);
  }
  GError* error = nullptr;
  if (!g_application_register(m_app, nullptr, &error)) {
    ADD_FAILURE() << "the application did not register: " << error->message;
    g_error_free(error);
    return;
  }
  m_ready = true;
}

// The application goes first, and what its release left pending is run while the daemon and the
// bus still exist.
NotifyWorld::~NotifyWorld() {
  if (m_app != nullptr) g_object_unref(m_app);
  drain();
  m_daemon.stop();
}

void NotifyWorld::on_open_target(GSimpleAction*, GVariant* parameter, gpointer data) {
  static_cast<NotifyWorld*>(data)->m_opened.emplace_back(g_variant_get_string(parameter, nullptr));
}

// Needs ready(): the connection is the one the application got by registering.
std::vector<NotifyWorld::Call> NotifyWorld::wait_for_calls(std::size_t count) {
  // Asked over the application's own connection: the daemon answers in order, so by the time this
  // answer is handled, so are its answers to the application's Notify calls.
  GDBusConnection* connection = g_application_get_dbus_connection(m_app);
  std::vector<Call> calls;
  eventually([&] {
    Reply reply;
    g_dbus_connection_call(connection, kDaemon, kPath, "org.freedesktop.DBus.Mock", "GetMethodCalls",
                           g_variant_new("(s)", "Notify"), G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE,
                           5000, nullptr, on_reply, &reply);
    while (!reply.done) g_main_context_iteration(nullptr, TRUE);
    drain();
    if (reply.value == nullptr) return false;
    // The daemon returns its whole log each time, so keeping the previous round would duplicate
    // calls.
    calls.clear();
    GVariant* list = g_variant_get_child_value(reply.value, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* entry = g_variant_get_child_value(list, i);
      GVariant* args = g_variant_get_child_value(entry, 1);
      // Each argument comes boxed in a variant. The indexes follow Notify's signature: 1 is
      // replaces_id, 3 the summary, 4 the body and 5 the actions; the caller releases the value.
      auto arg = [args](gsize n) {
        GVariant* boxed = g_variant_get_child_value(args, n);
        GVariant* value = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        return value;
      };
      Call call;
      GVariant* v = arg(1);
      call.replaces_id = g_variant_get_uint32(v);
      g_variant_unref(v);
      v = arg(3);
      call.summary = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      v = arg(4);
      call.body = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      v = arg(5);
      const gchar** actions = g_variant_get_strv(v, nullptr);
      for (const gchar** a = actions; *a != nullptr; ++a) call.actions.emplace_back(*a);
      // Only the array is freed: its strings belong to `v`, which is why they were copied before
      // it is released.
      g_free(actions);
      g_variant_unref(v);
      calls.push_back(std::move(call));
      g_variant_unref(args);
      g_variant_unref(entry);
    }
    g_variant_unref(list);
    g_variant_unref(reply.value);
    return calls.size() >= count;
  });
  // A partial list is dropped, so a caller never takes too few calls for a complete answer.
  if (calls.size() < count) calls.clear();
  return calls;
}

void NotifyWorld::invoke(std::uint32_t id, const std::string& action) {
  invoke_action(m_bus.connection(), id, action);
}

void invoke_action(GDBusConnection* bus, std::uint32_t id, const std::string& action) {
  // For id 7 and action "default" this builds [<uint32 7>, <'default'>], matching the "us"
  // signature below. The floating value is taken over by "@av", so it is not released here.
  GVariant* signal_args = g_variant_new_parsed("[<%u>, <%s>]", id, action.c_str());
  GError* error = nullptr;
  // Blocks without running the default main context: the application reacts to the signal only
  // once that context runs, as in wait_for_opened.
  GVariant* result = g_dbus_connection_call_sync(
      bus, kDaemon, kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
      g_variant_new("(sss@av)", kDaemon, "ActionInvoked", "us", signal_args), nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  if (result == nullptr) {
    ADD_FAILURE() << "the daemon did not emit: " << error->message;
    g_error_free(error);
    return;
  }
  g_variant_unref(result);
}

std::vector<std::string> NotifyWorld::wait_for_opened(std::size_t count) {
  eventually([&] {
    drain();
    return m_opened.size() >= count;
  });
  // Unlike wait_for_calls, a timeout returns the targets received so far, which helps a failing
  // test show them.
  return m_opened;
}

}  // namespace quelt::test
