// Confirmation dialogs, and waiting for a dialog to be gone.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "ui/compat/dialog.hpp"
#include "ui/task.hpp"

namespace quelt::ui {

// An alert dialog over `window` with the responses "cancel" ("Annuler": the default and the close
// response) and "confirm" (`confirm_label`, destructive or suggested). Gives true exactly when
// "confirm" was chosen; Escape, the close response, or the dialog going with its window give false.
// The awaiting task resumes from the main loop once the dialog is closed.
Callback<bool> confirm(GtkWindow* window, std::string heading, std::string body, std::string confirm_label,
                       bool destructive);

// Runs `step` once, when the dialog is gone or has left the widget tree, or 2 s from now at the
// latest; checked every 20 ms. Holds the dialog weakly.
void when_gone(const std::shared_ptr<compat::Dialog>& dialog, std::function<void()> step);

}  // namespace quelt::ui
