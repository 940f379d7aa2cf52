// The drive sync engine: its configuration and choice of remote store, the sync state store, the
// engine object with its link runtimes, and the drive lane of the offline queue.
#pragma once

#include "drive/engine/config.hpp"  // IWYU pragma: export
#include "drive/engine/engine.hpp"  // IWYU pragma: export
#include "drive/engine/lane.hpp"    // IWYU pragma: export
#include "drive/engine/store.hpp"   // IWYU pragma: export
// Issues and holds, the names of kept copies, the steps beneath a link's root, the round's report.
#include "drive/engine/conflict_names.hpp"  // IWYU pragma: export
#include "drive/engine/issues.hpp"          // IWYU pragma: export
#include "drive/engine/local_steps.hpp"     // IWYU pragma: export
#include "drive/engine/report.hpp"          // IWYU pragma: export
