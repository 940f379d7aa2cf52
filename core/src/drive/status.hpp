// The sync status board and its parts: path states, path rules, known-path hashes, the lookup
// index and the change log.
#pragma once

#include "drive/status/board.hpp"    // IWYU pragma: export
#include "drive/status/changes.hpp"  // IWYU pragma: export
#include "drive/status/hash.hpp"     // IWYU pragma: export
#include "drive/status/index.hpp"    // IWYU pragma: export
#include "drive/status/known.hpp"    // IWYU pragma: export
#include "drive/status/rules.hpp"    // IWYU pragma: export
#include "drive/status/state.hpp"    // IWYU pragma: export
