// A main-thread slot of the interface context: read as a copy or in place, replaced whole, or changed in place
// for one synchronous step. A step that reaches the same cell again (through a signal it emits, or a
// nested call) is a programming error: it is logged, and a nested change or replacement is refused.
// Never keep a reference into a cell across a co_await.
#pragma once

#include <spdlog/spdlog.h>

#include <utility>

namespace quelt::ui {

template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : m_value(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T get() const {
    check("read");
    return m_value;
  }
  // `look(const T&)` runs on the value without copying it; what it returns comes back.
  template <class Look>
  auto read(Look&& look) const {
    check("read");
    return look(m_value);
  }
  void set(T value) {
    if (!check("replaced")) return;
    // The old value goes after the cell holds the new one: its destructor may reach the cell.
    [[maybe_unused]] T old = std::exchange(m_value, std::move(value));
  }
  T take() {
    if (!check("taken")) return T{};
    return std::exchange(m_value, T{});
  }
  // Whether a change is in progress: a handler a change can set off asks before it reads or writes,
  // and skips its step rather than reach the cell again.
  bool busy() const { return m_borrowed; }
  // `change(T&)` runs with the cell borrowed; what it returns comes back.
  template <class Change>
  auto update(Change&& change) {
    if (!check("changed")) {
      T scratch = m_value;  // the change still runs, on a copy nobody sees
      return change(scratch);
    }
    Borrow borrow(m_borrowed);
    return change(m_value);
  }

 private:
  struct Borrow {
    explicit Borrow(bool& flag) : m_flag(flag) { m_flag = true; }
    ~Borrow() { m_flag = false; }
    bool& m_flag;
  };
  bool check(const char* what) const {
    if (!m_borrowed) return true;
    spdlog::error("ui: a context cell {} while it is being changed", what);
    return false;
  }

  T m_value{};
  bool m_borrowed = false;
};

}  // namespace quelt::ui
