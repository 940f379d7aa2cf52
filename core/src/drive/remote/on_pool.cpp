/*
 * Runs blocking upload-store calls on the pool while the calling coroutine is suspended. Each
 * function moves its arguments into a job that owns them, hands it to rt::on_pool and returns the
 * job's own result, storage errors included.
 */
#include "drive/remote/on_pool.hpp"

#include "drive/remote/helpers.hpp"
#include "rt/pool.hpp"

namespace quelt::drive::remote {

asio::awaitable<Result<std::optional<UploadState>>> load_on_pool(UploadStore uploads, std::string key) {
  auto job = [uploads = std::move(uploads), key = std::move(key)] { return uploads.load(key); };
  co_return co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
}

asio::awaitable<Result<void>> save_on_pool(UploadStore uploads, std::string key, UploadState state) {
  auto job = [uploads = std::move(uploads), key = std::move(key), state = std::move(state)] {
    return uploads.save(key, state);
  };
  co_return co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
}

asio::awaitable<Result<void>> forget_on_pool(UploadStore uploads, std::string key) {
  auto job = [uploads = std::move(uploads), key = std::move(key)] { return uploads.forget(key); };
  co_return co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
}

asio::awaitable<Result<queue::Prepared>> start_job_on_pool(std::string body, UploadStore uploads,
                                                           std::string key) {
  // The job owns the body because start_job only views it. Load, change and save stay inside this
  // one job, so the coroutine does not resume between them.
  auto job = [body = std::move(body), uploads = std::move(uploads), key = std::move(key)] {
    return start_job(body, uploads, key);
  };
  co_return co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
}

}  // namespace quelt::drive::remote
