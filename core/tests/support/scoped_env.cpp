/*
 * Saves a variable's value on construction and restores it on destruction, unsetting it again if
 * it was not set before.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>

namespace quelt::test {
namespace {

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
  // Copied before the change, since setenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name)) m_old = old;
  set_or_unset(name, value);
}

ScopedEnv::~ScopedEnv() {
  set_or_unset(m_name, m_old);
}

}  // namespace quelt::test
