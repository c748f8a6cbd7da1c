/*
 * Runs whole output ticks against the FPGA model and checks both directions: the bytes of the
 * set-all blocks written and the states derived from the get-all blocks read back. The fixture
 * opens the devices and loads a fixed clock state, time and leap seconds, so the expected blocks
 * can be written out as hex. Tests then change single settings, script the registers the model
 * returns, or close the device, and run another tick. Request and block counters in the model show
 * which ports were served.
 */
#include <gtest/gtest.h>

#include <vector>

#include "dtisrv/testing/fixture.h"
#include "kit/hex.h"
#include "kit/program.h"
#include "platform/codec.h"
#include "platform/paths.h"

namespace dtisrv {
namespace {

using testing::DtisrvFixture;

class OutputTest : public DtisrvFixture {
 protected:
  void SetUp() override {
    // The devices must be open first, because dti_output_set_all writes nothing while the
    // descriptor is -1.
    ASSERT_TRUE(srv_.open_devices());
    // A card in normal lock on its GNSS reference.
    cfg_.istate_cur = {1, 0, 1, 3, 4, 0, 1, 0, 0};
    // Derives the daemon's DTI fields from the clock state set just above, so it has to follow
    // that assignment.
    dti_istate2dti(cfg_);
    cfg_.gpssec = 0x12345678;
    cfg_.leapseconds = 18;
    // Resetting last makes the counts cover only what the test itself sends.
    model_->reset_counts();
  }
  std::string setall(unsigned port) {
    std::uint8_t b[kOutputSetAllSize];
    model_->dti_setall(port, b);
    return kit::hex_text(std::span<const std::uint8_t>(b, sizeof b));
  }
  // Byte 8 is read back as clientdevtype and bytes 32 and 33 as the two status registers;
  // StatusTable relies on all three.
  void script_getall(unsigned port, std::uint8_t reg1, std::uint8_t reg2) {
    std::uint8_t b[kOutputGetAllSize] = {};
    b[8] = 0x21;
    b[32] = reg1;
    b[33] = reg2;
    model_->set_dti_output_getall(port, b);
  }
};

// Starts from an all-zero block and lays each run over it at its offset, so a comparison also
// proves that the gaps are zero. Runs are copied without a bounds check and must end within the
// block.
std::string golden(std::initializer_list<std::pair<std::size_t, const char*>> runs) {
  std::vector<std::uint8_t> out(kOutputSetAllSize, 0);
  for (const auto& [offset, hex] : runs) {
    std::vector<std::uint8_t> b = kit::hex_bytes(hex);
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return kit::hex_text(out);
}

// Bytes 1 to 40 of the TOD message; the flag byte before them is the last byte of each block's
// first run. The message starts with the seconds 0x12345678 and 0x12, which is 18 leap seconds.
constexpr const char* kTod =
    "12 34 56 78 12 21 00 00 00 00 00 2E 00 00 00 00 00 00 00 00 00 00 2E 00 00 00 00 00 00 00 00 2E "
    "00 00 00 00 00 2E 00 0D";

// The blocks a tick writes: short and long TOD form, and a disabled port still written.
TEST_F(OutputTest, GoldenSetAllBlocks) {
  cfg_.outputportstate = {1, 0};
  ASSERT_EQ(srv_.dti_output_processing(), 1);
  EXPECT_EQ(setall(0),
            golden({
                {0, "00 00 00 00 00 00 00 00 00 00 00 88 20 68 FF 01 34"},
                {17, kTod},
                {60, "12 34 56 78 00 00 00 1E"},
                {68, "01 04 C0 A8 FA 0B 02 01 01 07 01 00 15 04 00 00 00 00 16 01 01 17 04 03 01 13 04 09 01 00"},
                {132, "56 8E FC 94"},
            }));
  // Differs from port 0 in three places: the port number in byte 3, the enable byte 15, which is
  // 0, and the root port item 02 01 02, as root ports count from 1.
  EXPECT_EQ(setall(1),
            golden({
                {0, "00 00 00 01 00 00 00 00 00 00 00 88 20 68 FF 00 34"},
                {17, kTod},
                {60, "12 34 56 78 00 00 00 1E"},
                {68, "01 04 C0 A8 FA 0B 02 01 02 07 01 00 15 04 00 00 00 00 16 01 01 17 04 03 01 13 04 09 01 00"},
                {132, "56 8E FC 94"},
            }));
  EXPECT_EQ(cfg_.outputportstatus[1], 2u);  // disabled whatever its link shows
  // Three bytes change in the next block for port 0: the flag byte goes from 34 to 35, the hop
  // count item ends in 05 and the root priority item in 07. The other 40 TOD bytes are the same in
  // both forms.
  cfg_.todmessagemode = 1;
  cfg_.hopcount[0] = 0x5;
  cfg_.rootpriority[0] = 7;
  ASSERT_EQ(srv_.dti_output_processing(), 1);
  EXPECT_EQ(setall(0),
            golden({
                {0, "00 00 00 00 00 00 00 00 00 00 00 88 20 68 FF 01 35"},
                {17, kTod},
                {60, "12 34 56 78 00 00 00 1E"},
                {68, "01 04 C0 A8 FA 0B 02 01 01 07 01 00 15 04 00 00 00 05 16 01 07 17 04 03 01 13 04 09 01 00"},
                {132, "56 8E FC 94"},
            }));
  EXPECT_EQ(model_->dti_setall_count(0), 2u);
  EXPECT_EQ(cfg_.stat_output_cnt[0], 2u);
}

// Link and port status from the get-all block, by target, status registers and port state.
TEST_F(OutputTest, StatusTable) {
  // Some rows set the bit in the register that the target does not use: kTargetIoc with 0x02 in
  // reg2 and kTargetImc with 0x02 in reg1 both stay link up. The rows with state 0 expect port
  // status 2 for either link state.
  const struct {
    std::uint32_t target;
    std::uint8_t reg1, reg2, state;
    std::uint32_t link, port;
  } cases[] = {
      {kTargetIoc, 0x00, 0x00, 1, 1, 1}, {kTargetIoc, 0x02, 0x00, 1, 2, 0}, {kTargetIoc, 0x02, 0x00, 0, 2, 2},
      {kTargetIoc, 0x00, 0x02, 1, 1, 1}, {kTargetExp, 0x01, 0x00, 1, 1, 1}, {kTargetExp, 0x00, 0x00, 1, 2, 0},
      {kTargetImc, 0x02, 0x00, 1, 1, 1}, {kTargetImc, 0x00, 0x02, 1, 2, 0}, {kTargetImc, 0x00, 0x00, 0, 1, 2},
  };
  for (const auto& c : cases) {
    cfg_.target = c.target;
    cfg_.outputportstate = {c.state, c.state};
    script_getall(0, c.reg1, c.reg2);
    ASSERT_EQ(srv_.dti_output_processing(), 1);
    EXPECT_EQ(cfg_.outputlinkstatus[0], c.link) << c.target << " " << int(c.reg1) << " " << int(c.reg2);
    EXPECT_EQ(cfg_.outputportstatus[0], c.port) << c.target << " " << int(c.reg1) << " " << int(c.reg2);
    EXPECT_EQ(cfg_.output_getall[0].clientdevtype, 0x21);
  }
  // The management card serves port 0 only.
  EXPECT_EQ(model_->dti_setall_count(1), 6u);
}

TEST_F(OutputTest, SkippedOutputWritesNothing) {
  cfg_.debug = kDbgSkipOutput;
  // Preset to 1 so that the zeros expected below must come from the skipped tick.
  cfg_.outputlinkstatus = {1, 1};
  ASSERT_EQ(srv_.dti_output_processing(), 1);
  EXPECT_EQ(cfg_.outputlinkstatus[0], 0u);
  EXPECT_EQ(cfg_.outputlinkstatus[1], 0u);
  EXPECT_EQ(model_->request_count(109), 0u);
  EXPECT_EQ(model_->request_count(108), 0u);

  // With the skip bit cleared, only the invalid shelf id can hold the output back.
  cfg_.debug = 0;
  cfg_.shelfid = kInvalidIstateValue;
  ASSERT_EQ(srv_.dti_output_processing(), 1);
  EXPECT_EQ(model_->request_count(109), 0u);
  EXPECT_TRUE(log_.contains("out: INVALID_ISTATE_VALUE == dticfg->shelfid"));
}

// A block without its magic is logged and used; a closed device writes nothing and keeps the
// previous block.
TEST_F(OutputTest, BadMagicAndClosedDevice) {
  script_getall(1, 0x02, 0);
  model_->set_dti_output_bad_magic(1, true);
  ASSERT_EQ(srv_.dti_output_processing(), 1);
  EXPECT_TRUE(log_.contains("dti_output_get_all error: magic=0x0, OUTPUT_GET_ALL_STRUCT_MAGIC=0x1698ecd5"));
  EXPECT_EQ(cfg_.outputlinkstatus[1], 2u);
  EXPECT_EQ(count_lines("dti_output_get_all error: magic=0x0, OUTPUT_GET_ALL_STRUCT_MAGIC=0x1698ecd5"), 1u);

  srv_.close_devices();
  // These registers would read as link up, so a link state that stays 2 shows that the new block
  // was never fetched.
  script_getall(1, 0, 0);
  ASSERT_EQ(srv_.dti_output_processing(), 1);
  EXPECT_EQ(model_->dti_setall_count(1), 1u);
  EXPECT_EQ(cfg_.outputlinkstatus[1], 2u);  // the previous block's registers
}

// Debug bits 0x1 and 0x20: the printout (6 TOD bytes in short form, 41 in long) and the dump
// files.
TEST_F(OutputTest, PrintoutsAndDumpFiles) {
  cfg_.debug = kDbgPrintOutput | kDbgDumpOutput;
  for (std::uint8_t mode : {0, 1}) {
    cfg_.todmessagemode = mode;
    // The scan below stops at the first gpssec= line, so lines left from the short form would hide
    // the long one.
    log_.take();
    ASSERT_EQ(srv_.dti_output_processing(), 1);
    std::size_t tod_bytes = 0;
    bool in_tod = false;
    for (const auto& l : log_.texts()) {
      if (l == "tod message:") {
        in_tod = true;
      } else if (l.rfind("gpssec=", 0) == 0) {
        break;
      } else if (in_tod && l.rfind("buf[", 0) == 0) {
        ++tod_bytes;
      }
    }
    EXPECT_EQ(tod_bytes, mode == 0 ? 6u : 41u);
  }
  EXPECT_TRUE(log_.contains("dti_output_dump_setall (136) bytes"));
  EXPECT_TRUE(log_.contains("magic=0x1698ecd5, OUTPUT_GET_ALL_STRUCT_MAGIC=0x1698ecd5"));
  std::uint8_t b[kOutputSetAllSize];
  model_->dti_setall(1, b);
  // The file has to match the last block the model received byte for byte, so the second tick must
  // have replaced the first dump instead of adding to it.
  EXPECT_EQ(kit::read_file(plat::card_path("/tmp/dtioupset1.dmp")), std::string(reinterpret_cast<char*>(b), sizeof b));
  EXPECT_EQ(kit::read_file(plat::card_path("/tmp/dtioupget0.dmp")).size(), kOutputGetAllSize);
}

}  // namespace
}  // namespace dtisrv
