/*
 * Passes folders and web addresses to the toolkit's launcher and logs the failures it reports.
 * `open_uri` asks `is_web_address` first, so a refused address stops there.
 */
#include "ui/launch.hpp"

#include <spdlog/spdlog.h>

#include "ui/compat/launch.hpp"

namespace quelt::ui {

void open_folder(GtkWindow* window, const std::filesystem::path& folder) {
  // The callback captures nothing, so it does not matter whether the caller still exists when the
  // answer comes.
  compat::open_folder(GTK_WIDGET(window), folder, [](Result<void> done) {
    if (!done) spdlog::warn("open folder: {}", done.error().debug());
  });
}

bool is_web_address(const std::string& uri) {
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  // Scheme case is ignored, so "HTTPS" passes, while "mailto" or an empty host fails. Both strings
  // belong to `parsed`, so the verdict is computed before the unref.
  bool web = scheme &&
             (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) && host &&
             *host;
  g_uri_unref(parsed);
  return web;
}

void open_uri(GtkWindow* window, const std::string& uri) {
  if (!is_web_address(uri)) {
    // The address itself stays out of the log: it may carry a token.
    spdlog::warn("open uri: {}", "not a web address, not opened");
    return;
  }
  compat::open_uri(GTK_WIDGET(window), uri, [](Result<void> done) {
    if (!done) spdlog::warn("open uri: {}", done.error().debug());
  });
}

}  // namespace quelt::ui
