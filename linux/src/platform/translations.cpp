#include "platform/translations.hpp"

#include <libintl.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "util/utf8.hpp"

namespace quelt::platform {

void use_bundled_catalogs() {
  const char* appdir = std::getenv("APPDIR");
  if (appdir == nullptr || *appdir == '\0' || !util::is_valid_utf8(appdir)) return;
  const std::filesystem::path locale = std::filesystem::path(appdir) / "usr/share/locale";
  std::error_code error;
  if (!std::filesystem::is_directory(locale, error)) return;
  // The path comes from a C string, so it holds no NUL byte: bindtextdomain sees all of it.
  for (const char* domain : {"gtk40", "libadwaita", "glib20"}) bindtextdomain(domain, locale.c_str());
}

std::string libadwaita_word() {
  return util::to_valid_utf8(dgettext("libadwaita", "Details"));
}

}  // namespace quelt::platform
