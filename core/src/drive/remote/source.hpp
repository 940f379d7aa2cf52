// The remote store of a link to a folder of a source attached to a drive space, whose items are
// addressed by absolute paths under "/v1/drive/spaces/{space}/source". Built by the engine's
// choice of store for a 'source' link; shared by the link's rounds and its queue lane.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "drive/remote/contract.hpp"

namespace quelt::drive::remote {

class SourceDrive final : public RemoteDrive {
  struct Token {};

 public:
  // The root path is kept in canonical form.
  static std::shared_ptr<SourceDrive> create(std::string space_id, std::string_view root_path);
  SourceDrive(Token, std::string space_id, std::string root_path);

  const std::string& space_id() const { return m_space_id; }

  // "/v1/drive/spaces/{space}/source", the space id as it is.
  std::string base() const;
  // The absolute source path of a relative path (used as it is, not normalised).
  std::string full(std::string_view rel) const;

  // The entry at `rel` (its rel_path `rel` as given); none when the source answers 403 or 404 or
  // with a body that is not a JSON object; InvalidResponse "état du fichier : HTTP {}" otherwise.
  asio::awaitable<Result<std::optional<RemoteEntry>>> stat(api::Api api, std::string rel);
  // The entry at `rel` when it already holds this content; none otherwise.
  asio::awaitable<Result<std::optional<RemoteEntry>>> ours(api::Api api, std::string rel, std::string sha256,
                                                           std::uint64_t size, api::Transfer transfer);
  // A new non-empty file sent in ranges to a resumable upload that the source assembles in a job;
  // each call goes on from where the source stands.
  asio::awaitable<Result<queue::Prepared>> upload_resumable(api::Api api, queue::Action action, Op op,
                                                            UploadStore uploads, api::Transfer transfer);

  std::string root_path() const override;
  void set_root_path(std::string_view path) override;
  std::optional<std::string> root_id() const override;
  asio::awaitable<Result<std::optional<std::string>>> resolve_root_path(api::Api api) override;
  asio::awaitable<Result<Access>> rights(api::Api api, bool folder_access) override;
  // A listed folder whose name is "", ".", ".." or holds "/" is returned but not listed itself: its
  // listing would not be of its child.
  asio::awaitable<Result<std::vector<RemoteEntry>>> walk(api::Api api, std::string under,
                                                         ListedReporter listed) override;
  asio::awaitable<Result<Feed>> changes(api::Api api, std::optional<std::string> cursor) override;
  asio::awaitable<Result<std::optional<std::uint16_t>>> fetch_to(api::Api api, RemoteEntry entry, Sink sink,
                                                                 api::Transfer transfer) override;
  // Never fails; the target is not read.
  Result<queue::Action> action(const Op& op, const Target& target) const override;
  asio::awaitable<Result<queue::Prepared>> send(api::Api api, queue::Action action, Op op, UploadStore uploads,
                                                api::Transfer transfer) override;
  Answered answered(const Op& op, std::string_view body) const override;
  asio::awaitable<std::optional<std::string>> upload_route(api::Api api) override;

 private:
  const std::string m_space_id;
  mutable std::mutex m_root_mutex;
  std::string m_root_path;  // under m_root_mutex, held only to copy or replace it
};

}  // namespace quelt::drive::remote
