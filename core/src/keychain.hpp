// Where the session and the secret texts (the proxy password) are kept: the secret store
// contract, the stored session record, and the store the core uses, which walks the desktop
// keychains and falls back to memory or to the session file the user chose.
//
// Every operation is synchronous and may block (D-Bus, a keychain's prompt, the file system):
// call them on the blocking pool, never on a runtime worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keychain/persistence.hpp"
#include "result.hpp"

namespace quelt::keychain {

// One stored session: the OAuth tokens with the account and the API base they belong to.
struct StoredSession {
  std::string api_base;
  std::string account_id;
  std::string refresh_token;
  std::optional<std::string> access_token;
  std::optional<std::uint64_t> expires_at;  // whole seconds since the Unix epoch

  bool operator==(const StoredSession&) const = default;
};

// Compact JSON, the five members always present in their fixed order.
std::string to_json(const StoredSession& session);
// Json error on any fault; the error names the fault, never the text's content.
Result<StoredSession> session_from_json(std::string_view text);

// The session file's content: entry name to session, in byte order of the names.
using Sessions = std::map<std::string, StoredSession, std::less<>>;
std::string session_file_to_json(const Sessions& sessions);
Result<Sessions> session_file_from_json(std::string_view text);

// The contract of a place that keeps sessions and secret texts. Shared between threads; every
// operation may be called from any thread. KeychainUnavailable means "no keychain behind this store
// at all"; any other error means the keychain answered and failed. An absent entry is no error.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual Result<std::optional<StoredSession>> load(std::string_view entry) = 0;
  virtual Result<void> save(std::string_view entry, const StoredSession& session) = 0;
  virtual Result<void> wipe(std::string_view entry) = 0;
  virtual Result<std::optional<std::string>> load_text(std::string_view entry) = 0;
  virtual Result<void> save_text(std::string_view entry, std::string_view text) = 0;
  virtual Result<void> wipe_text(std::string_view entry) { return wipe(entry); }
  virtual Persistence persistence() const { return Persistence::Keychain; }
};

// The entry of a session: "session@host", or "session@host:port" for a port other than the
// scheme's default.
Result<std::string> entry_for(std::string_view api_base);

// "quelt-desktop/session" in the user's data directory; none without a home directory.
std::optional<std::filesystem::path> default_session_file();

// Sessions and secret texts for this run only. Never fails.
class MemoryKeychain final : public SecretStore {
 public:
  Result<std::optional<StoredSession>> load(std::string_view entry) override;
  Result<void> save(std::string_view entry, const StoredSession& session) override;
  Result<void> wipe(std::string_view entry) override;
  Result<std::optional<std::string>> load_text(std::string_view entry) override;
  Result<void> save_text(std::string_view entry, std::string_view text) override;
  Result<void> wipe_text(std::string_view entry) override;
  Persistence persistence() const override { return Persistence::Memory; }

  // Copies of every session held, ordered by entry.
  std::vector<std::pair<std::string, StoredSession>> sessions() const;

 private:
  mutable std::mutex m_sessions_mutex;
  std::map<std::string, StoredSession, std::less<>> m_sessions;
  mutable std::mutex m_texts_mutex;
  std::map<std::string, std::string, std::less<>> m_texts;
};

// The session file: mode 0600 in a folder of mode 0700, replaced atomically, refused when another
// account could read it.
class FileStore {
 public:
  explicit FileStore(std::filesystem::path path) : m_path(std::move(path)) {}

  const std::filesystem::path& path() const { return m_path; }

  // No file: no sessions. A file others could read, or that does not parse: SessionFile.
  static Result<Sessions> read(const std::filesystem::path& path);
  // No sessions deletes the file.
  static Result<void> write(const std::filesystem::path& path, const Sessions& sessions);
  // A missing file is success.
  static Result<void> remove(const std::filesystem::path& path);

  // A refused or unparsable file is replaced; a file that could not be read (an I/O error) is
  // left alone and the error returned, so other servers' sessions are never dropped by accident.
  Result<void> save(std::string_view entry, const StoredSession& session) const;
  Result<void> wipe(std::string_view entry) const;

 private:
  std::filesystem::path m_path;
};

// Which keychain answered the last walk over the stores.
struct Found {
  enum class Kind : std::uint8_t { Unprobed, Store, NoKeychain };
  Kind kind = Kind::Unprobed;
  std::size_t index = 0;  // the store, for Kind::Store

  bool operator==(const Found&) const = default;
};

// The store the core uses: the desktop keychains in order, the first that answers remembered;
// when none answers, memory for this run or the session file the user chose.
class KeychainOrMemory final : public SecretStore {
 public:
  // `stores` are tried in order. `session_file`: the file fallback (none: not offered);
  // `file_chosen`: the settings' choice to keep sessions there while no keychain answers.
  explicit KeychainOrMemory(std::vector<std::shared_ptr<SecretStore>> stores,
                            std::optional<std::filesystem::path> session_file = std::nullopt,
                            bool file_chosen = false);

  // The Secret Service then the KDE wallet, on the session bus.
  static std::shared_ptr<KeychainOrMemory> os(
      std::optional<std::filesystem::path> session_file = std::nullopt, bool file_chosen = false);

  Result<std::optional<StoredSession>> load(std::string_view entry) override;
  Result<void> save(std::string_view entry, const StoredSession& session) override;
  Result<void> wipe(std::string_view entry) override;
  Result<std::optional<std::string>> load_text(std::string_view entry) override;
  Result<void> save_text(std::string_view entry, std::string_view text) override;
  Result<void> wipe_text(std::string_view entry) override;
  Persistence persistence() const override;

  // Turns keeping sessions in the file on or off, moving the sessions concerned.
  Result<void> choose_file(bool on);
  // Walks the keychains anew; sessions kept in memory move into one that answers now.
  Result<void> search_again();
  bool file_chosen() const;
  Found found() const;

 private:
  template <class T, class Op, class Fallback>
  Result<T> with(Op&& op, Fallback&& fallback);
  Result<std::optional<StoredSession>> migrate(std::string_view entry, std::optional<StoredSession> answer);
  // The session file's accesses, one at a time. Taken under the found mutex or alone, never the
  // other way round.
  Result<Sessions> file_read() const;
  Result<void> file_save(std::string_view entry, const StoredSession& session) const;
  Result<void> file_wipe(std::string_view entry) const;

  std::vector<std::shared_ptr<SecretStore>> m_stores;
  std::optional<FileStore> m_file;
  std::atomic<bool> m_chosen;
  MemoryKeychain m_memory;
  // Under m_found_mutex.
  void set_found(Found found);

  mutable std::mutex m_found_mutex;  // serialises every walk, held across D-Bus calls and prompts
  Found m_found;
  std::atomic<bool> m_no_keychain{false};  // m_found is NoKeychain, readable without the mutex
  mutable std::mutex m_file_mutex;
};

}  // namespace quelt::keychain
