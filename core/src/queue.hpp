// The offline action queue: every write of the user to the server, stored per lane in the account's
// state database and replayed in order with idempotency keys by one runner per account.
#pragma once

#include "queue/action.hpp"   // IWYU pragma: export
#include "queue/event.hpp"    // IWYU pragma: export
#include "queue/handler.hpp"  // IWYU pragma: export
#include "queue/runner.hpp"   // IWYU pragma: export
#include "queue/store.hpp"    // IWYU pragma: export
