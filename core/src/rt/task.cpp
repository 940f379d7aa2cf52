/*
 * Supplies the id and strand that each TaskState takes at construction.
 */
#include "rt/task.hpp"

#include <atomic>

namespace quelt::rt::detail {

std::uint64_t next_task_id() {
  // Starts at 1, since Task::id() gives 0 for an empty handle.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

asio::any_io_executor task_strand(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  // Spawning from inside a task lands here; a nested strand would serialise the child with its
  // parent.
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>())
    return asio::make_strand(strand->get_inner_executor());
  return asio::make_strand(ex);
}

}  // namespace quelt::rt::detail
