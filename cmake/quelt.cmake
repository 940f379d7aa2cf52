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

# The sanitizer builds (the tests' builds) carry line tables only: the sanitizers' reports and crash
# stacks keep their functions, files and lines, and the build compiles and links far less. g++ takes
# the last -g option given.
if(QUELT_SANITIZE)
  add_compile_options(-g1)
endif()

# A test program is not relinked when a shared library it links changes but its own objects do not:
# touching one source relinks that library only.
set(CMAKE_LINK_DEPENDS_NO_SHARED ON)

# Precompiled headers: the third-party headers nearly every source of a target parses (asio's
# coroutines, JSON, logging and formatting, and the standard library around them; GTK and libadwaita
# for the desktop; GoogleTest for the tests), parsed once per set of compile flags instead of once per
# source. `quelt_precompile(<target> <set>)` gives <target> the headers of <set> (core, desktop,
# tests or desktop_tests); the first target of a set builds them and the others of the set, which
# share its flags, reuse that build.
set(quelt_pch_core
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <thread> <utility> <variant> <vector>
  <asio.hpp> <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>)
set(quelt_pch_desktop ${quelt_pch_core} <adwaita.h>)
set(quelt_pch_tests ${quelt_pch_core} <gtest/gtest.h>)
set(quelt_pch_desktop_tests ${quelt_pch_desktop} <gtest/gtest.h>)
option(QUELT_PCH "Precompile the third-party headers" ON)

# The compiler cache can keep the sources compiled with precompiled headers only when told to
# ignore the headers' build times.
if(QUELT_PCH AND CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
endif()

function(quelt_precompile target set)
  if(NOT QUELT_PCH)
    return()
  endif()
  # A shared library's sources get <target>_EXPORTS defined, which no source reads and which would
  # make one library's headers unusable to the next.
  set_target_properties(${target} PROPERTIES DEFINE_SYMBOL "")
  get_property(owner GLOBAL PROPERTY quelt_pch_owner_${set})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${quelt_pch_${set}})
    set_property(GLOBAL PROPERTY quelt_pch_owner_${set} ${target})
  endif()
endfunction()

# The test files of `dir`, built into a few executables: one per area, label and time limit, so the
# build links a score of test programs instead of one per file. AREAS maps the first folder under
# `dir` to an area, "name=folder,folder"; "name=*" takes every other file, those at the top too. PCH
# names the set of precompiled headers the files get. Executables are named <area>_<label>_tests
# (<area>_<label>_<seconds>s_tests with a time limit).
#
# A line "// test-label: net" (unit, net, dbus or gui) in a file chooses its tests' ctest label; unit
# is the default. A line "// test-timeout: <seconds>" gives the file's tests a time limit of their
# own, for the few that only fail when they stop progressing. A line "// test-process: each" runs
# each of the file's tests in a process of its own, for the few whose tests cannot share one (an
# application registered on the bus, catalogs bound for the whole process). Each test also carries its area as a
# label (`ctest -L drive`). ctest runs each test suite in a process of its own (quelt_suites.cmake):
# `ctest -R TaskTest` runs a suite; one test is run with `<program> --gtest_filter=TaskTest.Name`.
function(quelt_add_tests dir)
  cmake_parse_arguments(ARG "" "PCH" "LIBS;AREAS" ${ARGN})
  set(default_area "")
  foreach(entry IN LISTS ARG_AREAS)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 area)
    list(GET parts 1 folders)
    if(folders STREQUAL "*")
      set(default_area ${area})
    else()
      string(REPLACE "," ";" folders "${folders}")
      foreach(folder IN LISTS folders)
        set(area_of_${folder} ${area})
      endforeach()
    endif()
  endforeach()

  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  set(groups)
  foreach(source IN LISTS test_sources)
    file(RELATIVE_PATH rel "${dir}" "${source}")
    string(REGEX MATCH "^[^/]+/" folder "${rel}")
    string(REPLACE "/" "" folder "${folder}")
    set(area ${default_area})
    if(folder AND DEFINED area_of_${folder})
      set(area ${area_of_${folder}})
    endif()
    if(NOT area)
      message(FATAL_ERROR "${source}: no test area takes its folder")
    endif()
    file(STRINGS "${source}" label_line REGEX "^// test-label: " LIMIT_COUNT 1)
    set(label unit)
    if(label_line)
      string(REGEX REPLACE "^// test-label: *([a-z]+).*" "\\1" label "${label_line}")
    endif()
    file(STRINGS "${source}" timeout_line REGEX "^// test-timeout: " LIMIT_COUNT 1)
    set(group ${area}_${label})
    set(timeout "")
    if(timeout_line)
      string(REGEX REPLACE "^// test-timeout: *([0-9]+).*" "\\1" timeout "${timeout_line}")
      set(group ${group}_${timeout}s)
    endif()
    file(STRINGS "${source}" process_line REGEX "^// test-process: each" LIMIT_COUNT 1)
    set(each OFF)
    if(process_line)
      set(each ON)
      set(group ${group}_each)
    endif()
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(${group}_area ${area})
      set(${group}_label ${label})
      set(${group}_timeout "${timeout}")
      set(${group}_each ${each})
      set(${group}_sources)
    endif()
    list(APPEND ${group}_sources ${source})
  endforeach()

  foreach(group IN LISTS groups)
    set(name ${group}_tests)
    add_executable(${name} ${${group}_sources})
    quelt_warnings(${name})
    if(ARG_PCH)
      quelt_precompile(${name} ${ARG_PCH})
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} quelt_test_main GTest::gtest GTest::gmock)
    # ctest starts one process per test. As a position-independent executable each start spent
    # most of its time applying about 1.8 million relative relocations (the sanitizers' metadata);
    # a test executable has no use for a random load address, so it is linked at a fixed one.
    target_link_options(${name} PRIVATE -no-pie)
    if(${group}_each)
      quelt_add_each_test(${name} "${${group}_label};${${group}_area}" "${${group}_timeout}")
    else()
      quelt_add_suites(${name} "${${group}_label};${${group}_area}" "${${group}_timeout}")
    endif()
  endforeach()
endfunction()

# One ctest test per suite of `program`, listed when ctest starts and again only after the program is
# rebuilt. A suite's time limit is `per_test_timeout` (300 s when empty) per test it holds.
set(quelt_suites_script "${CMAKE_CURRENT_LIST_DIR}/quelt_suites.cmake")
function(quelt_add_suites program labels per_test_timeout)
  if(NOT per_test_timeout)
    set(per_test_timeout 300)
  endif()
  set(exe "$<TARGET_FILE:${program}>")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${program}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${program}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(NOT EXISTS [==[${exe}]==])
  add_test([==[${program}_NOT_BUILT]==] [==[${program}_NOT_BUILT]==])
  return()
endif()
if(NOT EXISTS [==[${list_file}]==] OR [==[${exe}]==] IS_NEWER_THAN [==[${list_file}]==])
  execute_process(COMMAND [==[${CMAKE_COMMAND}]==]
    [==[-DPROGRAM=${exe}]==] [==[-DOUT=${list_file}]==] [==[-DLABELS=${labels}]==]
    [==[-DENVIRONMENT=QUELT_TEST_BIN_DIR=${CMAKE_BINARY_DIR}]==]
    -DPER_TEST_TIMEOUT=${per_test_timeout} -DDISCOVERY_TIMEOUT=60
    -P [==[${quelt_suites_script}]==]
    RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    add_test([==[${program}_NOT_LISTED]==] [==[${program}_NOT_LISTED]==])
    return()
  endif()
endif()
include([==[${list_file}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# One ctest test per test of `program`, each in a process of its own.
include(GoogleTest)
function(quelt_add_each_test program labels timeout)
  set(timeout_property "")
  if(timeout)
    set(timeout_property TIMEOUT ${timeout})
  endif()
  gtest_discover_tests(${program}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QUELT_TEST_BIN_DIR=${CMAKE_BINARY_DIR}" ${timeout_property}
    DISCOVERY_TIMEOUT 60)
  # The labels join once the tests are discovered: the discovery's own properties cannot carry a
  # list.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${program}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(${program}_TESTS)\n"
    "  set_tests_properties(\${${program}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()
