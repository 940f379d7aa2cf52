// The core's updater of the AppImage build: it knows the running AppImage file, reads the update
// feed's manifest, and when a newer version is offered downloads it beside the AppImage (hashing it
// on the way), verifies size and SHA-256 and keeps it staged as the ready update.
//
//   auto updater = update::Updater::from_env();      // none unless APPIMAGE names the running file
//   auto found = co_await updater->check(client);    // in a task on the core's runtime
//   if (found && *found) install((*found)->path);    // at quit or restart, elsewhere
//
// Files beside the AppImage (`dir()`), each name beginning ".{name}.update-": the staged download
// of a version ".{name}.update-{version}" (mode 0600), and while a download runs its partial file
// ".{name}.update-{uuid}.part". A sweep deletes every such file but the one it keeps.
//
// Threads. check() runs on the runtime; every file operation it makes (creating, writing, flushing
// and renaming the partial file, the sweep, the verification) runs on the blocking pool. The ready
// and progress slots are the only shared state: each access holds its lock for a copy or a
// replacement only. Nothing guards against two checks at once: the caller runs one at a time.
// Aborting the check's task mid-download deletes the partial file once any write still running on
// the blocking pool has returned.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "update/manifest.hpp"
#include "update/ready.hpp"
#include "update/signature.hpp"
#include "update/update_error.hpp"
#include "update/version.hpp"
#include "url.hpp"

namespace quelt::update {

// The built-in feed, used when QUELT_DESKTOP_UPDATE_URL is unset.
inline constexpr std::string_view kDefaultFeed = "https://download.quelt.fr/linux/stable/manifest.json";
// The name of the update files when the AppImage's path has none.
inline constexpr std::string_view kDefaultName = "Quelt_Desktop.AppImage";
// Downloaded chunks are handed to the blocking pool in batches of about this many bytes.
inline constexpr std::size_t kWriteBatch = 1 << 20;
// While a download runs its file is flushed to disk, one flush at a time, each once this many bytes
// were written since the last one began.
inline constexpr std::size_t kFlushStep = 32 << 20;

// The canonical path of the running AppImage named by APPIMAGE's value: none when unset, empty,
// not canonicalisable or not a regular file.
std::optional<std::filesystem::path> appimage_target(const std::optional<std::string>& variable);

class Updater : public std::enable_shared_from_this<Updater> {
  struct Private {};

 public:
  // The locked ready slot: the lock is held while this lives.
  class Slot {
   public:
    std::optional<Ready>& operator*() { return *m_value; }
    std::optional<Ready>* operator->() { return m_value; }

   private:
    friend class Updater;
    Slot(std::mutex& mutex, std::optional<Ready>& value) : m_lock(mutex), m_value(&value) {}
    std::unique_lock<std::mutex> m_lock;
    std::optional<Ready>* m_value;
  };

  // From APPIMAGE and QUELT_DESKTOP_UPDATE_URL (the built-in feed when unset or not UTF-8; a set
  // value is used as it is, empty included), with the publisher key of QUELT_DESKTOP_UPDATE_KEY
  // when it is set and not empty. None without a running AppImage (nothing logged), or when the
  // feed or the key is refused (warning "updates: feed refused ({})").
  static std::shared_ptr<Updater> from_env();
  // Manifest "adresse du manifeste" when `feed` is no URL, check_url's refusal when it is not https
  // (or http to the loopback names). With `key`, every manifest must carry its signature.
  static UpdateResult<std::shared_ptr<Updater>> create(std::filesystem::path target, std::string_view feed,
                                                       Version current, std::optional<SigningKey> key = {});

  Updater(Private, url::Url feed, std::filesystem::path target, Version current,
          std::optional<SigningKey> key);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const Version& current() const { return m_current; }
  const std::filesystem::path& target() const { return m_target; }
  const url::Url& feed() const { return m_feed; }
  const std::optional<SigningKey>& key() const { return m_key; }
  // The target's file name (invalid UTF-8 replaced), or kDefaultName.
  std::string name() const;
  // The target's folder, or "." when it has none.
  std::filesystem::path dir() const;
  // dir() / ".{name}.update-{version}".
  std::filesystem::path kept_path(const Version& version) const;

  // Deletes every update file of dir() but `keep` (errors ignored). Blocks: on the blocking pool.
  void sweep(const std::optional<std::filesystem::path>& keep) const;

  Slot lock() { return Slot(m_ready_mutex, m_ready); }
  std::optional<Ready> ready() const;
  std::optional<Progress> progress() const;
  void set_progress(std::optional<Progress> progress);

  // One check, with the download when a newer version is offered and not staged yet: the staged
  // update, none when the feed offers nothing newer, or the failure (which leaves the ready slot and
  // any earlier staged file as they were). On the runtime, in a task.
  asio::awaitable<UpdateResult<std::optional<Ready>>> check(net::HttpClient client);
  // Downloads the manifest's AppImage into a partial file, verifies it and renames it to its kept
  // path; the partial file is gone on any failure. Called by check().
  asio::awaitable<UpdateResult<Ready>> download(net::HttpClient client, Manifest manifest);

  // Installs the staged update over the target: its version, none when nothing is staged (nothing
  // touched, nothing logged). A staged file that no longer verifies is deleted; a failed replacement
  // puts the update back in the ready slot. Reads the whole file: blocks the calling thread.
  UpdateResult<std::optional<Version>> apply();

 private:
  const url::Url m_feed;
  const std::filesystem::path m_target;
  const Version m_current;
  const std::optional<SigningKey> m_key;

  mutable std::mutex m_ready_mutex;
  std::optional<Ready> m_ready;
  mutable std::mutex m_progress_mutex;
  std::optional<Progress> m_progress;
};

}  // namespace quelt::update
