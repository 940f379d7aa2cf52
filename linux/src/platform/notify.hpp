// Desktop notifications of the single-instance application. Activating one runs the application
// action "app.open-target" with a target string that says where to go.
//
//   platform::notify::send(G_APPLICATION(app), notice);
//   // in the "open-target" handler:
//   if (auto target = platform::notify::target_from_string(text)) shell.open(*target);
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

#include "model/events.hpp"

namespace quelt::platform::notify {

// "channel:{organisation}:{channel}", "assistant", "drive", "signin", "home" or
// "notification:{id}". Ids are written as they are: an organisation id holding ":" reads back split
// at that colon.
std::string target_to_string(const model::events::Target& target);

// Reads a target string, byte for byte and case-sensitive; none for anything that is not one. The
// text may come from any process on the bus: it is only compared and split, nothing more.
std::optional<model::events::Target> target_from_string(std::string_view text);

// Shows the notice under its id (a later notice with the same id replaces it), its title, its body,
// and "app.open-target" with its target string as the default action. Returns at once; without a
// notification service the notice is lost silently. The application must be registered.
void send(GApplication* application, const model::events::Notice& notice);

}  // namespace quelt::platform::notify
