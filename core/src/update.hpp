// The self-update of the AppImage build: versions, the update feed's manifest, the download staged
// beside the AppImage and its verification. See update/updater.hpp for the updater itself.
#pragma once

#include "update/files.hpp"
#include "update/manifest.hpp"
#include "update/ready.hpp"
#include "update/signature.hpp"
#include "update/update_error.hpp"
#include "update/updater.hpp"
#include "update/version.hpp"
