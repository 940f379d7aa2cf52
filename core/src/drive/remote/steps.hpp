// The request steps both remote stores share when they carry out queued actions and read rights:
// one HTTP step of an action with its idempotency key (send_step), reading a server job and
// turning a move's job into the action's outcome (job_status, follow_move_job), checking whether a
// remote file already holds the content an upload would send (same_content), and the user's
// rights on the linked place from the drive space (space_rights, with each store's root matcher).
//
//   CO_TRY(api::ApiResponse answer, co_await send_step(api, "POST", path, body, action.key, "mkdir"));
//
// A step never turns a refusal into an error: answers of any status come back as they are.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "api.hpp"
#include "drive/remote/contract.hpp"
#include "queue/handler.hpp"
#include "result.hpp"

namespace quelt::drive::remote {

// What the server says of a job.
struct JobStatus {
  struct Job {  // the answer's "job" when it is an object, else the whole answer
    nlohmann::json job;
  };
  struct Unknown {};  // 404
  struct Refused {    // another status outside 2xx, as received
    api::ApiResponse answer;
  };
  std::variant<Job, Unknown, Refused> value;
};

// One exchange of a queued action, with "idempotency-key" "{key}:{step}" (the same on every attempt
// of the step). No retry beyond the API client's own.
asio::awaitable<Result<api::ApiResponse>> send_step(api::Api api, std::string method, std::string path,
                                                    api::Body body, std::string key, std::string step,
                                                    api::Transfer transfer = {});

// GET of the job path. A 2xx answer that is not JSON is Json.
asio::awaitable<Result<JobStatus>> job_status(api::Api api, std::string path);

// Follows a move's job recorded by an earlier attempt: running waits "DRIVE_JOB_RUNNING" (the state
// kept); succeeded ends with `done_body` plus "$viaJob": true; failed or unknown to the server
// drops "MOVE_FAILED"; another refusal is the answer to classify (the state kept). The upload
// state is forgotten only when the job has ended.
asio::awaitable<Result<queue::Prepared>> follow_move_job(api::Api api, std::string path, nlohmann::json done_body,
                                                         UploadStore uploads, std::string key);

// Whether the remote file already holds the content of `sha256` (lowercase hex) and `size`: the
// server's digest compared byte for byte when it gives one, else a download through the store
// hashed chunk by chunk under `transfer`. A refused download is false, never an error.
asio::awaitable<Result<bool>> same_content(std::shared_ptr<RemoteDrive> store, api::Api api, RemoteEntry entry,
                                           std::string sha256, std::uint64_t size, api::Transfer transfer = {});

// Whether one element of the space answer's "scope"."roots" contains the link.
using RootMatcher = std::function<bool(const nlohmann::json& element)>;

// The organisation drive's matcher: a string "id" equal to the root folder id, or the path test.
bool zadedo_root_matches(const nlohmann::json& element, std::string_view root_folder_id, std::string_view root_path);
// The source's matcher: the path test only ("path" a string at or above the link's root path).
bool source_root_matches(const nlohmann::json& element, std::string_view root_path);

// GET "/v1/drive/spaces/{space}" ("?folderAccess=1" when asked, and once more with it after a 403):
// 403 or 404 is no right at all; another non-2xx is InvalidResponse "droits du Drive : HTTP {}";
// otherwise the top-level "rights" or-ed with those of the first listed root that matches.
asio::awaitable<Result<Access>> space_rights(api::Api api, std::string space_id, bool folder_access,
                                             RootMatcher matches);

}  // namespace quelt::drive::remote
