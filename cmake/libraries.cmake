# How the program's code is cut into libraries: one static library per folder under src/, each
# linked to the libraries it may use and to nothing else.

# Sets `out` to the files of the list that build on this platform: a name ending in
# _windows.cpp or _windows_test.cpp only for Windows, _posix.cpp or _posix_test.cpp only
# elsewhere, every other name everywhere.
function(keelpost_for_platform out)
  set(files ${ARGN})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_posix(_test)?\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# keelpost_library(<name> [SOURCES <file>...] [DEPENDS <name>...] [LINK <library>...])
#
# The static library keelpost_<name>, built from SOURCES, or else from the .cpp files of the
# calling folder, for this platform. DEPENDS names the program's own libraries that it may use
# (by their short names: text, os, ...), LINK the libraries from outside. Headers are included
# by their path under src/ ("url/url.hpp"). A library in a folder of its own (src/<name>), and
# `program`, the files at the top of src/, are recorded for keelpost_write_layering() with what
# they may use.
function(keelpost_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPENDS;LINK")
  if(arg_SOURCES)
    list(TRANSFORM arg_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  keelpost_for_platform(sources ${sources})
  set(target keelpost_${name})
  list(TRANSFORM arg_DEPENDS PREPEND keelpost_ OUTPUT_VARIABLE own)
  if(NOT sources)
    # Headers only.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${own} ${arg_LINK})
  else()
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${own} ${arg_LINK})
    if(WIN32)
      # The Windows API in its UTF-16 form, without the min/max macros, wherever it is included.
      target_compile_definitions(${target} PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
    endif()
  endif()
  # The program's shared files lie at the top of src/ itself: `program` stands for them.
  if(CMAKE_CURRENT_SOURCE_DIR STREQUAL "${PROJECT_SOURCE_DIR}/src/${name}" OR
     (CMAKE_CURRENT_SOURCE_DIR STREQUAL "${PROJECT_SOURCE_DIR}/src" AND name STREQUAL "program"))
    string(JOIN " " line ${name} ${arg_DEPENDS})
    set_property(GLOBAL APPEND PROPERTY KEELPOST_LAYERING "${line}")
  endif()
endfunction()

# Writes, for the layering test (tests/build/test_layering.py), each library folder under src/
# followed by the folders whose headers it may include: one line each.
function(keelpost_write_layering file)
  get_property(lines GLOBAL PROPERTY KEELPOST_LAYERING)
  list(JOIN lines "\n" content)
  file(CONFIGURE OUTPUT ${file} CONTENT "${content}\n")
endfunction()
