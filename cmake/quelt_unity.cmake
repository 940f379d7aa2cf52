# A unity build compiles a target's sources in batches, one translation unit per batch: the standard
# library, asio, JSON and GoogleTest templates a batch shares are instantiated and compiled once
# instead of once per file, which is most of a cold build's time (CI's). Touching one file then
# recompiles its whole batch, so the edit-compile loop is faster without it.
set(QUELT_UNITY_BATCH_SIZE 12 CACHE STRING "Sources per unity batch")

# Files of one folder share a namespace and often a helper's name in their anonymous namespaces, so
# a target's sources (in path order) are dealt out to its batches like cards: neighbours from one
# folder land in different batches.
#
# A source that includes Xlib is compiled alone: Xlib's macros (None, Status, Bool) would rename
# what the sources after it in a batch call by those names.
function(quelt_unity_batches_of target)
  get_target_property(all_sources ${target} SOURCES)
  list(FILTER all_sources INCLUDE REGEX "\\.cpp$")
  get_target_property(dir ${target} SOURCE_DIR)
  set(sources)
  foreach(source IN LISTS all_sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
    file(STRINGS "${path}" xlib REGEX "^#include <(X11/|gdk/x11/)" LIMIT_COUNT 1)
    if(xlib)
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      list(APPEND sources ${source})
    endif()
  endforeach()
  list(LENGTH sources count)
  if(count LESS 2)
    return()
  endif()
  math(EXPR batches "(${count} + ${QUELT_UNITY_BATCH_SIZE} - 1) / ${QUELT_UNITY_BATCH_SIZE}")
  set(index 0)
  foreach(source IN LISTS sources)
    math(EXPR batch "${index} % ${batches}")
    set_property(SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "batch_${batch}")
    math(EXPR index "${index} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A batch includes its sources, and g++ takes a type from an anonymous namespace of an included
  # file, held by another type, for a header's mistake.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# Every library and program defined in `dirs` (source folders of this project).
function(quelt_unity_batches)
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY "${CMAKE_SOURCE_DIR}/${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
        quelt_unity_batches_of(${target})
      endif()
    endforeach()
  endforeach()
endfunction()
