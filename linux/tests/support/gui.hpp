// A real display for widget tests: a private Xvfb server, GTK and libadwaita started on it once per
// test program, with the cairo renderer, no accessibility bus and temporary XDG folders.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quelt::test {

// Starts the display and GTK (once per process); false when Xvfb cannot start.
bool start_gui();

// The temporary home whose XDG folders the program sees.
const std::filesystem::path& gui_home();

// Runs the main context until `done` holds; false after `limit` (a safety net, not a measure).
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs the main context until it has nothing left to do right now, at least one frame.
void spin_frames(int frames = 3);

// Dispatches what the main context has ready until nothing is. Bounded by `limit` (a safety net):
// on a loaded machine a running animation can have its next frame due before each pass ends.
void drain_ready(std::chrono::milliseconds limit = std::chrono::seconds(2));

// Resizes a shown window and waits until its surface has the width.
bool resize_window(GtkWindow* window, int width, int height);

// The window as drawn now (its widget paintable rendered by the window's renderer), as a PNG.
bool save_screenshot(GtkWidget* window, const std::filesystem::path& png);

// A key press as the window would route it: its key controllers, then the focus widget (Enter and
// Space activate it). True when something took the key.
bool press_key(GtkWindow* window, guint keyval);

// A real primary click at the centre of `widget`, sent through the X server (XTest) so that it travels
// as a user's would. False when the X test extension cannot be had (the caller then skips).
bool click_widget(GtkWidget* widget);

// The widget's children, first to last.
std::vector<GtkWidget*> children(GtkWidget* widget);

// The first label under `root` (itself included, depth first) showing exactly `text`; nullptr when none.
GtkWidget* find_label(GtkWidget* root, const std::string& text);

// What `widget` shows, depth first, one line a widget: its kind, a list row's name and flags, hidden
// or not, its sorted style classes, a label's text, an image's icon, a tooltip, an opacity below 1.
// Two pages that show the same thing describe the same.
std::vector<std::string> described(GtkWidget* widget);

// The folder chooser once it shows. GtkFileChooserNative falls back to GTK's own chooser window when
// no portal runs, as in the tests; nullptr when none came.
GtkWidget* open_chooser();

// The folder the chooser shows once it settled on its first one (it takes no other before); the
// empty path when it never did.
std::filesystem::path chooser_folder(GtkWidget* chooser);

// The user walks into `folder` (made when missing) in a settled chooser and accepts it; false when
// the chooser never showed it.
bool choose_in(GtkWidget* chooser, const std::filesystem::path& folder);

}  // namespace quelt::test
