/*
 * Blocking D-Bus calls on top of GLib, with errors returned as Failure and replies as owned
 * Variants. connect or share supplies the connection, call makes one method call, and the typed
 * helpers and run_prompt build on it. run_prompt also waits for a signal: it iterates a main
 * context of its own, where callbacks record the outcome in a shared PromptWait until done is set.
 */
#include "keychain/dbus.hpp"

#include <spdlog/spdlog.h>

#include <climits>

namespace quelt::keychain::dbus {
namespace {

// The deleter for connections opened by connect, which belong to this code alone. share uses one
// that only drops its reference, since closing would cut off the connection's other holders.
void close_and_unref(GDBusConnection* connection) {
  if (connection == nullptr) return;
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

// What a prompt's wait learnt; shared with the GLib callbacks, which may outlive the wait.
struct PromptWait {
  // The first event wins: the callbacks leave the wait alone once this is set, so a timeout and an
  // answer cannot both be recorded.
  bool done = false;
  bool timed_out = false;
  bool service_left = false;
  Variant body;
};

using WaitData = util::GUserData<std::shared_ptr<PromptWait>>;

PromptWait& wait_of(gpointer data) {
  return *WaitData::of(data);
}

void on_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant* parameters, gpointer data) {
  PromptWait& wait = wait_of(data);
  if (wait.done) return;
  // GLib owns the parameters only for the length of the callback; the extra reference keeps them
  // for run_prompt.
  wait.body.reset(g_variant_ref(parameters));
  wait.done = true;
}

// GLib also calls this when the name has no owner at the time the watch starts, so a service
// already gone ends the wait too.
void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
  PromptWait& wait = wait_of(data);
  if (wait.done) return;
  wait.service_left = true;
  wait.done = true;
}

gboolean on_timeout(gpointer data) {
  PromptWait& wait = wait_of(data);
  if (!wait.done) {
    wait.timed_out = true;
    wait.done = true;
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

Answer<std::optional<Variant>> run_prompt(GDBusConnection* bus, const std::string& prompt,
                                          std::string_view window, std::optional<unsigned> limit_seconds) {
  // GLib delivers signals and name changes to the context that is the thread's default at
  // subscription, so it is pushed first. Being private, it runs no unrelated sources during the
  // wait.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto wait = std::make_shared<PromptWait>();
  // Subscribed before the prompt is shown, so that an early answer is not lost.
  guint subscription = g_dbus_connection_signal_subscribe(
      bus, kSecrets, kPromptInterface, "Completed", prompt.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_completed, WaitData::make(wait), WaitData::release);
  guint watch = g_bus_watch_name_on_connection(bus, kSecrets, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                               on_vanished, WaitData::make(wait), WaitData::release);
  // Needed on both ways out, while the context still exists: unsubscribing only queues the release
  // of each callback's shared_ptr, and the loop below runs it.
  auto finish = [&] {
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_bus_unwatch_name(watch);
    // Runs the release of the callbacks' data, queued on this context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  };

  std::string window_text(window);
  auto shown = call(bus, kSecrets, prompt.c_str(), kPromptInterface, "Prompt",
                    g_variant_new("(s)", window_text.c_str()), nullptr);
  if (!shown) {
    finish();
    return std::unexpected(std::move(shown.error()));
  }
  GSource* timer = nullptr;
  // Without a limit the wait lasts until the prompt completes or the service leaves the bus.
  if (limit_seconds) {
    timer = g_timeout_source_new_seconds(*limit_seconds);
    g_source_set_callback(timer, on_timeout, WaitData::make(wait), WaitData::release);
    g_source_attach(timer, context);
  }
  while (!wait->done) g_main_context_iteration(context, TRUE);
  // Attaching gave the context its own reference, so the source is both destroyed, which detaches
  // it, and unreferenced.
  if (timer != nullptr) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  finish();

  if (wait->timed_out) {
    // A timeout ends like a dismissal by the user, with nullopt and no error. The result of
    // Dismiss is ignored, as the wait is already over.
    spdlog::info("system keychain: prompt left open, dismissed");
    (void)call(bus, kSecrets, prompt.c_str(), kPromptInterface, "Dismiss", nullptr, nullptr);
    return std::nullopt;
  }
  if (wait->service_left) return std::unexpected(Failure::local("the prompt's service left"));
  // g_variant_get requires a value that fits its format string, so a body of another type is
  // turned into an error first.
  if (!g_variant_is_of_type(wait->body.get(), G_VARIANT_TYPE("(bv)"))) {
    return std::unexpected(Failure::local("the prompt's answer is not (bv)"));
  }
  gboolean dismissed = FALSE;
  GVariant* result = nullptr;
  g_variant_get(wait->body.get(), "(bv)", &dismissed, &result);
  // Unpacking "v" yields a reference of our own; taking it before the dismissed check frees it on
  // that path as well.
  Variant owned(result);
  if (dismissed) return std::nullopt;
  return std::optional<Variant>(std::move(owned));
}

Failure Failure::of(const GError* error) {
  Failure failure;
  if (error == nullptr) {
    failure.text = "unknown D-Bus failure";
    return failure;
  }
  failure.domain = error->domain;
  failure.code = error->code;
  if (g_dbus_error_is_remote_error(error)) {
    failure.remote = true;
    gchar* name = g_dbus_error_get_remote_error(error);
    failure.name = name != nullptr ? name : "";
    g_free(name);
    // Stripping edits the message in place, so it works on a copy.
    // "GDBus.Error:org.example.Failed: no" is cut to "no", and the text becomes
    // "org.example.Failed: no".
    ErrorPtr copy(g_error_copy(error));
    GError* raw = copy.get();
    g_dbus_error_strip_remote_error(raw);
    failure.text = failure.name + ": " + (raw->message != nullptr ? raw->message : "");
  } else {
    failure.text = error->message != nullptr ? error->message : "";
  }
  return failure;
}

// For faults found on this side of the bus; domain, code and name keep their default values.
Failure Failure::local(std::string text) {
  Failure failure;
  failure.text = std::move(text);
  return failure;
}

Answer<Connection> connect(const std::optional<std::string>& address) {
  GError* raw = nullptr;
  std::string target;
  if (address) {
    target = *address;
  } else {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (found == nullptr) {
      ErrorPtr error(raw);
      return std::unexpected(Failure::of(error.get()));
    }
    target = found;
    g_free(found);
  }
  // A connection of our own: GLib's shared session connection would pin the first bus for good.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      target.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  if (connection == nullptr) {
    ErrorPtr error(raw);
    return std::unexpected(Failure::of(error.get()));
  }
  // With exit-on-close on, GLib would end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Connection(connection, close_and_unref);
}

// Takes a reference of its own, so the caller keeps the one it has.
Connection share(GDBusConnection* connection) {
  return Connection(G_DBUS_CONNECTION(g_object_ref(connection)),
                    [](GDBusConnection* c) { g_object_unref(c); });
}

Answer<Variant> call(GDBusConnection* connection, const char* bus_name, const char* path,
                     const char* interface, const char* method, GVariant* args,
                     const GVariantType* reply_type) {
  GError* raw = nullptr;
  // G_MAXINT means no timeout, which leaves a keychain time to ask the user but lets the call
  // block as long as the service is silent. A null reply_type accepts any reply; otherwise a
  // mismatch comes back as an error.
  GVariant* reply = g_dbus_connection_call_sync(connection, bus_name, path, interface, method, args,
                                                reply_type, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &raw);
  if (reply == nullptr) {
    ErrorPtr error(raw);
    return std::unexpected(Failure::of(error.get()));
  }
  return Variant(reply);
}

Answer<bool> call_bool(GDBusConnection* connection, const char* bus_name, const char* path,
                       const char* interface, const char* method, GVariant* args) {
  auto reply = call(connection, bus_name, path, interface, method, args, G_VARIANT_TYPE("(b)"));
  if (!reply) return std::unexpected(std::move(reply.error()));
  gboolean value = FALSE;
  // The reply type given to call guarantees this shape, so no check is needed before unpacking.
  g_variant_get(reply->get(), "(b)", &value);
  return value != FALSE;
}

Answer<Variant> get_property(GDBusConnection* connection, const char* bus_name, const char* path,
                             const char* interface, const char* name) {
  auto reply = call(connection, bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"));
  if (!reply) return std::unexpected(std::move(reply.error()));
  GVariant* value = nullptr;
  // Returns the value inside the variant: a reply of (<true>) gives the plain boolean.
  g_variant_get(reply->get(), "(v)", &value);
  return Variant(value);
}

Answer<std::string> read_default_alias(GDBusConnection* connection) {
  auto reply = call(connection, kSecrets, kSecretsPath, kServiceInterface, "ReadAlias",
                    g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const gchar* path = nullptr;
  g_variant_get(reply->get(), "(&o)", &path);
  // "&o" lends a pointer into the reply, which is freed on return, so the path is copied.
  return std::string(path);
}

Answer<std::optional<std::string>> name_owner(GDBusConnection* connection, const char* name) {
  auto reply = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"));
  if (!reply) {
    // A name without an owner is a valid answer, nullopt; other failures stay errors.
    if (reply.error().name == "org.freedesktop.DBus.Error.NameHasNoOwner") return std::nullopt;
    return std::unexpected(std::move(reply.error()));
  }
  const gchar* owner = nullptr;
  g_variant_get(reply->get(), "(&s)", &owner);
  return std::optional<std::string>(owner);
}

}  // namespace quelt::keychain::dbus
