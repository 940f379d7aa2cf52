// Opening a local folder in the file manager and a web address in the browser. Failures are only
// logged: the user sees nothing happen, as with any launcher that finds no application.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

namespace quelt::ui {

void open_folder(GtkWindow* window, const std::filesystem::path& folder);

// Only http and https addresses with a host reach the launcher: links come from data, and another
// scheme could start any program. Anything else is logged "open uri: …" and opens nothing.
void open_uri(GtkWindow* window, const std::string& uri);

// Whether `uri` is an http or https address with a host.
bool is_web_address(const std::string& uri);

}  // namespace quelt::ui
