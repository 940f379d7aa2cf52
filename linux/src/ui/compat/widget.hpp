// Shared pieces of the stand-ins: a strong reference to a widget (sunk on adoption), and the lookup
// of the C++ object a stand-in attached to its root widget.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/glib.hpp"

namespace quelt::ui::compat {

using WidgetRef = util::GRef<GtkWidget>;

// Takes a reference to a new widget, sinking its floating one.
inline WidgetRef hold(GtkWidget* widget) {
  return WidgetRef::adopt(GTK_WIDGET(g_object_ref_sink(widget)));
}

// A weak reference to a widget: it does not keep the widget alive, and gives a strong reference
// while the widget still exists.
class WeakWidget {
 public:
  explicit WeakWidget(GtkWidget* widget = nullptr) { g_weak_ref_init(&m_ref, widget); }
  WeakWidget(const WeakWidget& other) {
    WidgetRef held = other.lock();
    g_weak_ref_init(&m_ref, held.get());
  }
  WeakWidget& operator=(const WeakWidget& other) {
    if (this != &other) {
      WidgetRef held = other.lock();
      g_weak_ref_set(&m_ref, held.get());
    }
    return *this;
  }
  ~WeakWidget() { g_weak_ref_clear(&m_ref); }

  // None once the widget is gone.
  WidgetRef lock() const { return WidgetRef::adopt(static_cast<GtkWidget*>(g_weak_ref_get(&m_ref))); }
  bool alive() const { return static_cast<bool>(lock()); }

 private:
  mutable GWeakRef m_ref;
};

// Callbacks of one signal of a stand-in, called in connection order.
template <class... Args>
class Signal {
 public:
  void connect(std::function<void(Args...)> handler) { m_handlers.push_back(std::move(handler)); }
  void emit(Args... args) const {
    auto handlers = m_handlers;  // a handler may connect another
    for (auto& h : handlers) h(args...);
  }

 private:
  std::vector<std::function<void(Args...)>> m_handlers;
};

// The first descendant of `root` (depth first, `root` included) of the GType `type`.
GtkWidget* find_descendant(GtkWidget* root, GType type);

}  // namespace quelt::ui::compat

namespace quelt::ui::compat {

// Signal handler data: a weak reference to the stand-in, freed with the connection, so that a
// widget never keeps its C++ owner alive.
template <class T>
gpointer weak_data(const std::shared_ptr<T>& self) {
  return util::GUserData<std::weak_ptr<T>>::make(self);
}
template <class T>
void free_weak(gpointer data, GClosure* closure) {
  util::GUserData<std::weak_ptr<T>>::release_closure(data, closure);
}
template <class T>
std::shared_ptr<T> lock(gpointer data) {
  return util::GUserData<std::weak_ptr<T>>::of(data).lock();
}

// Connects `handler` (a captureless lambda taking the emitter's arguments and the data last) with a
// weak reference to `self` as its data.
template <class T, class Handler>
gulong connect_weak(gpointer instance, const char* signal, const std::shared_ptr<T>& self, Handler handler) {
  return g_signal_connect_data(instance, signal, G_CALLBACK(+handler), weak_data(self), &free_weak<T>,
                               GConnectFlags(0));
}

}  // namespace quelt::ui::compat
