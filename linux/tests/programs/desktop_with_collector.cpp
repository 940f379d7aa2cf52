// The program exactly as shipped, except that its crash reports go to the collector a test names in
// QUELT_TEST_CRASH_DSN (a shipped build's collector is fixed when it is built).
#include <cstdlib>

#include "app/run.hpp"

int main(int argc, char** argv) {
  const char* dsn = std::getenv("QUELT_TEST_CRASH_DSN");
  return quelt::app::run(argc, argv, dsn != nullptr ? dsn : "");
}
