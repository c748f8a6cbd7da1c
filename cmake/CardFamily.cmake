# A program family: one code base for several programs (the PTP grandmaster and reflectors, the
# NTP daemons, ...). A build is fixed for a program's whole life, so its differences are
# compile-time: every part of the family is compiled once per build against that build's traits
# header (<family>/builds/<build>/), and a build adds the modules that replace whole groups of
# operations. The family's CMakeLists.txt sets <FAMILY>_BUILDS (its builds, the first the one
# tests use) and <FAMILY>_SOURCE_DIR, then calls card_family_subdirs().

# card_family_add_part(<family> <part> SOURCES <files...> [LIBS <libs...>] [PARTS <parts...>])
#   One static library per build, <family>_<part>_<build>, compiled against the build's traits
#   header with <FAMILY>_BUILD_<build> defined. LIBS are ordinary targets; PARTS name other parts
#   of the family (linked build for build).
function(card_family_add_part family part)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS;PARTS" ${ARGN})
  string(TOUPPER ${family} fam)
  foreach(build ${${fam}_BUILDS})
    set(t ${family}_${part}_${build})
    add_library(${t} STATIC ${P_SOURCES})
    target_include_directories(${t} PUBLIC
      ${CMAKE_CURRENT_SOURCE_DIR}/include
      ${${fam}_SOURCE_DIR}/builds/${build})
    target_compile_definitions(${t} PUBLIC ${fam}_BUILD_${build}=1)
    target_link_libraries(${t} PUBLIC ${P_LIBS})
    foreach(other ${P_PARTS})
      target_link_libraries(${t} PUBLIC ${family}_${other}_${build})
    endforeach()
  endforeach()
endfunction()

# card_family_add_part_test(<family> <name> SOURCES <files...> PARTS <parts...> [LIBS ...]
#                           [LABELS ...] [TIMEOUT s])
#   A test of the family's parts in its first build.
function(card_family_add_part_test family name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;PARTS;LABELS" ${ARGN})
  string(TOUPPER ${family} fam)
  list(GET ${fam}_BUILDS 0 build)
  set(libs ${T_LIBS})
  foreach(p ${T_PARTS})
    list(APPEND libs ${family}_${p}_${build})
  endforeach()
  set(extra)
  if(T_LABELS)
    list(APPEND extra LABELS ${T_LABELS})
  endif()
  if(T_TIMEOUT)
    list(APPEND extra TIMEOUT ${T_TIMEOUT})
  endif()
  card_test(${name} SOURCES ${T_SOURCES} LIBS ${libs} ${extra})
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
