// paramcli, the program, against the running server: what the operator sees.
#include <gtest/gtest.h>

#include <string>

#include "kit/program.h"
#include "paramd_fixture.h"

namespace paramd_test {
namespace {

// Runs paramcli (from the build tree the test runs in) with the input script; its standard output.
std::string run_paramcli(const std::string& root, const std::string& script) {
  // CARD_ROOT points the child process at the fixture's private root, so its requests reach the
  // server running inside this test process.
  return kit::run_program({kit::program("paramcli")}, {{"CARD_ROOT", root}}, script).output;
}

TEST_F(ParamdTest, ParamcliPrintsTheTexts) {
  // The order of the script matters: the read must come before the sets to see 128, and the second
  // set of 100 gets "Same value" only because the first has stored it.
  const std::string out = run_paramcli(root_,
                                       "2 1026 0 0 0\n"
                                       "1 1026 0 0 0 100\n"
                                       "1 1026 0 0 0 100\n"
                                       "1 1999 0 0 0 5\n"
                                       "3 1026 1 0 0 7\n"
                                       "3 1085 0 0 0 1\n"
                                       "2 1002 0 0 0\n"
                                       "4\n"
                                       "x\n");
  const char* expected[] = {
      "Select from following:\n",
      "Param is: 128\n",
      "Param set to: 100\n",
      "Same value\n",
      "Invalid Id\n",
      "Param ok: 7\n",
      "Param ok: 1\n",
      "Action only\n",
      "Card = IOC\n",
  };
  // Each search starts where the last match began, so the texts must appear in this order, with
  // other output allowed between them. Two equal neighbouring entries would both match one
  // occurrence.
  std::size_t at = 0;
  for (const char* text : expected) {
    const std::size_t found = out.find(text, at);
    // Stops at the first missing text, since npos is no usable start for the next search.
    ASSERT_NE(found, std::string::npos) << text << " in\n" << out;
    at = found;
  }
}

TEST_F(ParamdTest, ParamcliListsNamesWithoutReservedRows) {
  const std::string out = run_paramcli(root_, "l 1\nx\n");
  EXPECT_NE(out.find("Id 1000: Leap Seconds\n"), std::string::npos);
  EXPECT_NE(out.find("Id 1207: "), std::string::npos);
  EXPECT_EQ(out.find("Id 1063:"), std::string::npos);  // reserved
  EXPECT_EQ(out.find("Command not executed"), std::string::npos);
}

TEST_F(ParamdTest, ParamcliWithoutTheDaemon) {
  // Stopped before paramcli starts, so the read finds no server to answer it.
  server().stop();
  const std::string out = run_paramcli(root_, "2 1026 0 0 0\nx\n");
  EXPECT_NE(out.find("Command not executed\n"), std::string::npos);
}

}  // namespace
}  // namespace paramd_test
