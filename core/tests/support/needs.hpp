// What a test needs from the machine beyond the build: a display (Xvfb), a session bus, a keychain
// daemon, the accessibility bus. A developer's machine may lack one, and the test then skips saying
// which. A CI runner is set up with all of them, so under CI (CI=true) a missing one fails the test
// with the reason: a run whose display broke must not pass with the desktop untested.
//
//   QUELT_NEED(test::start_gui(), "no Xvfb");
#pragma once

#include <gtest/gtest.h>

namespace quelt::test {

// True when the environment says this is a CI run (CI=true).
bool under_ci();

}  // namespace quelt::test

// Skips the test (fails it under CI) with `reason` unless `available` holds. A statement, usable in a
// test's body or its fixture's SetUp().
#define QUELT_NEED(available, reason)                                     \
  switch (0)                                                              \
  case 0:                                                                 \
  default:                                                                \
    if (available) {                                                      \
    } else if (::quelt::test::under_ci())                                 \
      GTEST_FAIL() << (reason) << " (CI=true: a CI machine must have it)"; \
    else                                                                  \
      GTEST_SKIP() << (reason)
