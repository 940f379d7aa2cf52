// The write steps the engine takes inside a linked folder, resolved beneath its root as every read
// is (`Beneath`): no symbolic link below the root is followed, neither on the way nor at the end,
// and nothing outside the root is reached. Relative paths here often come from the server, so each
// piece must be a real name: an empty piece, "." or "..", a NUL byte or a leading "/" is refused
// (Io of kind InvalidInput) before any system call.
//
//   auto root = TRY(local::Beneath::open(link.local_root));
//   TRY_VOID(local::create_folders(root, "Docs/2025"));
//   TRY_VOID(local::rename_new(root, "Docs/a.pdf", "Docs/2025/a.pdf"));   // EEXIST when taken
//
// None of them replaces what is already at a target: a rename or a copy onto a taken place is the
// error EEXIST (`is_taken`). Blocking calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "drive/local/beneath.hpp"
#include "result.hpp"
#include "util/fd.hpp"

namespace quelt::drive::local {

// The pieces of a relative path for a write step; refused (InvalidInput): "", an empty piece, "."
// or "..", a NUL byte (never cut there), a leading "/".
Result<std::vector<std::string_view>> name_pieces(std::string_view rel);

// True for the error of a step whose target was taken.
bool is_taken(const error::Error& error);

// Moves `from` to `to` (both beneath the root), unless something is at `to` (EEXIST). A link at
// `from` is moved as a link, never followed.
Result<void> rename_new(const Beneath& root, std::string_view from, std::string_view to);

// Creates the folders of `rel` that are missing, piece by piece; a piece that is a link or a file
// fails (ELOOP, ENOTDIR, EEXIST) and nothing below it is made.
Result<void> create_folders(const Beneath& root, std::string_view rel);

// Copies the regular file `source` (a path of the engine's own, outside the link) to a new file
// at `to`, created exclusively (EEXIST when taken) and flushed; a failed copy leaves nothing there.
Result<void> copy_new(const Beneath& root, const std::filesystem::path& source, std::string_view to);

// The absolute path of `rel` once it is known to lie beneath the root with no link on its way
// (the entry itself may be one), for a step done by another library, such as the desktop's trash.
Result<std::filesystem::path> checked_path(const Beneath& root, std::string_view rel);

}  // namespace quelt::drive::local
