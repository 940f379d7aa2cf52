// Whether the network is available, now and whenever that changes, from GIO's network monitor.
//
//   bool online = platform::network::watch([weak](bool available) { ... });
#pragma once

#include <gio/gio.h>

#include <functional>

namespace quelt::platform::network {

// Reads the monitor's availability, then calls `changed` on each "network-changed" that brings a
// value different from the last one. The connection lasts as long as the process. Returns the
// availability read first. On the GTK main thread.
bool watch_monitor(GNetworkMonitor* monitor, std::function<void(bool)> changed);

// watch_monitor on the desktop's default monitor.
bool watch(std::function<void(bool)> changed);

}  // namespace quelt::platform::network
