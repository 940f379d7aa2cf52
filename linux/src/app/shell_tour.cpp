// The screenshot tour: not built yet.
#include "app/shell.hpp"

namespace quelt::app {

void Shell::smoke_test() {}

}  // namespace quelt::app
