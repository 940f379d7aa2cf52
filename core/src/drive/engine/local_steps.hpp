// The engine's steps that put a file under a new name inside a linked folder, or move one to the
// trash, built on the local tree's write steps beneath the root: a kept-aside file or a conflict
// copy takes the first free variant of its name (" 2", " 3", … before the extension) and never
// replaces a file that appeared there after a check.
//
//   auto root = TRY(local::Beneath::open(link.local_root));
//   const std::string kept = TRY(rename_free(root, "a/rapport.pdf", "a/rapport (non envoyé).pdf"));
//
// Blocking calls: run them on the blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "drive/engine/config.hpp"
#include "drive/local/beneath.hpp"
#include "result.hpp"

namespace quelt::drive::engine {

// Moves `from` to `to`, or to its first free variant; gives the relative path used.
Result<std::string> rename_free(const local::Beneath& root, std::string_view from, std::string_view to);

// Copies the engine's own file `source` to a new file at `to`, or at its first free variant; gives
// the relative path used.
Result<std::string> copy_free(const local::Beneath& root, const std::filesystem::path& source,
                              std::string_view to);

// Hands `rel`, checked beneath the root, to the trash.
Result<void> trash_beneath(const local::Beneath& root, std::string_view rel, LocalTrash& trash);

}  // namespace quelt::drive::engine
