// Two questions the engine asks before it deletes a folder on one side, answered from what is
// stored and what the other side lists. Pure functions of their arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "drive/engine/store.hpp"
#include "drive/remote/records.hpp"

namespace quelt::drive::engine {

// Whether the listed remote entries hold something this computer has not synchronised: an entry
// with no stored item at its path, another folder flag, or (for a file) another version (two absent
// versions are equal). An empty listing holds nothing new; with nothing stored, any entry is new.
bool unseen(std::span<const remote::RemoteEntry> listed, const ItemMap& stored);

// Whether a deletion at `path` must wait because every stored item at or under it (every item for
// an empty path) is a folder whose own refused paths block it: no file among them, and each folder
// with a non-empty path has a refused path at or under it. Nothing refused: never stuck.
bool stuck(const ItemMap& stored, std::span<const std::string> refused, std::string_view path);

}  // namespace quelt::drive::engine
