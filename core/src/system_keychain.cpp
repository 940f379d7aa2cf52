/*
 * Reads the state of the desktop keychain over D-Bus, unlocks or creates it through its own
 * prompts, and words failures as French messages for the user. The bus operations ask the Secret
 * Service first and turn to KWallet when the error means that no such service is there; creation
 * also does so when it left no default collection. Internal helpers return raw D-Bus failures,
 * because that choice needs them, and the public operations convert what remains into application
 * errors. The text prefix given in that conversion is read back later to tell a refusal from a
 * technical fault. A problem is first judged from its text alone, then refined with the serving
 * program and the wallet file.
 */
#include "system_keychain.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "kwallet.hpp"
#include "util/fd.hpp"
#include "util/home.hpp"
#include "util/read_file.hpp"
#include "util/sys.hpp"

namespace quelt::system_keychain {
namespace {

namespace dbus = keychain::dbus;
using dbus::kCollectionInterface;
using dbus::kSecrets;
using dbus::kSecretsPath;
using dbus::kServiceInterface;

// Counted in characters after white space is collapsed. The ellipsis comes on top, and diagnosed()
// may append a suffix later, so a stored detail can be longer than this.
constexpr std::size_t kDetailLimit = 400;
constexpr guint kPromptSeconds = 300;

// service() compares the owners of these names with the owner of the Secret Service name: a shared
// owner means that KWallet serves both.
constexpr std::array<const char*, 4> kKdeNames{"org.kde.ksecretd", "org.kde.secretservicecompat",
                                               "org.kde.kwalletd6", "org.kde.kwalletd5"};

// ---- Texts ----

bool is_space(char c) {
  // A fixed list keeps the result independent of the locale and accepts negative `char` values, so
  // the bytes of multi-byte UTF-8 characters never match.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Runs of white space become one space and those at the ends vanish: "  a\n\tb " gives "a b". A
// text of white space alone gives an empty string.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing white space leaves an empty word here; skipping it avoids a space at the end.
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// The first `limit` characters (UTF-8 scalars) and an ellipsis, or the text when it is not longer.
std::string limit_characters(std::string text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so a cut falls on the first byte of a
    // character and never splits one. With a limit of 2, "éab" is cut at byte 3 and becomes "éa…";
    // "éa" ends the loop before a third character is met and stays whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) {
      text.resize(i);
      text += "…";
      return text;
    }
    ++count;
  }
  return text;
}

// Bytes outside A-Z are kept, so UTF-8 text stays intact and the length does not change.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Plain substring search that also matches inside longer words. It is case-sensitive: callers
// lower the text first and pass lower-case words.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// The result points into the caller's buffer and is valid only as long as that buffer is.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The sentence used when no cause is known. The breaks after the inner switches are reached only
// by an action outside the listed ones, which then gets the general sentence at the end.
const char* kind_message(KeychainAction action, KeychainProblemKind kind) {
  switch (kind) {
    case KeychainProblemKind::Cancelled:
      switch (action) {
        case KeychainAction::Create:
          return "Vous avez annulé la création du trousseau : rien n'a changé.";
        case KeychainAction::Unlock:
          return "Vous avez annulé le déverrouillage : le trousseau est resté verrouillé.";
        case KeychainAction::Save:
          return "Vous avez refusé l'accès au trousseau.";
      }
      break;
    case KeychainProblemKind::Refused:
      switch (action) {
        case KeychainAction::Create:
          return "Le système a refusé de créer le trousseau.";
        case KeychainAction::Unlock:
          return "Le système a refusé de déverrouiller le trousseau.";
        case KeychainAction::Save:
          return "Le trousseau du système a refusé de garder la session Quelt.";
      }
      break;
    case KeychainProblemKind::Absent:
      return "Aucun service de trousseau ne répond sur ce bureau.";
    case KeychainProblemKind::Failed:
      switch (action) {
        case KeychainAction::Create:
          return "Le trousseau n'a pas pu être créé : erreur technique.";
        case KeychainAction::Unlock:
          return "Le trousseau n'a pas pu être déverrouillé : erreur technique.";
        case KeychainAction::Save:
          return "Le trousseau du système n'a pas répondu : erreur technique.";
      }
      break;
  }
  return "Le trousseau du système n'a pas répondu : erreur technique.";
}

// The sentence of a GPG cause; none for Unknown.
const char* cause_message(KeychainAction action, KeychainProblemCause cause) {
  // During creation a password can still be chosen in place of the GPG key, so those sentences
  // offer it. A null result tells the caller to use kind_message().
  bool create = action == KeychainAction::Create;
  switch (cause) {
    case KeychainProblemCause::Unknown:
      return nullptr;
    case KeychainProblemCause::GpgKeyUnavailable:
      return create ? "La clé GPG choisie n'était pas disponible. Branchez-la (YubiKey…), ou réessayez en "
                      "choisissant "
                      "un mot de passe."
                    : "Votre clé GPG n'était pas disponible. Branchez-la (YubiKey…) et réessayez.";
    case KeychainProblemCause::GpgPinentry:
      return create ? "La saisie du code de votre clé GPG a été annulée ou refusée. Réessayez, ou choisissez "
                      "un mot de "
                      "passe."
                    : "La saisie du code de votre clé GPG a été annulée ou refusée. Réessayez.";
    case KeychainProblemCause::GpgWalletLocked:
      return "Le trousseau est protégé par votre clé GPG, qui n'était pas disponible. Branchez-la (YubiKey…) "
             "et "
             "réessayez.";
  }
  return nullptr;
}

// Nothing but a regular file is read: a FIFO in its place must not hang the caller.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // The reason for a failure is dropped, so a missing file and an unreadable one look the same to
  // callers, which then use their own fallback.
  auto content = util::read_file(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// ---- D-Bus ----

bool transport_failure(const dbus::Failure& failure) {
  // A failure not marked `remote` counts as transport whatever its name. The others are matched by
  // D-Bus error name, then by GDBus code, which has a meaning only within the G_DBUS_ERROR domain.
  if (!failure.remote) return true;
  static constexpr std::array<std::string_view, 5> kNames{
      "org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.Timeout",
      "org.freedesktop.DBus.Error.TimedOut", "org.freedesktop.DBus.Error.Disconnected",
      "org.freedesktop.DBus.Error.IOError"};
  if (std::find(kNames.begin(), kNames.end(), failure.name) != kNames.end()) return true;
  if (failure.domain == G_DBUS_ERROR) {
    switch (failure.code) {
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_IO_ERROR:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMED_OUT:
        return true;
      default:
        break;
    }
  }
  return false;
}

// Absence is tested first, then transport, and what remains is a refusal. problem_of_error()
// recognises the refusal by the exact prefix "system keychain refused: ", so the two must change
// together.
error::Error failed(const dbus::Failure& failure) {
  if (kwallet::absent(failure))
    return error::KeychainUnavailable{fmt::format("system keychain: {}", failure.text)};
  if (transport_failure(failure)) return error::Keychain{fmt::format("system keychain: {}", failure.text)};
  return error::Keychain{fmt::format("system keychain refused: {}", failure.text)};
}

dbus::Answer<KeychainState> secret_state(GDBusConnection* bus) {
  auto alias = dbus::read_default_alias(bus);
  if (!alias) return std::unexpected(std::move(alias.error()));
  // The Secret Service answers "/" when no collection carries the default alias.
  if (*alias == "/") return KeychainState::NoDefault;
  auto value = dbus::get_property(bus, kSecrets, alias->c_str(), kCollectionInterface, "Locked");
  if (!value) return std::unexpected(std::move(value.error()));
  // g_variant_get_boolean() on another type logs a critical message and returns FALSE, which would
  // be read here as Ready.
  if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_BOOLEAN)) {
    return std::unexpected(dbus::Failure::local("the collection's Locked property is not a boolean"));
  }
  return g_variant_get_boolean(value->get()) ? KeychainState::Locked : KeychainState::Ready;
}

// The wallet daemon and its network wallet; none when no daemon is there.
dbus::Answer<std::optional<kwallet::NetworkWallet>> find_kwallet(GDBusConnection* bus) {
  auto found = kwallet::find_network_wallet(bus);
  if (!found) {
    if (kwallet::absent(found.error())) return std::nullopt;
    return std::unexpected(std::move(found.error()));
  }
  // The same fallback name as in wallet_file(), so the bus calls and the file diagnosis concern
  // the same wallet when none is configured.
  if (found->wallet.empty()) found->wallet = "kdewallet";
  return std::optional<kwallet::NetworkWallet>(std::move(*found));
}

// A lookup error counts as no daemon, so create() then reports the outcome of the Secret Service
// instead.
bool kwallet_here(GDBusConnection* bus) {
  auto found = find_kwallet(bus);
  return found && found->has_value();
}

dbus::Answer<bool> kwallet_bool(GDBusConnection* bus, const kwallet::Daemon& daemon, const char* method,
                                GVariant* args) {
  return dbus::call_bool(bus, daemon.bus_name, daemon.path, kwallet::kInterface, method, args);
}

// The questions go from general to particular: no daemon or a disabled one is Absent, a wallet
// that is not listed is NoDefault, and only a listed wallet is asked whether it is open.
dbus::Answer<KeychainState> kwallet_state(GDBusConnection* bus) {
  auto found = find_kwallet(bus);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return KeychainState::Absent;
  const kwallet::Daemon& daemon = *(*found)->daemon;
  const std::string& wallet = (*found)->wallet;
  auto enabled = kwallet_bool(bus, daemon, "isEnabled", nullptr);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  if (!*enabled) return KeychainState::Absent;
  auto wallets = dbus::call(bus, daemon.bus_name, daemon.path, kwallet::kInterface, "wallets", nullptr,
                            G_VARIANT_TYPE("(as)"));
  if (!wallets) return std::unexpected(std::move(wallets.error()));
  // "as" allocates an iterator that must be freed. The names read with "&s" are borrowed from the
  // reply, and the loop runs to the end so that the iterator is released in one place.
  GVariantIter* iter = nullptr;
  g_variant_get(wallets->get(), "(as)", &iter);
  bool listed = false;
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) {
    if (wallet == name) listed = true;
  }
  g_variant_iter_free(iter);
  if (!listed) return KeychainState::NoDefault;
  auto open = kwallet_bool(bus, daemon, "isOpen", g_variant_new("(s)", wallet.c_str()));
  if (!open) return std::unexpected(std::move(open.error()));
  return *open ? KeychainState::Ready : KeychainState::Locked;
}

// KWallet is asked only when the Secret Service is absent; an answer such as NoDefault or Locked
// from the latter is final. The result has no room for an error, so any other failure is logged
// and becomes Denied.
KeychainState state_on(GDBusConnection* bus) {
  auto secret = secret_state(bus);
  if (secret) return *secret;
  if (!kwallet::absent(secret.error())) {
    spdlog::warn("system keychain: the Secret Service refused ({})", secret.error().text);
    return KeychainState::Denied;
  }
  auto wallet = kwallet_state(bus);
  if (wallet) return *wallet;
  spdlog::warn("system keychain: KWallet refused ({})", wallet.error().text);
  return KeychainState::Denied;
}

dbus::Answer<KeychainState> kwallet_open(GDBusConnection* bus, std::string_view window) {
  auto found = find_kwallet(bus);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return KeychainState::Absent;
  auto handle = kwallet::open_wallet(bus, **found, linux_desktop::window_id(window));
  if (!handle) return std::unexpected(std::move(handle.error()));
  // A negative handle means that the wallet was not opened, whether the user declined or the
  // daemon did.
  if (*handle < 0) return KeychainState::Denied;
  // The state is read again rather than presumed, starting with the Secret Service, so the caller
  // gets the same view as from state().
  return state_on(bus);
}

}  // namespace

// ---- Names ----

std::string_view to_string(KeychainState value) {
  // The enumerator's value is the index, here and in the overloads below. Each array must follow
  // the order of its enum, and a new enumerator needs its name at the same position, or the index
  // would run past the end.
  static constexpr std::array<std::string_view, 5> kNames{"Ready", "Absent", "NoDefault", "Locked", "Denied"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view to_string(KeychainService value) {
  static constexpr std::array<std::string_view, 7> kNames{
      "None", "KWallet", "GnomeKeyring", "KeePassXC", "PassSecretService", "Unidentified", "System"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view to_string(WalletFile value) {
  static constexpr std::array<std::string_view, 4> kNames{"None", "Empty", "Gpg", "Password"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view to_string(KeychainAction value) {
  static constexpr std::array<std::string_view, 3> kNames{"Create", "Unlock", "Save"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view to_string(KeychainProblemKind value) {
  static constexpr std::array<std::string_view, 4> kNames{"Cancelled", "Refused", "Absent", "Failed"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view to_string(KeychainProblemCause value) {
  static constexpr std::array<std::string_view, 4> kNames{"Unknown", "GpgKeyUnavailable", "GpgPinentry",
                                                          "GpgWalletLocked"};
  return kNames[static_cast<std::size_t>(value)];
}

// ---- Problems ----

KeychainProblem KeychainProblem::make(KeychainAction action, KeychainProblemKind kind,
                                      std::string_view detail) {
  // The cause is looked for in the cleaned and shortened detail, so the judgement rests on the
  // text that is stored. A known cause takes precedence over the kind: Unlock and Failed with
  // "gpg: no secret key" gives the sentence on the unavailable GPG key, not the one on a technical
  // error.
  KeychainProblem problem;
  problem.action = action;
  problem.kind = kind;
  problem.detail = limit_characters(collapse_white_space(detail), kDetailLimit);
  problem.cause = cause_of_detail(problem.detail).value_or(KeychainProblemCause::Unknown);
  const char* by_cause = cause_message(action, problem.cause);
  problem.message = by_cause != nullptr ? by_cause : kind_message(action, kind);
  return problem;
}

// Works on a copy and leaves the original unchanged. The wallet file counts only when KWallet is
// the serving program.
KeychainProblem KeychainProblem::diagnosed(KeychainService service, WalletFile wallet) const {
  KeychainProblem problem = *this;
  bool kde = service == KeychainService::KWallet;
  // A cause already found in the text is more precise than the file and is kept. Otherwise an
  // empty file points to a missing GPG key and a GPG file to a wallet locked by that key; a
  // password file or none leaves the cause Unknown.
  if (kde && problem.cause == KeychainProblemCause::Unknown) {
    if (wallet == WalletFile::Empty) problem.cause = KeychainProblemCause::GpgKeyUnavailable;
    if (wallet == WalletFile::Gpg) problem.cause = KeychainProblemCause::GpgWalletLocked;
  }
  // Added after the cause is settled, so the word "GPG" in the suffix cannot influence it. Each
  // call appends the suffix again, so apply this once per problem.
  if (kde && wallet != WalletFile::None) {
    std::string_view kind = wallet == WalletFile::Empty ? "empty"
                            : wallet == WalletFile::Gpg ? "GPG"
                                                        : "password";
    problem.detail = fmt::format("{} (KWallet wallet file: {})", problem.detail, kind);
  }
  if (const char* by_cause = cause_message(problem.action, problem.cause)) {
    problem.message = by_cause;
  } else if (kde && problem.action == KeychainAction::Create &&
             (problem.kind == KeychainProblemKind::Cancelled ||
              problem.kind == KeychainProblemKind::Refused)) {
    // Reached only without a GPG cause. The sentence covers both a closed assistant and one that
    // did not finish.
    problem.message = "KWallet n'a pas créé le trousseau : l'assistant a été fermé ou n'a pas abouti.";
  } else {
    problem.message = kind_message(problem.action, problem.kind);
  }
  return problem;
}

// Maps the state reached to a kind: still no default collection or still locked is a refusal,
// Denied is a dismissed prompt. The details hold none of the words cause_of_detail() looks for, so
// the cause stays Unknown until diagnosed() sees the wallet file.
std::optional<KeychainProblem> problem_after(KeychainAction action, KeychainState state) {
  switch (state) {
    case KeychainState::Ready:
      return std::nullopt;
    case KeychainState::Absent:
      return KeychainProblem::make(
          action, KeychainProblemKind::Absent,
          "neither a Secret Service nor KWallet on the session bus (state after: Absent)");
    case KeychainState::NoDefault:
      return KeychainProblem::make(
          action, KeychainProblemKind::Refused,
          "the service answered without creating a default collection (state after: NoDefault)");
    case KeychainState::Locked:
      return KeychainProblem::make(
          action, KeychainProblemKind::Refused,
          "the service answered and the collection stayed locked (state after: Locked)");
    case KeychainState::Denied:
      return KeychainProblem::make(action, KeychainProblemKind::Cancelled,
                                   "the system's prompt was dismissed (state after: Denied)");
  }
  return std::nullopt;
}

KeychainProblem problem_of_error(KeychainAction action, const error::Error& error) {
  if (const auto* keychain = error.get<error::Keychain>()) {
    // While saving, every keychain error counts as a refusal. For the other actions the prefix
    // written by failed() decides: "system keychain: …" after a timeout during Unlock gives
    // Failed, "system keychain refused: …" gives Refused.
    if (keychain->text.starts_with("system keychain refused: ") || action == KeychainAction::Save) {
      return KeychainProblem::make(action, KeychainProblemKind::Refused, keychain->text);
    }
    return KeychainProblem::make(action, KeychainProblemKind::Failed, error.display());
  }
  if (const auto* absent = error.get<error::KeychainUnavailable>()) {
    return KeychainProblem::make(action, KeychainProblemKind::Absent, absent->text);
  }
  if (const auto* file = error.get<error::SessionFile>()) {
    return KeychainProblem::make(action, KeychainProblemKind::Refused, file->text);
  }
  return KeychainProblem::make(action, KeychainProblemKind::Failed, error.display());
}

// A GPG word is required first, so "Operation cancelled" alone gives none, while "gpg: Operation
// cancelled" gives GpgPinentry and "gpg: no secret key" gives GpgKeyUnavailable. GpgWalletLocked
// never comes from here; diagnosed() sets it from the wallet file.
std::optional<KeychainProblemCause> cause_of_detail(std::string_view text) {
  std::string lower = lower_ascii(text);
  if (!contains_any(lower, {"gpg", "gnupg", "pinentry", "smartcard", "scdaemon", "openpgp", "yubikey",
                            "secret key", "card"})) {
    return std::nullopt;
  }
  if (contains_any(lower, {"pinentry", "bad pin", "pin blocked", "bad passphrase", "cancel"})) {
    return KeychainProblemCause::GpgPinentry;
  }
  return KeychainProblemCause::GpgKeyUnavailable;
}

KeychainService service_of_process(std::string_view text) {
  // Keeps what follows the last slash: "/usr/bin/ksecretd" becomes "ksecretd".
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) text.remove_prefix(slash + 1);
  std::string name = lower_ascii(text);
  if (contains_any(name, {"ksecretd", "kwallet"})) return KeychainService::KWallet;
  // A prefix is enough because the kernel cuts the name in /proc/<pid>/comm to 15 characters:
  // "gnome-keyring-daemon" appears there as "gnome-keyring-d".
  if (name.starts_with("gnome-keyring")) return KeychainService::GnomeKeyring;
  if (name.starts_with("keepassxc")) return KeychainService::KeePassXC;
  if (name.starts_with("pass-secret") || name.starts_with("pass_secret"))
    return KeychainService::PassSecretService;
  return KeychainService::Unidentified;
}

WalletFile wallet_file(const std::optional<std::filesystem::path>& data_folder,
                       const std::optional<std::filesystem::path>& config_folder) {
  if (!data_folder) return WalletFile::None;
  std::string name;
  if (config_folder) {
    std::string config = read_small_file(*config_folder / "kwalletrc").value_or("");
    bool in_wallet = false;
    std::size_t start = 0;
    // `start` passes the size after the last line, which ends the loop even when that line has no
    // line feed. An empty or missing configuration costs one pass over an empty line and leaves
    // the name empty.
    while (start <= config.size() && name.empty()) {
      std::size_t end = config.find('\n', start);
      if (end == std::string::npos) end = config.size();
      std::string_view line(config.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = trim(line);
      start = end + 1;
      // Any section header ends the previous section, so the key counts only under [Wallet].
      if (line.starts_with("[")) {
        in_wallet = line == "[Wallet]";
        continue;
      }
      constexpr std::string_view kKey = "Default Wallet=";
      if (!in_wallet || !line.starts_with(kKey)) continue;
      std::string_view candidate = trim(line.substr(kKey.size()));
      // The name becomes part of a path. Separators and ".." are rejected so that it stays inside
      // "kwalletd"; the search then goes on with the following lines.
      if (candidate.empty() || candidate == ".." || candidate.find_first_of("/\\") != std::string_view::npos)
        continue;
      name = candidate;
    }
  }
  if (name.empty()) name = "kdewallet";

  // Only a regular file is read: a FIFO in its place must not hang the diagnosis.
  auto in = util::open_without_blocking(*data_folder / "kwalletd" / (name + ".kwl"));
  // The type and the size are checked on the open descriptor, so they concern the very file that
  // is read afterwards.
  if (!in || !util::require_regular_file(in->get())) return WalletFile::None;
  auto info = util::sys::fstat(in->get());
  // Empty covers more than a file of zero bytes: one under 60 bytes, one that cannot be read up to
  // 16 bytes, and one without the KWallet header all end as Empty.
  if (!info || info->st_size < 60) return WalletFile::Empty;
  std::array<char, 16> head{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so it is repeated until the buffer is full. An error
  // or the end of the file stops it, and the check below handles the shortfall.
  while (got < head.size()) {
    auto n = util::sys::read(in->get(), head.data() + got, head.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  if (got < head.size()) return WalletFile::Empty;
  // The header contains a zero byte, so it is compared as 12 raw bytes and not as a C string.
  static constexpr std::array<char, 12> kHeader{'K', 'W',  'A',  'L',  'L',  'E',
                                                'T', '\n', '\r', '\0', '\r', '\n'};
  if (!std::equal(kHeader.begin(), kHeader.end(), head.begin())) return WalletFile::Empty;
  // The byte at offset 14 decides: 2 means GPG, and any other value counts as a password wallet.
  return head[14] == 2 ? WalletFile::Gpg : WalletFile::Password;
}

// ---- Over D-Bus ----

namespace linux_desktop {

// "x11:0x1f" and "x11:1f" both give 31; a Wayland handle, "x11:" alone or "x11:1fz" gives 0.
std::int64_t window_id(std::string_view window) {
  constexpr std::string_view kPrefix = "x11:";
  if (!window.starts_with(kPrefix)) return 0;
  // std::from_chars() accepts neither "0x" nor a leading "+", so both are removed by hand; only a
  // minus sign is put back.
  std::string_view number = window.substr(kPrefix.size());
  while (number.starts_with("0x")) number.remove_prefix(2);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty()) return 0;
  std::string digits = negative ? "-" + std::string(number) : std::string(number);
  std::int64_t value = 0;
  auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // The whole text must be consumed and fit in 64 bits; a partial or overflowing number counts as
  // no window.
  if (failure != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

DBusKeychain::DBusKeychain(GDBusConnection* connection) : m_connection(dbus::share(connection)) {}

// Callers take a raw pointer from the answer and must keep the answer alive while they use it:
// with the default constructor it holds a connection opened for that one operation.
dbus::Answer<dbus::Connection> DBusKeychain::connection() const {
  if (m_connection) return m_connection;
  return dbus::connect(std::nullopt);
}

KeychainState DBusKeychain::state() {
  auto bus = connection();
  // Without a session bus no keychain can be reached, so this is a state and not an error, whereas
  // unlock() and create() report the failed connection.
  if (!bus) {
    spdlog::info("system keychain: no session bus ({})", bus.error().text);
    return KeychainState::Absent;
  }
  return state_on(bus->get());
}

Result<KeychainState> DBusKeychain::unlock(std::string_view window) {
  auto connected = connection();
  if (!connected) return std::unexpected(failed(connected.error()));
  GDBusConnection* bus = connected->get();
  // Runs in a lambda that keeps the raw failure, because kwallet::absent() must examine it before
  // failed() turns it into an application error.
  auto attempt = [&]() -> dbus::Answer<KeychainState> {
    auto alias = dbus::read_default_alias(bus);
    if (!alias) return std::unexpected(std::move(alias.error()));
    if (*alias == "/") return KeychainState::NoDefault;
    const gchar* paths[] = {alias->c_str()};
    auto reply = dbus::call(bus, kSecrets, kSecretsPath, kServiceInterface, "Unlock",
                            g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), G_VARIANT_TYPE("(aoo)"));
    if (!reply) return std::unexpected(std::move(reply.error()));
    // "@ao" yields a new reference, which `owned` takes over at once; "&o" borrows the prompt path
    // from `reply`, which must stay alive until the prompt has run.
    GVariant* unlocked = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(reply->get(), "(@ao&o)", &unlocked, &prompt);
    dbus::Variant owned(unlocked);
    // The path "/" means that no prompt is needed. The list of unlocked objects is not relied on:
    // the collection is asked for its state again.
    if (std::string_view(prompt) == "/") return secret_state(bus);
    auto answered = dbus::run_prompt(bus, prompt, window, kPromptSeconds);
    if (!answered) return std::unexpected(std::move(answered.error()));
    // An empty answer is a dismissed prompt. It is returned as a state, which problem_after()
    // turns into Cancelled.
    if (!*answered) return KeychainState::Denied;
    return secret_state(bus);
  }();
  if (attempt) return *attempt;
  // KWallet is tried only when the Secret Service is absent; its refusal is reported without
  // opening a second prompt.
  if (kwallet::absent(attempt.error())) {
    auto opened = kwallet_open(bus, window);
    if (!opened) return std::unexpected(failed(opened.error()));
    return *opened;
  }
  return std::unexpected(failed(attempt.error()));
}

Result<KeychainState> DBusKeychain::create(std::string_view window) {
  auto connected = connection();
  if (!connected) return std::unexpected(failed(connected.error()));
  GDBusConnection* bus = connected->get();
  auto attempt = [&]() -> dbus::Answer<KeychainState> {
    auto alias = dbus::read_default_alias(bus);
    if (!alias) return std::unexpected(std::move(alias.error()));
    // A default collection already exists, so none is added; its state is returned and may be
    // Locked.
    if (*alias != "/") return secret_state(bus);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Login"));
    auto reply = dbus::call(bus, kSecrets, kSecretsPath, kServiceInterface, "CreateCollection",
                            g_variant_new("(a{sv}s)", &properties, "default"), G_VARIANT_TYPE("(oo)"));
    if (!reply) return std::unexpected(std::move(reply.error()));
    const gchar* collection = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(reply->get(), "(&o&o)", &collection, &prompt);
    std::string created = collection;
    // The service either creates the collection at once and returns its path, or returns "/" with
    // a prompt to run. In the second case the path comes from the prompt's result.
    if (created == "/" && std::string_view(prompt) != "/") {
      auto answered = dbus::run_prompt(bus, prompt, window, kPromptSeconds);
      if (!answered) return std::unexpected(std::move(answered.error()));
      if (!*answered) return KeychainState::Denied;
      GVariant* result = answered->value().get();
      // A prompt's result is a variant of any type. If it is not an object path, `created` stays
      // "/" and no alias is set.
      if (g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH))
        created = g_variant_get_string(result, nullptr);
    }
    auto again = dbus::read_default_alias(bus);
    if (!again) return std::unexpected(std::move(again.error()));
    // Sets the alias only when a collection was created and the service did not make it the
    // default itself. A failure is only logged, since the state read next then shows whether a
    // default exists.
    if (*again == "/" && created != "/") {
      auto aliased = dbus::call(bus, kSecrets, kSecretsPath, kServiceInterface, "SetAlias",
                                g_variant_new("(so)", "default", created.c_str()), nullptr);
      if (!aliased) spdlog::warn("system keychain: SetAlias refused ({})", aliased.error().text);
    }
    return secret_state(bus);
  }();
  // A dismissed prompt gives Denied and returns here, so the user is not asked again by KWallet.
  // NoDefault or an error goes on to the wallet daemon if there is one.
  if (attempt && *attempt != KeychainState::NoDefault) return *attempt;
  if (kwallet_here(bus)) {
    auto opened = kwallet_open(bus, window);
    if (!opened) return std::unexpected(failed(opened.error()));
    return *opened;
  }
  if (attempt) return *attempt;
  // Neither service is there: this is returned as a state, as unlock() does through
  // kwallet_open().
  if (kwallet::absent(attempt.error())) return KeychainState::Absent;
  return std::unexpected(failed(attempt.error()));
}

KeychainService DBusKeychain::service() {
  auto connected = connection();
  if (!connected) return KeychainService::None;
  GDBusConnection* bus = connected->get();
  std::vector<std::string> kde_owners;
  for (const char* name : kKdeNames) {
    auto owner = dbus::name_owner(bus, name);
    // A failed lookup differs from a name without an owner: the first leaves the service
    // Unidentified, the second is an ordinary answer.
    if (!owner) return KeychainService::Unidentified;
    if (*owner) kde_owners.push_back(**owner);
  }
  auto owner = dbus::name_owner(bus, kSecrets);
  if (!owner) return KeychainService::Unidentified;
  // KWallet can run without offering the Secret Service, so one of its own names is enough to
  // recognise it.
  if (!*owner) return kde_owners.empty() ? KeychainService::None : KeychainService::KWallet;
  if (std::find(kde_owners.begin(), kde_owners.end(), **owner) != kde_owners.end())
    return KeychainService::KWallet;

  // No KDE name shares the owner, so the bus is asked for the owner's process id and the program
  // is recognised from /proc.
  auto pid_reply = dbus::call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", g_variant_new("(s)", (*owner)->c_str()),
                              G_VARIANT_TYPE("(u)"));
  if (!pid_reply) return KeychainService::Unidentified;
  guint32 pid = 0;
  g_variant_get(pid_reply->get(), "(u)", &pid);
  std::filesystem::path process = std::filesystem::path("/proc") / std::to_string(pid);
  std::string text;
  if (auto cmdline = read_small_file(process / "cmdline")) {
    // Arguments in cmdline are separated by zero bytes, so this keeps only the program path. Bytes
    // that are not UTF-8 are replaced in a new string, which must be freed with g_free().
    std::string first = cmdline->substr(0, cmdline->find('\0'));
    gchar* valid = g_utf8_make_valid(first.data(), static_cast<gssize>(first.size()));
    text = valid;
    g_free(valid);
  }
  if (text.empty()) {
    // Used when cmdline is unreadable or empty. comm ends with a line feed, which trim() removes.
    if (auto comm = read_small_file(process / "comm")) text = trim(*comm);
  }
  if (text.empty()) return KeychainService::Unidentified;
  return service_of_process(text);
}

// Reads files only, so it answers even without a session bus.
WalletFile DBusKeychain::wallet() {
  return wallet_file(util::xdg_dir("XDG_DATA_HOME", ".local/share"),
                     util::xdg_dir("XDG_CONFIG_HOME", ".config"));
}

}  // namespace linux_desktop

}  // namespace quelt::system_keychain
