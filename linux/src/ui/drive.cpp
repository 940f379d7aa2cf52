/*
 * Small conversions for the drive views: text to markup-safe text, paths to valid UTF-8, the home
 * folder and the style class of a tone. Strings allocated by GLib are held by a smart pointer and
 * copied into the result, so callers never free anything.
 */
#include "ui/drive.hpp"

#include <glib.h>

#include <memory>

namespace quelt::ui::drive {

std::string glib_escape(std::string_view text) {
  // A string view need not end in a null byte, hence the explicit length.
  const std::unique_ptr<gchar, decltype(&g_free)> escaped(
      g_markup_escape_text(text.data(), static_cast<gssize>(text.size())), &g_free);
  return escaped.get();
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  const std::unique_ptr<gchar, decltype(&g_free)> valid(
      g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size())), &g_free);
  return valid.get();
}

// The view points into memory owned by GLib, so nothing is copied.
std::optional<std::string_view> home() {
  const char* dir = g_get_home_dir();
  if (dir == nullptr) return std::nullopt;
  return std::string_view(dir);
}

std::optional<std::string_view> tone_class(model::drive::Tone tone) {
  switch (tone) {
    case model::drive::Tone::Plain:
      return std::nullopt;
    case model::drive::Tone::Busy:
      return "accent";
    case model::drive::Tone::Warning:
      return "warning";
    case model::drive::Tone::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators.
  return std::nullopt;
}

}  // namespace quelt::ui::drive
