// The keychain code's one wrapper over GDBus: owning holders for variants and errors, blocking calls without
// a time limit, and D-Bus failures as plain values.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/glib.hpp"

namespace quelt::keychain::dbus {

// The Secret Service's bus name, object and interfaces.
inline constexpr const char* kSecrets = "org.freedesktop.secrets";
inline constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
inline constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
inline constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
inline constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

struct VariantUnref {
  void operator()(GVariant* variant) const {
    if (variant != nullptr) g_variant_unref(variant);
  }
};

using Variant = std::unique_ptr<GVariant, VariantUnref>;
using ErrorPtr = util::GErrorPtr;

// A shared hold on a connection; a connection this code opened itself is closed when the last hold
// goes, one that was handed in is only released.
using Connection = std::shared_ptr<GDBusConnection>;

// A failed D-Bus exchange. `name` is the error name of an error reply ("org.freedesktop.DBus.Error.
// ServiceUnknown"), empty for a local failure (no bus, connection closed, no answer).
struct Failure {
  std::string name;
  std::string text;  // "name: message" for an error reply, the local message otherwise
  GQuark domain = 0;
  int code = 0;
  bool remote = false;

  static Failure of(const GError* error);
  static Failure local(std::string text);
};

template <class T>
using Answer = std::expected<T, Failure>;

// Opens a connection of its own to the bus at `address`, or to the session bus when none is given.
Answer<Connection> connect(const std::optional<std::string>& address);
// Shares a connection made elsewhere (a new reference, released with the last hold).
Connection share(GDBusConnection* connection);

// One blocking method call with no time limit (a keychain prompt may keep the answer back).
// `args` may be floating (it is sunk); `reply_type` checks the answer's signature when given.
Answer<Variant> call(GDBusConnection* connection, const char* bus_name, const char* path,
                     const char* interface, const char* method, GVariant* args,
                     const GVariantType* reply_type);

// A call whose answer is one boolean.
Answer<bool> call_bool(GDBusConnection* connection, const char* bus_name, const char* path,
                       const char* interface, const char* method, GVariant* args);

// The value of the property `interface`.`name` of the object at `path`.
Answer<Variant> get_property(GDBusConnection* connection, const char* bus_name, const char* path,
                             const char* interface, const char* name);

// The collection the Secret Service's "default" alias names; "/" when there is none.
Answer<std::string> read_default_alias(GDBusConnection* connection);

// The unique name owning `name`, none when nobody owns it.
Answer<std::optional<std::string>> name_owner(GDBusConnection* connection, const char* name);

// Shows a Secret Service prompt for `window` and waits for its answer: the result, or none when the
// user dismissed it or when `limit_seconds` passed (the prompt is then dismissed). The service
// leaving before it answers is a failure.
Answer<std::optional<Variant>> run_prompt(GDBusConnection* bus, const std::string& prompt,
                                          std::string_view window, std::optional<unsigned> limit_seconds);

}  // namespace quelt::keychain::dbus
