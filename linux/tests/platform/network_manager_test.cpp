// test-label: dbus
// The network watch over GIO's NetworkManager monitor, with python3-dbusmock's NetworkManager on a
// private bus standing in for the system bus. GLib's NetworkManager monitor follows NetworkManager's
// state in its "network-available" property but emits "network-changed" only for the kernel's route
// changes, which a private bus cannot make: here the first value is what can be checked end to end;
// the change rule is checked against a monitor of the test's own (network_test.cpp).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/network.hpp"
#include "support/dbus_session.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace quelt::platform::network {
namespace {

constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kPath = "/org/freedesktop/NetworkManager";
// NetworkManager's global states.
constexpr guint32 kDisconnected = 20;
constexpr guint32 kConnectedGlobal = 70;

void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void set_state(test::PrivateBus& bus, guint32 state) {
  GError* error = nullptr;
  GVariant* result = g_dbus_connection_call_sync(
      bus.connection(), kManager, kPath, "org.freedesktop.DBus.Mock", "SetGlobalConnectionState",
      g_variant_new("(u)", state), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (result == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return;
  }
  g_variant_unref(result);
}

TEST(NetworkManagerWatchTest, TheFirstValueIsNetworkManagersAndItsMonitorFollows) {
  test::PrivateBus bus;
  test::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  test::ScopedEnv choice("GIO_USE_NETWORK_MONITOR", "networkmanager");
  // The system interpreter, which has the Debian package: the test may run under another first in PATH.
  test::Child manager =
      test::Child::spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "networkmanager"},
                         {{"PATH", "/usr/bin:/bin"}, {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(bus.wait_for_name(kManager));
  set_state(bus, kDisconnected);

  std::vector<bool> calls;
  EXPECT_FALSE(watch([&calls](bool available) { calls.push_back(available); }));
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  ASSERT_STREQ(G_OBJECT_TYPE_NAME(monitor), "GNetworkMonitorNM");

  set_state(bus, kConnectedGlobal);
  EXPECT_TRUE(test::eventually([&] {
    drain();
    return g_network_monitor_get_network_available(monitor) != FALSE;
  }));
  // Whatever the monitor emitted meanwhile, the watch reported only changes.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_NE(calls[i], i == 0 ? false : bool(calls[i - 1]));
}

}  // namespace
}  // namespace quelt::platform::network
