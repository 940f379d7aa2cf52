// A bench step counted by callgrind alone, when the bench runs under it.
#pragma once

#include <valgrind/callgrind.h>

// Runs `f` counted by callgrind alone (nothing outside valgrind), then dumps its count under `what`.
template <class F>
auto counted(const char* what, F&& f) {
  CALLGRIND_START_INSTRUMENTATION;
  auto out = f();
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT(what);
  return out;
}
