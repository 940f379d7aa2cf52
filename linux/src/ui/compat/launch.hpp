// Opening addresses and folders with the desktop's default applications, and choosing a folder
// (GTK 4.10's launchers and file dialog are not in 4.8).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "result.hpp"
#include "ui/compat/widget.hpp"

namespace quelt::ui::compat {

// Opens `uri` with its default application, through `parent`'s display. `done` gets the outcome
// on the main thread (an address no application takes is an error).
void open_uri(GtkWidget* parent, const std::string& uri, std::function<void(Result<void>)> done);

// Opens the folder (as a file:// address) in the default file manager.
void open_folder(GtkWidget* parent, const std::filesystem::path& folder, std::function<void(Result<void>)> done);

// Asks for a folder; `done` gets it, an empty path when the chosen location has no local path, or
// none when the user cancelled.
void choose_folder(GtkWindow* parent, const std::string& title, const std::string& accept_label,
                   const std::optional<std::filesystem::path>& initial,
                   std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace quelt::ui::compat
