#include "platform/network.hpp"
#include "util/glib.hpp"

#include <utility>

namespace quelt::platform::network {
namespace {

struct Watch {
  std::function<void(bool)> changed;
  bool last = false;
};

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  Watch* watch = &util::GUserData<Watch>::of(data);
  const bool now = available != FALSE;
  const bool before = std::exchange(watch->last, now);
  // Monitors repeat the signal for route changes that leave the availability as it was.
  if (now != before) watch->changed(now);
}

}  // namespace

bool watch_monitor(GNetworkMonitor* monitor, std::function<void(bool)> changed) {
  const bool available = g_network_monitor_get_network_available(monitor) != FALSE;
  gpointer watch = util::GUserData<Watch>::make(std::move(changed), available);
  if (g_signal_connect_data(monitor, "network-changed", G_CALLBACK(on_network_changed), watch,
                            util::GUserData<Watch>::release_closure, GConnectFlags{}) == 0) {
    util::GUserData<Watch>::release(watch);  // not a monitor: GLib has said so
  }
  return available;
}

bool watch(std::function<void(bool)> changed) {
  // The default monitor is a process-wide singleton: it and the connection stay for good.
  return watch_monitor(g_network_monitor_get_default(), std::move(changed));
}

}  // namespace quelt::platform::network
