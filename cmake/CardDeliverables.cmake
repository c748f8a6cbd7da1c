# What goes onto the card, and what each client library shows of itself.
#
# card_client_library(<target> SOURCES <files...> [LIBS <libs...>] [HEADERS <public headers...>]
#                     EXPORTS <name or pattern...> [CXX <demangled name or pattern...>]
#                     [NOT_DELIVERED])
#   A shared client library built from the objects <target>_obj, which its unit tests link
#   directly (beside the platform library, so that they share its card root, log sink and clock).
#   The shared library exports exactly the names given (C names or globs such as PTP_*; after CXX,
#   C++ names as the demangler prints them, such as CLocalUdp::*): every other symbol, the
#   platform helpers it carries included, stays inside it, so two libraries of one process never
#   bind to each other's copies. It gets the card's soname and version. The test
#   <target>_exports lists its dynamic exports and compares them with <folder>/<target>.exports
#   (the library's own names, one a line). A library of the card (not NOT_DELIVERED) installs to
#   lib, and its public headers (HEADERS, in its include folder) to include. A stand-in of a
#   library that the card brings itself (NOT_DELIVERED) keeps the bare file name as its soname,
#   the name that the card's programs then record.
#
# card_program(<target>)
#   A program of the card: installs to bin.
#
# card_deliverables_check()
#   Called once after every folder has joined. The test staged_tree installs the build into a
#   fresh folder and checks it against cmake/deliverables.txt, the list of the card's programs and
#   libraries: the tree holds exactly those of them that this build has, each a card binary, each
#   library exporting its names, and a program built against the staged headers and libraries
#   gets each library's answer for a daemon that is not running. Cross builds only.

set(CARD_LIBRARY_VERSION 1.0.0)
set(CARD_LIBRARY_SOVERSION 1)

include(GNUInstallDirs)

function(card_client_library target)
  cmake_parse_arguments(L "NOT_DELIVERED" "" "SOURCES;LIBS;HEADERS;EXPORTS;CXX" ${ARGN})
  add_library(${target}_obj OBJECT ${L_SOURCES})
  target_include_directories(${target}_obj PUBLIC include PRIVATE src)
  target_link_libraries(${target}_obj PUBLIC ${L_LIBS})
  add_library(${target} SHARED)
  target_link_libraries(${target} PRIVATE ${target}_obj)
  target_include_directories(${target} PUBLIC include)

  set(script "{\n  global:\n")
  foreach(name ${L_EXPORTS})
    string(APPEND script "    ${name};\n")
  endforeach()
  if(L_CXX)
    string(APPEND script "    extern \"C++\" {\n")
    foreach(name ${L_CXX})
      # A quoted name matches exactly; a pattern (ending in *) stays bare so that the * matches.
      if(name MATCHES "\\*$")
        string(APPEND script "      ${name};\n")
      else()
        string(APPEND script "      \"${name}\";\n")
      endif()
    endforeach()
    string(APPEND script "    };\n")
  endif()
  string(APPEND script "  local: *;\n};\n")
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "${script}")
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  if(NOT L_NOT_DELIVERED)
    set_target_properties(${target} PROPERTIES
      VERSION ${CARD_LIBRARY_VERSION} SOVERSION ${CARD_LIBRARY_SOVERSION})
  endif()

  add_test(NAME ${target}_exports
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh $<TARGET_FILE:${target}>
            ${CMAKE_CURRENT_SOURCE_DIR}/${target}.exports)
  set_tests_properties(${target}_exports PROPERTIES LABELS unit)

  if(NOT L_NOT_DELIVERED)
    install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    list(TRANSFORM L_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/include/)
    install(FILES ${L_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    set_property(TARGET ${target} PROPERTY CARD_PUBLIC_HEADERS ${L_HEADERS})
  endif()
endfunction()

function(card_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

function(card_deliverables_check)
  if(NOT CMAKE_CROSSCOMPILING)
    return()
  endif()
  # The card's deliverables that this build has, with each library's export list.
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/deliverables.txt lines REGEX "^[a-z]")
  set(manifest "")
  foreach(line ${lines})
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(GET fields 0 kind)
    list(GET fields 1 name)
    if(kind STREQUAL "library")
      set(target korv_${name})
    else()
      set(target ${name})
    endif()
    if(TARGET ${target})
      if(kind STREQUAL "library")
        get_target_property(dir ${target} SOURCE_DIR)
        get_target_property(headers ${target} CARD_PUBLIC_HEADERS)
        list(JOIN headers " " headers)
        string(APPEND manifest "library ${name} ${dir}/${target}.exports ${headers}\n")
      else()
        string(APPEND manifest "program ${name}\n")
      endif()
    endif()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/deliverables_built.txt "${manifest}")
  add_test(NAME staged_tree
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_staged_tree.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/deliverables_built.txt
            ${CMAKE_SOURCE_DIR}/cmake/staged_calls.cpp ${CMAKE_CXX_COMPILER} ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(staged_tree PROPERTIES LABELS unit TIMEOUT 300)
endfunction()
