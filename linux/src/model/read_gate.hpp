// How a page collapses bursts of read requests: at most one read runs, at most one more is queued
// however many requests arrive meanwhile, and a request for a full read is remembered until a read
// starts with it. Plain flags, no interface: the page asks, starts the read it is given, and reports
// its end.
//
//   if (auto read = gate.ask(Read::Full)) spawn(run_read(page, *read));   // refresh
//   // at the end of the read task:
//   if (auto next = gate.end()) spawn(run_read(page, *next));          // one more was asked meanwhile
//
// Main thread only (of whoever owns it).
#pragma once

#include <cstdint>
#include <optional>

namespace quelt::model::read_gate {

enum class Read : std::uint8_t { Plain, Full };

class Gate {
 public:
  // A read asked. When none runs, the read to start now (full when this request or an unserved
  // earlier one was), counted as running. When one runs, none: one more will follow it.
  [[nodiscard]] std::optional<Read> ask(Read read);
  // The running read ended. When one was asked meanwhile, the read to start now, counted as
  // running; full when any request since the last start was.
  [[nodiscard]] std::optional<Read> end();

  bool reading() const { return m_reading; }
  bool again() const { return m_again; }
  bool full() const { return m_full; }

 private:
  // Marks a read running and takes the full flag into it.
  Read start();

  bool m_reading = false;
  bool m_again = false;
  bool m_full = false;
};

}  // namespace quelt::model::read_gate
