/*
 * Puts the test process itself on a private X server and drives its GTK widgets there. start_gui
 * has to come first: it starts the server, points the environment at it and only then initialises
 * GTK. The waiting helpers run the default main context through spin_until, so application
 * callbacks run inside them and widgets can change or vanish during a wait. The remaining
 * functions press keys, click, take pictures, search and describe widget trees, and operate the
 * folder chooser.
 */
#include "support/gui.hpp"

#include <adwaita.h>
#include <dlfcn.h>
#include <gdk/x11/gdkx.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/dbus_session.hpp"
#include "support/temp_dir.hpp"

namespace quelt::test {
namespace {

// Members are destroyed in reverse order, so `xvfb` goes before the `home` folder.
struct Display {
  TempDir home;
  Child xvfb;
  bool ok = false;
};

// Lives to the end of the process: the server stops and the home goes after main() returns.
Display& display() {
  static Display d;
  return d;
}

// Stops at the newline, at end of file or on a read error; a server that ends without giving its
// number therefore yields an empty string.
std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}


// Writes one line per widget, parents before children and without indentation. A visible label
// with the class "title" and the text Hello gives: GtkLabel .title "Hello".
void describe_into(GtkWidget* widget, std::vector<std::string>& out) {
  std::string line = G_OBJECT_TYPE_NAME(widget);
  if (GTK_IS_LIST_BOX_ROW(widget)) {
    line += fmt::format(" #{} {}{}", gtk_widget_get_name(widget),
                        gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(widget)) ? "activatable" : "passive",
                        gtk_list_box_row_get_selectable(GTK_LIST_BOX_ROW(widget)) ? " selectable" : "");
  }
  // This is the widget's own flag: a child inside a hidden parent is not marked hidden itself.
  if (!gtk_widget_get_visible(widget)) line += " hidden";
  char** classes = gtk_widget_get_css_classes(widget);
  // The names are copied because the array is freed on the next line, and sorted so that the
  // description does not depend on the order in which classes were added.
  std::vector<std::string> sorted(classes, classes + g_strv_length(classes));
  g_strfreev(classes);
  std::sort(sorted.begin(), sorted.end());
  for (const auto& c : sorted) line += fmt::format(" .{}", c);
  if (GTK_IS_LABEL(widget)) line += fmt::format(" \"{}\"", gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_IMAGE(widget) && gtk_image_get_icon_name(GTK_IMAGE(widget)))
    line += fmt::format(" icon={}", gtk_image_get_icon_name(GTK_IMAGE(widget)));
  if (const char* tip = gtk_widget_get_tooltip_text(widget)) line += fmt::format(" tip={}", tip);
  if (gtk_widget_get_opacity(widget) != 1.0) line += fmt::format(" opacity={}", gtk_widget_get_opacity(widget));
  out.push_back(std::move(line));
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) describe_into(c, out);
}

}  // namespace

bool start_gui() {
  // The first call decides for the whole process: later calls return its result, and a failed
  // start is not tried again.
  static bool started = false;
  Display& d = display();
  if (started) return d.ok;
  started = true;
  int read_end = -1;
  std::map<std::string, std::string> env{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  d.xvfb = Child::spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                         "-noreset", "-dpi", "96"},
                        env, std::nullopt, 3, &read_end);
  std::string number = read_line(read_end);
  ::close(read_end);
  if (number.empty()) return false;
  auto home = d.home.path();
  for (const char* dir : {".config", ".local/share", ".cache", "run"}) std::filesystem::create_directories(home / dir);
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  // The variables are set before gtk_init_check, since GDK reads the display and backend when it
  // opens the display, and GLib keeps the XDG folders it finds on first use.
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("GSK_RENDERER", "cairo", 1);
  // Drawn without OpenGL, so no GL driver is loaded at all: Mesa's unloaded driver leaves an
  // allocation the leak check cannot trace to a library.
  setenv("GDK_DEBUG", "gl-disable", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  // Returns false when the display cannot be opened, where gtk_init would end the process.
  if (!gtk_init_check()) return false;
  adw_init();
  d.ok = true;
  return true;
}

// Can be asked before start_gui, but the folders inside the home are made only there.
const std::filesystem::path& gui_home() { return display().home.path(); }

// `done` is asked before the clock, so a condition that already holds returns without running the
// loop, and a limit of zero still asks once.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A periodic wake-up so a blocking iteration comes back to check `done`.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, true);
  // Without this, each wait would leave another 10 ms timer behind in the main context.
  g_source_remove(tick);
  return ok;
}

void spin_frames(int frames) {
  for (int i = 0; i < frames; ++i) {
    bool ticked = false;
    // 16 ms is about one frame at 60 Hz, so three frames take at least 48 ms. The low priority
    // lets redraws and other ready work go first.
    guint idle = g_timeout_add_full(G_PRIORITY_LOW, 16, [](gpointer data) -> gboolean {
      *static_cast<bool*>(data) = true;
      return G_SOURCE_REMOVE;
    }, &ticked, nullptr);
    // A wait given up must take its timer along: the timer would write to `ticked` once it is gone.
    if (!spin_until([&] { return ticked; })) g_source_remove(idle);
    drain_ready();
  }
}

// Never blocks: it ends when nothing is ready. The limit is for sources that are ready again each
// time, which would otherwise hold it here for good.
void drain_ready(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && g_main_context_iteration(nullptr, false)) {
  }
}

bool resize_window(GtkWindow* window, int width, int height) {
  // In GTK 4 the default size also resizes a window already on screen. The change comes later
  // through the main loop, hence the wait, which looks at the width alone.
  gtk_window_set_default_size(window, width, height);
  return spin_until([&] {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    return surface && gtk_widget_get_allocated_width(GTK_WIDGET(window)) == width;
  });
}

// Renders the widget tree off screen with the window's own renderer instead of reading the X
// server, so overlapping windows do not show in the picture.
bool save_screenshot(GtkWidget* window, const std::filesystem::path& png) {
  spin_frames();
  GdkPaintable* paintable = gtk_widget_paintable_new(window);
  int w = gtk_widget_get_allocated_width(window);
  int h = gtk_widget_get_allocated_height(window);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), w, h);
  // This call consumes the snapshot, so only the node is released below. The node is null when
  // nothing was drawn.
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  bool ok = false;
  if (node) {
    // Owned by the window, so it is not released here.
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
    graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &area);
    ok = texture && gdk_texture_save_to_png(texture, png.c_str());
    if (texture) g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  return ok;
}

bool press_key(GtkWindow* window, guint keyval) {
  // GTK 4 has no way to inject a key event: the key travels as it would, through the window's key
  // controllers first (capture), then to the focus widget, which Enter and Space activate.
  GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(window));
  bool handled = false;
  for (guint i = 0; !handled && i < g_list_model_get_n_items(controllers); ++i) {
    auto* controller = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
    if (GTK_IS_EVENT_CONTROLLER_KEY(controller)) {
      gboolean result = false;
      // Controllers see no modifiers and a hardware keycode of 0, so this cannot stand for a
      // combination such as Ctrl+S.
      g_signal_emit_by_name(controller, "key-pressed", keyval, 0u, GdkModifierType(0), &result);
      handled = result;
    }
    // The list returns a new reference for each item, released whether or not the key was handled.
    g_object_unref(controller);
  }
  g_object_unref(controllers);
  if (handled) return true;
  GtkWidget* focus = gtk_window_get_focus(window);
  if (focus && (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_space))
    return gtk_widget_activate(focus);
  return false;
}

bool click_widget(GtkWidget* widget) {
  // libXtst is loaded at run time: its headers are not among the build's packages.
  using Motion = int (*)(::Display*, int, int, int, unsigned long);
  using Button = int (*)(::Display*, unsigned int, int, unsigned long);
  // Loaded on the first click and kept open, so the function pointers stay valid.
  static void* xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  if (xtst == nullptr) return false;
  auto motion = reinterpret_cast<Motion>(dlsym(xtst, "XTestFakeMotionEvent"));
  auto button = reinterpret_cast<Button>(dlsym(xtst, "XTestFakeButtonEvent"));
  GtkNative* native = gtk_widget_get_native(widget);
  if (motion == nullptr || button == nullptr || native == nullptr) return false;
  GdkSurface* surface = gtk_native_get_surface(native);
  // Clicked where the widget stays: a list that scrolls to its end after a change moves its rows
  // under a click aimed too early.
  std::optional<graphene_point_t> aimed;
  // The waiting below runs the main loop, which may drop the widget from its parent. The reference
  // keeps the pointer valid, and `held` gives it back on every return.
  g_object_ref(widget);
  std::unique_ptr<GtkWidget, decltype(&g_object_unref)> held(widget, g_object_unref);
  // Needs two equal positions in a row: centres at y 300, 260, 260 stop on the third pass. After
  // 100 frames of movement, the last position is used.
  for (int frame = 0; frame < 100; ++frame) {
    // A widget taken out of its window, or moved to another, can no longer be clicked there.
    if (gtk_widget_get_native(widget) != native) return false;
    graphene_point_t centre = GRAPHENE_POINT_INIT(static_cast<float>(gtk_widget_get_width(widget)) / 2,
                                                  static_cast<float>(gtk_widget_get_height(widget)) / 2);
    graphene_point_t now;
    if (!gtk_widget_compute_point(widget, GTK_WIDGET(native), &centre, &now)) return false;
    const bool still = aimed && aimed->x == now.x && aimed->y == now.y;
    aimed = now;
    if (still) break;
    spin_frames(1);
  }
  const graphene_point_t in_native = *aimed;
  double sx = 0;
  double sy = 0;
  // The widget tree may start some way inside the surface, which can include the window's shadow.
  // With an offset of 14, a centre at (40, 20) is the surface point (54, 34); a surface at (100,
  // 50) on the root then gives (154, 84).
  gtk_native_get_surface_transform(native, &sx, &sy);
  ::Display* x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
  // The surface's position on the root window.
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  XTranslateCoordinates(x, gdk_x11_surface_get_xid(surface), DefaultRootWindow(x),
                        static_cast<int>(in_native.x + sx), static_cast<int>(in_native.y + sy), &root_x,
                        &root_y, &child);
  // The button events carry no position, so the pointer has to be moved first. Screen -1 means the
  // one the pointer is on.
  motion(x, -1, root_x, root_y, 0);
  button(x, 1, True, 0);
  button(x, 1, False, 0);
  // Only sends the click: GTK handles it when the main loop next runs, so the caller waits for the
  // effect.
  XFlush(x);
  return true;
}


// Direct children only. The pointers are borrowed, so they do not keep the widgets alive.
std::vector<GtkWidget*> children(GtkWidget* widget) {
  std::vector<GtkWidget*> out;
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c))
    out.push_back(c);
  return out;
}

// Searches depth first, the root included, and returns the first label whose whole text matches,
// hidden or not; null when there is none.
GtkWidget* find_label(GtkWidget* root, const std::string& text) {
  if (GTK_IS_LABEL(root) && text == gtk_label_get_text(GTK_LABEL(root))) return root;
  for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
    if (GtkWidget* found = find_label(c, text)) return found;
  return nullptr;
}

std::vector<std::string> described(GtkWidget* widget) {
  std::vector<std::string> out;
  describe_into(widget, out);
  return out;
}

GtkWidget* open_chooser() {
  GtkWidget* found = nullptr;
  spin_until([&] {
    // This list belongs to GTK and is not released, unlike the items taken from it.
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels) && !found; ++i) {
      auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
      if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_mapped(window)) found = window;
      // `found` is left as a borrowed pointer, valid while the dialog exists.
      g_object_unref(window);
    }
    return found != nullptr;
  });
  return found;
}

std::filesystem::path chooser_folder(GtkWidget* chooser) {
  GFile* first = nullptr;
  // The chooser may report no folder at first, so null means ask again; if none comes within the
  // limit, the result is an empty path.
  if (!spin_until([&] { return (first = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser))) != nullptr; }))
    return {};
  gchar* path = g_file_get_path(first);
  // A location without a local path gives null, which becomes an empty path.
  std::filesystem::path out = path ? path : "";
  g_free(path);
  g_object_unref(first);
  return out;
}

bool choose_in(GtkWidget* chooser, const std::filesystem::path& folder) {
  // The folder has to exist before the chooser can be sent to it.
  std::filesystem::create_directories(folder);
  GFile* file = g_file_new_for_path(folder.c_str());
  // The chooser changes folder asynchronously. Accepting before it reports the new one could hand
  // over the previous folder.
  const bool taken = gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), file, nullptr) &&
                     spin_until([&] {
                       GFile* now = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
                       const bool there = now != nullptr && g_file_equal(now, file);
                       if (now != nullptr) g_object_unref(now);
                       return there;
                     });
  g_object_unref(file);
  // Has the same effect as the dialog's accept button, and is left out when the folder was not
  // reached.
  if (taken) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  return taken;
}

}  // namespace quelt::test

// What GTK, fontconfig and the X libraries keep for the life of the process is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  // The leak checker finds this function by its exact name. Each line is matched as part of a
  // module, function or file name in a leak's stack, so "libgallium" also covers names with a
  // version after it. DesktopWorld writes the same text to a file for the programs it starts.
  return "leak:libfontconfig.so\n"
         "leak:libgtk-4.so\n"
         "leak:libadwaita-1.so\n"
         "leak:libX11.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libEGL_mesa.so\n"
         "leak:libgallium\n"
         "leak:libharfbuzz.so\n"
         "leak:libgdk_pixbuf-2.0.so\n";
}
