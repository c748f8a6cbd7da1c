# Sources compiled together.
#
# Most of what a source costs to compile is the same for every source of its target: the headers
# it shares with them (GoogleTest's, the standard library's, the tree's own), their templates
# instantiated and compiled again, and their debug information. So every library and program of
# the tree's own sources that has several C++ sources is compiled from one source that includes
# them all, or from a few such sources with CARD_UNITY_BATCH at most in each (card_unity_apply,
# at the end of the top CMakeLists.txt). A test program then takes about half the time to
# compile, a library about two thirds.
#
# The sources of one target share a translation unit: names in their unnamed namespaces, their
# static functions and their macros must not clash, and a source must not lean on what another
# one declares (each still includes what it uses: CARD_UNITY_BATCH=1 compiles them one by one).
# The including source names each one relative to its own folder, so that it reads the same in
# every clone of the tree laid out alike and the compiler cache serves it there too (CMake's own
# unity build names them by absolute paths).

set(CARD_UNITY_BATCH 8 CACHE STRING "Sources of a target compiled together as one (1: each alone)")

# card_unity_target(<target>): the target's C++ sources replaced by the sources that include them.
function(card_unity_target t)
  get_target_property(sources ${t} SOURCES)
  get_target_property(src_dir ${t} SOURCE_DIR)
  get_target_property(bin_dir ${t} BINARY_DIR)
  set(cpp "")
  set(other "")
  foreach(src ${sources})
    if(src MATCHES "\\.(cpp|cc|cxx)$" AND NOT src MATCHES "^\\$<")
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${src_dir} NORMALIZE)
      list(APPEND cpp ${src})
    else()
      list(APPEND other ${src})
    endif()
  endforeach()
  list(LENGTH cpp count)
  if(count LESS 2)
    return()
  endif()
  set(batches "")
  set(text "")
  set(in_batch 0)
  set(index 0)
  foreach(src ${cpp} "")
    if(in_batch EQUAL CARD_UNITY_BATCH OR (src STREQUAL "" AND in_batch GREATER 0))
      set(file ${bin_dir}/CMakeFiles/${t}_sources_${index}.cpp)
      # Written only when it changes, so that a new configure compiles nothing again.
      file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
      list(APPEND batches ${file})
      math(EXPR index "${index} + 1")
      set(text "")
      set(in_batch 0)
    endif()
    if(src STREQUAL "")
      break()
    endif()
    file(RELATIVE_PATH rel ${bin_dir}/CMakeFiles ${src})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
  endforeach()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes a class that a source defines for itself as one of a header once the source is
    # included: it would report the unnamed-namespace types of the source's own classes.
    set_source_files_properties(${batches} DIRECTORY ${src_dir} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set_property(TARGET ${t} PROPERTY SOURCES ${batches} ${other})
endfunction()

# card_unity_apply(): every library and program of the tree's own sources compiled as above.
function(card_unity_apply)
  if(CARD_UNITY_BATCH LESS 2)
    return()
  endif()
  card_tree_targets(targets ${CMAKE_SOURCE_DIR})
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${dir}" NORMALIZE ours)
    if(ours AND type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      card_unity_target(${t})
    endif()
  endforeach()
endfunction()
