// todcli as the operator runs it, on standard input, against the time-of-day daemon's socket of
// the simulated card: the stand-in that scripts/card-sim runs (daemonsim), and the time-of-day
// daemon todd itself on a card alone (no parameter daemon, no management card; under a card
// root it never sets the machine's clock).
#include <gtest/gtest.h>

#include <string>

#include "kit/card_root.h"
#include "kit/program.h"

namespace {

TEST(TodcliProgram, AgainstTheCardsTimeOfDayDaemon) {
  kit::TempCardRoot root;
  const kit::Env env = {{"CARD_ROOT", root.path()}};
  // The daemon down: each call says so, and the menu goes on.
  plat::CommandResult r = kit::run_program({kit::program("todcli")}, env, "1\n2 1\nx\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("> Command not executed\n> Command not executed\n> "), std::string::npos) << r.output;

  kit::ChildProgram todd;
  ASSERT_TRUE(todd.start({kit::program("daemonsim"), "--todd-only"}, env, root.path() + "/daemonsim.out"));
  ASSERT_TRUE(todd.wait_for_log("ready", 10000)) << todd.log();
  r = kit::run_program({kit::program("todcli")}, env, "1\n2 7\n2 1\n1\n5\n7\n9\n3\nx\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("> TOD source: 0\n> Invalid TOD source selection\n> > TOD source: 1\n> Leap sec: 37 \n"
                          "> No lead second pending\n> Holdover time: 0 seconds\n> IOC time: "),
            std::string::npos)
      << r.output;
  todd.stop(5000);
}

TEST(TodcliProgram, AgainstTodd) {
  kit::TempCardRoot root;
  const kit::Env env = {{"CARD_ROOT", root.path()},
                        {"CARD_BIN_DIR", kit::build_dir() + "/bin"},
                        {"CARD_TIME_SCALE", "10"}};
  kit::ChildProgram todd;
  ASSERT_TRUE(todd.start({kit::program("todd"), "-d"}, env, root.path() + "/todd.out"));
  ASSERT_TRUE(todd.wait_for_log("todd: ready", 30000)) << todd.log();
  // A source the library does not take sends nothing; one it takes the daemon keeps.
  const plat::CommandResult r = kit::run_program({kit::program("todcli")}, env, "1\n2 7\n1\n2 1\n1\n5\n7\n9\n3\nx\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("> TOD source: 0\n> Invalid TOD source selection\n> TOD source: 0\n> > TOD source: 1\n"
                          "> Leap sec: "),
            std::string::npos)
      << r.output << todd.log();
  for (const char* line : {"> No lead second pending\n", "> Holdover time: ", "> IOC time: "}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
  }
  EXPECT_TRUE(todd.running()) << todd.log();
  todd.stop(5000);
}

}  // namespace
