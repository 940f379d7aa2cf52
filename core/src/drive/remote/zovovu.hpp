// The remote store of a link to a folder of the organisation's own drive, whose items are
// addressed by server ids under "/v1/organisations/{org}/drive". Built by the engine's choice of
// store for a 'cellar' link; shared by the link's rounds and its queue lane.
//
// Paths exist only as names the client joins: the walk and the root path start from the root
// folder's id. Uploads go through the API as one multipart form when the organisation has no drive
// key; with a key they are encrypted to presigned storage addresses.
//
// Threads: every operation may run concurrently with the others. The root path sits behind a plain
// mutex held only to copy or replace it; the drive key cache behind an asynchronous mutex held
// across the one key request, so callers arriving together send one request.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "drive/remote/contract.hpp"
#include "rt/mutex.hpp"

namespace quelt::drive::remote {

// The organisation's drive key: the 32 bytes the server hands out, kept in memory only and copied
// for each caller.
struct OrgDriveKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const OrgDriveKey&) const = default;
};

// The key from its standard base64 text (white space around it trimmed); InvalidResponse "clé du
// Drive : base64 invalide" or "clé du Drive : 32 octets attendus" otherwise.
Result<OrgDriveKey> org_drive_key(std::string_view text);

// Which children of a folder `child` looks among.
enum class ChildKind { Folder, File };

class ZovovuRazed final : public RemoteDrive {
  struct Token {};

 public:
  // The limits of an upload through the API, both inclusive: the file, and the whole form.
  static constexpr std::uint64_t kFormFileLimit = 90'000'000;
  static constexpr std::uint64_t kFormLimit = 100'000'000;

  // `folder_id` "root" stands for the drive's top folder; the root path is kept in canonical form.
  static std::shared_ptr<ZovovuRazed> create(std::string org_id, std::string space_id, std::string folder_id,
                                             std::string_view remote_path);
  ZovovuRazed(Token, std::string org_id, std::string space_id, std::string folder_id, std::string root_path);

  const std::string& org_id() const { return m_org_id; }
  const std::string& space_id() const { return m_space_id; }
  const std::string& folder_id() const { return m_folder_id; }

  // "/v1/organisations/{org}/drive", the organisation id as it is.
  std::string base() const;
  // "{base}/jobs/{id}", the job id form-encoded.
  std::string job_path(std::string_view job_id) const;
  // A parent in a request body: the root folder's id (null for the drive's top), a known folder's
  // id, or the placeholder for "/id" of the earlier action that creates it.
  nlohmann::json parent_json(const ParentRef& parent) const;
  // A remote path relative to the link root as it is now; none outside it.
  std::optional<std::string> rel_of(std::string_view path) const;

  // ---- Reads ----
  // One page of a folder (100 files from `offset`); none when it answers 403 or 404; another
  // non-2xx is InvalidResponse "liste du dossier : HTTP {}".
  asio::awaitable<Result<std::optional<nlohmann::json>>> folder_page_opt(api::Api api, std::string folder_id,
                                                                         std::uint64_t offset);
  // The same; a folder out of reach is InvalidResponse "dossier du Drive introuvable".
  asio::awaitable<Result<nlohmann::json>> folder_page(api::Api api, std::string folder_id,
                                                      std::uint64_t offset);
  // The file record ("file" of the answer, or the answer itself); none when out of reach or deleted.
  asio::awaitable<Result<std::optional<nlohmann::json>>> file(api::Api api, std::string file_id);
  // The child of that name (compared in NFC, no case folding) as its parent lists it; folders are
  // looked for on the first page only. No parent is the drive's top folder.
  asio::awaitable<Result<std::optional<nlohmann::json>>> child(api::Api api,
                                                               std::optional<std::string> parent,
                                                               std::string name, ChildKind kind);
  // The remote file an upload to that place would replace: by its id when known (a rename on the
  // server is still found), else by name in the folder.
  asio::awaitable<Result<std::optional<nlohmann::json>>> target_now(api::Api api,
                                                                    std::optional<std::string> folder,
                                                                    std::string name,
                                                                    std::optional<std::string> remote_id);
  // The organisation's drive key; none when it has none. Only the two definite answers are kept:
  // after any failure the next caller asks again.
  asio::awaitable<Result<std::optional<OrgDriveKey>>> drive_key(api::Api api);

  // ---- Uploads ----
  // A file sent through the API as one multipart form, its content streamed from the spool file.
  // A retry after an attempt whose answer was lost ends with the remote file when it already holds
  // the content, without sending it again.
  asio::awaitable<Result<queue::Prepared>> upload_through_api(api::Api api, queue::Action action, Op op,
                                                              UploadStore uploads, api::Transfer transfer);

  std::string root_path() const override;
  void set_root_path(std::string_view path) override;
  std::optional<std::string> root_id() const override;
  asio::awaitable<Result<std::optional<std::string>>> resolve_root_path(api::Api api) override;
  asio::awaitable<Result<Access>> rights(api::Api api, bool folder_access) override;
  // A folder already queued in this walk is not queued again (its entry is still returned): a
  // server answer that lists a folder inside its own subtree cannot make the walk endless.
  asio::awaitable<Result<std::vector<RemoteEntry>>> walk(api::Api api, std::string under,
                                                         ListedReporter listed) override;
  asio::awaitable<Result<Feed>> changes(api::Api api, std::optional<std::string> cursor) override;
  asio::awaitable<Result<std::optional<std::uint16_t>>> fetch_to(api::Api api, RemoteEntry entry, Sink sink,
                                                                 api::Transfer transfer) override;
  // Refuses a move or deletion without the target's id: InvalidInput "élément Zadedo sans id".
  Result<queue::Action> action(const Op& op, const Target& target) const override;
  asio::awaitable<Result<queue::Prepared>> send(api::Api api, queue::Action action, Op op,
                                                UploadStore uploads, api::Transfer transfer) override;
  Answered answered(const Op& op, std::string_view body) const override;
  asio::awaitable<std::optional<std::string>> upload_route(api::Api api) override;

 private:
  const std::string m_org_id;
  const std::string m_space_id;
  const std::string m_folder_id;
  mutable std::mutex m_root_mutex;
  std::string m_root_path;  // under m_root_mutex, held only to copy or replace it

  struct NoKey {};
  rt::Mutex m_key_mutex;
  std::variant<std::monostate, NoKey, OrgDriveKey> m_key;  // under m_key_mutex; monostate: unknown
};

}  // namespace quelt::drive::remote
