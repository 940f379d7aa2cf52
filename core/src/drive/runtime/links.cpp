/*
 * Adds links to the running drive and removes them again. Adding asks the engine first and starts
 * the follow task only on success; removing takes the follow task out and waits for its end before
 * the engine drops the link, then clears status and badges. The coroutines take their arguments by
 * value because they are still used after waits, when the caller's own may be gone.
 */
#include "drive/runtime/links.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "drive/runtime/explorer.hpp"
#include "drive/runtime/views.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"

namespace quelt::drive::runtime {

namespace link = quelt::drive::link;

namespace {

// Taken by value so that the ids can be moved out. A target holding a third alternative would make
// std::get throw std::bad_variant_access.
link::LinkKind kind_of(ffi::drive::DriveTarget target) {
  if (auto* zadedo = std::get_if<ffi::drive::DriveTarget::Zadedo>(&target.value))
    return link::Zadedo{std::move(zadedo->folder_id)};
  auto& source = std::get<ffi::drive::DriveTarget::Source>(target.value);
  return link::Source{std::move(source.source_id), std::move(source.path)};
}

// The badge keeper told that the link is gone: its task stopped, its row kept as not wanted while
// its badges are removed, and its task started again to finish a removal that did not end.
asio::awaitable<void> forget_badges(std::shared_ptr<Shared> shared, std::string id) {
  // Valid across the waits below: `shared` lives in the coroutine's frame and holds the explorer.
  const explorer::Explorer& badges = *shared->explorer();
  auto row = badges.store().row(id);
  if (!row) co_return;
  auto stopping = badges.stop(id);
  co_await std::move(stopping);
  row->wanted = false;
  auto keep_unwanted = [shared, row = *row] { return shared->explorer()->store().put(row); };
  auto kept = co_await rt::blocking(std::move(keep_unwanted));
  if (!kept || !*kept) co_return;  // the removal succeeds all the same
  auto undoing = explorer::undo(shared, *row, std::make_shared<std::atomic<bool>>(false));
  co_await std::move(undoing);
  // `row` is a copy from before the undo, so the store is asked again: no row left means nothing
  // to finish and no task.
  if (badges.store().row(id)) badges.spawn(shared, id);
}

}  // namespace

asio::awaitable<Result<ffi::drive::DriveLinkInfo>> add_link(std::shared_ptr<Shared> shared, api::Api api,
                                                            std::string org_id, std::string space_id,
                                                            ffi::drive::DriveTarget target,
                                                            std::filesystem::path local_root) {
  link::NewLink wanted{std::move(org_id), std::move(space_id), std::move(local_root), kind_of(std::move(target))};
  auto creating = shared->engine()->create_link(std::move(api), std::move(wanted));
  CO_TRY(link::Link made, co_await std::move(creating));

  start_following(shared, made);
  shared->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::AllLinks{}});

  auto naming = [shared, made] { return shared->drive_names(std::vector<link::Link>{made}); };
  auto named = co_await rt::blocking(std::move(naming));
  std::string title;
  // A failed lookup costs only the title: the link exists and is already followed, so the call
  // still succeeds with an empty one.
  if (named) {
    if (auto found = named->find(made.id); found != named->end()) title = std::move(found->second);
  }
  co_return link_info(std::move(made), std::move(title), LinkStatus{}, 0, 0);
}

asio::awaitable<Result<void>> unlink(std::shared_ptr<Shared> shared, std::string id) {
  // Once the handle is out of the table, wakes skip this link and Runtime::pause refuses it,
  // though its status can still be read.
  if (std::optional<rt::Task<void>> follow = shared->take_follow(id)) {
    follow->abort();
    auto ended = follow->join_settled();
    (void)co_await std::move(ended);  // aborted, ended or failed: it is over either way
  }
  // The job owns the engine pointer and the id, so it needs nothing from this coroutine's frame.
  auto remove = [engine = shared->engine(), id] { return engine->remove_link(id); };
  CO_TRY_VOID(co_await rt::on_pool(std::move(remove), rt::Unfinished::Io));
  shared->forget_status(id);
  shared->note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::AllLinks{}});
  // Comes after the note, so listeners hear of the removal without waiting for the badges, whose
  // outcome does not change the result.
  auto badges_off = forget_badges(shared, id);
  co_await std::move(badges_off);
  co_return Result<void>();
}

}  // namespace quelt::drive::runtime
