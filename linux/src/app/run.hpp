// The program's whole life: "--version" first, then crash reporting, logging, the wait for a
// replaced process, and one single-instance application that handles its own command line. The
// first command line of the primary instance builds the shell; every later launch, here or
// forwarded from another process, only delivers a deep link and presents the window.
#pragma once

#include <string>

namespace quelt::app {

// The program's own version.
inline constexpr const char* kVersion = "0.1.3";

// Returns the process's exit status.
int run(int argc, char** argv);

// "Quelt Desktop 0.1.3 — " and the core's version.
std::string version_line();

}  // namespace quelt::app
