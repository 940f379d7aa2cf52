// The row of one linked folder on the Drive page: an expander row with the state icon, the title and
// state or progress line, a thin progress bar and the pause toggle, and when expanded the local
// folder, the remote place, "Synchroniser maintenant" and "Délier ce dossier…". The widgets are
// built once per link and filled at every redraw; the state icon is rebuilt only when it changes.
// Main thread only.
#pragma once

#include <adwaita.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/drive_records.hpp"
#include "model/time.hpp"
#include "ui/compat/rows.hpp"

namespace quelt::ui::drive {

struct LinkWidgets {
  std::string id;
  GtkWidget* expander = nullptr;  // AdwExpanderRow
  GtkWidget* icon_box = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* pause_button = nullptr;
  GtkWidget* local_row = nullptr;   // "Sur cet ordinateur"
  GtkWidget* remote_row = nullptr;  // "Dans le Drive"
  std::shared_ptr<compat::ButtonRow> sync_row;
  std::shared_ptr<compat::ButtonRow> unlink_row;
  std::string icon_key;  // what the icon box shows now: "spinner", or "{icon}:{tone}"
};

// What the row's buttons do, each given the link's id.
struct LinkHandlers {
  std::function<void(const std::string&)> toggle_pause;
  std::function<void(const std::string&)> open_local;
  std::function<void(const std::string&)> sync_now;
  std::function<void(const std::string&)> unlink;
};

// The widgets of the link `id`, empty until filled; the caller places `expander`.
LinkWidgets link_widgets(const std::string& id, const LinkHandlers& handlers);

// Draws the link and its work in `activity` into its widgets.
void fill(LinkWidgets& widgets, const ffi::drive::DriveLinkInfo& link,
          const ffi::drive::DriveActivity& activity, model::time::Instant now,
          std::optional<std::string_view> home);

}  // namespace quelt::ui::drive
