// The tray item: a StatusNotifierItem with its DBusMenu menu on the session bus, served from a thread of
// its own so that the GUI thread never speaks D-Bus. The item's picture and name tell the account's
// state; its menu holds the state lines and a few quick commands, which come back to the GUI thread
// over a channel as TrayCommand values.
//
//   auto [tx, rx] = platform::channel::unbounded<TrayCommand>();
//   std::optional<TrayHandle> tray = TrayHandle::spawn(state, tx);   // none: run without a tray item
//   tray->update(next_state, signed_in);                             // blocks until the tray has it
//   tray->shutdown();                                                // returns at once
//
// Threads: every handle operation belongs to the GUI thread. The item sits behind one lock shared with
// the tray thread; the GUI thread holds it only while it changes fields, never while it waits for the
// tray thread's acknowledgement, and the tray thread never waits for the GUI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "model/status.hpp"
#include "pause/choice.hpp"
#include "platform/channel.hpp"
#include "platform/icons.hpp"

namespace quelt::platform::tray {

// A command from the item to the GUI thread.
struct TrayCommand {
  struct Open {
    bool operator==(const Open&) const = default;
  };
  struct SyncNow {
    bool operator==(const SyncNow&) const = default;
  };
  struct RestartToUpdate {
    bool operator==(const RestartToUpdate&) const = default;
  };
  struct Pause {
    pause::PauseChoice choice;
    bool operator==(const Pause&) const = default;
  };
  struct Resume {
    bool operator==(const Resume&) const = default;
  };
  struct Quit {
    bool operator==(const Quit&) const = default;
  };
  // No entry sends this one: a watcher that came after the start refused the item, so no panel
  // shows it and the program goes on as without a tray item.
  struct Refused {
    bool operator==(const Refused&) const = default;
  };

  std::variant<Open, SyncNow, RestartToUpdate, Pause, Resume, Quit, Refused> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const TrayCommand&) const = default;
};

using CommandSender = channel::Sender<TrayCommand>;

// One entry of the item's menu, as the menu protocol numbers it. Labels are ready for the protocol:
// "_" doubled, since a single one marks a mnemonic.
struct MenuEntry {
  enum class Kind { Standard, Separator };

  std::int32_t id = 0;
  Kind kind = Kind::Standard;
  std::string label;
  std::string icon_name;  // empty: none
  bool enabled = true;
  std::optional<TrayCommand> command;
  std::vector<MenuEntry> children;  // a submenu's entries
};

// The tooltip: an icon name, pixmaps, a title and a description.
struct ToolTip {
  std::string icon_name;
  std::vector<icons::Pixmap> pixmaps;
  std::string title;
  std::string description;
};

// What the host must be told after a change.
struct Changes {
  bool icon = false;
  bool status = false;
  bool tool_tip = false;
  bool menu = false;

  Changes& operator|=(const Changes& other);
  bool any() const { return icon || status || tool_tip || menu; }
};

// The item itself: its fields and the values the tray service serves from them. Not thread-safe: the
// service guards it with its lock.
class QueltTray {
 public:
  // The given state with its pixmaps (paused flag off), no update or resume label, signed out.
  QueltTray(model::status::TrayState state, std::vector<icons::Pixmap> icons, CommandSender commands);

  const model::status::TrayState& state() const { return m_state; }
  bool paused() const { return m_resume_label.has_value(); }

  std::string id() const;
  std::string title() const;
  std::string status() const;
  std::string icon_name() const;
  const std::vector<icons::Pixmap>& icon_pixmap() const { return m_icons; }
  ToolTip tool_tip() const;
  // The menu's entries under its root, rebuilt from the fields.
  std::vector<MenuEntry> menu() const;
  // A primary click on the icon.
  void activate() const;
  // A click on the menu entry `id`: its command goes out when the entry is shown, enabled and has
  // one; anything else does nothing. True when a command was sent.
  bool clicked(std::int32_t id) const;
  // A watcher refused a registration made after the start: tells the GUI thread.
  void refused() const;

  // The changes of the handle's operations; `icons`, when given, replace the pixmaps.
  Changes update(model::status::TrayState state, bool signed_in,
                 std::optional<std::vector<icons::Pixmap>> icons);
  Changes set_pause(std::optional<std::string> resume_label, std::optional<std::vector<icons::Pixmap>> icons);
  Changes set_update(std::optional<std::string> update_label);
  // Lets go of the channel, so that the pump can end once the tray thread has.
  void drop_commands();

 private:
  void send(TrayCommand command) const;

  model::status::TrayState m_state;
  std::vector<icons::Pixmap> m_icons;
  std::optional<std::string> m_update_label;
  std::optional<std::string> m_resume_label;
  std::optional<CommandSender> m_commands;
  bool m_signed_in = false;
};

// How the item starts; the defaults are the real ones.
struct SpawnOptions {
  // The bus to serve on; none: the session bus.
  std::optional<std::string> bus_address;
  // Present under Flatpak, where the item takes no well-known name of its own.
  std::filesystem::path flatpak_info = "/.flatpak-info";
  // How long the watcher may take to answer the registration; none: GDBus's default.
  std::optional<int> register_timeout_ms;
};

class Service;

class TrayHandle {
 public:
  // Exports the item and registers it with the StatusNotifierWatcher, waiting for both, then serves
  // it from a new thread. None, with a warning logged, when the bus cannot be reached, the item
  // cannot be exported or the watcher refuses it; a watcher that is not there yet is no failure.
  static std::optional<TrayHandle> spawn(model::status::TrayState state, CommandSender commands,
                                         const SpawnOptions& options = {});

  TrayHandle(TrayHandle&&) noexcept;
  TrayHandle& operator=(TrayHandle&&) noexcept;
  TrayHandle(const TrayHandle&) = delete;
  TrayHandle& operator=(const TrayHandle&) = delete;
  // Stops the tray thread and waits for it to end.
  ~TrayHandle();

  // The new state and signed-in flag; the pixmaps are redrawn only when the level changes.
  void update(model::status::TrayState state, bool signed_in);
  // The resume label while account notifications are paused, none otherwise.
  void set_pause(std::optional<std::string> resume_label);
  // The update entry's label while a downloaded update waits for a restart, none otherwise.
  void set_update(std::optional<std::string> update_label);
  // Asks the tray thread to stop, without waiting.
  void shutdown();

 private:
  TrayHandle(std::unique_ptr<Service> service, std::thread thread);

  std::unique_ptr<Service> m_service;
  std::thread m_thread;
};

}  // namespace quelt::platform::tray
