/*
 * Keeps sessions and secret texts in the first desktop keychain that answers, and otherwise in
 * memory or, for sessions only, in a private JSON file. KeychainOrMemory sends its loads, saves
 * and wipes through with, which walks the stores under m_found_mutex, remembers the one that
 * answered and runs a fallback when none did. That mutex is not recursive, so work that needs a
 * second walk, such as migrate or the moves in search_again, starts after the first walk has
 * returned. Where both are needed, m_found_mutex is taken before m_file_mutex. FileStore does no
 * locking of its own and relies on its caller for it.
 */
#include "keychain.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "keychain/secret_service.hpp"
#include "kwallet.hpp"
#include "url.hpp"
#include "util/atomic_file.hpp"
#include "util/fd.hpp"
#include "util/home.hpp"
#include "util/json.hpp"
#include "util/sys.hpp"
#include "util/uuid.hpp"

namespace quelt::keychain {
namespace {

constexpr const char* kRefusedFile =
    "le fichier de session est lisible par d'autres comptes : il est ignoré, reconnectez-vous";
// Temporaries of the session file: ".session-<32 hexadecimal digits>.tmp".
constexpr std::string_view kTemporaryPrefix = ".session-";
constexpr const char* kUnreadableFile = "le fichier de session est illisible : reconnectez-vous";
constexpr const char* kNoFileFallback = "garder la session dans un fichier n'est pas proposé ici";
// Never saved: only asks whether a keychain answers.
constexpr std::string_view kProbeEntry = "probe";

nlohmann::ordered_json session_value(const StoredSession& session) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["apiBase"] = session.api_base;
  value["accountId"] = session.account_id;
  value["refreshToken"] = session.refresh_token;
  // An absent token or expiry is written as null, not left out; session_of reads both back through
  // the "or null" getters.
  value["accessToken"] = session.access_token ? nlohmann::ordered_json(*session.access_token) : nullptr;
  value["expiresAt"] = session.expires_at ? nlohmann::ordered_json(*session.expires_at) : nullptr;
  return value;
}

// TRY returns the first faulty member's error, so a half-filled session does not get out.
Result<StoredSession> session_of(const nlohmann::json& value) {
  StoredSession session;
  session.api_base = TRY(util::require_string(value, "apiBase"));
  session.account_id = TRY(util::require_string(value, "accountId"));
  session.refresh_token = TRY(util::require_string(value, "refreshToken"));
  session.access_token = TRY(util::get_string_or_null(value, "accessToken"));
  session.expires_at = TRY(util::get_u64_or_null(value, "expiresAt"));
  return session;
}

// Creates the folder and its missing parents, each with mode 0700, then sets the folder's mode.
Result<void> make_private_folder(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    auto made = util::sys::mkdirat(AT_FDCWD, built.c_str(), 0700);
    // For "/home/u/.local" this tries "/", "/home", "/home/u" and so on. EEXIST is the normal case
    // for the upper ones, whose modes are left alone.
    if (!made && util::sys::os_error_of(made.error()) != EEXIST) return made;
  }
  // mkdirat leaves an existing folder's mode as it was, and the umask can narrow a new one's, so
  // the last folder is set explicitly.
  return util::sys::fchmodat(AT_FDCWD, folder.c_str(), 0700);
}

}  // namespace

// ---- Records ----

std::string to_json(const StoredSession& session) {
  return util::write_compact(session_value(session));
}

Result<StoredSession> session_from_json(std::string_view text) {
  auto value = TRY(util::parse_strict(text));
  return session_of(value);
}

std::string session_file_to_json(const Sessions& sessions) {
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  for (const auto& [entry, session] : sessions) members[entry] = session_value(session);
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  file["sessions"] = std::move(members);
  return util::write_compact(file);
}

Result<Sessions> session_file_from_json(std::string_view text) {
  auto value = TRY(util::parse_strict(text));
  const nlohmann::json* members = TRY(util::get_object(value, "sessions"));
  Sessions sessions;
  // No "sessions" object, without an error from get_object, reads as an empty file.
  if (members == nullptr) return sessions;
  for (const auto& [entry, record] : members->items()) {
    // One bad record fails the whole text; FileStore::read then reports the file as unreadable
    // instead of dropping that record silently.
    sessions.emplace(entry, TRY(session_of(record)));
  }
  return sessions;
}

// ---- Entries and places ----

Result<std::string> entry_for(std::string_view api_base) {
  auto url = url::Url::parse(api_base);
  if (!url) return std::unexpected(error::Error::invalid_input("adresse de l'API illisible"));
  std::string host = url->host() ? url->host_str() : std::string();
  if (host.empty()) return std::unexpected(error::Error::invalid_input("adresse de l'API sans hôte"));
  if (auto port = url->port()) return fmt::format("session@{}:{}", host, *port);
  return fmt::format("session@{}", host);
}

std::optional<std::filesystem::path> default_session_file() {
  auto data = util::xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!data) return std::nullopt;
  return *data / "quelt-desktop" / "session";
}

// ---- Memory ----

Result<std::optional<StoredSession>> MemoryKeychain::load(std::string_view entry) {
  std::lock_guard lock(m_sessions_mutex);
  auto it = m_sessions.find(entry);
  if (it == m_sessions.end()) return std::nullopt;
  return it->second;
}

Result<void> MemoryKeychain::save(std::string_view entry, const StoredSession& session) {
  std::lock_guard lock(m_sessions_mutex);
  m_sessions.insert_or_assign(std::string(entry), session);
  return {};
}

Result<void> MemoryKeychain::wipe(std::string_view entry) {
  std::lock_guard lock(m_sessions_mutex);
  if (auto it = m_sessions.find(entry); it != m_sessions.end()) m_sessions.erase(it);
  return {};
}

// Texts have their own map and mutex, so a text and a session may bear the same name. This is why
// wipe_text is overridden here: the base class's version would call wipe and erase the session
// instead.
Result<std::optional<std::string>> MemoryKeychain::load_text(std::string_view entry) {
  std::lock_guard lock(m_texts_mutex);
  auto it = m_texts.find(entry);
  if (it == m_texts.end()) return std::nullopt;
  return it->second;
}

Result<void> MemoryKeychain::save_text(std::string_view entry, std::string_view text) {
  std::lock_guard lock(m_texts_mutex);
  m_texts.insert_or_assign(std::string(entry), std::string(text));
  return {};
}

Result<void> MemoryKeychain::wipe_text(std::string_view entry) {
  std::lock_guard lock(m_texts_mutex);
  if (auto it = m_texts.find(entry); it != m_texts.end()) m_texts.erase(it);
  return {};
}

// The copy is made under the lock and used without it, so a caller can wipe entries while looping
// over the result, as search_again does.
std::vector<std::pair<std::string, StoredSession>> MemoryKeychain::sessions() const {
  std::lock_guard lock(m_sessions_mutex);
  return {m_sessions.begin(), m_sessions.end()};
}

// ---- Session file ----

namespace {

// Saves killed midway leave tokens in their temporaries beside the session file.
Result<void> remove_temporaries(const std::filesystem::path& session_file) {
  auto folder = session_file.parent_path();
  // A bare file name has an empty parent path; "." names the folder it is then in.
  return util::remove_stale_temporaries(folder.empty() ? std::filesystem::path(".") : folder, kTemporaryPrefix);
}

}  // namespace

Result<Sessions> FileStore::read(const std::filesystem::path& path) {
  // A FIFO planted at the path must not hang the keychain.
  auto fd = util::open_without_blocking(path);
  if (!fd) {
    const auto* io = fd.error().get<error::Io>();
    // Only a missing file counts as "no sessions". Other open errors are passed on unchanged,
    // because save and wipe look for Io to know that the file must be left alone.
    if (io != nullptr && io->error.kind() == error::IoKind::NotFound) return Sessions{};
    return std::unexpected(std::move(fd.error()));
  }
  // The checks use the open descriptor, not the path, so the file examined is the one read even if
  // the path is replaced meanwhile.
  const struct stat status = TRY(util::sys::fstat(fd->get()));
  // Any permission bit for group or others refuses the file: 0640 & 077 is 040, while 0600 & 077
  // is 0. The owner must also be the effective user.
  if ((status.st_mode & 077) != 0 || status.st_uid != ::geteuid()) {
    return std::unexpected(error::SessionFile{kRefusedFile});
  }
  auto content = TRY(util::read_to_end(fd->get()));
  auto sessions = session_file_from_json(content);
  // The parser's error becomes a SessionFile error, which tells save that it may replace the file
  // and wipe that it may delete it.
  if (!sessions) return std::unexpected(error::SessionFile{kUnreadableFile});
  return sessions;
}

Result<void> FileStore::write(const std::filesystem::path& path, const Sessions& sessions) {
  if (sessions.empty()) return remove(path);
  auto folder = path.parent_path();
  // Without a parent there is no folder to create or to close to other accounts.
  if (folder.empty()) return std::unexpected(error::Keychain{"dossier du fichier de session introuvable"});
  TRY_VOID(make_private_folder(folder));
  // The prefix lets remove_temporaries find the file if this save is killed; the fresh UUID keeps
  // two saves from using the same temporary.
  std::string temp_name = fmt::format("{}{}.tmp", kTemporaryPrefix, util::uuid_v4_simple());
  TRY_VOID(util::replace_file(path, session_file_to_json(sessions), temp_name, 0600));
  // The save is done; a clean-up that fails is tried again at the next save or wipe.
  (void)remove_temporaries(path);
  return {};
}

Result<void> FileStore::remove(const std::filesystem::path& path) {
  auto removed = util::sys::unlinkat(AT_FDCWD, path.c_str(), 0);
  // A file already gone still goes on to the clean-up, since temporaries can exist without it.
  if (!removed && util::sys::os_error_of(removed.error()) != ENOENT) return removed;
  return remove_temporaries(path);
}

// Reads the whole file, changes one entry and writes it all back. Two of these running at once
// could lose an entry, so KeychainOrMemory calls it under m_file_mutex.
Result<void> FileStore::save(std::string_view entry, const StoredSession& session) const {
  auto current = read(m_path);
  Sessions sessions;
  if (current) {
    sessions = std::move(*current);
  } else if (current.error().is<error::Io>()) {
    // The file may hold other servers' sessions that a passing failure kept us from seeing.
    return std::unexpected(std::move(current.error()));
  }
  // After a SessionFile error the map is empty, so the new file holds this entry alone.
  sessions.insert_or_assign(std::string(entry), session);
  return write(m_path, sessions);
}

Result<void> FileStore::wipe(std::string_view entry) const {
  auto current = read(m_path);
  if (!current) {
    if (current.error().is<error::Io>()) return std::unexpected(std::move(current.error()));
    // A file that was refused or does not parse cannot lose just one entry, so the whole file
    // goes.
    return remove(m_path);
  }
  auto it = current->find(entry);
  // An absent entry causes no rewrite. Erasing the last one makes write delete the file.
  if (it != current->end()) {
    current->erase(it);
    TRY_VOID(write(m_path, *current));
  }
  // A wipe leaves no token behind, not even in what a save killed midway left.
  return remove_temporaries(m_path);
}

// ---- Keychain or memory ----

KeychainOrMemory::KeychainOrMemory(std::vector<std::shared_ptr<SecretStore>> stores,
                                   std::optional<std::filesystem::path> session_file, bool file_chosen)
    : m_stores(std::move(stores)), m_chosen(session_file.has_value() && file_chosen) {
  // Without a path m_file stays empty and m_chosen is false whatever file_chosen says.
  if (session_file) m_file.emplace(std::move(*session_file));
}

std::shared_ptr<KeychainOrMemory> KeychainOrMemory::os(std::optional<std::filesystem::path> session_file,
                                                       bool file_chosen) {
  std::vector<std::shared_ptr<SecretStore>> stores{std::make_shared<OsKeychain>(),
                                                   std::make_shared<kwallet::KWallet>()};
  return std::make_shared<KeychainOrMemory>(std::move(stores), std::move(session_file), file_chosen);
}

// Runs op on the stores, starting at the remembered one, and fallback when none is left. Only
// KeychainUnavailable moves the walk on; success or any other error is that store's answer and is
// returned. With two stores and index 0 remembered, an unavailable store 0 leads to store 1, and
// later walks start at 1. Both callables run under m_found_mutex, so they must not call found or
// start another walk.
template <class T, class Op, class Fallback>
Result<T> KeychainOrMemory::with(Op&& op, Fallback&& fallback) {
  std::lock_guard lock(m_found_mutex);
  // Once no keychain was found, the stores are not asked again until search_again resets m_found.
  if (m_found.kind == Found::Kind::NoKeychain) return fallback();
  std::size_t start = m_found.kind == Found::Kind::Store ? m_found.index : 0;
  for (std::size_t i = start; i < m_stores.size(); ++i) {
    Result<T> result = op(*m_stores[i]);
    if (!result) {
      if (const auto* absent = result.error().template get<error::KeychainUnavailable>()) {
        spdlog::warn("keychain {} unavailable ({})", i, absent->text);
        continue;
      }
    }
    // Also reached with an error: a keychain that answered and failed is still the one in use, and
    // falling back would split the sessions between two places.
    set_found(Found{Found::Kind::Store, i});
    return result;
  }
  spdlog::warn("no keychain: the session is kept in memory, or in the chosen file");
  set_found(Found{Found::Kind::NoKeychain, 0});
  return fallback();
}

bool KeychainOrMemory::file_chosen() const {
  return m_file.has_value() && m_chosen.load();
}

// Waits for a walk in progress, and so possibly for a keychain's prompt; persistence avoids this.
Found KeychainOrMemory::found() const {
  std::lock_guard lock(m_found_mutex);
  return m_found;
}

Result<std::optional<StoredSession>> KeychainOrMemory::load(std::string_view entry) {
  auto answer = with<std::optional<StoredSession>>([&](SecretStore& store) { return store.load(entry); },
                                                   [&]() -> Result<std::optional<StoredSession>> {
                                                     if (file_chosen()) {
                                                       auto sessions = TRY(file_read());
                                                       auto it = sessions.find(entry);
                                                       if (it == sessions.end()) return std::nullopt;
                                                       return it->second;
                                                     }
                                                     return m_memory.load(entry);
                                                   });
  if (!answer) return answer;
  // The walk has released its mutex by now, which found and the second walk inside migrate need.
  // The file is looked at even when the keychain had a session, so that an old copy there gets
  // removed.
  if (m_file && found().kind == Found::Kind::Store) return migrate(entry, std::move(*answer));
  return answer;
}

Result<std::optional<StoredSession>> KeychainOrMemory::migrate(std::string_view entry,
                                                               std::optional<StoredSession> answer) {
  auto sessions = file_read();
  // A bad file must not hide what the keychain answered.
  if (!sessions) {
    spdlog::warn("session file unreadable ({}): left as it is", sessions.error().display());
    return answer;
  }
  auto it = sessions->find(entry);
  if (it == sessions->end()) return answer;
  std::optional<StoredSession> result;
  // The file's session is used only when the keychain has none; otherwise the keychain's wins and
  // the file's copy is simply dropped.
  if (!answer) {
    TRY_VOID(save(entry, it->second));
    // The keychain may have gone between the two walks; then the session went to a fallback and the
    // file keeps its copy.
    if (found().kind != Found::Kind::Store) return it->second;
    spdlog::info("a keychain answers now: the session moved there from the file");
    result = it->second;
  } else {
    result = std::move(answer);
  }
  // Wiped last, after the keychain is known to hold a session, so an interruption leaves two
  // copies instead of none.
  TRY_VOID(file_wipe(entry));
  return result;
}

Result<void> KeychainOrMemory::save(std::string_view entry, const StoredSession& session) {
  return with<void>([&](SecretStore& store) { return store.save(entry, session); },
                    [&]() -> Result<void> {
                      if (file_chosen()) return file_save(entry, session);
                      return m_memory.save(entry, session);
                    });
}

Result<void> KeychainOrMemory::wipe(std::string_view entry) {
  TRY_VOID(with<void>([&](SecretStore& store) { return store.wipe(entry); },
                      [&]() -> Result<void> {
                        if (file_chosen()) return file_wipe(entry);
                        return m_memory.wipe(entry);
                      }));
  // Copies may remain from a time when another place was in use, so the file and memory are
  // cleared even when a keychain answered. If the first wipe fails, its error is returned and
  // these are not reached.
  if (m_file) TRY_VOID(file_wipe(entry));
  return m_memory.wipe(entry);
}

Result<std::optional<std::string>> KeychainOrMemory::load_text(std::string_view entry) {
  // Texts fall back to memory even when the session file is chosen, because the file has room for
  // sessions only.
  return with<std::optional<std::string>>([&](SecretStore& store) { return store.load_text(entry); },
                                          [&] { return m_memory.load_text(entry); });
}

Result<void> KeychainOrMemory::save_text(std::string_view entry, std::string_view text) {
  return with<void>([&](SecretStore& store) { return store.save_text(entry, text); },
                    [&] { return m_memory.save_text(entry, text); });
}

Result<void> KeychainOrMemory::wipe_text(std::string_view entry) {
  TRY_VOID(with<void>([&](SecretStore& store) { return store.wipe_text(entry); },
                      [&] { return m_memory.wipe_text(entry); }));
  return m_memory.wipe_text(entry);
}

// Call with m_found_mutex held. It is the one place that changes m_found, which keeps the
// m_no_keychain copy in step for persistence.
void KeychainOrMemory::set_found(Found found) {
  m_found = found;
  m_no_keychain.store(found.kind == Found::Kind::NoKeychain);
}

// Read without the walk's mutex, which a keychain prompt can hold for minutes: the interface asks
// this from its main thread.
Persistence KeychainOrMemory::persistence() const {
  // Before the first walk the flag is false, so the answer is Keychain until a walk has found
  // none.
  if (!m_no_keychain.load()) return Persistence::Keychain;
  return file_chosen() ? Persistence::File : Persistence::Memory;
}

Result<void> KeychainOrMemory::search_again() {
  Found previous;
  {
    // The lock ends with this block because with takes the same mutex.
    std::lock_guard lock(m_found_mutex);
    previous = m_found;
    set_found(Found{});
  }
  // The probe's fallback answers "nothing" without consulting memory or the file; only the effect
  // on m_found matters here.
  auto probe = with<std::optional<StoredSession>>(
      [](SecretStore& store) { return store.load(kProbeEntry); },
      []() -> Result<std::optional<StoredSession>> { return std::nullopt; });
  if (!probe) return std::unexpected(std::move(probe.error()));
  // Sessions enter memory only while no keychain is found, so there is something to move only on a
  // change from NoKeychain to Store.
  if (previous.kind != Found::Kind::NoKeychain || found().kind != Found::Kind::Store) return {};
  for (const auto& [entry, session] : m_memory.sessions()) {
    // A failed save stops the loop: sessions already moved stay in the keychain, and the rest stay
    // in memory.
    TRY_VOID(save(entry, session));
    // A keychain that went again meanwhile sent the session back to a fallback: keep the memory copy.
    if (found().kind != Found::Kind::Store) continue;
    TRY_VOID(m_memory.wipe(entry));
    spdlog::info("a keychain answers now: the session moved there from memory");
  }
  return {};
}

Result<void> KeychainOrMemory::choose_file(bool on) {
  if (!m_file) return std::unexpected(error::Error::invalid_input(kNoFileFallback));
  // Held to the end so that no walk can save a session into the place being left while sessions
  // are copied.
  std::lock_guard lock(m_found_mutex);
  bool no_keychain = m_found.kind == Found::Kind::NoKeychain;
  if (on) {
    if (no_keychain) {
      // Copied before the choice is switched on: if a save fails, m_chosen is unchanged and memory
      // still has every session.
      for (const auto& [entry, session] : m_memory.sessions()) TRY_VOID(file_save(entry, session));
    }
    m_chosen.store(true);
    return {};
  }
  if (no_keychain && m_chosen.load()) {
    // Read into memory before the file is deleted. A read error returns here, with the file and
    // the choice as they were.
    auto sessions = TRY(file_read());
    for (const auto& [entry, session] : sessions) TRY_VOID(m_memory.save(entry, session));
  }
  m_chosen.store(false);
  // Taken only now, since file_read above locks this same mutex. FileStore::remove is static and
  // takes no lock itself.
  std::lock_guard file_lock(m_file_mutex);
  return FileStore::remove(m_file->path());
}

// The three file helpers need m_file to be set; their callers check it directly or through
// file_chosen. Each holds the lock for its whole operation.
Result<Sessions> KeychainOrMemory::file_read() const {
  std::lock_guard lock(m_file_mutex);
  return FileStore::read(m_file->path());
}

Result<void> KeychainOrMemory::file_save(std::string_view entry, const StoredSession& session) const {
  std::lock_guard lock(m_file_mutex);
  return m_file->save(entry, session);
}

Result<void> KeychainOrMemory::file_wipe(std::string_view entry) const {
  std::lock_guard lock(m_file_mutex);
  return m_file->wipe(entry);
}

}  // namespace quelt::keychain
