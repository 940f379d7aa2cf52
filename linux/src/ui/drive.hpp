// What the Drive page, the folder-linking dialog and the sync-everything view share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/drive.hpp"

namespace quelt::ui::drive {

// GLib markup escaping: libadwaita rows read their titles and subtitles as markup, so every text
// that comes from drive records or user data goes through this first.
std::string glib_escape(std::string_view text);

// The path as text, invalid UTF-8 replaced by U+FFFD: what the core is given and what is shown.
std::string path_text(const std::filesystem::path& path);

// The user's home folder as GLib sees it, for the shown paths; none when it has none.
std::optional<std::string_view> home();

// The style class of a tone: none, "accent", "warning" or "error".
std::optional<std::string_view> tone_class(model::drive::Tone tone);

}  // namespace quelt::ui::drive
