// GTK 4.8's scrolled window connects to the display's settings when realized but, when unrealized,
// disconnects another function: every scrolled window ever realized (each preferences page, each
// popover menu shown) leaves a handler on the settings, and a change of the overlay-scrolling
// setting then calls it on a freed widget.
#pragma once

namespace quelt::ui::compat {

// Removes a scrolled window's settings handler as it is unrealized, for the whole process; once is
// enough, later calls do nothing.
void mend_scrolled_windows();

}  // namespace quelt::ui::compat
