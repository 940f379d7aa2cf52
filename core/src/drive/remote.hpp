// The drive's remote stores: the contract the sync engine calls (RemoteDrive), the records kept
// as JSON, the upload state store, the request helpers both stores share, and the two stores.
#pragma once

#include "drive/remote/contract.hpp"      // IWYU pragma: export
#include "drive/remote/helpers.hpp"       // IWYU pragma: export
#include "drive/remote/records.hpp"       // IWYU pragma: export
#include "drive/remote/source.hpp"        // IWYU pragma: export
#include "drive/remote/upload_store.hpp"  // IWYU pragma: export
#include "drive/remote/zovovu.hpp"        // IWYU pragma: export
