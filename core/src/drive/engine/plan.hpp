// What one reconciliation decided for the remote side of a link: the queue actions to enqueue on
// the link's lane (each with the operation it carries), the round's planned transfers on the
// activity board, the paths whose names cannot be synchronised, and the remote facts seen but not
// applied this round. Built empty before the call, filled by it, read by the round that enqueues
// and commits it.
//
//   Plan plan;                                       // Plan::default_()
//   CO_TRY_VOID(co_await engine->reconcile(link, runtime, scan, items, ..., plan, report));
//   queue.enqueue_all_with(lane, actions_of(plan.ops), ...);
//
// A plain value owned by the round's task.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drive/activity.hpp"
#include "drive/local/stabilizer.hpp"
#include "drive/remote/records.hpp"
#include "queue/action.hpp"

namespace quelt::drive::engine {

// A set of relative paths, searched by view.
using PathSet = std::unordered_set<std::string, local::TextHash, std::equal_to<>>;

struct Plan {
  // In the order decided: conflict copies, moves, deletions, new entries by depth, changed files.
  std::vector<std::pair<queue::Action, remote::Op>> ops;
  // Replacing it releases the previous plan's transfers.
  std::optional<activity::PlanGuard> guard;
  // The round clears every stored NAME_REFUSED issue whose path is not here.
  PathSet refused_names;
  // path -> the remote entry to apply later, or none for a remote deletion to apply later.
  std::map<std::string, std::optional<remote::RemoteEntry>, std::less<>> pending;

  // Empty: no operation, no guard, no refused name, nothing pending.
  static Plan default_() { return Plan{}; }
};

}  // namespace quelt::drive::engine
