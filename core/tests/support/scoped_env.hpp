// An environment variable set or unset for the length of a scope, then put back as it was.
#pragma once

#include <optional>
#include <string>

namespace quelt::test {

class ScopedEnv {
 public:
  // `value` none unsets the variable.
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

}  // namespace quelt::test
