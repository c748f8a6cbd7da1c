/*
 * Pins the byte layout of the configuration image and the values that go into it. Each test builds
 * a record, runs dti_set_default and then compares either encoded bytes at fixed offsets or the
 * fields themselves. The offsets are written out as numbers, so a field that moves in
 * encode_cfg_image fails here even if the encoder is consistent with itself. The last test leaves
 * the image aside and checks dti_istate2dti against a table.
 */
#include "dtisrv/cfg.h"

#include <gtest/gtest.h>

#include <vector>

#include "kit/hex.h"

namespace dtisrv {
namespace {

// The image of a fresh record: zeros but for these runs of bytes.
struct Run {
  std::size_t offset;
  const char* hex;
};

// Bytes outside the runs stay zero, so a comparison with the result also proves that gaps and
// unset fields encode as zero. A run must fit inside kCfgImageSize, because the copy does no
// bounds check.
std::vector<std::uint8_t> image_with(std::initializer_list<Run> runs) {
  std::vector<std::uint8_t> out(kCfgImageSize, 0);
  for (const Run& r : runs) {
    std::vector<std::uint8_t> b = kit::hex_bytes(r.hex);
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(r.offset));
  }
  return out;
}

std::vector<std::uint8_t> image_of(const DtisrvCfg& c) {
  // The encoder takes a span of fixed extent, which a std::array converts to directly; the vector
  // returned is easier to slice and compare.
  std::array<std::uint8_t, kCfgImageSize> b{};
  encode_cfg_image(c, b);
  return {b.begin(), b.end()};
}

TEST(CfgImage, DefaultsOfTheIoCardInSlotIoc1) {
  DtisrvCfg c;
  dti_set_default(c, false);
  // The run at 296 is istate_cur, where three of the nine words default to 0, and the run at 332
  // is istate_prv, where the nine words are -1.
  const std::vector<std::uint8_t> golden = image_with({
      {0, "2F 64 65 76 2F 66 70 67 61 5F 70 63 69"},  // "/dev/fpga_pci"
      {128, "FF FF FF FF FF FF FF FF"},               // oneppsfd, fd
      {264, "00 00 00 01"},                           // target 1
      {296,
       "FF FF FF FF 00 00 00 00 FF FF FF FF 00 00 00 00 FF FF FF FF FF FF FF FF FF FF FF FF 00 00 00 00 FF FF FF FF"},
      {332,
       "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"},
      {372, "03"},                                               // time-setting mode
      {392, "C0 A8 FA 0B 00 00 00 02"},                          // 192.168.250.11, prv_activeinput 2
      {404, "FF FF FF FF FF FF FF FF 01 01"},                    // connection ports, root priorities
      {468, "21 60 00 00 01 01"},                                // device type, status flag, port states
      {492, "00 00 00 02 00 00 00 02 00 00 00 02 00 00 00 02"},  // input and output link status
      {532, "00 00 00 01 00 00 00 1E"},                          // first read pending, loop hold-off 30
      {556, "00 00 00 02 00 00 00 02"},                          // switch-over hold-off
      {572, "DE F3 E8 76"},                                      // marker
  });
  EXPECT_EQ(kit::hex_text(image_of(c)), kit::hex_text(golden));
}

// Per target and slot: the address, the active input, the port states and the timing state.
TEST(CfgImage, DefaultsPerTargetAndSlot) {
  const struct {
    std::uint32_t target;
    bool ioc2;
    std::int32_t shelfid;
    const char* ipv4;
    std::uint32_t activeinput;
    const char* ports;  // input port states, output port states
    std::int32_t clock_state;
  } cases[] = {
      {kTargetIoc, true, 0, "C0 A8 FA 16", 0, "00 00 01 01", -1},
      {kTargetImc, false, 0, "C0 A8 FA 32", 0, "00 00 01 00", -1},
      {kTargetExp, false, 3, "C0 A8 FA 03", 2, "01 01 01 01", 4},
      {kTargetExp, false, -1, "00 00 00 00", 2, "01 01 01 01", 4},
  };
  for (const auto& k : cases) {
    DtisrvCfg c;
    // Target and shelfid go in before the defaults, since dti_set_default chooses its branch by
    // the first and may build the address from the second. In the last row shelfid -1 leaves the
    // address at zero.
    c.target = k.target;
    c.shelfid = k.shelfid;
    dti_set_default(c, k.ioc2);
    const std::vector<std::uint8_t> img = image_of(c);
    // The last address byte is the number passed to dti_address: 22 is 0x16, 50 is 0x32, and shelf
    // 3 is 03.
    EXPECT_EQ(kit::hex_text(std::span(img).subspan(392, 4)), k.ipv4) << k.target;
    EXPECT_EQ(c.activeinput, k.activeinput);
    // Four single bytes from 470: two input port states, then two output port states. The
    // kTargetImc row reads 00 00 01 00, as its second output port starts at 0.
    EXPECT_EQ(kit::hex_text(std::span(img).subspan(470, 4)), k.ports) << k.target;
    EXPECT_EQ(c.istate_cur.clock_state, k.clock_state);
    EXPECT_EQ(kit::hex_text(std::span(img).subspan(572, 4)), "DE F3 E8 76");
  }
}

// Where the running fields land, and the statistics words that sub-command 7 clears.
TEST(CfgImage, FieldsAtTheirOffsetsAndClearedStatistics) {
  DtisrvCfg c;
  dti_set_default(c, false);
  c.stat_1pps_cnt = 0x11;
  c.stat_output_cnt = {0x22, 0x33};
  c.stat_gpssec_mismatched_cnt = 0x44;
  c.output_getall[1].magic = kOutputGetAllMagic;
  c.input_getall[0].path.rootIpFour = 0xC0A8FA32;
  c.gpssec = 0x01020304;
  c.debug = 0x20;
  std::vector<std::uint8_t> img = image_of(c);
  EXPECT_EQ(kit::hex_text(std::span(img).subspan(416, 4)), "00 00 00 11");
  EXPECT_EQ(kit::hex_text(std::span(img).subspan(436, 8)), "00 00 00 22 00 00 00 33");
  EXPECT_EQ(kit::hex_text(std::span(img).subspan(464, 4)), "00 00 00 44");
  // Output records start at 832 and take 40 bytes each; magic is the last word of a record, at 36,
  // so the second record's magic is at 908.
  EXPECT_EQ(kit::hex_text(std::span(img).subspan(832 + 40 + 36, 4)), "16 98 EC D5");
  EXPECT_EQ(kit::hex_text(std::span(img).subspan(576, 4)), "C0 A8 FA 32");
  EXPECT_EQ(kit::hex_text(std::span(img).subspan(376, 4)), "01 02 03 04");
  EXPECT_EQ(kit::hex_text(std::span(img).subspan(268, 4)), "00 00 00 20");
  clear_statistics(c);
  img = image_of(c);
  // The 52 bytes are thirteen words: eleven hold counters and two are the zero gap before the
  // mismatch counter.
  EXPECT_EQ(std::vector<std::uint8_t>(img.begin() + kCfgStatsOffset, img.begin() + kCfgStatsOffset + 52),
            std::vector<std::uint8_t>(52, 0));
}

TEST(Derivation, ServerStateFromTheTimingState) {
  // Reference code 0 needs curr_ref 0 and curr_act_ref 0 or 1. The row with clock state 2 has
  // curr_act_ref 2, so it loses bit 0x20 and gets time-setting mode 1, while the row with clock
  // state 6 fails on curr_ref 255. Clock states 0 and 7 set no clock bit.
  const struct {
    std::int32_t clock_state, curr_ref, curr_act_ref, osc_type;
    std::uint8_t statusflag, devtype, timesettingmode, todvalid;
  } cases[] = {
      {4, 0, 1, 1, 0x68, 0x20, 3, 1},    {5, 3, 0, 1, 0x70, 0x00, 1, 0}, {-1, 0, 0, 2, 0x60, 0x21, 3, 0},
      {1, 0, 0, 2, 0x62, 0x21, 3, 0},    {2, 0, 2, 2, 0x62, 0x01, 1, 0}, {3, 0, 0, 1, 0x64, 0x20, 3, 1},
      {6, 255, 0, -1, 0x68, 0x01, 1, 1}, {0, 0, 0, 1, 0x60, 0x20, 3, 0}, {7, 0, 0, 1, 0x60, 0x20, 3, 0},
  };
  for (const auto& k : cases) {
    DtisrvCfg c;
    dti_set_default(c, false);
    // The seeds have bits set that must be cleared as well as bits that must be kept, so a
    // derivation that merely ORs new bits in would fail.
    c.serverstatusflag = 0x7F;  // bits 4-0 follow the clock, 7-5 stay
    c.serverdevicetype = 0x18;  // bits 4-3 stay
    c.istate_cur.clock_state = k.clock_state;
    c.istate_cur.curr_ref = k.curr_ref;
    c.istate_cur.curr_act_ref = k.curr_act_ref;
    c.istate_cur.osc_type = k.osc_type;
    dti_istate2dti(c);
    EXPECT_EQ(c.serverstatusflag, k.statusflag | 0x60) << k.clock_state;
    EXPECT_EQ(c.serverdevicetype, k.devtype | 0x18) << k.clock_state;
    EXPECT_EQ(c.timesettingmode, k.timesettingmode) << k.clock_state;
    EXPECT_EQ(c.todvalid, k.todvalid) << k.clock_state;
  }
}

}  // namespace
}  // namespace dtisrv
