// A cloud-files back-end for tests and benches: placeholder states, notes and registered roots in
// memory, every call recorded in order, and failures (an error number or an I/O error kind) on
// demand per operation, for every path or for one.
//
//   auto cf = std::make_shared<RecordingCloudFiles>();
//   cf->add_root("QueltDesktop!u!1", "/home/u/Compta");
//   cf->fail("revert", error::IoError::from_errno(EACCES));
//   ... cf->calls() == {"state /home/u/Compta/a.txt", "revert /home/u/Compta/a.txt file", ...}
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drive/cfapi/cloud_files.hpp"

namespace quelt::test {

class RecordingCloudFiles final : public drive::cfapi::CloudFiles {
 public:
  using Placeholder = drive::cfapi::Placeholder;
  template <class T>
  using IoResult = drive::cfapi::IoResult<T>;

  std::string user() override;
  std::optional<drive::cfapi::Refusal> check(const std::filesystem::path& folder) override;
  IoResult<void> register_(const std::filesystem::path& folder, const std::string& root_id,
                           const std::string& display_name) override;
  IoResult<void> unregister(const std::string& root_id) override;
  IoResult<std::vector<drive::cfapi::RootInfo>> roots() override;
  std::optional<std::string> root_of(const std::filesystem::path& path) override;
  IoResult<std::unique_ptr<drive::cfapi::Connected>> connect(const std::filesystem::path& folder) override;
  Placeholder state(const std::filesystem::path& path) override;
  IoResult<void> convert(const std::filesystem::path& path, bool is_folder, bool in_sync) override;
  IoResult<void> set_in_sync(const std::filesystem::path& path, bool is_folder, bool in_sync) override;
  IoResult<void> set_note(const std::filesystem::path& path, std::optional<std::uint8_t> note) override;
  IoResult<void> revert(const std::filesystem::path& path, bool is_folder) override;
  bool fetches_refused() override { return false; }
  std::vector<std::string> describe() override { return {}; }

  // ---- What the test sets ----
  void set_user(std::string user);
  void set_refusal(std::optional<drive::cfapi::Refusal> refusal);
  void add_root(std::string id, std::optional<std::filesystem::path> path);
  void set_state(const std::filesystem::path& path, Placeholder state);
  void set_note_of(const std::filesystem::path& path, std::optional<std::uint8_t> note);
  // `operation` ("register", "unregister", "roots", "connect", "convert", "set_in_sync",
  // "set_note", "revert") fails with `error`, for every path or for `path` only.
  void fail(const std::string& operation, error::IoError error);
  void fail_at(const std::string& operation, const std::filesystem::path& path, error::IoError error);
  void heal(const std::string& operation);
  // Calls are recorded unless switched off (benches).
  void set_recording(bool on);

  // ---- What the test reads ----
  std::vector<std::string> calls() const;
  void clear_calls();
  int count(const std::string& operation) const;
  Placeholder state_of(const std::filesystem::path& path) const;
  std::optional<std::uint8_t> note_of(const std::filesystem::path& path) const;
  std::vector<drive::cfapi::RootInfo> root_list() const;
  // Connections open now.
  int open_connections() const { return m_open->load(); }

 private:
  std::optional<error::IoError> failure(const std::string& operation,
                                        const std::filesystem::path& path) const;
  void record(std::string call);

  mutable std::mutex m_mutex;
  std::string m_user = "tester";
  std::optional<drive::cfapi::Refusal> m_refusal;
  std::vector<drive::cfapi::RootInfo> m_roots;
  std::map<std::string, Placeholder> m_states;
  std::map<std::string, std::uint8_t> m_notes;
  std::map<std::string, error::IoError> m_failures;                             // by operation
  std::map<std::pair<std::string, std::string>, error::IoError> m_failures_at;  // by operation and path
  std::vector<std::string> m_calls;
  bool m_recording = true;
  std::shared_ptr<std::atomic<int>> m_open = std::make_shared<std::atomic<int>>(0);
};

}  // namespace quelt::test
