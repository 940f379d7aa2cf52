/*
 * Folds a burst of requests into three flags; ask() and end() both launch through start(), so the
 * owner must call end() once for each read handed out.
 */
#include "model/read_gate.hpp"

namespace quelt::model::read_gate {

std::optional<Read> Gate::ask(Read read) {
  if (read == Read::Full) m_full = true;
  if (m_reading) {
    m_again = true;
    return std::nullopt;
  }
  return start();
}

std::optional<Read> Gate::end() {
  m_reading = false;
  if (!m_again) return std::nullopt;
  m_again = false;
  return start();
}

Read Gate::start() {
  m_reading = true;
  const Read read = m_full ? Read::Full : Read::Plain;
  m_full = false;
  return read;
}

}  // namespace quelt::model::read_gate
