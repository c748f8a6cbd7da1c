/*
 * Exercises the library against a status block that each test creates itself, and an FPGA model
 * for the switchover. The library keeps its attachment for the whole process, so the fixture drops
 * it around each test; otherwise a call could reach the block of an earlier test. One table of
 * setter calls serves two tests, once with the block present and once without it. Setter results
 * are judged on the whole block, which also exposes writes to the wrong byte.
 */
#include "korv_hsbd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakes/hsbd_block.h"
#include "hsbd_internal.h"
#include "kit/card_root.h"
#include "korv_hsbd_block.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace {

using namespace korv::hsbd;

class HsbdTest : public ::testing::Test {
 protected:
  // Dropping the pointer on both sides makes a test attach to its own block whatever ran before
  // it, and leaves nothing cached for the next one.
  void SetUp() override { forget_attachment(); }
  void TearDown() override { forget_attachment(); }

  // Copies all 108 bytes, so a comparison also covers fields that the call should leave alone.
  std::array<std::uint8_t, kBlockSize> snapshot(const fakes::HsbdBlock& b) {
    std::array<std::uint8_t, kBlockSize> out{};
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      out[i] = b.byte(i);
    }
    return out;
  }

  kit::ScopedCardRoot root_;
};

// One setter call with its expected effect. For refused calls offset and value are placeholders
// that no test reads.
struct SetterCase {
  const char* name;
  std::function<int()> call;
  int result;
  std::size_t offset;  // the one byte written (when the result is 0)
  std::uint8_t value;
};

// The lambdas run when a test invokes them, not when the table is built, so the same cases can be
// used with and without a block. Port -1 stands for the narrowing case: it becomes 255 and is
// refused like port 2.
const std::vector<SetterCase>& setter_cases() {
  static const std::vector<SetterCase> cases = {
      {"redundancy on", [] { return hsbd_set_redundancy(1); }, 0, kRedundancy, 1},
      {"bonding, low 8 bits", [] { return hsbd_set_bonding(0x101); }, 0, kBonding, 1},
      {"eth2 enable", [] { return hsbd_set_interface(0, 1); }, 0, kInterfaceEnable, 1},
      {"eth3 enable", [] { return hsbd_set_interface(1, 1); }, 0, kInterfaceEnable + 1, 1},
      {"interface port 2", [] { return hsbd_set_interface(2, 1); }, -2, 0, 0},
      {"interface port -1", [] { return hsbd_set_interface(-1, 1); }, -2, 0, 0},
      {"state ready port 0", [] { return hsbd_ptp_state_data_ready(0); }, 0, kPtpStateReady, 1},
      {"state ready port 1", [] { return hsbd_ptp_state_data_ready(1); }, 0, kPtpStateReady + 1, 1},
      {"state ready port 2", [] { return hsbd_ptp_state_data_ready(2); }, -2, 0, 0},
      {"ptp up port 1", [] { return hsbd_ptp_up(1, 1); }, 0, kPtpUp + 1, 1},
      {"ptp up port 7", [] { return hsbd_ptp_up(7, 1); }, -2, 0, 0},
      {"card disable 5", [] { return hsbd_card_disable(5); }, 0, kCardDisable, 2},
      {"packet service port 0", [] { return hsbd_packet_service(0, 3); }, 0, kPacketService, 3},
      {"packet service port 1", [] { return hsbd_packet_service(1, 2); }, 0, kPacketService + 1, 2},
      {"packet service port 2", [] { return hsbd_packet_service(2, 2); }, -2, 0, 0},
      {"gratuitous ARP bond0", [] { return hsbd_gratuitous_arp(1); }, 0, kGratuitousArp, 1},
      {"gratuitous ARP stored as given", [] { return hsbd_gratuitous_arp(7); }, 0, kGratuitousArp, 7},
  };
  return cases;
}

TEST_F(HsbdTest, SettersWriteOneByte) {
  fakes::HsbdBlock block;
  ASSERT_TRUE(block.ok());
  for (const SetterCase& c : setter_cases()) {
    SCOPED_TRACE(c.name);
    // Each case starts from a cleared block, so a byte left by the previous setter cannot hide a
    // missing write.
    block.clear();
    auto expected = snapshot(block);
    // For a refused call the expected image stays as it was, which checks that nothing was
    // written.
    if (c.result == 0) {
      expected[c.offset] = c.value;
    }
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(snapshot(block), expected);
  }
  // Enabling the card stores 0 over an earlier 2.
  block.set_byte(kCardDisable, 2);
  EXPECT_EQ(hsbd_card_disable(0), 0);
  EXPECT_EQ(block.byte(kCardDisable), 0);
}

TEST_F(HsbdTest, MissingBlockFailsEveryCall) {
  // Each failed attach prints through perror; the capture keeps that out of the test output and
  // lets the text be checked below.
  testing::internal::CaptureStderr();
  for (const SetterCase& c : setter_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), -1);  // a missing block wins over a bad port
  }
  unsigned state = 42;
  EXPECT_EQ(hsbd_get_state(&state), -1);
  EXPECT_EQ(state, 42u);
  EXPECT_EQ(hsbd_switchover(), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // The prefix alone is compared, because the system's error text after it can vary.
  EXPECT_NE(err.find("shmget: "), std::string::npos);

  // Once the daemon has created the block, the next call attaches.
  fakes::HsbdBlock block;
  ASSERT_TRUE(block.ok());
  // Succeeds without forget_attachment, which shows that the failed attempts above were not
  // cached.
  EXPECT_EQ(hsbd_set_redundancy(1), 0);
  EXPECT_EQ(block.byte(kRedundancy), 1);
}

TEST_F(HsbdTest, ReportedStandbyState) {
  fakes::HsbdBlock block;
  ASSERT_TRUE(block.ok());
  struct StateCase {
    std::uint8_t state;
    unsigned enabled;
    unsigned disabled;
  };
  // The expected values are written out again here, separately from the library's table, so an
  // accidental edit there is caught. Redundancy changes the answer for states 0, 1 and 4.
  const StateCase cases[] = {
      {0, 3, 2}, {1, 3, 2}, {2, 2, 2}, {3, 2, 2}, {4, 1, 0}, {5, 0, 0}, {6, 0, 0}, {7, 4, 4}, {8, 5, 5},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    block.set_byte(kState, c.state);
    // 99 is no reported state, so an output that was never written stands out.
    unsigned out = 99;
    block.set_byte(kRedundancy, 1);
    EXPECT_EQ(hsbd_get_state(&out), 0);
    EXPECT_EQ(out, c.enabled);
    block.set_byte(kRedundancy, 0);
    EXPECT_EQ(hsbd_get_state(&out), 0);
    EXPECT_EQ(out, c.disabled);
  }
  // 9 is the first state past the table and 255 the largest byte. Both return 0 and must leave the
  // output at 99.
  for (std::uint8_t s : {9, 255}) {
    block.set_byte(kState, s);
    unsigned out = 99;
    EXPECT_EQ(hsbd_get_state(&out), 0);
    EXPECT_EQ(out, 99u);
  }
}

TEST_F(HsbdTest, SwitchoverTable) {
  fakes::HsbdBlock block;
  ASSERT_TRUE(block.ok());
  plat::fpga::Model* fpga = plat::fpga::Model::attach();
  ASSERT_NE(fpga, nullptr);
  struct SwitchCase {
    const char* name;
    bool peer_ready;
    std::uint8_t allowed;
    bool status_read_fails;
    int result;
  };
  // Each refusal removes one condition while the others hold, so the result can be traced to that
  // condition.
  const SwitchCase cases[] = {
      {"ready and allowed", true, 1, false, 0}, {"allowed by any non-zero byte", true, 2, false, 0},
      {"not allowed", true, 0, false, -3},      {"peer not ready", false, 1, false, -3},
      {"status read fails", true, 1, true, -1},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    block.clear();
    block.set_byte(kSwitchoverAllowed, c.allowed);
    // The active bit is set in both variants, so a test of the wrong bit, or of the whole word for
    // non-zero, would fail the "peer not ready" case.
    fpga->set_status_word(c.peer_ready ? plat::fpga::kStatusPeerReady | plat::fpga::kStatusActive
                                       : plat::fpga::kStatusActive);
    // Set in each round, with 0 for the cases whose read should succeed.
    fpga->fail_request(plat::fpga::kStatusWord, c.status_read_fails ? 1 : 0);
    EXPECT_EQ(hsbd_switchover(), c.result);
    // The request byte must be set exactly when the call returned 0.
    EXPECT_EQ(block.byte(kManualSwitchover), c.result == 0 ? 1 : 0);
  }
  // The last case leaves the failure switched on, so it is cleared before the test ends.
  fpga->fail_request(plat::fpga::kStatusWord, 0);
}

TEST_F(HsbdTest, SwitchoverWithoutDevice) {
  fakes::HsbdBlock block;
  ASSERT_TRUE(block.ok());
  // Switchover is allowed by the block, which leaves the FPGA device as the reason for the -1.
  block.set_byte(kSwitchoverAllowed, 1);
  // Something that is not a device sits where the FPGA device should be.
  ASSERT_TRUE(plat::make_dirs(plat::card_path(plat::fpga::kDevicePath)));
  EXPECT_EQ(hsbd_switchover(), -1);
  EXPECT_EQ(block.byte(kManualSwitchover), 0);
}

// Returns the printed text, a bar and the result, so one string comparison checks both.
std::string print_to_string() {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  int rc = show_status(f);
  // The stream must be closed before buf and len are read, since open_memstream brings them up to
  // date on a flush or close. The buffer then belongs to the caller, hence the free.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out + "|" + std::to_string(rc);
}

TEST_F(HsbdTest, StatusPrint) {
  fakes::HsbdBlock block;
  ASSERT_TRUE(block.ok());
  block.set_byte(kRedundancy, 1);
  block.set_byte(kBonding, 0);
  block.set_byte(kInterfaceEnable, 1);
  // 255 must print as 255, which shows that bytes are treated as unsigned.
  block.set_byte(kInterfaceEnable + 1, 255);
  block.set_byte(kPtpUp, 1);
  block.set_byte(kPtpUp + 1, 0);
  block.set_byte(kPacketService, 0);
  block.set_byte(kPacketService + 1, 3);
  block.set_byte(kState, 6);
  block.set_word(kTimeValid, 1);
  // Printed as -1, since words are shown signed.
  block.set_word(kLoopState, 0xFFFFFFFF);
  // Gives 16777216 when the first byte is the most significant; the opposite byte order would give
  // 1.
  block.set_word(kDatabaseSync, 0x01000000);
  block.set_byte(kReady, 1);
  block.set_byte(kFailed, 0);
  block.set_byte(kPeerExists, 1);
  // A flag row turns 2 into 1, as it does the 9 in the peer's rubidium request, while the own
  // request of 3 is a plain byte and prints unchanged.
  block.set_byte(kPeerDisabled, 2);
  block.set_byte(kPeerReady, 1);
  block.set_word(kOwnAlarmMask, 0xDEADBEEF);
  block.set_word(kPeerAlarmMask, 0x10);
  block.set_byte(kSwitchoverAllowed, 1);
  block.set_byte(kRubidiumCard, 0);
  block.set_byte(kOwnRubidiumRequest, 3);
  block.set_byte(kPeerRubidiumRequest, 9);
  // Counter i holds 100 + i, so a row reading the wrong offset shows a wrong number.
  for (std::size_t i = 0; i < kCounterCount; ++i) {
    block.set_word(kCounters + 4 * i, static_cast<std::uint32_t>(100 + i));
  }
  // Counter 14 lies at 48 + 56 = 104, the last word of the block. Its row is two spaces, 16 label
  // columns, "-2" and a newline, so the expected result is 21.
  block.set_word(kCounters + 4 * 14, 0xFFFFFFFE);  // a counter that went negative

  const std::string expected =
      "HSBD config:\n"
      "  redundancy:     1\n"
      "  bonding:        0\n"
      "  eth2 enable:    1\n"
      "  eth3 enable:    255\n"
      "  gmbase0 up:     1\n"
      "  gmbase1 up:     0\n"
      "  port0 pkt srv:  0\n"
      "  port1 pkt srv:  3\n"
      "HSBD status:\n"
      "  state:          6\n"
      "  time valid:     1\n"
      "  loop_state:     -1\n"
      "  istate sync:    16777216\n"
      "  ready:          1\n"
      "  failed:         0\n"
      "  peer exist:     1\n"
      "  peer disabled:  1\n"
      "  peer ready:     1\n"
      "  own alarm:      0xDEADBEEF\n"
      "  peer alarm:     0x10\n"
      "  allow swith:    1\n"
      "  rb card:        0\n"
      "  own rb sw req:  3\n"
      "  peer rb sw req: 1\n"
      "  auto sw count:  100\n"
      "  manu sw count:  101\n"
      "  rb sw count:    102\n"
      "  hb msg count:   103\n"
      "  hb msg missed:  104\n"
      "  ptp0 xfer req:  105\n"
      "  ptp1 xfer req:  106\n"
      "  ptp0 xfer ok:   107\n"
      "  ptp1 xfer ok:   108\n"
      "  ptp0 xfer fail: 109\n"
      "  ptp1 xfer fail: 110\n"
      "  ptp0 xfer recv: 111\n"
      "  ptp1 xfer recv: 112\n"
      "  ptp0 xfer acq:  113\n"
      "  ptp1 xfer acq:  -2\n";
  // The result is that of the last line printed.
  EXPECT_EQ(print_to_string(), expected + "|" + std::to_string(std::strlen("  ptp1 xfer acq:  -2\n")));
}

TEST_F(HsbdTest, StatusPrintWithoutBlock) {
  testing::internal::CaptureStderr();
  // "Error\n" has six characters, and that count is the result. The capture around it swallows the
  // perror line from the failed attach.
  EXPECT_EQ(print_to_string(), "Error\n|6");
  testing::internal::GetCapturedStderr();
}

}  // namespace
