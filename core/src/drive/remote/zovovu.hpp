// The remote store of a link to a folder of the organisation's own drive, whose items are
// addressed by server ids under "/v1/organisations/{org}/drive". Built by the engine's choice of
// store for a 'cellar' link; shared by the link's rounds and its queue lane.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "drive/remote/contract.hpp"

namespace quelt::drive::remote {

class ZovovuRazed final : public RemoteDrive {
  struct Token {};

 public:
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

  std::string root_path() const override;
  void set_root_path(std::string_view path) override;
  std::optional<std::string> root_id() const override;
  asio::awaitable<Result<std::optional<std::string>>> resolve_root_path(api::Api api) override;
  asio::awaitable<Result<Access>> rights(api::Api api, bool folder_access) override;
  asio::awaitable<Result<std::vector<RemoteEntry>>> walk(api::Api api, std::string under,
                                                         ListedReporter listed) override;
  asio::awaitable<Result<Feed>> changes(api::Api api, std::optional<std::string> cursor) override;
  asio::awaitable<Result<std::optional<std::uint16_t>>> fetch_to(api::Api api, RemoteEntry entry, Sink sink,
                                                                 api::Transfer transfer) override;
  // Refuses a move or deletion without the target's id: InvalidInput "élément Zadedo sans id".
  Result<queue::Action> action(const Op& op, const Target& target) const override;
  asio::awaitable<Result<queue::Prepared>> send(api::Api api, queue::Action action, Op op, UploadStore uploads,
                                                api::Transfer transfer) override;
  Answered answered(const Op& op, std::string_view body) const override;
  asio::awaitable<std::optional<std::string>> upload_route(api::Api api) override;

 private:
  const std::string m_org_id;
  const std::string m_space_id;
  const std::string m_folder_id;
  mutable std::mutex m_root_mutex;
  std::string m_root_path;  // under m_root_mutex, held only to copy or replace it
};

}  // namespace quelt::drive::remote
