# card_test(<name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>])
#
# One GoogleTest program per component. Tests labelled "unit" (the default) run in every
# configuration, the cross build included (under its emulator); tests labelled "e2e" start
# programs or use host networking and run only in the native configurations.
function(card_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(CARD_UNIT_ONLY AND NOT "unit" IN_LIST T_LABELS)
    return()
  endif()
  # Several engineers share one tree: a test whose sources are not all written yet is left out
  # with a warning, so it does not break everyone else's configure. The full test command
  # configures with CARD_STRICT, where a missing source is an error.
  if(NOT CARD_STRICT)
    foreach(src ${T_SOURCES})
      if(NOT IS_ABSOLUTE ${src})
        set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      endif()
      if(NOT EXISTS ${src})
        message(WARNING "test ${name} left out: ${src} does not exist yet")
        return()
      endif()
    endforeach()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "CARD_BUILD_DIR=${CMAKE_BINARY_DIR};CARD_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# card_fuzz(<name> SOURCES <files...> [LIBS <libs...>]): a libFuzzer target with its corpus
# folder fuzz/corpus/<name>.
function(card_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT CARD_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY CARD_FUZZ_TARGETS ${name})
endfunction()
