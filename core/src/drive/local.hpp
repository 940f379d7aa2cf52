// The local side of a linked folder: file identities, reaching files beneath the root and the
// write steps taken there, the scan of the tree, the stabilizer and the watcher.
#pragma once

#include "drive/local/beneath.hpp"
#include "drive/local/file_id.hpp"
#include "drive/local/tree.hpp"
#include "drive/local/stabilizer.hpp"
#include "drive/local/watcher.hpp"
#include "drive/local/write.hpp"
