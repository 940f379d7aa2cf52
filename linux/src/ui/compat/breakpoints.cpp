/*
 * Switches groups of settings on and off as a window crosses width limits. Changes in size, font
 * scale or mapping lead to schedule, which queues one idle call to evaluate; that picks a
 * breakpoint, undoes the old one's setters and applies the new one's. The window owns the object
 * through its data, while handlers hold weak references. The last matching breakpoint wins, so
 * wide limits must be added before narrow ones.
 */
#include "ui/compat/breakpoints.hpp"
#include "util/glib.hpp"

namespace quelt::ui::compat {

// The setting counts 1024ths of a dot per inch: 147456 means 144 dpi, so 600 px become 600 * 96 /
// 144 = 400 sp. A value of zero or less leaves the pixels unscaled.
double to_sp(double px, int xft_dpi) {
  if (xft_dpi <= 0) return px;
  double dpi = xft_dpi / 1024.0;
  return px * 96.0 / dpi;
}

std::shared_ptr<Breakpoints> Breakpoints::attach(GtkWindow* window) {
  std::shared_ptr<Breakpoints> bp(new Breakpoints());
  bp->m_window = window;
  // The window owns the watcher; every handler below holds a weak reference.
  using Owned = util::GUserData<std::shared_ptr<Breakpoints>>;
  g_object_set_data_full(G_OBJECT(window), "quelt-breakpoints", Owned::make(bp),
                         [](gpointer p) {
                           auto& self = *Owned::of(p);
                           // Runs when the window drops its data. Clearing m_window makes schedule
                           // and evaluate do nothing for anyone still holding the object, and the
                           // release comes last because self is used until then.
                           if (self.m_idle) g_source_remove(self.m_idle);
                           self.m_idle = 0;
                           if (self.m_surface && self.m_surface_handler)
                             g_signal_handler_disconnect(self.m_surface, self.m_surface_handler);
                           self.m_surface = nullptr;
                           self.m_window = nullptr;
                           Owned::release(p);
                         });
  connect_weak(window, "realize", bp, [](GtkWidget*, gpointer data) {
    if (auto self = lock<Breakpoints>(data)) self->watch_surface();
  });
  connect_weak(window, "unrealize", bp, [](GtkWidget*, gpointer data) {
    auto self = lock<Breakpoints>(data);
    if (!self || !self->m_surface) return;
    g_signal_handler_disconnect(self->m_surface, self->m_surface_handler);
    self->m_surface = nullptr;
    self->m_surface_handler = 0;
  });
  connect_weak(window, "map", bp, [](GtkWidget*, gpointer data) {
    if (auto self = lock<Breakpoints>(data)) self->schedule();
  });
  connect_weak(window, "notify::default-width", bp, [](GObject*, GParamSpec*, gpointer data) {
    if (auto self = lock<Breakpoints>(data)) self->schedule();
  });
  connect_weak(gtk_settings_get_default(), "notify::gtk-xft-dpi", bp, [](GObject*, GParamSpec*, gpointer data) {
    if (auto self = lock<Breakpoints>(data)) self->schedule();
  });
  // A window already realized will not emit the signal now, so its surface is picked up here.
  if (gtk_widget_get_realized(GTK_WIDGET(window))) bp->watch_surface();
  return bp;
}

void Breakpoints::watch_surface() {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_window));
  // Keeps a second handler from being connected to the same surface.
  if (!surface || surface == m_surface) return;
  m_surface = surface;
  m_surface_handler = connect_weak(surface, "notify::width", shared_from_this(),
                                   [](GObject*, GParamSpec*, gpointer data) {
                                     if (auto self = lock<Breakpoints>(data)) self->schedule();
                                   });
}

std::size_t Breakpoints::add(double max_width_sp) {
  m_breakpoints.push_back(Breakpoint{max_width_sp, {}});
  // Evaluation waits for the main loop, so setters added right after this call are in place by
  // then. Those added to a breakpoint already active wait until it is next entered.
  schedule();
  return m_breakpoints.size() - 1;
}

void Breakpoints::add_setter(std::size_t index, std::function<void()> apply, std::function<void()> undo) {
  // An index out of range throws.
  m_breakpoints.at(index).setters.push_back(Setter{std::move(apply), std::move(undo)});
}

void Breakpoints::add_bool_setter(std::size_t index, std::function<bool()> get, std::function<void(bool)> set,
                                  bool value) {
  // Shared by both closures: apply stores the current value and undo puts it back.
  auto saved = std::make_shared<bool>(false);
  add_setter(
      index,
      [get, set, value, saved] {
        *saved = get();
        set(value);
      },
      [set, saved] { set(*saved); });
}

void Breakpoints::schedule() {
  // A pending idle covers all changes made before it runs.
  if (m_idle || !m_window) return;
  using Weak = std::weak_ptr<Breakpoints>;
  gpointer weak = util::GUserData<Weak>::make(shared_from_this());
  m_idle = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        if (auto self = lock<Breakpoints>(data)) {
          // Cleared before evaluating, so a setter that changes the width can schedule another
          // pass.
          self->m_idle = 0;
          self->evaluate();
        }
        return G_SOURCE_REMOVE;
      },
      weak, util::GUserData<Weak>::release);
}

void Breakpoints::evaluate() {
  if (!m_window || !gtk_widget_get_mapped(GTK_WIDGET(m_window))) return;
  // The window's width as laid out, borders included (the surface may add shadows).
  int px = gtk_widget_get_allocated_width(GTK_WIDGET(m_window));
  if (px <= 0) return;
  int dpi = 0;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
  double sp = to_sp(px, dpi);

  std::optional<std::size_t> next;
  for (std::size_t i = 0; i < m_breakpoints.size(); ++i) {
    // With limits 800 then 500, a width of 450 matches both and the second is kept; 600 keeps the
    // first.
    if (sp <= m_breakpoints[i].max_width_sp) next = i;
  }
  if (next == m_active) return;
  if (m_active) {
    auto& setters = m_breakpoints[*m_active].setters;
    // Undone in reverse, so if two setters change the same property, the value from before the
    // first is restored last.
    for (auto it = setters.rbegin(); it != setters.rend(); ++it) it->undo();
  }
  m_active = next;
  if (m_active) {
    for (auto& setter : m_breakpoints[*m_active].setters) setter.apply();
    ++m_applications;
  }
}

}  // namespace quelt::ui::compat
