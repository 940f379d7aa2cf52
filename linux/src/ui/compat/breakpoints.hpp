// Breakpoints on a window: conditions on its width in scale-independent pixels (sp = px × 96 ÷ the
// text DPI), each with setters applied while it is the active breakpoint and undone when it stops
// being so. Of the breakpoints that hold, the last added is active, as the newer toolkit does.
//
// The width is watched on the window's surface; changes are applied from an idle callback, never
// inside size allocation, and once when the window is first mapped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/compat/widget.hpp"

namespace quelt::ui::compat {

class Breakpoints : public std::enable_shared_from_this<Breakpoints> {
 public:
  // Watches `window` for its life; the Breakpoints object lives as long as the window.
  static std::shared_ptr<Breakpoints> attach(GtkWindow* window);

  // A breakpoint holding while the window's width is at most `max_width_sp`. Returns its index.
  std::size_t add(double max_width_sp);
  // A setter of breakpoint `index`: `apply` while active, `undo` when no longer.
  void add_setter(std::size_t index, std::function<void()> apply, std::function<void()> undo);
  // A boolean setter: remembers the value found when applying and puts it back.
  void add_bool_setter(std::size_t index, std::function<bool()> get, std::function<void(bool)> set, bool value);

  // The active breakpoint's index, if any.
  std::optional<std::size_t> active() const { return m_active; }
  // Widths seen and how many times setters were applied (tests and benchmarks).
  std::size_t applications() const { return m_applications; }
  // Re-evaluates at once with the window's current width (used by the idle callback).
  void evaluate();

 private:
  struct Setter {
    std::function<void()> apply;
    std::function<void()> undo;
  };
  struct Breakpoint {
    double max_width_sp;
    std::vector<Setter> setters;
  };

  Breakpoints() = default;
  void schedule();
  void watch_surface();

  GtkWindow* m_window = nullptr;  // owns this object through its data
  GdkSurface* m_surface = nullptr;
  gulong m_surface_handler = 0;
  guint m_idle = 0;
  std::vector<Breakpoint> m_breakpoints;
  std::optional<std::size_t> m_active;
  std::size_t m_applications = 0;
};

// px × 96 ÷ (gtk-xft-dpi ÷ 1024); px at 96 dpi or when the DPI is unknown.
double to_sp(double px, int xft_dpi);

}  // namespace quelt::ui::compat
