// The program's whole life: "--version" first, then crash reporting, logging, the wait for a
// replaced process, and one single-instance application that handles its own command line. The
// first command line of the primary instance builds the shell; every later launch, here or
// forwarded from another process, only delivers a deep link and presents the window.
#pragma once

#include <string>
#include <string_view>

namespace quelt::app {

// The program's own version.
inline constexpr const char* kVersion = "0.1.3";

// Returns the process's exit status. Crash reports go to `crash_dsn`: the program passes the
// collector it was built with, the tests a collector of their own.
int run(int argc, char** argv, std::string_view crash_dsn);

// "Quelt Desktop 0.1.3 — " and the core's version.
std::string version_line();

}  // namespace quelt::app
