# Precompiled headers.
#
# Most of what a debug compile of one of the card's sources costs is parsing the standard
# library's headers again. With g++ each configuration compiles the headers that most sources
# include once, into one precompiled header for the libraries (position-independent code) and one
# for the programs (position-independent executables: g++ refuses a header compiled with the
# other setting), and every target of the tree that has no precompiled header of its own reuses
# the one that fits it (card_std_pch_apply, at the end of the top CMakeLists.txt). The test
# programs reuse GoogleTest's (card_test_pch, cmake/CardTest.cmake). Only with g++: clang's
# precompiled header holds the build folder's absolute paths, so every compile that used it would
# miss the compiler cache in a clone in another folder, which costs far more than parsing the
# headers again. Only in debug builds (card_std_pch_apply).
#
# A source still includes every header it uses: the clang configurations, which use no
# precompiled header, would not build otherwise.

set(CARD_STD_PCH_HEADERS
  <algorithm> <array> <atomic> <cerrno> <chrono> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <functional> <map> <memory> <mutex> <optional> <set>
  <span> <string> <string_view> <system_error> <thread> <tuple> <utility> <vector>)

# card_pch_sum(<carrier>): the compiler cache would hash the whole precompiled header of the
# carrier target (up to 100 MB) again for every source it looks up; with the sloppiness
# pch_external_checksum (scripts/test) it reads this checksum of it instead, written once each
# time the header is compiled. Targets that reuse the header depend on <carrier>_sum.
function(card_pch_sum carrier)
  set(gch ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${carrier}.dir/cmake_pch.hxx.gch)
  add_custom_command(OUTPUT ${gch}.sum
    COMMAND ${CMAKE_COMMAND} -DFILE=${gch} -P ${CMAKE_SOURCE_DIR}/cmake/write_checksum.cmake
    DEPENDS ${gch} ${CMAKE_SOURCE_DIR}/cmake/write_checksum.cmake
    COMMENT "Checksum of the precompiled header of ${carrier}" VERBATIM)
  add_custom_target(${carrier}_sum DEPENDS ${gch}.sum)
endfunction()

# card_std_pch_carrier(<name> library|program): the target that compiles the standard headers
# with the options of a library or of a program.
function(card_std_pch_carrier name kind)
  set(src ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(kind STREQUAL "program")
    set(text "// Carries the precompiled standard headers of this build's programs.\nint main() { return 0; }\n")
  else()
    set(text "// Carries the precompiled standard headers of this build's libraries.\n")
  endif()
  if(NOT EXISTS ${src})
    file(WRITE ${src} "${text}")
  endif()
  if(kind STREQUAL "program")
    add_executable(${name} ${src})
  else()
    add_library(${name} STATIC ${src})
  endif()
  target_precompile_headers(${name} PRIVATE ${CARD_STD_PCH_HEADERS})
  card_pch_sum(${name})
endfunction()

# card_tree_targets(<out> <dir>): the targets defined in <dir> and the folders below it.
function(card_tree_targets out dir)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    card_tree_targets(below ${sub})
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# card_std_pch_apply(): every library and program of the tree's own sources that has no
# precompiled header reuses the standard one of its kind.
# Debug builds only: in the optimised ones (the benchmarks') GCC 12's false report inside
# libstdc++'s string code, which the top CMakeLists.txt leaves a warning (-Wrestrict), comes as
# an error (-Wstringop-overflow) when the headers are precompiled; those builds parse them.
function(card_std_pch_apply)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  card_tree_targets(targets ${CMAKE_SOURCE_DIR})
  set(carriers "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(carrier card_std_pch_program)
    elseif(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      set(carrier card_std_pch_library)
    else()
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${dir}" NORMALIZE ours)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    # Another project's targets (GoogleTest's, built from source in the cross build) keep their
    # own options.
    if(own OR reuse OR NOT ours OR NOT sources)
      continue()
    endif()
    if(NOT carrier IN_LIST carriers)
      list(APPEND carriers ${carrier})
      if(carrier STREQUAL "card_std_pch_program")
        card_std_pch_carrier(${carrier} program)
      else()
        card_std_pch_carrier(${carrier} library)
      endif()
    endif()
    target_precompile_headers(${t} REUSE_FROM ${carrier})
    add_dependencies(${t} ${carrier}_sum)
  endforeach()
endfunction()
