/*
 * Checks that the network watch returns the current availability and afterwards calls back only
 * when it changes. A small GObject class stands in for GIO's monitor, so a test can set the
 * availability and emit the signal itself. The last test uses the real default monitor instead.
 */
#include "platform/network.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <vector>

// A network monitor of the test's own: its availability is what the test sets, and it emits
// "network-changed" when the test says so, as GIO's monitors do.
struct TestMonitor {
  // Must stay the first member: GObject treats the instance as its parent, and the casts in this
  // file rely on the shared address.
  GObject parent;
  gboolean available;
};
struct TestMonitorClass {
  GObjectClass parent_class;
};

namespace {

// Starts at 1 because GObject reserves property id 0.
enum { kPropAvailable = 1, kPropMetered, kPropConnectivity };

// Empty because the tests call none of the interface's methods; the watch needs only the property
// and the signal.
void test_monitor_iface_init(GNetworkMonitorInterface*) {}

gboolean test_monitor_initable_init(GInitable*, GCancellable*, GError**) {
  return TRUE;
}
void test_monitor_initable_iface_init(GInitableIface* iface) {
  iface->init = test_monitor_initable_init;
}

}  // namespace

// A network monitor is also initable.
G_DEFINE_TYPE_WITH_CODE(TestMonitor, test_monitor, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, test_monitor_initable_iface_init)
                            G_IMPLEMENT_INTERFACE(G_TYPE_NETWORK_MONITOR, test_monitor_iface_init))

static void test_monitor_get_property(GObject* object, guint id, GValue* value, GParamSpec*) {
  auto* self = reinterpret_cast<TestMonitor*>(object);
  switch (id) {
    case kPropAvailable:
      g_value_set_boolean(value, self->available);
      break;
    case kPropMetered:
      g_value_set_boolean(value, FALSE);
      break;
    case kPropConnectivity:
      g_value_set_enum(value, G_NETWORK_CONNECTIVITY_FULL);
      break;
    default:
      break;
  }
}

static void test_monitor_class_init(TestMonitorClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = test_monitor_get_property;
  // The interface declares these three properties, and a class implementing it has to provide
  // them, even those the tests never vary.
  g_object_class_override_property(object_class, kPropAvailable, "network-available");
  g_object_class_override_property(object_class, kPropMetered, "network-metered");
  g_object_class_override_property(object_class, kPropConnectivity, "connectivity");
}

static void test_monitor_init(TestMonitor* self) {
  // Only a starting value; new_monitor() replaces it before the monitor is used.
  self->available = TRUE;
}

namespace quelt::platform::network {
namespace {

// The caller owns the one reference and has to release it.
GNetworkMonitor* new_monitor(bool available) {
  auto* monitor = static_cast<TestMonitor*>(g_object_new(test_monitor_get_type(), nullptr));
  monitor->available = available;
  return G_NETWORK_MONITOR(monitor);
}

void signal(GNetworkMonitor* monitor, bool available) {
  // Set before the signal goes out, so that a handler sees the same value in the property as in
  // the argument.
  reinterpret_cast<TestMonitor*>(monitor)->available = available;
  g_signal_emit_by_name(monitor, "network-changed", gboolean(available));
}

// In the first case the watch starts at true: two signals of true are silent, the first false
// calls, the second does not, and the final true calls again.
TEST(NetworkWatchTest, CallsOnlyWhenTheAvailabilityChanges) {
  const struct {
    bool first;
    std::vector<bool> signals;
    std::vector<bool> calls;
  } cases[] = {
      {true, {true, true, false, false, true}, {false, true}},
      {false, {false, true, true}, {true}},
      {true, {}, {}},
      {false, {true, false, true, false}, {true, false, true, false}},
  };
  for (const auto& c : cases) {
    GNetworkMonitor* monitor = new_monitor(c.first);
    std::vector<bool> calls;
    // The first value comes back as the result and not through the callback, so calls is still
    // empty here.
    EXPECT_EQ(watch_monitor(monitor, [&calls](bool available) { calls.push_back(available); }), c.first);
    for (bool s : c.signals) signal(monitor, s);
    EXPECT_EQ(calls, c.calls);
    // The watch holds no reference of its own, so the release below destroys the monitor.
    EXPECT_EQ(G_OBJECT(monitor)->ref_count, 1u);
    g_object_unref(monitor);  // the watch goes with the monitor
  }
}

TEST(NetworkWatchTest, TheDefaultMonitorGivesItsOwnValue) {
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  // Compared with the monitor itself, since the real value depends on the machine running the
  // test.
  EXPECT_EQ(watch([](bool) {}), g_network_monitor_get_network_available(monitor) != FALSE);
}

}  // namespace
}  // namespace quelt::platform::network
