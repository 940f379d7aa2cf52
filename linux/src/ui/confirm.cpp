/*
 * Turns an alert dialog into an awaitable yes or no, and lets code wait until a dialog has left
 * the screen. The answer can come from a chosen response, from the dialog closing or from a
 * failure to show it; all three meet in one function that passes on just the first. Waiting is
 * done by polling a timer source, which ends itself after running its step.
 */
#include "ui/confirm.hpp"
#include "util/glib.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

namespace quelt::ui {

Callback<bool> confirm(GtkWindow* window, std::string heading, std::string body, std::string confirm_label,
                       bool destructive) {
  // The texts are owned by the callable, but the window is a bare pointer and must still exist
  // when the callable runs.
  return Callback<bool>([window, heading = std::move(heading), body = std::move(body),
                         confirm_label = std::move(confirm_label),
                         destructive](std::function<void(bool)> done) {
    auto dialog = compat::AlertDialog::create(heading, body);
    dialog->add_response("cancel", "Annuler");
    dialog->add_response("confirm", confirm_label);
    dialog->set_response_look(
        "confirm", destructive ? compat::ResponseLook::Destructive : compat::ResponseLook::Suggested);
    dialog->set_default_response("cancel");
    dialog->set_close_response("cancel");
    auto pending = std::make_shared<std::function<void(bool)>>(std::move(done));
    // The first answer wins; the task goes on from the main loop, after the dialog has closed.
    auto answer = [pending](bool confirmed) {
      // Taking the callback empties the shared slot. If "confirm" gives true and the closed signal
      // then reports false, the second call finds nothing and returns.
      if (!*pending) return;
      later([done = std::exchange(*pending, nullptr), confirmed] { done(confirmed); });
    };
    dialog->closed.connect([answer] { answer(false); });
    dialog->choose(GTK_WIDGET(window), [answer](const std::string& id) { answer(id == "confirm"); });
    // Without this answer the awaiting task would never resume.
    if (!dialog->shown()) {
      spdlog::warn("confirm: the window has no dialog host");
      answer(false);
    }
  });
}

void when_gone(const std::shared_ptr<compat::Dialog>& dialog, std::function<void()> step) {
  struct Watch {
    std::weak_ptr<compat::Dialog> dialog;
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> step;
  };
  gpointer watch =
      util::GUserData<Watch>::make(dialog, std::chrono::steady_clock::now() + std::chrono::seconds(2), std::move(step));
  GSource* source = g_timeout_source_new(20);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        // The source owns the watch and frees it through its destroy function, so this pointer is
        // good for the whole callback.
        Watch* w = &util::GUserData<Watch>::of(data);
        bool there = false;
        // A dialog that still exists but has no root widget counts as gone.
        if (auto d = w->dialog.lock()) there = gtk_widget_get_root(d->widget()) != nullptr;
        if (there && std::chrono::steady_clock::now() < w->deadline) return G_SOURCE_CONTINUE;
        auto step = std::move(w->step);
        // A moved-from function has an unspecified state; clearing it makes sure the step cannot
        // run twice.
        w->step = nullptr;
        if (step) step();
        return G_SOURCE_REMOVE;
      },
      watch, util::GUserData<Watch>::release);
  // Attaches to the calling thread's default context, so the step runs there, no sooner than the
  // first 20 ms tick.
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source, context);
  g_main_context_unref(context);
  // The context keeps its own reference to the attached source.
  g_source_unref(source);
}

}  // namespace quelt::ui
