# Warnings for the project's own code only.
function(quelt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # g++ 12's flow analysis at -O2 and above reports false positives in std::optional, std::tuple,
  # string concatenation and asio's coroutine frames; they stay warnings in optimised builds, errors are kept for the debug build CI runs.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized -Wno-error=restrict
                                             -Wno-error=array-bounds -Wno-error=stringop-overflow
                                             -Wno-error=mismatched-new-delete)
  endif()
endfunction()

# One test executable per *_test.cpp file. A line "// test-label: net" (unit, net, dbus or gui)
# in the file chooses its ctest label; unit is the default.
function(quelt_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(source IN LISTS test_sources)
    file(RELATIVE_PATH rel "${dir}" "${source}")
    string(REPLACE "/" "_" name "${rel}")
    string(REPLACE ".cpp" "" name "${name}")
    add_executable(${name} ${source})
    quelt_warnings(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    # ctest starts one process per test. As a position-independent executable each start spent
    # most of its time applying about 1.8 million relative relocations (the sanitizers' metadata);
    # a test executable has no use for a random load address, so it is linked at a fixed one.
    target_link_options(${name} PRIVATE -no-pie)
    file(STRINGS "${source}" label_line REGEX "^// test-label: " LIMIT_COUNT 1)
    set(label unit)
    if(label_line)
      string(REGEX REPLACE "^// test-label: *([a-z]+).*" "\\1" label "${label_line}")
    endif()
    # A line "// test-timeout: <seconds>" gives the file's tests a time limit of their own, for the
    # few that only fail when they stop progressing.
    file(STRINGS "${source}" timeout_line REGEX "^// test-timeout: " LIMIT_COUNT 1)
    set(timeout_property "")
    if(timeout_line)
      string(REGEX REPLACE "^// test-timeout: *([0-9]+).*" "\\1" timeout "${timeout_line}")
      set(timeout_property TIMEOUT ${timeout})
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${label} ENVIRONMENT "QUELT_TEST_BIN_DIR=${CMAKE_BINARY_DIR}" ${timeout_property}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
