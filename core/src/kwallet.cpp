/*
 * Keeps entries as passwords in a KDE wallet, through whichever wallet daemon answers on the bus.
 * The operations hand run() a function that makes their D-Bus calls on an opened wallet; run()
 * lets one through at a time, reuses the cached wallet, and after a failed call opens it anew and
 * repeats the function once. Opening leads from the connection to the daemon, the wallet handle
 * and the folder, and only a complete result is cached. Within those functions failures stay
 * dbus::Failure, which is what makes run() try again.
 */
#include "kwallet.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <variant>

namespace quelt::kwallet {
namespace {

namespace dbus = keychain::dbus;

// Entries are looked up under this folder, so another name would hide those already saved.
constexpr const char* kFolder = "Quelt Desktop";
// The handle is used under the same application id with which the wallet was opened.
constexpr const char* kAppId = "Quelt Desktop";

// Tried in this order. NetworkWallet keeps a pointer to an element, so the array needs its static
// storage.
constexpr std::array<Daemon, 2> kDaemons{{
    {"org.kde.kwalletd6", "/modules/kwalletd6"},
    {"org.kde.kwalletd5", "/modules/kwalletd5"},
}};

// An unknown object or method counts as well: a bus name that answers without the wallet's
// interface is treated as no daemon, and the search goes on.
constexpr std::array<std::string_view, 5> kAbsentNames{
    "org.freedesktop.DBus.Error.ServiceUnknown",        "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.UnknownObject",         "org.freedesktop.DBus.Error.UnknownMethod",
    "org.freedesktop.DBus.Error.Spawn.ServiceNotFound",
};

// Gives Keychain, not KeychainUnavailable: open() uses it for failures other than a missing daemon
// or bus, run() for a call that fails on a freshly opened wallet.
error::Error failed(const dbus::Failure& failure) {
  return error::Keychain{fmt::format("KWallet : {}", failure.text)};
}

}  // namespace

// Either the error name or GLib's error code is enough. NoReply matches neither list, so
// find_network_wallet stops at it instead of trying the next daemon.
bool absent(const dbus::Failure& failure) {
  if (failure.remote) {
    for (auto name : kAbsentNames) {
      if (failure.name == name) return true;
    }
  }
  if (failure.domain == G_DBUS_ERROR) {
    switch (failure.code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return true;
      default:
        break;
    }
  }
  return false;
}

// With only KDE 5's daemon there, the first call fails with ServiceUnknown, which is stored as
// absent, and the second answers, so the result points to kDaemons[1].
dbus::Answer<NetworkWallet> find_network_wallet(GDBusConnection* bus) {
  std::optional<dbus::Failure> last_absent;
  for (const auto& daemon : kDaemons) {
    auto reply = dbus::call(bus, daemon.bus_name, daemon.path, kInterface, "networkWallet", nullptr,
                            G_VARIANT_TYPE("(s)"));
    if (reply) {
      const gchar* name = nullptr;
      g_variant_get(reply->get(), "(&s)", &name);
      // `name` points into `reply`; the copy into the result's string is made before the reply is
      // released.
      return NetworkWallet{&daemon, name};
    }
    if (!absent(reply.error())) return std::unexpected(std::move(reply.error()));
    last_absent = std::move(reply.error());
  }
  // Holds a value for certain: the array is not empty, and a pass that does not return has stored
  // its failure.
  return std::unexpected(std::move(*last_absent));
}

// g_variant_new takes variadic arguments and converts nothing, so the window id must be passed as
// exactly the 64-bit integer that "x" stands for.
dbus::Answer<std::int32_t> open_wallet(GDBusConnection* bus, const NetworkWallet& wallet,
                                       std::int64_t window_id) {
  const Daemon& daemon = *wallet.daemon;
  auto reply =
      dbus::call(bus, daemon.bus_name, daemon.path, kInterface, "open",
                 g_variant_new("(sxs)", wallet.wallet.c_str(), static_cast<gint64>(window_id), kAppId),
                 G_VARIANT_TYPE("(i)"));
  if (!reply) return std::unexpected(std::move(reply.error()));
  gint32 handle = 0;
  g_variant_get(reply->get(), "(i)", &handle);
  return handle;
}

Result<KWallet::Wallet> KWallet::open() {
  auto connection = dbus::connect(m_address);
  if (!connection) {
    return std::unexpected(
        error::KeychainUnavailable{fmt::format("no session bus ({})", connection.error().text)});
  }
  GDBusConnection* bus = connection->get();
  auto found = find_network_wallet(bus);
  if (!found) {
    if (absent(found.error())) return std::unexpected(error::KeychainUnavailable{found.error().text});
    return std::unexpected(failed(found.error()));
  }
  const Daemon* daemon = found->daemon;

  auto opened = open_wallet(bus, *found, 0);
  if (!opened) return std::unexpected(failed(opened.error()));
  std::int32_t handle = *opened;
  // A negative handle is a regular answer, not a D-Bus failure. With -1 the opening ends here and
  // nothing is cached, so the next operation asks for the wallet again.
  if (handle < 0) return std::unexpected(error::Keychain{"le portefeuille KDE est resté fermé"});

  // The folder is ensured at each opening, so the operations can use a cached wallet without
  // checking for it.
  auto present = dbus::call_bool(bus, daemon->bus_name, daemon->path, kInterface, "hasFolder",
                                 g_variant_new("(iss)", handle, kFolder, kAppId));
  if (!present) return std::unexpected(failed(present.error()));
  if (!*present) {
    auto made = dbus::call_bool(bus, daemon->bus_name, daemon->path, kInterface, "createFolder",
                                g_variant_new("(iss)", handle, kFolder, kAppId));
    if (!made) return std::unexpected(failed(made.error()));
    if (!*made)
      return std::unexpected(error::Keychain{"le portefeuille KDE refuse le dossier Quelt Desktop"});
  }
  // The connection moves into the Wallet, so the handle and the connection it was opened over are
  // kept and dropped together.
  return Wallet{std::move(*connection), daemon->bus_name, daemon->path, handle};
}

// `calls` can run twice, so it must bear repeating. It must not start another operation on this
// object either, since the mutex is not recursive. With no cached wallet it runs once, straight
// after the opening.
template <class T, class Calls>
Result<T> KWallet::run(Calls&& calls) {
  std::lock_guard lock(m_mutex);
  if (m_wallet) {
    dbus::Answer<T> answer = calls(*m_wallet);
    if (answer) return std::move(*answer);
    spdlog::info("kwallet: call failed ({}), opening again", answer.error().text);
    // Cleared before open(), so that if the opening fails, the next operation starts afresh and
    // not with the failed handle.
    m_wallet.reset();
  }
  auto opened = open();
  if (!opened) return std::unexpected(std::move(opened.error()));
  m_wallet = std::move(*opened);
  dbus::Answer<T> answer = calls(*m_wallet);
  // There is no third attempt. The new wallet stays cached, and the next operation tries it first.
  if (!answer) return std::unexpected(failed(answer.error()));
  return std::move(*answer);
}

namespace {

dbus::Answer<bool> has_entry(GDBusConnection* bus, const char* name, const char* path, std::int32_t handle,
                             const std::string& key) {
  return dbus::call_bool(bus, name, path, kInterface, "hasEntry",
                         g_variant_new("(isss)", handle, kFolder, key.c_str(), kAppId));
}

}  // namespace

Result<std::optional<std::string>> KWallet::read(std::string_view entry) {
  std::string key(entry);
  return run<std::optional<std::string>>([&](const Wallet& w) -> dbus::Answer<std::optional<std::string>> {
    GDBusConnection* bus = w.connection.get();
    auto present = has_entry(bus, w.bus_name, w.path, w.handle, key);
    if (!present) return std::unexpected(std::move(present.error()));
    // An empty optional is a successful answer, so a missing entry does not make run() open the
    // wallet again. It also stays distinct from a stored empty password.
    if (!*present) return std::nullopt;
    auto reply =
        dbus::call(bus, w.bus_name, w.path, kInterface, "readPassword",
                   g_variant_new("(isss)", w.handle, kFolder, key.c_str(), kAppId), G_VARIANT_TYPE("(s)"));
    if (!reply) return std::unexpected(std::move(reply.error()));
    const gchar* text = nullptr;
    g_variant_get(reply->get(), "(&s)", &text);
    return std::optional<std::string>(text);
  });
}

// The check comes before any call. Given an explicit length it also refuses a NUL byte, at which
// c_str() would otherwise cut the value short.
Result<void> KWallet::write(std::string_view entry, std::string_view text) {
  std::string key(entry);
  std::string value(text);
  // A D-Bus string is UTF-8 without NUL.
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    return std::unexpected(error::Keychain{"KWallet : the secret is not UTF-8 text"});
  }
  // The daemon's code is returned as a successful answer, so a refused write is reported below and
  // does not lead run() to reopen the wallet and write again.
  auto code = run<std::int32_t>([&](const Wallet& w) -> dbus::Answer<std::int32_t> {
    auto reply = dbus::call(w.connection.get(), w.bus_name, w.path, kInterface, "writePassword",
                            g_variant_new("(issss)", w.handle, kFolder, key.c_str(), value.c_str(), kAppId),
                            G_VARIANT_TYPE("(i)"));
    if (!reply) return std::unexpected(std::move(reply.error()));
    gint32 answer = 0;
    g_variant_get(reply->get(), "(i)", &answer);
    return answer;
  });
  if (!code) return std::unexpected(std::move(code.error()));
  if (*code != 0)
    return std::unexpected(
        error::Keychain{fmt::format("le portefeuille KDE a refusé l'écriture ({})", *code)});
  return {};
}

Result<void> KWallet::remove(std::string_view entry) {
  std::string key(entry);
  // run() needs a value to hand back, and std::monostate stands for "done" where there is nothing
  // to return.
  auto removed = run<std::monostate>([&](const Wallet& w) -> dbus::Answer<std::monostate> {
    GDBusConnection* bus = w.connection.get();
    auto present = has_entry(bus, w.bus_name, w.path, w.handle, key);
    if (!present) return std::unexpected(std::move(present.error()));
    // Removing an entry that is not there is a success, so a repeated wipe does no harm.
    if (!*present) return std::monostate{};
    auto reply = dbus::call(bus, w.bus_name, w.path, kInterface, "removeEntry",
                            g_variant_new("(isss)", w.handle, kFolder, key.c_str(), kAppId), nullptr);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::monostate{};
  });
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

Result<std::optional<keychain::StoredSession>> KWallet::load(std::string_view entry) {
  auto text = TRY(read(entry));
  // Without an entry there is no text to parse, and the empty optional is passed on.
  if (!text) return std::nullopt;
  return keychain::session_from_json(*text);
}

Result<void> KWallet::save(std::string_view entry, const keychain::StoredSession& session) {
  return write(entry, keychain::to_json(session));
}

Result<void> KWallet::wipe(std::string_view entry) {
  return remove(entry);
}

Result<std::optional<std::string>> KWallet::load_text(std::string_view entry) {
  return read(entry);
}

Result<void> KWallet::save_text(std::string_view entry, std::string_view text) {
  return write(entry, text);
}

}  // namespace quelt::kwallet
