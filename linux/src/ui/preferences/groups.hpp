// The network page's groups, one source each; only network.cpp builds them.
#pragma once

#include <adwaita.h>

#include <memory>

#include "ffi.hpp"
#include "util/glib.hpp"

namespace quelt::ui {
class Ctx;
}

namespace quelt::ui::preferences {

// Keeps `state` as long as `widget` lives (its handlers hold the state weakly).
template <class T>
void keep_with(GtkWidget* widget, const char* key, std::shared_ptr<T> state) {
  g_object_set_data_full(G_OBJECT(widget), key, util::GUserData<std::shared_ptr<T>>::make(std::move(state)),
                         &util::GUserData<std::shared_ptr<T>>::release);
}

// "Drive": the sync mode and, in sync-everything, its folder.
GtkWidget* drive_group(const std::shared_ptr<Ctx>& ctx,
                       const ffi::drive::everything::DriveEverythingInfo& state);
// "Synchronisation": the upload and download limits.
GtkWidget* limits_group(const std::shared_ptr<Ctx>& ctx, const ffi::NetworkSettings& settings);
// "Réseau": the proxy.
GtkWidget* proxy_group(const std::shared_ptr<Ctx>& ctx, const ffi::NetworkSettings& settings);
// "Session": memory or the session file.
GtkWidget* session_group(const std::shared_ptr<Ctx>& ctx, ffi::SessionPersistence persistence);

}  // namespace quelt::ui::preferences
