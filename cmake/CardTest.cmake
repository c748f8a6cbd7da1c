# card_test(<name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>] [TIMEOUT <seconds>])
#
# One GoogleTest program per component. Tests labelled "unit" (the default) run in every
# configuration, the cross build included (under its emulator); tests labelled "e2e" start
# programs or use host networking and run only in the native configurations; "chassis" marks the
# end-to-end tests that run a whole simulated card (scripts/card-sim) or two cards, a dozen
# processes each.
#
# ctest runs each program through tests/kit/run-test (card_test_command), which makes it the
# owner of everything it starts and makes, takes down and names whatever of that is left when it
# has ended, and reports a program that skipped a case
# as skipped (exit status 77) instead of passed. A skip is not judged on the output alone
# (SKIP_REGULAR_EXPRESSION): that would also report as skipped a program that failed another case.
#
# How much of the machine a test takes (ctest's PROCESSORS, within one ctest run): a unit test
# CARD_UNIT_TEST_PROCESSORS (one by default), an end-to-end test one, a chassis test two. An
# end-to-end test mostly waits on its programs and its peers: a simulated card's dozen processes
# take a tenth to half a processor on average (two cards about one), in the debug build and the
# sanitized one alike, with a burst while they start; the weight leaves room for the burst and for
# a loaded machine. On a machine with fewer than eight processors the test command runs ctest as
# if it had eight (`ctest -j 8`), so that as many end-to-end tests run side by side as on eight,
# and makes a unit test, which does keep its processor busy, weigh as many of those eight as
# there are to one real processor. End-to-end tests also share the slots that the build tree's
# resources.json holds (CMakeLists.txt writes it: CARD_E2E_SLOTS, by default one a processor): an
# end-to-end test holds one slot, a chassis test two, and a test waits for its slots before it
# starts (the wait does not count against its time-out).
function(card_test_command out)
  set(${out} ${CMAKE_SOURCE_DIR}/tests/kit/run-test ${CMAKE_CROSSCOMPILING_EMULATOR} PARENT_SCOPE)
endfunction()

set(CARD_UNIT_TEST_PROCESSORS 1 CACHE STRING "ctest's PROCESSORS of a unit test (the test command sets it)")

# card_test_weigh(<test> <labels...>): the test's share of the machine (above). A benchmark's
# smoke run keeps its processor busy like a unit test, and holds an end-to-end slot.
function(card_test_weigh test)
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77)
  if("chassis" IN_LIST ARGN)
    set_tests_properties(${test} PROPERTIES PROCESSORS 2 RESOURCE_GROUPS "e2e:2")
  elseif("e2e" IN_LIST ARGN)
    set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "e2e:1")
  else()
    set_tests_properties(${test} PROPERTIES PROCESSORS ${CARD_UNIT_TEST_PROCESSORS})
    if("bench" IN_LIST ARGN)
      set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS "e2e:1")
    endif()
  endif()
endfunction()

set(CARD_TEST_TIMEOUT_FACTOR 2 CACHE STRING "A test's time-out: its usual bound times this")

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
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    card_test_pch()
    target_precompile_headers(${name} REUSE_FROM card_test_pch)
    add_dependencies(${name} card_test_pch_sum)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The time-out only catches a hung test: each test bounds its own waits. It is the test's usual
  # bound times CARD_TEST_TIMEOUT_FACTOR, so that a test slowed down by a loaded machine is not
  # cut off in the middle of a wait that would have ended.
  math(EXPR limit "${T_TIMEOUT} * ${CARD_TEST_TIMEOUT_FACTOR}")
  card_test_command(run)
  add_test(NAME ${name} COMMAND ${run} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${limit}
    ENVIRONMENT "CARD_BUILD_DIR=${CMAKE_BINARY_DIR};CARD_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  card_test_weigh(${name} ${T_LABELS})
  # A fresh build folder has no record of how long each test took: the end-to-end tests start
  # first, the longest (by their time-out) soonest, so that the whole run is not left waiting on
  # one that started last.
  if("e2e" IN_LIST T_LABELS)
    set_tests_properties(${name} PROPERTIES COST ${T_TIMEOUT})
  endif()
endfunction()

# GoogleTest's header costs several seconds per test source; every test program of a
# configuration reuses one precompiled copy. The carrier is a test program itself, so that its
# compile options (position-independent executable, GoogleTest's definitions) are the tests' own.
# Tests therefore must not add compile definitions of their own: pass such values through the
# environment (CARD_BUILD_DIR, CARD_SOURCE_DIR) instead. Only with g++: clang's precompiled header
# holds the build folder's absolute paths, so every compile that used it would miss the compiler
# cache in a clone in another folder, which costs far more than parsing the header again.
function(card_test_pch)
  if(TARGET card_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/card_test_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Carries the precompiled GoogleTest header of this build.\n")
  endif()
  add_executable(card_test_pch ${src})
  target_link_libraries(card_test_pch PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
  target_precompile_headers(card_test_pch PRIVATE <gtest/gtest.h>)
  card_pch_sum(card_test_pch)
endfunction()

# card_fuzz(<name> SOURCES <files...> [LIBS <libs...>]): a libFuzzer target with its corpus
# folder fuzz/corpus/<name>. The fuzz configuration compiles everything with the fuzzer's
# coverage and the sanitizers, the libraries a target links included.
function(card_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT CARD_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY CARD_FUZZ_TARGETS ${name})
endfunction()
