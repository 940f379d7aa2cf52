/*
 * Carries out the HTTP steps of a queued drive action and works out what the user may do on a
 * linked folder. job_status sorts a job's answer into one of three cases, and follow_move_job
 * turns that case into the queue's outcome, clearing the saved upload state once the job is over.
 * same_content and space_rights answer questions asked around an action: is the file already
 * there, and what is allowed. Nothing is kept here between calls; what must outlast an attempt
 * lives in the UploadStore passed in.
 */
#include "drive/remote/steps.hpp"

#include <fmt/format.h>

#include "drive/remote/helpers.hpp"
#include "drive/remote/on_pool.hpp"
#include "url.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;

// A right counts only as the JSON value true.
Rights rights_of(const json& holder) {
  Rights rights;
  if (!holder.is_object()) return rights;
  const auto found = holder.find("rights");
  if (found == holder.end() || !found->is_object()) return rights;
  // Comparing two JSON values cannot throw when the member has another type, whereas get<bool>()
  // would.
  const auto is_true = [&](const char* name) {
    const auto member = found->find(name);
    return member != found->end() && *member == json(true);
  };
  rights.view = is_true("view");
  rights.upload = is_true("upload");
  rights.delete_ = is_true("delete");
  return rights;
}

// Only the element's path is normalised here; root_path is used as it comes, so callers pass it in
// canonical form.
bool path_contains(const json& element, std::string_view root_path) {
  const auto path = element.find("path");
  if (path == element.end() || !path->is_string()) return false;
  return rel_under(normalize_path(path->get<std::string>()), root_path).has_value();
}

}  // namespace

asio::awaitable<Result<api::ApiResponse>> send_step(api::Api api, std::string method, std::string path,
                                                    api::Body body, std::string key, std::string step,
                                                    api::Transfer transfer) {
  // The step is part of the key so that two different requests of one action are not taken for
  // repeats of each other.
  net::Headers headers = idempotency(key, step);
  co_return co_await api.send(std::move(method), std::move(path), std::move(body), std::move(headers),
                              std::move(transfer));
}

asio::awaitable<Result<JobStatus>> job_status(api::Api api, std::string path) {
  CO_TRY(api::ApiResponse answer, co_await api.get(std::move(path)));
  // Tested before the general refusal below, which would otherwise swallow the 404 and leave the
  // move waiting for a classification.
  if (answer.status == 404) co_return JobStatus{JobStatus::Unknown{}};
  if (!answer.is_success()) co_return JobStatus{JobStatus::Refused{std::move(answer)}};
  CO_TRY(json parsed, answer.json<json>());
  if (parsed.is_object()) {
    if (const auto job = parsed.find("job"); job != parsed.end() && job->is_object()) {
      json inner = *job;
      co_return JobStatus{JobStatus::Job{std::move(inner)}};
    }
  }
  // An answer without a "job" object, even an array or a number, passes as the job itself;
  // follow_move_job finds no "status" in it and ends the move as failed.
  co_return JobStatus{JobStatus::Job{std::move(parsed)}};
}

asio::awaitable<Result<queue::Prepared>> follow_move_job(api::Api api, std::string path, json done_body,
                                                         UploadStore uploads, std::string key) {
  CO_TRY(JobStatus status, co_await job_status(std::move(api), std::move(path)));
  // Returned before any forget, so that a later attempt still finds the recorded job to follow.
  if (auto* refused = std::get_if<JobStatus::Refused>(&status.value)) {
    co_return queue::Prepared{queue::Prepared::Sent{std::move(refused->answer)}};
  }
  if (std::holds_alternative<JobStatus::Unknown>(status.value)) {
    CO_TRY_VOID(co_await forget_on_pool(uploads, key));
    co_return queue::Prepared{queue::Prepared::Done{dropped(kMoveFailed)}};
  }
  const json& job = std::get<JobStatus::Job>(status.value).job;
  // Null stands for a missing status. It equals neither text tested below, so such a job takes the
  // failure branch.
  json state = nullptr;
  if (job.is_object()) {
    if (const auto found = job.find("status"); found != job.end()) state = *found;
  }
  if (state == json("RUNNING")) co_return queue::Prepared{queue::Prepared::Wait{std::string(kJobRunning)}};
  // From here the job is over, whatever its result. The state is cleared before the outcome is
  // handed back, and a failure to clear it is returned instead of the outcome.
  CO_TRY_VOID(co_await forget_on_pool(uploads, key));
  if (state != json("SUCCEEDED")) co_return queue::Prepared{queue::Prepared::Done{dropped(kMoveFailed)}};
  // Indexing a JSON array or text by a member name throws, so any other kind of body is replaced
  // by an empty object first.
  if (!done_body.is_object()) done_body = json::object();
  done_body[std::string(kViaJobMember)] = true;
  co_return answer(done_body);
}

asio::awaitable<Result<bool>> same_content(std::shared_ptr<RemoteDrive> store, api::Api api, RemoteEntry entry,
                                           std::string sha256, std::uint64_t size, api::Transfer transfer) {
  // A folder or a different size settles the question without any request.
  if (entry.is_folder || entry.size != size) co_return false;
  if (entry.sha256) co_return *entry.sha256 == sha256;
  // Shared because the sink is moved into the store, while the digest is still read here after the
  // download.
  auto hasher = std::make_shared<util::Sha256>();
  Sink sink = [hasher](std::string_view chunk) -> Result<void> {
    hasher->update(chunk);
    return {};
  };
  CO_TRY(std::optional<std::uint16_t> refused,
         co_await store->fetch_to(std::move(api), std::move(entry), std::move(sink), std::move(transfer)));
  // A status means the download was refused, so the hasher has not seen the whole file and its
  // digest says nothing. Transport errors have already left through CO_TRY.
  if (refused) co_return false;
  co_return hasher->hex_digest() == sha256;
}

bool zadedo_root_matches(const json& element, std::string_view root_folder_id, std::string_view root_path) {
  if (!element.is_object()) return false;
  const auto id = element.find("id");
  // A different or missing id does not rule the element out: the path test still decides.
  if (id != element.end() && id->is_string() && id->get_ref<const std::string&>() == root_folder_id) return true;
  return path_contains(element, root_path);
}

bool source_root_matches(const json& element, std::string_view root_path) {
  return element.is_object() && path_contains(element, root_path);
}

asio::awaitable<Result<Access>> space_rights(api::Api api, std::string space_id, bool folder_access,
                                             RootMatcher matches) {
  const std::string path = "/v1/drive/spaces/" + url::form_urlencode(space_id);
  const std::string with_access = path + "?folderAccess=1";
  CO_TRY(api::ApiResponse answer, co_await api.get(folder_access ? with_access : path));
  // Only a plain request is repeated. If folder access was already asked for, its 403 stands, and
  // the test below treats both cases alike.
  if (answer.status == 403 && !folder_access) {
    CO_TRY(api::ApiResponse second, co_await api.get(with_access));
    answer = std::move(second);
  }
  if (answer.status == 403 || answer.status == 404) co_return Access{};
  if (!answer.is_success()) {
    co_return std::unexpected(answer.status_error("droits du Drive"));
  }
  CO_TRY(json body, answer.json<json>());
  Access access{rights_of(body), false};
  // Points into body, which therefore has to stay alive and unchanged until the loop ends.
  const json* roots = nullptr;
  if (body.is_object()) {
    if (const auto scope = body.find("scope"); scope != body.end() && scope->is_object()) {
      if (const auto found = scope->find("roots"); found != scope->end() && found->is_array()) roots = &*found;
    }
  }
  if (roots == nullptr) co_return access;
  // Set for an empty list too: it tells that the server gave roots, not that one matched.
  access.roots_listed = true;
  for (const json& element : *roots) {
    if (!matches(element)) continue;
    // Rights are only added, never taken away. With view on the space and roots A (no match), B
    // (match, upload) and C (match, delete), the result is view and upload: the loop stops at B.
    const Rights own = rights_of(element);
    access.rights.view = access.rights.view || own.view;
    access.rights.upload = access.rights.upload || own.upload;
    access.rights.delete_ = access.rights.delete_ || own.delete_;
    break;
  }
  co_return access;
}

}  // namespace quelt::drive::remote
