# A program family: one code base for several programs (the PTP grandmaster and reflectors, the
# NTP daemons, ...). A build is fixed for a program's whole life, so its differences are
# compile-time: a part that reads the build's traits header (<family>/builds/<build>/) is compiled
# once per build against it, a part that reads no traits is compiled once for every build, and a
# part may belong to some builds only. Each build's folder builds/<build>/ holds its traits, its
# program's main and the modules only it uses.
#
# The family's CMakeLists.txt sets <FAMILY>_BUILDS (its builds) and <FAMILY>_SOURCE_DIR, then
# calls card_family_subdirs() for its parts and card_family_builds() for its programs.
#
# Targets, for a part <part> of family <family>:
#   <family>_<part>_<build>   the part as build <build> links it: what tests, programs and other
#                             targets name. A static library when the part reads traits; for a
#                             trait-free part an interface library over the one below.
#   <family>_<part>           a trait-free part's one static library.
#   <family>_<part>_headers   the part's include folder and outside libraries, without any build's
#                             traits: what a trait-free part compiles against.

# card_family_add_part(<family> <part> SOURCES <files...> [LIBS <libs...>] [PARTS <parts...>]
#                      [BUILDS <builds...>] [TRAIT_FREE])
#   LIBS are ordinary targets; PARTS name other parts of the family (linked build for build).
#   BUILDS: the builds that have this part (default: every build of the family).
#   TRAIT_FREE: the part reads no traits and is compiled once. It does not see the traits folder,
#   so a source that reaches the traits header (itself or through another part's header) fails to
#   compile instead of being compiled for one build only.
function(card_family_add_part family part)
  cmake_parse_arguments(P "TRAIT_FREE" "" "SOURCES;LIBS;PARTS;BUILDS" ${ARGN})
  string(TOUPPER ${family} fam)
  set(builds ${${fam}_BUILDS})
  if(P_BUILDS)
    foreach(build ${P_BUILDS})
      if(NOT build IN_LIST builds)
        message(FATAL_ERROR "${family} part ${part}: ${build} is not a build of the family")
      endif()
    endforeach()
    set(builds ${P_BUILDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY CARD_FAMILY_${fam}_PARTS ${part})
  set_property(GLOBAL PROPERTY CARD_FAMILY_${fam}_${part}_BUILDS ${builds})
  set_property(GLOBAL PROPERTY CARD_FAMILY_${fam}_${part}_PARTS ${P_PARTS})

  set(headers ${family}_${part}_headers)
  add_library(${headers} INTERFACE)
  target_include_directories(${headers} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${headers} INTERFACE ${P_LIBS})
  foreach(other ${P_PARTS})
    target_link_libraries(${headers} INTERFACE ${family}_${other}_headers)
  endforeach()

  if(P_TRAIT_FREE)
    set(once ${family}_${part})
    add_library(${once} STATIC ${P_SOURCES})
    target_link_libraries(${once} PUBLIC ${headers})
    foreach(build ${builds})
      set(t ${family}_${part}_${build})
      add_library(${t} INTERFACE)
      target_link_libraries(${t} INTERFACE ${once})
      foreach(other ${P_PARTS})
        target_link_libraries(${t} INTERFACE ${family}_${other}_${build})
      endforeach()
    endforeach()
  else()
    foreach(build ${builds})
      set(t ${family}_${part}_${build})
      add_library(${t} STATIC ${P_SOURCES})
      target_include_directories(${t} PUBLIC
        ${CMAKE_CURRENT_SOURCE_DIR}/include
        ${${fam}_SOURCE_DIR}/builds/${build})
      target_link_libraries(${t} PUBLIC ${P_LIBS})
      foreach(other ${P_PARTS})
        target_link_libraries(${t} PUBLIC ${family}_${other}_${build})
      endforeach()
    endforeach()
  endif()
endfunction()

# The libraries of the parts as the build links them.
function(card_family_part_libs out family build)
  set(libs)
  foreach(p ${ARGN})
    list(APPEND libs ${family}_${p}_${build})
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# card_family_add_part_test(<family> <name> BUILD <build> SOURCES <files...> PARTS <parts...>
#                           [LIBS ...] [LABELS ...] [TIMEOUT s])
#   A test of the family's parts as the named build has them.
function(card_family_add_part_test family name)
  cmake_parse_arguments(T "" "BUILD;TIMEOUT" "SOURCES;LIBS;PARTS;LABELS" ${ARGN})
  if(NOT T_BUILD)
    message(FATAL_ERROR "test ${name}: BUILD names the build of ${family} it tests")
  endif()
  card_family_part_libs(libs ${family} ${T_BUILD} ${T_PARTS})
  set(extra)
  if(T_LABELS)
    list(APPEND extra LABELS ${T_LABELS})
  endif()
  if(T_TIMEOUT)
    list(APPEND extra TIMEOUT ${T_TIMEOUT})
  endif()
  card_test(${name} SOURCES ${T_SOURCES} LIBS ${libs} ${T_LIBS} ${extra})
endfunction()

# card_family_add_fuzz(<family> <name> BUILD <build> SOURCES <files...> PARTS <parts...>
#                      [LIBS ...])
#   A fuzz target (card_fuzz) over the family's parts as the named build has them.
function(card_family_add_fuzz family name)
  cmake_parse_arguments(F "" "BUILD" "SOURCES;LIBS;PARTS" ${ARGN})
  if(NOT F_BUILD)
    message(FATAL_ERROR "fuzz target ${name}: BUILD names the build of ${family} it drives")
  endif()
  card_family_part_libs(libs ${family} ${F_BUILD} ${F_PARTS})
  card_fuzz(${name} SOURCES ${F_SOURCES} LIBS ${libs} ${F_LIBS})
endfunction()

# card_family_add_program(<family> <build> SOURCES <files...> PARTS <parts...> [LIBS ...]
#                         [SECOND_INSTANCE <name>])
#   The build's program, named after the build, from its folder builds/<build>/ (its main, the
#   composition root, and the modules only it uses). SECOND_INSTANCE: the name under which the
#   same program runs the second packet port's instance (a link beside it).
function(card_family_add_program family build)
  cmake_parse_arguments(G "" "SECOND_INSTANCE" "SOURCES;LIBS;PARTS" ${ARGN})
  card_family_part_libs(libs ${family} ${build} ${G_PARTS})
  add_executable(${build} ${G_SOURCES})
  target_link_libraries(${build} PRIVATE ${libs} ${G_LIBS})
  if(G_SECOND_INSTANCE)
    add_custom_command(TARGET ${build} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${build} $<TARGET_FILE_DIR:${build}>/${G_SECOND_INSTANCE})
  endif()
  card_program(${build})
endfunction()

# card_family_subdirs(): every folder of the current one except builds/ joins as soon as it holds
# a CMakeLists.txt, in name order.
macro(card_family_subdirs)
  file(GLOB card_family_dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT card_family_dirs)
  foreach(d ${card_family_dirs})
    if(NOT d STREQUAL "builds" AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${d}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endmacro()

# card_family_builds(<family>): every build's folder builds/<build>/ joins when it holds a
# CMakeLists.txt (its program); then every part's PARTS are checked: a part of a build needs the
# parts it names in that build too.
function(card_family_builds family)
  string(TOUPPER ${family} fam)
  foreach(build ${${fam}_BUILDS})
    if(EXISTS ${${fam}_SOURCE_DIR}/builds/${build}/CMakeLists.txt)
      add_subdirectory(${${fam}_SOURCE_DIR}/builds/${build} ${CMAKE_CURRENT_BINARY_DIR}/builds/${build})
    endif()
  endforeach()
  get_property(parts GLOBAL PROPERTY CARD_FAMILY_${fam}_PARTS)
  foreach(part ${parts})
    get_property(builds GLOBAL PROPERTY CARD_FAMILY_${fam}_${part}_BUILDS)
    get_property(others GLOBAL PROPERTY CARD_FAMILY_${fam}_${part}_PARTS)
    foreach(other ${others})
      if(NOT other IN_LIST parts)
        message(FATAL_ERROR "${family} part ${part} names ${other}, which is no part of the family")
      endif()
      get_property(other_builds GLOBAL PROPERTY CARD_FAMILY_${fam}_${other}_BUILDS)
      foreach(build ${builds})
        if(NOT build IN_LIST other_builds)
          message(FATAL_ERROR "${family} part ${part} of build ${build} names ${other}, which ${build} has not")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
