// Why a task or a blocking job gave no value.
#pragma once

#include <string>

namespace quelt::rt {

class JoinError {
 public:
  enum class Kind { Cancelled, Panicked };

  static JoinError cancelled() { return JoinError(Kind::Cancelled, "task cancelled"); }
  static JoinError panicked(std::string message) { return JoinError(Kind::Panicked, std::move(message)); }
  // From inside a catch block: Panicked with the exception's what().
  static JoinError from_current_exception();

  Kind kind() const { return m_kind; }
  bool is_cancelled() const { return m_kind == Kind::Cancelled; }
  bool is_panicked() const { return m_kind == Kind::Panicked; }
  // "task cancelled", or what the exception said.
  const std::string& message() const { return m_message; }

 private:
  JoinError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
  Kind m_kind;
  std::string m_message;
};

}  // namespace quelt::rt
