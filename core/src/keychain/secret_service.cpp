/*
 * Stores, reads and deletes secret texts through the Secret Service, one blocking D-Bus call after
 * another. An operation first takes the client's connection and session path, then finds its item
 * or collection, has it unlocked if need be, and only then touches the secret. Some replies name a
 * prompt object, which must be completed before the step counts as done. D-Bus failures travel as
 * dbus::Failure up to the public methods, where os_keychain_error sorts them into errors. Sessions
 * use the same path as plain texts, as JSON.
 */
#include "keychain/secret_service.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace quelt::keychain {
namespace {

using dbus::kCollectionInterface;
using dbus::kSecrets;
using dbus::kSecretsPath;
using dbus::kServiceInterface;

// Part of the search attributes as well as of the label, so changing it would leave items saved
// earlier unfound.
constexpr const char* kServiceName = "Quelt Desktop";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";

// Error names that mean nobody answers for the keychain, as against a refusal by the keychain
// itself.
constexpr std::array<std::string_view, 9> kUnavailableNames{
    "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Disconnected",
    "org.freedesktop.DBus.Error.Timeout",        "org.freedesktop.DBus.Error.TimedOut",
    "org.freedesktop.DBus.Error.NoServer",       "org.freedesktop.DBus.Error.IOError",
    "org.freedesktop.DBus.Error.UnknownObject",
};

// Object paths from one search, kept in the service's two groups because a locked item needs an
// unlock before its secret can be read.
struct Items {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

// The "&o" format lends a pointer into `list`, so each path is copied while the caller still holds
// the variant. An empty list gives an empty vector.
std::vector<std::string> paths_of(GVariant* list) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) out.emplace_back(path);
  return out;
}

// Returns a floating variant, which the GVariant call it is passed to takes over. Searching and
// saving both build their attributes here; if the two differed, a saved item would not be found
// again.
GVariant* attributes(const std::string& entry) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "service", kServiceName);
  g_variant_builder_add(&builder, "{ss}", "username", entry.c_str());
  return g_variant_builder_end(&builder);
}

dbus::Answer<Items> search(GDBusConnection* bus, const std::string& entry) {
  auto reply = dbus::call(bus, kSecrets, kSecretsPath, kServiceInterface, "SearchItems",
                          g_variant_new("(@a{ss})", attributes(entry)), G_VARIANT_TYPE("(aoao)"));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The call has checked the reply against "(aoao)", so both children exist. Each is a new
  // reference, which its holder releases.
  dbus::Variant unlocked(g_variant_get_child_value(reply->get(), 0));
  dbus::Variant locked(g_variant_get_child_value(reply->get(), 1));
  return Items{paths_of(unlocked.get()), paths_of(locked.get())};
}

// Runs a prompt the service asked for; false when the user dismissed it.
dbus::Answer<bool> prompt_if_any(GDBusConnection* bus, const std::string& prompt) {
  // "/" is the service's way of saying that no prompt is needed, as the reply must carry some
  // object path.
  if (prompt == "/") return true;
  // Without a time limit the calling thread stays blocked here until the user answers or the
  // service leaves.
  auto answered = dbus::run_prompt(bus, prompt, "", std::nullopt);
  if (!answered) return std::unexpected(std::move(answered.error()));
  return answered->has_value();
}

// Asks the service to unlock `paths`, through its own prompt when it needs one.
dbus::Answer<bool> unlock(GDBusConnection* bus, const std::vector<std::string>& paths) {
  // Borrowed pointers into `paths`. g_variant_new_objv copies the strings and is given their
  // number, so no closing null is needed.
  std::vector<const gchar*> raw;
  for (const auto& path : paths) raw.push_back(path.c_str());
  auto reply =
      dbus::call(bus, kSecrets, kSecretsPath, kServiceInterface, "Unlock",
                 g_variant_new("(@ao)", g_variant_new_objv(raw.data(), static_cast<gssize>(raw.size()))),
                 G_VARIANT_TYPE("(aoo)"));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const gchar* prompt = nullptr;
  // The null skips the list of objects unlocked at once. `prompt` points into `reply`, which
  // therefore has to live until the prompt is done.
  g_variant_get(reply->get(), "(@ao&o)", nullptr, &prompt);
  return prompt_if_any(bus, prompt);
}

error::Error stayed_locked() {
  return error::Keychain{"the keychain stayed locked: its prompt was dismissed"};
}

}  // namespace

// Connects and opens a session with the service once; the outcome stays for the client's life.
class SecretServiceClient {
 public:
  explicit SecretServiceClient(std::optional<std::string> address) : m_address(std::move(address)) {}

  // Both members are borrowed from the client and are valid only while it lives; the operations
  // use them while m_client holds it.
  struct Session {
    GDBusConnection* bus;
    const std::string& path;
  };

  // Concurrent first callers wait in call_once for a single set-up. Afterwards the members are
  // only read, which is why no lock guards them. A null connection marks a failed set-up, and
  // later calls then report the same m_failure.
  Result<Session> session() {
    std::call_once(m_once, [this] { set_up(); });
    if (!m_connection) return std::unexpected(error::KeychainUnavailable{m_failure});
    return Session{m_connection.get(), m_session};
  }

 private:
  void set_up() {
    auto connection = dbus::connect(m_address);
    if (!connection) {
      m_failure = connection.error().text;
      return;
    }
    // The secrets cross the user's own session bus, which only the user's processes can reach.
    auto reply = dbus::call(connection->get(), kSecrets, kSecretsPath, kServiceInterface, "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
    if (!reply) {
      m_failure = reply.error().text;
      return;
    }
    const gchar* session = nullptr;
    g_variant_get(reply->get(), "(v&o)", nullptr, &session);
    m_session = session;
    // Assigned last: session() takes a non-null connection as proof that the session path is there
    // too. When OpenSession fails, the local connection is dropped instead.
    m_connection = std::move(*connection);
  }

  std::optional<std::string> m_address;
  std::once_flag m_once;
  dbus::Connection m_connection;
  std::string m_session;
  std::string m_failure;
};

// An error reply is sorted by its name. "org.freedesktop.DBus.Error.Spawn.ServiceNotFound" matches
// the prefix and becomes KeychainUnavailable; "org.freedesktop.DBus.Error.AccessDenied" matches
// neither test and becomes Keychain.
error::Error os_keychain_error(const dbus::Failure& failure) {
  if (failure.remote) {
    bool gone = std::find(kUnavailableNames.begin(), kUnavailableNames.end(), failure.name) !=
                    kUnavailableNames.end() ||
                failure.name.starts_with("org.freedesktop.DBus.Error.Spawn.");
    if (gone) return error::KeychainUnavailable{failure.text};
    return error::Keychain{failure.text};
  }
  // A local failure: the connection closed or a prompt's service left; a cancellation is an answer.
  if (failure.domain == G_IO_ERROR && failure.code == G_IO_ERROR_CANCELLED)
    return error::Keychain{failure.text};
  return error::KeychainUnavailable{failure.text};
}

OsKeychain::OsKeychain() {
  // A function-local static is initialised once even when several threads construct at the same
  // time. Making the client sends nothing; the bus is first touched in session().
  static const auto process_client = std::make_shared<SecretServiceClient>(std::nullopt);
  m_client = process_client;
}

OsKeychain::OsKeychain(std::string bus_address)
    : m_client(std::make_shared<SecretServiceClient>(std::move(bus_address))) {}

OsKeychain::~OsKeychain() = default;

// Prefers an unlocked match and asks for an unlock only when all matches are locked, which spares
// the user a prompt. No match gives an empty optional, while an empty secret gives an empty
// string.
Result<std::optional<std::string>> OsKeychain::load_text(std::string_view entry) {
  auto session = TRY(m_client->session());
  auto items = search(session.bus, std::string(entry));
  if (!items) return std::unexpected(os_keychain_error(items.error()));
  std::string item;
  if (!items->unlocked.empty()) {
    item = items->unlocked.front();
  } else if (!items->locked.empty()) {
    item = items->locked.front();
    auto unlocked = unlock(session.bus, {item});
    if (!unlocked) return std::unexpected(os_keychain_error(unlocked.error()));
    if (!*unlocked) return std::unexpected(stayed_locked());
  } else {
    return std::nullopt;
  }
  auto reply = dbus::call(session.bus, kSecrets, item.c_str(), kItemInterface, "GetSecret",
                          g_variant_new("(o)", session.path.c_str()), G_VARIANT_TYPE("((oayays))"));
  if (!reply) return std::unexpected(os_keychain_error(reply.error()));
  dbus::Variant secret(g_variant_get_child_value(reply->get(), 0));
  // The secret is a struct of session, parameters, value and content type, so child 2 holds the
  // bytes.
  dbus::Variant value(g_variant_get_child_value(secret.get(), 2));
  gsize size = 0;
  // An empty array can come back as null, which std::string must not be given; hence the fallback
  // to "" below.
  const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value.get(), &size, 1));
  std::string text(bytes != nullptr ? bytes : "", size);
  // With an explicit length this check also refuses NUL bytes, not just malformed UTF-8.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return std::unexpected(error::Keychain{"the stored secret is not UTF-8 text"});
  }
  return text;
}

Result<void> OsKeychain::save_text(std::string_view entry, std::string_view text) {
  auto session = TRY(m_client->session());
  std::string user(entry);
  auto alias = dbus::read_default_alias(session.bus);
  if (!alias) return std::unexpected(os_keychain_error(alias.error()));
  std::string collection = std::move(*alias);
  // "/" means that the alias names no collection, so there is no object to send CreateItem to.
  if (collection == "/") return std::unexpected(error::Keychain{"no default collection to write into"});

  auto locked = dbus::get_property(session.bus, kSecrets, collection.c_str(), kCollectionInterface, "Locked");
  if (!locked) return std::unexpected(os_keychain_error(locked.error()));
  // g_variant_get_boolean may only be used on a boolean, so the type is tested first. A value of
  // another type is treated as not locked.
  if (g_variant_is_of_type(locked->get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(locked->get())) {
    auto unlocked = unlock(session.bus, {collection});
    if (!unlocked) return std::unexpected(os_keychain_error(unlocked.error()));
    if (!*unlocked) return std::unexpected(stayed_locked());
  }

  // The entry "main" gets the label "Quelt Desktop (main)". Searches go by the attributes, not by
  // this text.
  std::string label = std::string(kServiceName) + " (" + user + ")";
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(label.c_str()));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributes(user));
  // Same layout as the struct load_text takes apart. The parameters are empty because a "plain"
  // session has no encryption to describe. The variant stays floating until the CreateItem
  // arguments take it in, and the `properties` builder is used up there too.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session.path.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.empty() ? "" : text.data(), text.size(), 1),
      "text/plain");
  // TRUE asks the service to replace an item with the same attributes, so saving an entry twice
  // does not pile up a second item.
  auto created =
      dbus::call(session.bus, kSecrets, collection.c_str(), kCollectionInterface, "CreateItem",
                 g_variant_new("(a{sv}@(oayays)b)", &properties, secret, TRUE), G_VARIANT_TYPE("(oo)"));
  if (!created) return std::unexpected(os_keychain_error(created.error()));
  const gchar* prompt = nullptr;
  g_variant_get(created->get(), "(&o&o)", nullptr, &prompt);
  auto answered = prompt_if_any(session.bus, prompt);
  if (!answered) return std::unexpected(os_keychain_error(answered.error()));
  if (!*answered) return std::unexpected(error::Keychain{"the keychain's prompt was dismissed"});
  return {};
}

// Deletes all matches, not just the one load_text would pick, as a remaining duplicate would turn
// up at the next load. No match counts as success.
Result<void> OsKeychain::wipe(std::string_view entry) {
  auto session = TRY(m_client->session());
  auto items = search(session.bus, std::string(entry));
  if (!items) return std::unexpected(os_keychain_error(items.error()));
  if (!items->locked.empty()) {
    // Unlocking comes before the first deletion, so a dismissed prompt leaves the items as they
    // were.
    auto unlocked = unlock(session.bus, items->locked);
    if (!unlocked) return std::unexpected(os_keychain_error(unlocked.error()));
    if (!*unlocked) return std::unexpected(stayed_locked());
  }
  std::vector<std::string> all = items->unlocked;
  all.insert(all.end(), items->locked.begin(), items->locked.end());
  for (const auto& item : all) {
    auto deleted = dbus::call(session.bus, kSecrets, item.c_str(), kItemInterface, "Delete", nullptr,
                              G_VARIANT_TYPE("(o)"));
    // The first failure ends the loop. Items deleted before it stay deleted, and another wipe
    // searches anew for the rest.
    if (!deleted) return std::unexpected(os_keychain_error(deleted.error()));
    const gchar* prompt = nullptr;
    g_variant_get(deleted->get(), "(&o)", &prompt);
    auto answered = prompt_if_any(session.bus, prompt);
    if (!answered) return std::unexpected(os_keychain_error(answered.error()));
    if (!*answered) return std::unexpected(error::Keychain{"the keychain's prompt was dismissed"});
  }
  return {};
}

Result<std::optional<StoredSession>> OsKeychain::load(std::string_view entry) {
  auto text = TRY(load_text(entry));
  // A missing entry stays an empty optional and does not reach the JSON parser, where it would
  // have to be an error.
  if (!text) return std::nullopt;
  return session_from_json(*text);
}

Result<void> OsKeychain::save(std::string_view entry, const StoredSession& session) {
  return save_text(entry, to_json(session));
}

}  // namespace quelt::keychain
