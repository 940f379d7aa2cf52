/*
 * Turns coroutines, facade replies and delays into GLib sources on a main context. Immediate work
 * goes through one idle-source helper, while a delay has its own timeout source. A source owns the
 * function it will call, fires once and removes itself, so waiting code continues on the thread
 * that runs the context.
 */
#include "ui/task.hpp"

#include <gtk/gtk.h>

#include "ui/compat/launch.hpp"
#include "util/glib.hpp"

namespace quelt::ui {
namespace {

// Queues `work` on `context` as a default-priority idle source.
void post(GMainContext* context, std::function<void()> work) {
  GSource* source = g_idle_source_new();
  // An idle source starts at G_PRIORITY_DEFAULT_IDLE, which would leave this work waiting behind
  // redraws.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto work = std::move(util::GUserData<std::function<void()>>::of(data));
        if (work) work();
        return G_SOURCE_REMOVE;
      },
      util::GUserData<std::function<void()>>::make(std::move(work)), util::GUserData<std::function<void()>>::release);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace

void later(std::function<void()> work) {
  GMainContext* context = g_main_context_ref_thread_default();
  post(context, std::move(work));
  g_main_context_unref(context);
}

void spawn(Task<void> task) {
  // Emptying the task keeps its destructor, which runs on return, from destroying the frame that
  // the queued source resumes.
  auto handle = task.release();
  if (!handle) return;
  handle.promise().detached = true;
  GMainContext* context = g_main_context_ref_thread_default();
  post(context, [handle] { handle.resume(); });
  g_main_context_unref(context);
}

ffi::MainThread main_thread() {
  // The context is fixed here, on the caller's thread, so a reply posted from another thread still
  // lands on it; copies of the returned function share the reference.
  std::shared_ptr<GMainContext> context(g_main_context_ref_thread_default(), g_main_context_unref);
  return [context](ffi::Work work) { post(context.get(), std::move(work)); };
}

Callback<bool> sleep(std::chrono::milliseconds delay) {
  // This runs at the co_await, so the delay counts from there and not from the call to `sleep`.
  return Callback<bool>([delay](std::function<void(bool)> done) {
    GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto done = std::move(util::GUserData<std::function<void(bool)>>::of(data));
          if (done) done(true);
          return G_SOURCE_REMOVE;
        },
        util::GUserData<std::function<void(bool)>>::make(std::move(done)),
        util::GUserData<std::function<void(bool)>>::release);
    GMainContext* context = g_main_context_ref_thread_default();
    g_source_attach(source, context);
    g_main_context_unref(context);
    g_source_unref(source);
  });
}

Callback<std::optional<std::filesystem::path>> choose_folder(GtkWindow* parent, std::string title,
                                                             std::string accept_label,
                                                             std::optional<std::filesystem::path> initial) {
  using Chosen = std::optional<std::filesystem::path>;
  // The chooser opens at the co_await; `parent` is held as a bare pointer and must still exist
  // then.
  return Callback<Chosen>([parent, title = std::move(title), accept_label = std::move(accept_label),
                           initial = std::move(initial)](std::function<void(Chosen)> done) {
    compat::choose_folder(parent, title, accept_label, initial, std::move(done));
  });
}

}  // namespace quelt::ui
