# Run by ctest (see quelt_add_tests): lists the test suites of one test program and writes a ctest
# file with one test per suite, run as `<program> --gtest_filter=<suite>.*`.
#
# A sanitized test process spends about a second starting (loading, registering its globals) and
# the desktop's suites share one display and bus per process, so a process per test would spend
# more on starting than on testing. Within a suite, tests run in the order they are written.
#
# Expects: PROGRAM, OUT (the ctest file to write), LABELS, ENVIRONMENT, PER_TEST_TIMEOUT (seconds a
# single test may take; a suite gets that times its number of tests), DISCOVERY_TIMEOUT.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${listing}")
endif()

# The listing: a suite per unindented line ("Suite." or "Prefix/Suite.  # TypeParam = ..."), then
# its tests indented by two spaces.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "gtest_main\\.cc")
    continue()
  endif()
  if(NOT line MATCHES "^  ")
    string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
    list(APPEND suites "${suite}")
    set("count_${suite}" 0)
  elseif(NOT line MATCHES "^  DISABLED_")
    math(EXPR "count_${suite}" "${count_${suite}} + 1")
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0 OR suite MATCHES "^DISABLED_")
    continue()
  endif()
  math(EXPR timeout "${PER_TEST_TIMEOUT} * ${count_${suite}}")
  string(APPEND script
    "add_test([==[${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES\n"
    "  LABELS [==[${LABELS}]==] ENVIRONMENT [==[${ENVIRONMENT}]==] TIMEOUT ${timeout}\n"
    "  SKIP_REGULAR_EXPRESSION [==[\\[ ALL SKIPPED \\]]==])\n")
endforeach()
file(WRITE "${OUT}" "${script}")
