// The upload store's reads and writes, and the recording of a server job, for a coroutine on the
// runtime: each is one job on the blocking pool, since the runtime's workers never wait on the
// database.
//
//   CO_TRY(auto state, co_await load_on_pool(uploads, action.key));
//   CO_TRY_VOID(co_await save_on_pool(uploads, action.key, next));
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "drive/remote/upload_store.hpp"
#include "queue/handler.hpp"
#include "result.hpp"

namespace quelt::drive::remote {

asio::awaitable<Result<std::optional<UploadState>>> load_on_pool(UploadStore uploads, std::string key);
asio::awaitable<Result<void>> save_on_pool(UploadStore uploads, std::string key, UploadState state);
asio::awaitable<Result<void>> forget_on_pool(UploadStore uploads, std::string key);
// start_job (helpers.hpp) with the answer's body.
asio::awaitable<Result<queue::Prepared>> start_job_on_pool(std::string body, UploadStore uploads,
                                                           std::string key);

}  // namespace quelt::drive::remote
