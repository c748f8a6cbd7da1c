# CMake generated Testfile for 
# Source directory: /work/wt/menus/tests/card_sim
# Build directory: /work/wt/menus/tests/card_sim
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[card_sim_net_e2e_test]=] "/work/wt/menus/bin/card_sim_net_e2e_test")
set_tests_properties([=[card_sim_net_e2e_test]=] PROPERTIES  ENVIRONMENT "CARD_BUILD_DIR=/work/wt/menus;CARD_SOURCE_DIR=/work/wt/menus" LABELS "e2e" TIMEOUT "400" _BACKTRACE_TRIPLES "/work/wt/menus/cmake/CardTest.cmake;37;add_test;/work/wt/menus/tests/card_sim/CMakeLists.txt;5;card_test;/work/wt/menus/tests/card_sim/CMakeLists.txt;0;")
add_test([=[card_sim_ntp_e2e_test]=] "/work/wt/menus/bin/card_sim_ntp_e2e_test")
set_tests_properties([=[card_sim_ntp_e2e_test]=] PROPERTIES  ENVIRONMENT "CARD_BUILD_DIR=/work/wt/menus;CARD_SOURCE_DIR=/work/wt/menus" LABELS "e2e" TIMEOUT "400" _BACKTRACE_TRIPLES "/work/wt/menus/cmake/CardTest.cmake;37;add_test;/work/wt/menus/tests/card_sim/CMakeLists.txt;9;card_test;/work/wt/menus/tests/card_sim/CMakeLists.txt;0;")
add_test([=[card_sim_menus_e2e_test]=] "/work/wt/menus/bin/card_sim_menus_e2e_test")
set_tests_properties([=[card_sim_menus_e2e_test]=] PROPERTIES  ENVIRONMENT "CARD_BUILD_DIR=/work/wt/menus;CARD_SOURCE_DIR=/work/wt/menus" LABELS "e2e" TIMEOUT "600" _BACKTRACE_TRIPLES "/work/wt/menus/cmake/CardTest.cmake;37;add_test;/work/wt/menus/tests/card_sim/CMakeLists.txt;14;card_test;/work/wt/menus/tests/card_sim/CMakeLists.txt;0;")
