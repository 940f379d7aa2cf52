/*
 * Reads CI from the environment; only the exact value "true" counts.
 */
#include "support/needs.hpp"

#include <cstdlib>
#include <string_view>

namespace quelt::test {

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace quelt::test
