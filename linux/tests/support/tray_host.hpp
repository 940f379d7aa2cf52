// The other side of the tray item on a private bus: a small StatusNotifierWatcher that records the
// items registered with it, and a host that reads an item the way a panel does (Properties.GetAll,
// the menu's layout, clicks) and records the item's change signals. Each serves from a thread of its
// own with its own connection.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelt::test {

// A connection served by a thread of its own, its main context running until destruction.
class BusPeer {
 public:
  explicit BusPeer(const std::string& bus_address);
  virtual ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  GDBusConnection* connection() const { return m_connection; }
  const std::string& unique_name() const { return m_unique_name; }

 protected:
  // Runs `work` on the peer's thread and waits for it (registrations must be made there).
  void on_thread(const std::function<void()>& work);
  // Stops the thread; a subclass calls it first in its destructor, before its own members go.
  void stop();

 private:
  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  GDBusConnection* m_connection = nullptr;
  std::string m_unique_name;
  std::thread m_thread;
};

struct WatcherOptions {
  // Every registration is answered with "org.freedesktop.DBus.Error.Failed".
  bool refuse = false;
  // Registrations are recorded but never answered.
  bool silent = false;
};

class FakeWatcher : public BusPeer {
 public:
  // Owns "org.kde.StatusNotifierWatcher" once this returns.
  FakeWatcher(const std::string& bus_address, WatcherOptions options = {});
  ~FakeWatcher() override;

  struct Registration {
    std::string service;  // what the item gave
    std::string sender;   // the unique name it called from
  };
  std::vector<Registration> registrations() const;
  // Waits until at least `count` registrations arrived; false after `limit` (a safety net).
  bool wait_for_registrations(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Internal: one call, on the watcher's thread.
  void answer(const gchar* sender, const gchar* method, GVariant* parameters,
              GDBusMethodInvocation* invocation);

 private:
  WatcherOptions m_options;
  guint m_registration = 0;
  mutable std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::vector<Registration> m_registrations;
  std::vector<GDBusMethodInvocation*> m_unanswered;
};

// A menu entry as a host lays it out: depth 0 under the root.
struct HostEntry {
  std::int32_t id = 0;
  int depth = 0;
  std::string type;  // "separator" or empty
  std::string label;
  std::string icon_name;
  bool enabled = true;  // an absent "enabled" means true
  bool submenu = false;
};

class TrayHost : public BusPeer {
 public:
  // Records the change signals of every item on the bus.
  explicit TrayHost(const std::string& bus_address);
  ~TrayHost() override;

  // The item's properties (Properties.GetAll), or the error text.
  GVariant* get_all(const std::string& item, std::string* error = nullptr);
  // The menu flattened in order, with the layout's revision.
  std::vector<HostEntry> menu(const std::string& item, std::uint32_t* revision = nullptr);
  // A click on a menu entry; the error text of the reply, empty when it succeeded.
  std::string click(const std::string& item, std::int32_t id);
  // Any menu Event, with a payload of the caller's choice (its signature is checked by the item).
  std::string event(const std::string& item, GVariant* parameters);
  std::string activate(const std::string& item);

  // The names of the signals received so far ("NewIcon", "LayoutUpdated"…), oldest first.
  std::vector<std::string> signals() const;
  void clear_signals();
  // Waits until a signal named `name` was received; false after `limit`.
  bool wait_for_signal(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until at least `count` signals were received; false after `limit`.
  bool wait_for_signals(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Internal: on the host's thread.
  void received(const gchar* name);

 private:
  guint m_subscription = 0;
  mutable std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::vector<std::string> m_signals;
};

// Reading an a{sv} of properties.
std::string string_property(GVariant* properties, const char* name);
std::int32_t int_property(GVariant* properties, const char* name);

// The real program's item read as a panel does, its calls asked again when one timed out on a
// loaded machine: the menu (empty when it never answered within `limit`); its top-level labels, a
// separator as "—"; the id of the entry so labelled at any depth (0 when none).
std::vector<HostEntry> menu_when_answered(TrayHost& host, const std::string& item,
                                          std::chrono::milliseconds limit = std::chrono::seconds(300));
std::vector<std::string> top_labels(TrayHost& host, const std::string& item);
std::int32_t entry_id(TrayHost& host, const std::string& item, const std::string& label);

}  // namespace quelt::test
