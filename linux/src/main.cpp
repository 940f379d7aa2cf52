/*
 * Hands the command line and the built-in crash DSN to app::run, whose result is the exit code.
 */
#include "app/run.hpp"
#include "crash/crash.hpp"

int main(int argc, char** argv) {
  return quelt::app::run(argc, argv, quelt::crash::kBuiltInDsn);
}
