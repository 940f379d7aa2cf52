// The desktop's own settings file ("settings.json" in "quelt-desktop" under the user's configuration
// directory) and the session autostart entry. Plain files, no interface: read at launch before any
// window exists, then kept in memory by the interface context and written back whole on each change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace quelt::model::events {
enum class NoticeKind : std::uint8_t;  // model/events.hpp
}

namespace quelt::model::settings {

// An organisation of the account as last seen.
struct KnownOrganisation {
  std::string id;
  std::string name;

  bool operator==(const KnownOrganisation&) const = default;
};

struct Settings {
  std::vector<KnownOrganisation> organisations;
  std::vector<std::string> paused_links;  // ids of the linked folders the user paused
  bool autostart = true;
  bool notifications = true;  // master switch of desktop notifications
  bool notify_quelt = true;
  bool notify_messages = true;
  bool notify_assistant = true;
  bool notify_drive = true;
  bool crash_reports = true;
  bool autostart_offered = false;  // the shell's one-time autostart offer has happened

  bool operator==(const Settings&) const = default;

  // Whether a notice of that kind may be sent now. The signed-in notice always may: the user is
  // waiting for it. The others need no pause, the master switch and their own switch.
  bool says(events::NoticeKind kind, bool paused) const;

  // Reads "settings.json" in `folder`. Never fails: a missing, unreadable or invalid file (not an
  // object, a known key twice, a known key of the wrong type, an organisation without "id" or
  // "name") gives the defaults, silently, and the file stays as it is until the next save.
  // Unknown keys are skipped and dropped by the next save.
  static Settings load(const std::filesystem::path& folder);

  // Writes the whole file: the folder with its parents, then "settings.json.tmp" (created or
  // truncated), written, flushed to disk and renamed over "settings.json". On failure the error comes
  // back and a temporary already made is left for the next save to truncate.
  static Result<void> save(const Settings& settings, const std::filesystem::path& folder);
};

// The file's text: two-space indent, keys in their fixed order, no final newline.
std::string to_text(const Settings& settings);

// The user's configuration directory: XDG_CONFIG_HOME when absolute, else ".config" in the home
// directory, else the relative ".config".
std::filesystem::path config_dir();

// The folder of the settings file in `config_dir`.
std::filesystem::path settings_folder(const std::filesystem::path& config_dir);

// "autostart/fr.queltapp.Desktop.desktop" in `config_dir`.
std::filesystem::path autostart_path(const std::filesystem::path& config_dir);

// The Exec value of the autostart entry: the AppImage path when given and not empty, else the
// executable's path (lossily UTF-8), quoted as desktop entries ask when it holds a reserved
// character, every "%" doubled, then " --background".
std::string exec_line(const std::optional<std::filesystem::path>& appimage,
                      const std::filesystem::path& executable);

// On: writes the entry through "<entry>.tmp" and a rename (no flush to disk: the entry can be made
// again). Off: removes it; a missing entry is success.
Result<void> set_autostart(const std::filesystem::path& config_dir, bool enabled, std::string_view exec);

}  // namespace quelt::model::settings
