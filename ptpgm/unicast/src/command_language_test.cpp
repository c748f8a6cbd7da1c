/*
 * Feeds whole lines to executeCommandLine and checks both the exact text printed and the effect
 * behind it. Output is captured from stdout, while effects are read from the port's nodes, the
 * environment's list of calls, its default dataset and the engine model. The tests range from
 * tables of single commands to one client's full life from adding to removal.
 */
#include "ptpgm/command_language.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "ptpstack/debug.h"
#include "testing/unicast_fixture.h"

namespace ptpgm::test {
namespace {

constexpr const char* kId = "0:15:12:FF:FF:15:88:1";  // identity(1)

// Adds output capture to the unicast fixture. Only one stdout capture can be active at a time, so
// run and printed must not be nested.
class CommandLanguageTest : public UnicastTest {
 protected:
  // Runs one line and returns what it printed.
  std::string run(const std::string& line) {
    ::testing::internal::CaptureStdout();
    // The length leaves out the terminator, as a caller holding a plain buffer would pass it.
    executeCommandLine(port_, line.c_str(), line.size());
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  template <typename Fn>
  static std::string printed(Fn fn) {
    ::testing::internal::CaptureStdout();
    // Expected dataset text comes from calling the real printers, so a change in their layout does
    // not break these tests.
    fn();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
};

// A node with the identity used in the table exists from the start, so each complaint comes from
// the arguments and not from a missing client.
TEST_F(CommandLanguageTest, ComplaintsOfEachCommand) {
  ASSERT_NE(add(1), nullptr);
  const std::string id = kId;
  const struct {
    std::string line;
    std::string output;
  } cases[] = {
      {"x", "x not defined\n"},
      {"   ", "Syntax error for par_tok (1)\n"},
      {"m x", "Syntax error\n"},
      {"n", "Syntax error\n"},
      {"n x", ""},
      {"k", "Syntax error\n"},
      {"v 21", "Key out of range: 21\n"},
      {"v -1", "Key out of range: -1\n"},
      {"z 1", "Syntax error\n"},
      {"z 1 300", "Priority must be between 0 and 255\n"},
      {"r", "Syntax error\n"},
      {"w", "Syntax error\n"},
      {"w 20000", "Syntax error1\n"},
      {"s 0:15:12:FF:FF:15:88 a 2001:db8::10 v 0 n", "<clock_id> too short 7\n"},
      {"s " + id, "Syntax error\n"},
      {"s " + id + " x", "Syntax error\n"},
      {"s " + id + " a", "Wrong IPv6 address format\n"},
      {"s " + id + " a 10.0.0.1 v 0 n", "Wrong IPv6 address format\n"},
      {"s " + id + " a 2001:db8::10", "Syntax error4\n"},
      {"s " + id + " a 2001:db8::10 w 0 n", ""},
      {"s " + id + " a 2001:db8::10 v", "Syntax error1\n"},
      {"s " + id + " a 2001:db8::10 v 0", "Syntax error5\n"},
      {"s " + id + " a 2001:db8::10 v 0 q", "Syntax error6\n"},
      {"s " + id + " r", "Syntax error5\n"},
      {"u", "Syntax error0\n"},
      {"u 0:1:2", "<clock_id> too short\n"},
      {"u " + id, "Syntax error9\n"},
      {"u " + id + " q", "Syntax error5\n"},
      {"u " + id + " s", "Syntax error4\n"},
      {"u " + id + " s s", "Syntax error1\n"},
      {"u " + id + " s s -3", "Syntax error2\n"},
      {"u " + id + " s m", "Syntax error4\n"},
      {"u " + id + " s m 1:2:3", "<mac_id> too short\n"},
      {"u " + id + " s x", "Syntax error\n"},
      // A complaint ends only that command.
      {"u " + id + " s x;x", "Syntax error\nx not defined\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run(c.line), c.output);
  }
  // After all the cases the environment has recorded no call, and the one node is still there with
  // sync not started.
  EXPECT_TRUE(env_.calls.empty());
  ASSERT_EQ(PTP2_UnicastPort_T_nodeCount(port_), 1);
  EXPECT_EQ(find(1)->record.enabled[PTP2_SLOT_SYNC], 0);
}

TEST_F(CommandLanguageTest, CommandsOfALineRunInTurn) {
  const std::string expected = printed([this] {
    PTP2_CurrentDS_T_print(&env_.current);
    PTP2_DefaultDS_T_print(&env_.ds);
  });
  EXPECT_EQ(run("c;d"), expected);
  // The line splits into "c", a blank, an empty piece and "d": the blank one complains, the empty
  // one is silent, and both commands still run.
  EXPECT_EQ(run("c; ;;d"), printed([this] { PTP2_CurrentDS_T_print(&env_.current); }) +
                               "Syntax error for par_tok (1)\n" +
                               printed([this] { PTP2_DefaultDS_T_print(&env_.ds); }));
}

TEST_F(CommandLanguageTest, UnicastCommandEndsTheLineFoundOrNot) {
  // No node exists yet. The empty output shows that "c" was not reached, so an unknown client ends
  // the line as well.
  EXPECT_EQ(run(std::string("u ") + kId + " s s -3 300; c"), "");
  ASSERT_NE(add(1), nullptr);
  EXPECT_EQ(run(std::string("u ") + kId + " s s -3 300; c"), "");
  EXPECT_EQ(find(1)->record.enabled[PTP2_SLOT_SYNC], 1);
  EXPECT_EQ(find(1)->record.logInterval[PTP2_SLOT_SYNC], -3);
  EXPECT_EQ(find(1)->record.duration[PTP2_SLOT_SYNC], 300u);
}

TEST_F(CommandLanguageTest, StartIntervalsOutsideTheirBoundsBecomeTheSlowest) {
  ASSERT_NE(add(1), nullptr);
  // Raises the limit for delay responses only, so -7 falls below it and becomes 7 while -4 is just
  // allowed. The sync rows run against a different limit, where -7 is still accepted.
  env_.ds.minLogInterval[PTP2_UNICAST_DELAY_RESP] = -4;
  const struct {
    const char* type;
    const char* interval;
    unsigned slot;
    std::int8_t granted;
  } cases[] = {
      {"d", "-7", PTP2_SLOT_DELAY_RESP, 7}, {"d", "-4", PTP2_SLOT_DELAY_RESP, -4}, {"d", "8", PTP2_SLOT_DELAY_RESP, 7},
      {"a", "6", PTP2_SLOT_ANNOUNCE, 4},    {"a", "-5", PTP2_SLOT_ANNOUNCE, 4},    {"a", "-4", PTP2_SLOT_ANNOUNCE, -4},
      {"s", "9", PTP2_SLOT_SYNC, 7},        {"s", "-7", PTP2_SLOT_SYNC, -7},       {"s", "-8", PTP2_SLOT_SYNC, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.interval);
    // The same client is restarted for each row, so every check reads the interval of the latest
    // start.
    run(std::string("u ") + kId + " " + c.type + " s " + c.interval + " 60");
    EXPECT_EQ(find(1)->record.logInterval[c.slot], c.granted);
  }
}

// Each refused row changes one condition of the accepted one, so a failure points at a single
// check.
TEST_F(CommandLanguageTest, ClientIsAddedOnlyOnAKnownVlanAndWithinTheLimits) {
  const std::string line = std::string("s ") + kId + " a 2001:db8::10 v 100 y";
  const struct {
    const char* name;
    std::uint16_t vlan;
    std::uint32_t maxClients;
    std::uint32_t maxRate;
    bool added;
  } cases[] = {
      {"accepted", 100, 1005, 0x0FFFFFFF, true},
      {"unknown VLAN", 200, 1005, 0x0FFFFFFF, false},
      {"client limit", 100, 1, 0x0FFFFFFF, false},
      {"rate limit", 100, 1005, 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows must not inherit clients: a node left by the accepted row would make the next lookup
    // succeed.
    PTP2_UnicastPort_T_removeAllNodes(port_);
    ASSERT_NE(add(7), nullptr);  // one client holding 16 packets a second
    // An interval of -4 means 2^4 = 16 messages a second, exactly the maximum in the rate limit
    // row, which shows that reaching the limit is enough to refuse.
    PTP2_UnicastNode_T_startMessage(find(7), PTP2_MSG_SYNC, -4, 60);
    env_.ds.maxClients = c.maxClients;
    env_.ds.maxMessageRate = c.maxRate;
    const std::string vlanLine = std::string("s ") + kId + " a 2001:db8::10 v " + std::to_string(c.vlan) + " y";
    // Accepted and refused lines print the same nothing, so only the node lookup tells them apart.
    EXPECT_EQ(run(vlanLine), "");
    PTP2_UnicastNode_T* node = find(1);
    ASSERT_EQ(node != nullptr, c.added);
    if (node != nullptr) {
      EXPECT_EQ(node->record.isStatic, 1);
      EXPECT_EQ(node->record.ifIndex, 2);
      EXPECT_EQ(node->record.paused, 1) << "added without lookup: waits for its address";
    }
  }
}

TEST_F(CommandLanguageTest, RemovalCancelsFirstOnlyWhenAsked) {
  const std::string id = kId;
  for (const char* word : {"n", "c"}) {
    SCOPED_TRACE(word);
    // Drops the calls of the previous round, which would otherwise be compared again.
    env_.calls.clear();
    ASSERT_NE(add(1), nullptr);
    PTP2_UnicastNode_T_startMessage(find(1), PTP2_MSG_SYNC, -4, 60);
    PTP2_UnicastNode_T_startMessage(find(1), PTP2_MSG_ANNOUNCE, 0, 60);
    EXPECT_EQ(run("s " + id + " r " + word), "");
    EXPECT_EQ(find(1), nullptr);
    // Sync is started before announce, but the cancels come in the command's own order: announce
    // (11), then sync (0). Delay response was never started and gets none.
    const std::vector<std::string> cancels =
        word[0] == 'c' ? std::vector<std::string>{"cancel 11", "cancel 0"} : std::vector<std::string>{};
    EXPECT_EQ(env_.calls, cancels);
  }
}

TEST_F(CommandLanguageTest, SettingsCommandsReachTheEngine) {
  // The debug mask is global, so its value is kept for comparison and restored by the second
  // toggle below.
  const std::uint32_t mask = PTP2_Debug_getMask();
  const struct {
    const char* line;
    const char* output;
    std::vector<std::string> calls;
  } cases[] = {
      {"z 3 10", "First parameter must be 1 or 2\nSet priority 2 to 10\n", {"priority2 10"}},
      {"z 1 30", "Set priority 1 to 30\n", {"priority1 30"}},
      {"z 2 0", "Set priority 2 to 0\n", {"priority2 0"}},
      {"k 1", "", {"twoStep 1"}},
      {"kx 0", "", {"twoStep 0"}},
      {"n s", "Save current values to NVM\n", {"saveNvm"}},
      {"n r", "Reset NVM\n", {"resetNvm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    env_.calls.clear();
    EXPECT_EQ(run(c.line), c.output);
    EXPECT_EQ(env_.calls, c.calls);
  }
  EXPECT_EQ(run("v 20"), "");
  EXPECT_EQ(PTP2_Debug_getMask(), mask ^ (1u << 20));
  run("v 20");
  EXPECT_EQ(PTP2_Debug_getMask(), mask);
  const std::string list = run("v");
  // Name and colon are padded to 24 columns, which puts the key at the same place in every row.
  EXPECT_NE(list.find(" PTP Environment:       0\n"), std::string::npos) << list;
  EXPECT_NE(list.find(" PTP Redundancy Extra:  19\n"), std::string::npos);
  EXPECT_NE(list.find(" PTP Packet Engine:     20\n"), std::string::npos);
}

TEST_F(CommandLanguageTest, RegisterCommandsReadAndWriteTheEngineWindow) {
  EXPECT_EQ(run("w 20000 356F5A"), "Wrote Address: 00020000 Data: 00356F5A\n");
  // Checked in the model directly, so a write and a read that were wrong in the same way could not
  // hide each other.
  EXPECT_EQ(model_->engine_word(0x20000), 0x356F5Au);
  // The second word is planted in the model rather than written by command, which tests reading on
  // its own.
  model_->set_engine_word(0x20004, 0xCAFE);
  EXPECT_EQ(run("r 20000 2"), "Address: 00020000 Data: 00356F5A\nAddress: 00020004 Data: 0000CAFE\n");
  EXPECT_EQ(run("r 20004"), "Address: 00020004 Data: 0000CAFE\n");
}

TEST_F(CommandLanguageTest, ReleaseAllByAnyWordStartingWithM) {
  ASSERT_NE(add(1), nullptr);
  PTP2_UnicastNode_T_startMessage(find(1), PTP2_MSG_SYNC, -4, 60);
  EXPECT_EQ(run("mx"), "");
  // The release only marks the node and gives back its message rate at once; the node itself
  // disappears with the next tick.
  EXPECT_EQ(find(1)->record.removePending, 1);
  EXPECT_EQ(env_.ds.messageRate, 0.0);
  tick();
  EXPECT_EQ(find(1), nullptr);
}

TEST_F(CommandLanguageTest, NodeFileListsEveryNodeAndTheEngineIsDumped) {
  ASSERT_NE(add(1, "2001:db8::10"), nullptr);
  ASSERT_NE(add(2, "2001:db8::11"), nullptr);
  EXPECT_EQ(run("f"), "Done!\n");
  std::ifstream in(plat::card_path("/tmp/client_mem.txt"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string file = text.str();
  // Position 0 means nothing precedes the first node, so the file holds no header or older
  // content.
  EXPECT_EQ(file.find("Unicast node 1\n Node: Dynamic\n"), 0u) << file;
  EXPECT_NE(file.find("Unicast node 2\n"), std::string::npos);
  EXPECT_NE(file.find(" IP address: 2001:db8::10 \n"), std::string::npos);
  EXPECT_NE(file.find(" IP address: 2001:db8::11 \n"), std::string::npos);
  // The same command also makes the engine write its memory dump.
  EXPECT_TRUE(std::ifstream(plat::card_path("/tmp/fpga_mem.txt")).good());
}

TEST_F(CommandLanguageTest, NodeFileIsNotWrittenThroughALink) {
  const std::string target = plat::card_path("/tmp/elsewhere");
  { std::ofstream(target) << "keep\n"; }
  const std::string path = plat::card_path("/tmp/client_mem.txt");
  // symlink fails if the name already exists, so a file from an earlier run has to go first.
  std::remove(path.c_str());
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(run("f"), "Error opening client file.......\n");
  std::ifstream in(target);
  std::string line;
  std::getline(in, line);
  // The target still holds its line, so the open neither truncated nor wrote it.
  EXPECT_EQ(line, "keep");
  // Removes the link, which would make the node file command fail in a later test.
  std::remove(path.c_str());
}

// The console's way through a client's life, checked against what the FPGA model holds.
TEST_F(CommandLanguageTest, ConsoleAddsStartsPausesResumesAndRemovesAClient) {
  const std::string id = kId;
  EXPECT_EQ(run("s " + id + " a 2001:db8::10 v 100 n"), "");
  PTP2_UnicastNode_T* node = find(1);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(env_.ds.clientCount, 1u);
  // The tag carries priority 5 in its top three bits and VLAN 100 below: 40960 + 100 = 41060.
  EXPECT_EQ(node->record.vlanTag, (5 << 13) | 100);

  run("u " + id + " a s 1 300");
  run("u " + id + " s s -4 300");
  run("u " + id + " d s -4 300");
  EXPECT_EQ(engineView(node->record), (EngineView{true, true, true, true}));
  // Intervals 1, -4 and -4 give 2^-1, 2^4 and 2^4 messages a second, 32.5 together.
  EXPECT_EQ(env_.ds.messageRate, 0.5 + 16 + 16);

  const std::string listing = run("s");
  EXPECT_EQ(listing.find("Unicast node 1\n*** Unicast node dataset ***\n{\n Node: Static\n"), 0u) << listing;
  EXPECT_NE(listing.find(" Sync interval: -4\n Sync duration: 300\n"), std::string::npos);
  EXPECT_NE(listing.find(" Operation: Normal\n"), std::string::npos);

  run("u " + id + " a p");
  // Pausing takes every entry out of the engine, although the command names only the announce
  // type.
  EXPECT_EQ(engineView(node->record), (EngineView{false, false, false, false}));
  EXPECT_NE(run("s").find(" Operation: Paused\n"), std::string::npos);
  run("u " + id + " a r");
  EXPECT_EQ(engineView(node->record), (EngineView{true, true, true, true}));

  run("u " + id + " s t");
  // Stopping sync clears only the third flag; the client and its other messages stay in place.
  EXPECT_EQ(engineView(node->record), (EngineView{true, true, false, true}));
  EXPECT_EQ(env_.ds.messageRate, 0.5 + 16);

  run("u " + id + " a m 2:0:0:0:0:77");
  // MAC fields are hexadecimal, so the last one reads as 0x77.
  EXPECT_EQ(node->record.mac[5], 0x77);

  // Copied before the removal, because the node pointer must not be used afterwards while the
  // engine's old entries still have to be looked up.
  const PTP2_ClientRecord_T last = node->record;
  run("s " + id + " r n");
  EXPECT_EQ(find(1), nullptr);
  EXPECT_EQ(engineView(last), (EngineView{false, false, false, false}));
  EXPECT_EQ(env_.ds.clientCount, 0u);
  EXPECT_EQ(env_.ds.messageRate, 0.0);
}

}  // namespace
}  // namespace ptpgm::test
