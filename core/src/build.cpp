#include "build.hpp"

// The commit comes from the build system, for this file only: a new commit rebuilds nothing else.
#ifndef QUELT_COMMIT
#define QUELT_COMMIT "000000000000"
#endif

namespace quelt::build {

std::string_view version() {
  return QUELT_VERSION;
}

std::string_view commit() {
  return QUELT_COMMIT;
}

}  // namespace quelt::build
