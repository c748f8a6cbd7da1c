// The daemon's start as the card's other programs see it: the status block it creates, read
// through the redundancy client library.
#include "redundancy/startup.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "korv_hsbd.h"
#include "platform/paths.h"
#include "redundancy/testing/fake_env.h"

namespace hsbd {
namespace {

// A block created as the daemon creates it, under a private card root; removed at the end.
struct CreatedBlock {
  // As a member it is constructed before the constructor body and destroyed after the destructor
  // body, so creating, finding and removing the segment happen under the same root.
  kit::ScopedCardRoot root;
  std::uint8_t* base = nullptr;
  CreatedBlock() {
    const char* what = "";
    base = create_block(&what);
  }
  ~CreatedBlock() {
    // base is null when creation failed, and then there is nothing to detach.
    if (base != nullptr) {
      ::shmdt(base);
    }
    // With size 0 and no IPC_CREAT this finds an existing segment and never makes one. Removal
    // goes by key because create_block returns just the mapped address, not the id.
    int id = ::shmget(plat::ipc_key(kBlockKey), 0, 0);
    if (id >= 0) {
      ::shmctl(id, IPC_RMID, nullptr);
    }
  }
};

// The client library prints to standard output, so the text is captured there. It reads the block
// by itself, which makes the result independent of the Hsbd object under test.
std::string status_print() {
  ::testing::internal::CaptureStdout();
  hsbd_show_status();
  return ::testing::internal::GetCapturedStdout();
}

// Checks the layout from both ends: the daemon's object writes and the client library reads, then
// the library writes and the object reads. An offset that differs between the two sides shows up
// as a wrong line or byte.
TEST(Startup, BlockDefaultsAndOffsetsSeenThroughTheClientLibrary) {
  CreatedBlock created;
  ASSERT_NE(created.base, nullptr);
  shmid_ds ds{};
  ASSERT_EQ(::shmctl(::shmget(plat::ipc_key(kBlockKey), 0, 0), IPC_STAT, &ds), 0);
  // The mode field can carry status flags above the nine permission bits, so they are masked off.
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);

  // What a daemon before this one left behind: a restart starts again from the initial values.
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    // A non-zero pattern makes a field that initialise_block forgets visible: it would print as
    // 0x5A bytes instead of its default.
    created.base[i] = 0x5A;
  }
  testing::FakeEnv fake;  // no parameter daemon: every read fails
  HsbdEnv env = fake.env();
  Hsbd h(env, created.base);
  kit::LogCapture log;
  initialise_block(h, kRubidium);
  // With the reads failing, the values set by initialise_block must survive, for example
  // redundancy 1 and bonding 0 in the expected text.
  read_start_config(h);
  h.block.set_byte(kState, 1);

  const char* expected =
      "HSBD config:\n"
      "  redundancy:     1\n"
      "  bonding:        0\n"
      "  eth2 enable:    1\n"
      "  eth3 enable:    1\n"
      "  gmbase0 up:     0\n"
      "  gmbase1 up:     0\n"
      "  port0 pkt srv:  0\n"
      "  port1 pkt srv:  0\n"
      "HSBD status:\n"
      "  state:          1\n"
      "  time valid:     0\n"
      "  loop_state:     1\n"
      "  istate sync:    0\n"
      "  ready:          0\n"
      "  failed:         0\n"
      "  peer exist:     0\n"
      "  peer disabled:  0\n"
      "  peer ready:     0\n"
      "  own alarm:      0x0\n"
      "  peer alarm:     0x0\n"
      "  allow swith:    0\n"
      "  rb card:        1\n"
      "  own rb sw req:  0\n"
      "  peer rb sw req: 0\n"
      "  auto sw count:  0\n"
      "  manu sw count:  0\n"
      "  rb sw count:    0\n"
      "  hb msg count:   0\n"
      "  hb msg missed:  0\n"
      "  ptp0 xfer req:  0\n"
      "  ptp1 xfer req:  0\n"
      "  ptp0 xfer ok:   0\n"
      "  ptp1 xfer ok:   0\n"
      "  ptp0 xfer fail: 0\n"
      "  ptp1 xfer fail: 0\n"
      "  ptp0 xfer recv: 0\n"
      "  ptp1 xfer recv: 0\n"
      "  ptp0 xfer acq:  0\n"
      "  ptp1 xfer acq:  0\n";
  EXPECT_EQ(status_print(), expected);
  // 99 is a value the call must overwrite. The state byte 1 set above comes back as 3, so the
  // library translates the byte and does not hand it through.
  unsigned standby = 99;
  EXPECT_EQ(hsbd_get_state(&standby), 0);
  EXPECT_EQ(standby, 3u);
  for (const char* line :
       {"Unable to get redundancy config", "Unable to get bonding config", "Unable to get eth2 config",
        "Unable to get eth3 config", "Unable to get packet service (0)", "Unable to get packet service (1)"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }

  // Each field the daemon keeps sits at its own offset.
  h.block.set_word(kHeartbeatMissed, 11);
  // The transfer counters are one 32-bit word per PTP instance, so adding 4 bytes reaches instance
  // 1, printed as ptp1.
  h.block.set_word(kXferAcquired + 4, 7);
  h.block.set_word(kOwnAlarmMask, 0x1040);
  h.block.set_byte(kSwitchoverAllowed, 2);
  const std::string print = status_print();
  EXPECT_NE(print.find("  hb msg missed:  11\n"), std::string::npos);
  EXPECT_NE(print.find("  ptp1 xfer acq:  7\n"), std::string::npos);
  EXPECT_NE(print.find("  own alarm:      0x1040\n"), std::string::npos);
  EXPECT_NE(print.find("  allow swith:    2\n"), std::string::npos);
  // The library's requests reach the bytes the daemon reads.
  EXPECT_EQ(hsbd_card_disable(1), 0);
  // The argument 1 is stored as 2: the request byte has its own encoding. The announcement request
  // below is stored as given, 3 for 3.
  EXPECT_EQ(h.block.byte(kCardDisable), 2);
  EXPECT_EQ(hsbd_gratuitous_arp(3), 0);
  EXPECT_EQ(h.block.byte(kGratuitousArp), 3);
  EXPECT_EQ(hsbd_ptp_state_data_ready(1), 0);
  // Here the argument selects the byte, instance 1 at offset 1, and the stored value is the flag
  // 1.
  EXPECT_EQ(h.block.byte(kPtpStateReady + 1), 1);
}

TEST(Startup, ConfigurationCardIndexAndSlots) {
  // card is the index under which the per-card parameters are expected to be read. It follows the
  // slot only without redundancy: IOC2 uses index 0 with redundancy on and index 1 with it off,
  // while own_slot stays 1 in both.
  struct Case {
    const char* what;
    std::uint32_t status;
    const char* redundancy;
    int card;
    int own_slot;
    std::uint8_t peer_card;
  };
  const Case cases[] = {
      {"IOC1, redundancy on", 0, "1", 0, 0, 2},
      {"IOC2, redundancy on", kSlotIoc2, "1", 0, 1, 1},
      {"IOC2, redundancy off", kSlotIoc2, "0", 1, 1, 1},
      {"IOC1, redundancy off", 0, "0", 0, 0, 2},
  };
  for (const Case& c : cases) {
    testing::FakeEnv fake;
    fake.params[{1049, 0, 0}] = c.redundancy;
    // Values are given for the expected card index alone, and they differ from the defaults
    // (bonding 1 against 0, interfaces 0 against 1). Reading under the wrong index would therefore
    // fail the checks below.
    fake.params[{1050, c.card, 0}] = "1";
    fake.params[{1011, c.card, 0}] = "0";
    fake.params[{1011, c.card, 1}] = "0";
    fake.params[{1075, c.card, 0}] = "2";
    fake.params[{1075, c.card, 1}] = "3";
    HsbdEnv env = fake.env();
    std::array<std::uint8_t, kBlockSize> mem{};
    Hsbd h(env, mem.data());
    initialise_block(h, c.status);
    read_start_config(h);
    EXPECT_EQ(h.own_slot, c.own_slot) << c.what;
    EXPECT_EQ(h.peer_card(), c.peer_card) << c.what;
    // The parameter is the text of one digit, so subtracting '0' gives the byte the block should
    // hold.
    EXPECT_EQ(h.block.byte(kRedundancy), c.redundancy[0] - '0') << c.what;
    EXPECT_EQ(h.last_redundancy, c.redundancy[0] - '0') << c.what;
    EXPECT_EQ(h.block.byte(kBonding), 1) << c.what;
    EXPECT_EQ(h.block.byte(kInterfaceEnable), 0) << c.what;
    EXPECT_EQ(h.block.byte(kInterfaceEnable + 1), 0) << c.what;
    EXPECT_EQ(h.block.byte(kPacketService), 2) << c.what;
    EXPECT_EQ(h.block.byte(kPacketService + 1), 3) << c.what;
  }
}

}  // namespace
}  // namespace hsbd
