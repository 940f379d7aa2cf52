// The "Rester connecté" help: how to install a keychain service, the command of the user's
// distribution first and every command copyable. The session banners' "Installer un trousseau"
// opens it. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model/keychain.hpp"
#include "ui/compat/dialog.hpp"

namespace quelt::ui::keychain {

// Where the os-release text is read, first readable wins.
inline const std::vector<std::filesystem::path>& os_release_paths() {
  static const std::vector<std::filesystem::path> paths{"/etc/os-release", "/usr/lib/os-release"};
  return paths;
}

// The text of the first readable file of `paths`; none when none is.
std::optional<std::string> read_os_release(
    const std::vector<std::filesystem::path>& paths = os_release_paths());

// Opens the help dialog on `window` and returns it (none when the window has no dialog host).
std::shared_ptr<compat::AlertDialog> show_help(
    GtkWindow* window, const std::vector<std::filesystem::path>& paths = os_release_paths());

// The dialog's content: each family's heading and command, then the restart and GPG notes.
GtkWidget* body(const model::keychain::KeychainHelp& help);

// One command in a card with a copy button; a click puts it on the clipboard and the button then
// reads "Copié" for as long as it lives.
GtkWidget* command(const std::string& text);

}  // namespace quelt::ui::keychain
