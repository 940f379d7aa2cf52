/*
 * Hands addresses and folders to the desktop through GIO, and asks for a folder with the native
 * chooser. open_folder() turns its path into an address and joins open_uri(). The calls return
 * before the user or the desktop has answered, so each caller's callback is moved to the heap and
 * travels as the signal's or the async call's data until the answer comes.
 */
#include "ui/compat/launch.hpp"
#include "util/glib.hpp"

#include <gio/gio.h>

#include <memory>

namespace quelt::ui::compat {
namespace {

using Done = std::function<void(Result<void>)>;

// GIO may report failure without an error object; a fixed text then stands in for the message.
error::Error launch_error(const GError* error) {
  return error::Error::io(error ? error->message : "no application");
}

}  // namespace

void open_uri(GtkWidget* parent, const std::string& uri, std::function<void(Result<void>)> done) {
  // Without a parent the default display is used; without any display the launch goes ahead with
  // no context.
  GdkDisplay* display = parent ? gtk_widget_get_display(parent) : gdk_display_get_default();
  GdkAppLaunchContext* context = display ? gdk_display_get_app_launch_context(display) : nullptr;
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), context ? G_APP_LAUNCH_CONTEXT(context) : nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes back the callback allocated below, so it is freed however this function ends.
        std::unique_ptr<Done> callback(static_cast<Done*>(data));
        GError* error = nullptr;
        bool ok = g_app_info_launch_default_for_uri_finish(result, &error);
        // Starts as success; only a failed finish replaces it. The message is copied into the
        // outcome before the GError is freed.
        Result<void> outcome;
        if (!ok) outcome = std::unexpected(launch_error(error));
        if (error) g_error_free(error);
        if (*callback) (*callback)(std::move(outcome));
      },
      new Done(std::move(done)));
  if (context) g_object_unref(context);
}

void open_folder(GtkWidget* parent, const std::filesystem::path& folder, std::function<void(Result<void>)> done) {
  GError* error = nullptr;
  // Fails on a relative path, for one. That failure reaches `done` before open_folder() returns,
  // while a launch reports later.
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (!uri) {
    Result<void> outcome = std::unexpected(launch_error(error));
    if (error) g_error_free(error);
    if (done) done(std::move(outcome));
    return;
  }
  std::string text = uri;
  g_free(uri);
  open_uri(parent, text, std::move(done));
}

void choose_folder(GtkWindow* parent, const std::string& title, const std::string& accept_label,
                   const std::optional<std::filesystem::path>& initial,
                   std::function<void(std::optional<std::filesystem::path>)> done) {
  // The parent does not own a native chooser, so the reference from creation keeps it alive until
  // the response handler drops it.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, accept_label.c_str(), "Annuler");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), true);
  if (initial) {
    GFile* file = g_file_new_for_path(initial->c_str());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), file, nullptr);
    g_object_unref(file);
  }
  using Chosen = std::function<void(std::optional<std::filesystem::path>)>;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
        std::optional<std::filesystem::path> path;
        if (response == GTK_RESPONSE_ACCEPT) {
          // Accepted: an empty path when the choice has no local one (a remote location).
          path = std::filesystem::path();
          GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
          if (file) {
            if (gchar* p = g_file_get_path(file)) {
              path = std::filesystem::path(p);
              g_free(p);
            }
            g_object_unref(file);
          }
        }
        Chosen& chosen = util::GUserData<Chosen>::of(data);
        // The callback is moved to a local first, because the closure data goes away with the
        // dialog. The moved-from function is then cleared, as its state is not specified.
        auto callback = std::move(chosen);
        chosen = nullptr;
        g_object_unref(dialog);  // the reference taken at creation
        if (callback) callback(std::move(path));
      }),
      util::GUserData<Chosen>::make(std::move(done)), util::GUserData<Chosen>::release_closure, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace quelt::ui::compat
