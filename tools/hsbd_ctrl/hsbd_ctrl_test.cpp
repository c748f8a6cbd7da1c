/*
 * Drives the command line through run() and checks three effects together: the printed text, the
 * exit status and the byte left in the redundancy daemon's status block. A single table holds the
 * cases, and one loop puts the block and the FPGA status word into a known state before each of
 * them. No daemon runs here, so a request stays in the block where the test can read it.
 */
#include "hsbd_ctrl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/hsbd_block.h"
#include "kit/card_root.h"
#include "korv_hsbd_block.h"
#include "platform/fpga.h"

namespace hsbd_ctrl {
namespace {

using namespace korv::hsbd;

struct Outcome {
  int status;
  std::string out;
};

// Puts the program name in front, as a shell would, so argc is one more than the number of words
// in the case.
Outcome ctrl(const std::vector<const char*>& args) {
  std::vector<const char*> argv{"hsbd_ctrl"};
  argv.insert(argv.end(), args.begin(), args.end());
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  const int status = run(static_cast<int>(argv.size()), argv.data(), out);
  // The buffer and its length are valid only after the close, and the buffer is then this
  // function's to free.
  std::fclose(out);
  Outcome o{status, std::string(buf, len)};
  std::free(buf);
  return o;
}

// The library attaches to the block once per process: one card and one block for every case.
// Each case: the words, what is printed and the exit status, and the block byte it leaves
// (kNone: the block stays as it was).
TEST(HsbdCtrlTest, ArgumentsToRequestsAndStatus) {
  // One past the last offset of the block, so it cannot be mistaken for a real byte.
  constexpr std::size_t kNone = kBlockSize;
  struct Case {
    std::vector<const char*> args;
    bool peer_ready;
    const char* printed;
    int status;
    std::size_t offset;
    std::uint8_t value;
  };
  // The rows pair a command with near misses: a longer word such as "switchover" is taken, a
  // shorter one such as "disabl" is not. The expected bytes are what the library stores and not
  // the argument it gets: disable passes 1 and leaves 2. "switch" appears with and without a ready
  // peer, as only the ready peer turns -3 into a request.
  const Case cases[] = {
      {{}, false, "Execute ", 0, kNone, 0},
      {{"switch", "now", "please"}, true, "Execute ", 0, kNone, 0},
      {{"--help"},
       false,
       "Execute --help ...\nhsbd_ctrl --help         :Show this menu\nhsbd_ctrl status         :Show current status\n"
       "hsbd_ctrl switch         :Issue switchover command\nhsbd_ctrl disable        :Issue disable command\n"
       "hsbd_ctrl enable         :Issue enable command\n"
       "hsbd_ctrl arp <port>     :Send arp (port: bond0|eth2|eth3)\n",
       0,
       kNone,
       0},
      {{"--hel"}, false, "Execute failed. Try --help\n", 0, kNone, 0},
      {{"switch"}, false, "Execute switch ...\n", -3, kNone, 0},
      {{"switch"}, true, "Execute switch ...\n", 0, kManualSwitchover, 1},
      {{"switchover"}, true, "Execute switch ...\n", 0, kManualSwitchover, 1},
      {{"disable"}, false, "Execute disable ...\n", 0, kCardDisable, 2},
      {{"disabled"}, false, "Execute disable ...\n", 0, kCardDisable, 2},
      {{"disabl"}, false, "Execute failed. Try --help\n", 0, kNone, 0},
      {{"enable"}, false, "Execute enable ...\n", 0, kCardDisable, 0},
      {{"reboot"}, false, "Execute failed. Try --help\n", 0, kNone, 0},
      {{"arp", "bond"}, false, "Execute arp bond0 ...\n", 0, kGratuitousArp, 1},
      {{"arp", "bond0"}, false, "Execute arp bond0 ...\n", 0, kGratuitousArp, 1},
      {{"arp", "eth2"}, false, "Execute arp eth2 ...\n", 0, kGratuitousArp, 2},
      {{"arping", "eth3"}, false, "Execute arp eth3 ...\n", 0, kGratuitousArp, 3},
      {{"arp", "eth5"}, false, "Execute failed. Try --help\n", 0, kNone, 0},
      {{"ar", "eth2"}, false, "Execute failed. Try --help\n", 0, kNone, 0},
  };
  // Declared before the block, so it is destroyed after it.
  kit::ScopedCardRoot root;
  fakes::HsbdBlock block;
  ASSERT_TRUE(block.ok());
  plat::fpga::Model* fpga = plat::fpga::Model::attach();
  ASSERT_NE(fpga, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    // Requests stay in the block after a case, so without clearing, one case's request would count
    // as the next one's.
    block.clear();
    // Enable leaves 0 here, which a cleared block could not show. Starting from 7, both its 0 and
    // the 2 of disable count as a change.
    block.set_byte(kCardDisable, 7);  // a value no command writes
    block.set_byte(kSwitchoverAllowed, 1);
    fpga->set_status_word(c.peer_ready ? plat::fpga::kStatusPeerReady : 0);
    const Outcome o = ctrl(c.args);
    EXPECT_EQ(o.out, c.printed);
    EXPECT_EQ(o.status, c.status);
    if (c.offset != kNone) {
      EXPECT_EQ(block.byte(c.offset), c.value);
    }
    // Checks both directions: a case that names an offset must have changed one of the three
    // request bytes, and a case with kNone must have changed none. The refused switch relies on
    // this to show that -3 comes without a request.
    const bool touched = c.offset != kNone;
    EXPECT_EQ(block.byte(kManualSwitchover) != 0 || block.byte(kGratuitousArp) != 0 || block.byte(kCardDisable) != 7,
              touched);
  }
}

}  // namespace
}  // namespace hsbd_ctrl
