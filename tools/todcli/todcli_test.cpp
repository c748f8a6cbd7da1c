/*
 * Feeds whole key scripts to run and checks the text it prints and, where the fake daemon is
 * started, the bytes that daemon receives. The key table starts the fake once and sets its state
 * anew for each row. The other two tests leave it stopped: one wants the calls to fail, the other
 * only prints the menu.
 */
#include "todcli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/todd.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "menu_script.h"

namespace todcli {
namespace {

// The fake is built here but not started; a test that needs answers calls start() itself. Members
// are built in order, so the card root comes before the fake and outlives it.
class TodcliTest : public ::testing::Test {
 protected:
  kit::ScopedCardRoot root_;
  fakes::FakeTodd todd_;
};

// Keys, what they print and the messages the daemon receives. Each script ends with a query of
// the source, which the daemon answers only after every earlier message: a message a key sent
// shows before it, and a key that sends nothing leaves it alone.
TEST_F(TodcliTest, KeysToMessagesAndPrintouts) {
  struct Case {
    const char* input;
    fakes::TodState state;
    // Need only occur somewhere in the output; messages leaves out the closing source query, which
    // the loop adds.
    const char* printed;
    std::vector<std::string> messages;
  };
  fakes::TodState s;
  s.source = 1;
  s.utc_seconds = 1700000000;  // 2023-11-14 22:13:20
  s.leap_sec = 37;
  s.holdover = 3600;
  fakes::TodState not_valid = s;
  not_valid.time_valid = 0;
  not_valid.leap_valid = 0;
  fakes::TodState pending = s;
  pending.leap_correction = 1;
  // This is midnight after the leap, so the expected text names the day before, 2016-12-31.
  pending.leap_time = 1483228800;  // 2017-01-01 00:00:00
  fakes::TodState minus = pending;
  minus.leap_correction = -1;
  // A setter that succeeds prints nothing, so "2 0" shows two prompts in a row, the opening one
  // and the one for its line end; "z" adds a third.
  const Case cases[] = {
      {"1\n", s, "> TOD source: 1\n> ", {"00 02"}},
      {"2 7\n", s, "> Invalid TOD source selection\n> ", {}},
      {"2 -1\n", s, "Invalid TOD source selection\n", {}},
      {"2 one\n", s, "Invalid TOD source selection\n", {}},
      {"2 0\n", s, "> > TOD source: 0\n", {"01 04 00 00"}},
      {"2 4\n", s, "> > TOD source: 4\n", {"01 04 04 00"}},
      {"3\n", s, "IOC time: 2023-11-14 22:13:20 \n", {"02 02"}},
      {"3\n", not_valid, "IOC time: 2023-11-14 22:13:20 (not validated)\n", {"02 02"}},
      {"4\n", s, "> Not supported yet\n> ", {}},
      {"5\n", s, "Leap sec: 37 \n", {"05 02"}},
      {"5\n", not_valid, "Leap sec: 37 (not validated)\n", {"05 02"}},
      {"6 300\n", s, "> > TOD source", {"06 04 2C 00"}},
      {"6 x\n", s, "> > TOD source", {}},
      {"7\n", s, "No lead second pending\n", {"07 02"}},
      {"7\n", pending, "+1 second will occur at end of 2016-12-31\n", {"07 02"}},
      {"7\n", minus, "-1 second will occur at end of 2016-12-31\n", {"07 02"}},
      {"8\n", s, "> > TOD source", {"09 02"}},
      {"9\n", s, "Holdover time: 3600 seconds\n", {"0B 02"}},
      {"z\n", s, "> > > TOD source", {}},
      {"x1\n", s, "> ", {}},
  };
  ASSERT_TRUE(todd_.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The fake keeps the messages of earlier rows too, so only those from this index on belong to
    // this row.
    const std::size_t before = todd_.messages().size();
    // Undoes what an earlier row set: "2 0" leaves the source at 0, and the next row starts from 1
    // again.
    todd_.set_state(c.state);
    const std::string out = menucon::run_script(run, std::string(c.input) + "1\n");
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    std::vector<std::string> got;
    for (std::size_t i = before; i < todd_.messages().size(); ++i) {
      got.push_back(kit::hex_text(todd_.messages()[i]));
    }
    std::vector<std::string> want = c.messages;
    // run returns at the x, so neither the 1 behind it nor the appended query is read.
    if (std::string(c.input) != "x1\n") {
      want.push_back("00 02");
    }
    EXPECT_EQ(got, want);
  }
}

// With the daemon down every call reports that it was not executed, and nothing hangs.
TEST_F(TodcliTest, DaemonDown) {
  const std::string out = menucon::run_script(run, "1\n2 1\n3\n5\n6 3\n7\n8\n9\n");
  std::size_t count = 0;
  for (std::size_t at = out.find("Command not executed\n"); at != std::string::npos;
       at = out.find("Command not executed\n", at + 1)) {
    ++count;
  }
  // Eight commands, one line each; the operands of 2 and 6 are valid, so those two reach the
  // library as well.
  EXPECT_EQ(count, 8u) << out;
}

// H comes without a line end, so the output stops after the second menu with no further prompt.
TEST_F(TodcliTest, Menu) {
  const std::string out = menucon::run_script(run, "H");
  EXPECT_EQ(out,
            "Select from following:\n\t1        -- get TOD source\n\t2 <tod>  -- set TOD source (0:GPS,1:SYS)\n"
            "\t3        -- get sys time\n\t4        -- set time offset\n\t5        -- get leap sec\n"
            "\t6 <sec>  -- set leap sec\n\t7        -- get leap pending\n\t8        -- request imc to sync ioc time\n"
            "\t9        -- get system holdver time\n\tx        -- exit\n\th        -- print this list\n> "
            "Select from following:\n\t1        -- get TOD source\n\t2 <tod>  -- set TOD source (0:GPS,1:SYS)\n"
            "\t3        -- get sys time\n\t4        -- set time offset\n\t5        -- get leap sec\n"
            "\t6 <sec>  -- set leap sec\n\t7        -- get leap pending\n\t8        -- request imc to sync ioc time\n"
            "\t9        -- get system holdver time\n\tx        -- exit\n\th        -- print this list\n");
}

}  // namespace
}  // namespace todcli
