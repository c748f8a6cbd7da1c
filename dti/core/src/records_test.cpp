/*
 * Checks the record codecs and message builders against literal bytes, then feeds those bytes back
 * through the decoders. Comparing with written-out hex catches an error that an encoder and its
 * decoder share, which a round trip alone would hide. The tables cover the path trace parser and
 * the clock-mode word, and the block test cuts each FPGA block short by one byte to see it
 * refused. kit::hex_text and kit::hex_bytes convert between bytes and the spaced hex used in the
 * expected values.
 */
#include "dtisrv/records.h"

#include <gtest/gtest.h>

#include <vector>

#include "kit/hex.h"

namespace dtisrv {
namespace {

// std::span has no equality operator, so slices are copied into vectors to be compared.
std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Own address and hop count stay 0, so the builder leaves out the group for the own address. The
// versions stay 0 too, which the round trip needs because the builder sends versions as 0.
PathInfo root_path(std::uint32_t root_port) {
  PathInfo p;
  p.rootIpFour = 0xC0A8FA0B;  // 192.168.250.11
  p.rootPortNumber = root_port;
  p.rootPriority = 1;
  p.cmtod = {0x61, 0x01, 0x23, 0x04};
  return p;
}

// A root server's path trace names itself as root (ports 0 and 1 are root ports 1 and 2).
TEST(PathTrace, RootServerMessagesAreThirtyBytes) {
  const struct {
    std::uint32_t root_port;
    const char* golden;
  } cases[] = {
      {1, "01 04 C0 A8 FA 0B 02 01 01 07 01 00 15 04 00 00 00 00 16 01 01 17 04 61 01 23 04 09 01 00"},
      {2, "01 04 C0 A8 FA 0B 02 01 02 07 01 00 15 04 00 00 00 00 16 01 01 17 04 61 01 23 04 09 01 00"},
  };
  for (const auto& c : cases) {
    // 42 bytes is the longest trace the builder makes, so the forwarding case below fills such a
    // buffer exactly.
    std::array<std::uint8_t, 42> buf{};
    const std::size_t n = dti_output_build_trace_message(root_path(c.root_port), buf);
    // The builder returns the length used; the rest of the buffer is not part of the message.
    EXPECT_EQ(kit::hex_text(std::span(buf).first(n)), c.golden);
    PathInfo back;
    EXPECT_EQ(dti_input_parse_path(std::span(buf).first(n), back), 1);
    EXPECT_EQ(back, root_path(c.root_port));
  }
  // A forwarding shelf adds its own items: 42 bytes; no root: 18 bytes.
  PathInfo fwd = root_path(1);
  fwd.myIpFour = 0xC0A8FA03;
  fwd.myPortNumber = 1;
  std::array<std::uint8_t, 42> buf{};
  EXPECT_EQ(dti_output_build_trace_message(fwd, buf), 42u);
  EXPECT_EQ(dti_output_build_trace_message(PathInfo{}, buf), 18u);
}

TEST(PathTrace, DecoderTable) {
  // Each failing row breaks one rule. In "item past the end" the second item declares 4 value
  // bytes but only 2 follow, and "no end item" consumes its input cleanly yet never meets the
  // terminator.
  const struct {
    const char* name;
    const char* msg;
    int result;
  } cases[] = {
      {"good", "01 04 C0 A8 FA 0B 02 01 01 07 01 00 15 04 00 00 00 05 16 01 03 17 04 01 02 03 04 09 01 00", 1},
      {"IPv6 items skipped", "05 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 09 01 00", 1},
      {"end item with 1", "15 04 00 00 00 05 09 01 01", 0},
      {"item 1 of length 3", "01 03 C0 A8 FA 09 01 00", 0},
      {"unknown item", "0A 01 00 09 01 00", 0},
      {"no end item", "15 04 00 00 00 05 16 01 03", 0},
      {"item past the end", "15 04 00 00 00 05 17 04 01 02", 0},
      {"IPv6 item past the end", "06 10 00 00 00", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> msg = kit::hex_bytes(c.msg);
    PathInfo p;
    p.rootIpFour = 7;  // the decoder starts from a zeroed record
    EXPECT_EQ(dti_input_parse_path(msg, p), c.result) << c.name;
    if (std::string_view(c.name) == "good") {
      EXPECT_EQ(p.rootIpFour, 0xC0A8FA0Bu);
      EXPECT_EQ(p.rootPortNumber, 1u);
      EXPECT_EQ(p.hopCount, 5u);
      EXPECT_EQ(p.rootPriority, 3);
      EXPECT_EQ(p.cmtod, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    }
    if (std::string_view(c.name) == "empty") {
      // The seeded 7 is gone although parsing failed, which shows that the record is cleared
      // before the first item is read.
      EXPECT_EQ(p.rootIpFour, 0u);
    }
  }
}

// The clock-mode word and its input-reference code.
TEST(ClockModeWord, FromTheTimingState) {
  // The first row gives code 0, then 0x03 from bits 25 and 24, and 0x63 from 0x40 for the
  // questionable time, 0x20 for oscillator 2 and 3 for the quality. The ref_mode column has no
  // effect on the word.
  const struct {
    IStateSnapshot s;
    std::uint32_t code;
    const char* word;
  } cases[] = {
      // input_ref gnss osc pql clock curr_ref act_ref ref_mode tq
      {{1, 1, 2, 3, 4, 0, 1, 0, 1}, 0, "03 01 63 04"},       {{0, 0, 1, 15, 5, 0, 2, 0, 0}, 1, "10 01 1F 05"},
      {{0, 0, 0, 0, 6, 0, 3, 0, 0}, 1, "10 01 00 06"},       {{0, 0, 0, 0, 4, 0, 9, 0, 0}, 6, "60 01 00 04"},
      {{0, 0, 0, 0, 4, 3, 0, 0, 0}, 5, "50 01 00 04"},       {{0, 0, 0, 0, 4, 4, 0, 0, 0}, 5, "50 01 00 04"},
      {{0, 0, 0, 0, 4, 254, 0, 0, 0}, 6, "60 01 00 04"},     {{0, 0, 0, 0, 4, 7, 0, 0, 0}, 6, "60 01 00 04"},
      {{-1, 0, -1, 0, -1, -1, -1, 0, -1}, 6, "61 01 70 FF"},  // nothing read yet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dti_output_get_input_ref(c.s), c.code);
    EXPECT_EQ(kit::hex_text(dti_output_istate2cmpath(c.s)), c.word);
  }
}

TEST(TodMessage, FixedCharactersTimeAndFlags) {
  // 320170 is 0x0004E2AA, seen in bytes 1 to 4, and 18 is the 0x12 after it.
  TodMessage m = dti_output_build_TOD_message(3, 1, 1, 320170, 18);
  EXPECT_EQ(kit::hex_text(m),
            "35 00 04 E2 AA 12 21 00 00 00 00 00 2E 00 00 00 00 00 00 00 00 00 00 2E 00 00 00 00 00 00 00 00 2E 00 "
            "00 00 00 00 2E 00 0D");
  EXPECT_TRUE(dti_tod_msg_is_valid(m));
  // Clears the last of the four dots, so a check that stopped at the third would still accept the
  // message.
  m[38] = 0;
  EXPECT_FALSE(dti_tod_msg_is_valid(m));
}

// Each FPGA block: exact bytes one way, the same record the other way, and a short block refused.
TEST(Blocks, GoldenBytesBothWays) {
  OutputGetAll g;
  g.port = 1;
  g.size = 40;
  g.clientdevtype = 0x21;
  g.clientstatusflags = 0x68;
  g.clientdtiver = 2;
  g.cabledelay = 0x1234;
  g.crcerrcount = 5;
  g.statusreg1 = 0x02;
  g.statusreg2 = 0x80;
  g.magic = kOutputGetAllMagic;
  const char* get_golden =
      "00 00 00 01 00 00 00 28 21 68 02 00 00 00 12 34 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 02 80 00 00 "
      "16 98 EC D5";
  std::array<std::uint8_t, kOutputGetAllSize> gb{};
  encode_output_getall(g, gb);
  // Fields left at their defaults, such as cableadvance, appear as zero words and hold the later
  // fields at their offsets.
  EXPECT_EQ(kit::hex_text(gb), get_golden);
  OutputGetAll g2;
  ASSERT_TRUE(decode_output_getall(kit::hex_bytes(get_golden), g2));
  EXPECT_EQ(g2, g);
  // One byte short cuts into magic, the last field, so this proves that the final read is checked
  // as well.
  EXPECT_FALSE(decode_output_getall(std::span(gb).first(39), g2));

  InputGetAllFpga in;
  in.port = 0;
  in.size = 100;
  in.serverdevtype = 0x21;
  in.serverstatusflag = 0x28;
  in.clientportstatus = 1;
  in.tod = dti_output_build_TOD_message(3, 1, 0, 1, 18);
  in.path = root_path(2);
  in.magic = kInputGetAllMagic;
  std::array<std::uint8_t, kInputGetAllFpgaSize> ib{};
  encode_input_getall_fpga(in, ib);
  EXPECT_EQ(kit::hex_text(std::span(ib).first(12)), "00 00 00 00 00 00 00 64 21 28 01 00");
  // Message mode 0 makes the first byte 0x34 instead of the 0x35 of the test above; the time 1 and
  // the leap seconds 0x12 follow.
  EXPECT_EQ(kit::hex_text(std::span(ib).subspan(12, 6)), "34 00 00 00 01 12");
  EXPECT_EQ(kit::hex_text(std::span(ib).subspan(60, 40)),
            "C0 A8 FA 0B 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 "
            "61 01 23 04 43 9E DC A4");
  InputGetAllFpga in2;
  ASSERT_TRUE(decode_input_getall_fpga(ib, in2));
  EXPECT_EQ(in2, in);
  EXPECT_FALSE(decode_input_getall_fpga(std::span(ib).first(99), in2));

  InputGetAll rec{in.path, 0x21, 0x28, 1, in.tod};
  std::array<std::uint8_t, kInputGetAllSize> rb{};
  encode_input_getall(rec, rb);
  // The path is encoded identically in both input records; just its position differs, 0 here and
  // 60 in the FPGA block.
  EXPECT_EQ(bytes_of(std::span(rb).first(36)), bytes_of(std::span(ib).subspan(60, 36)));
  EXPECT_EQ(kit::hex_text(std::span(rb).subspan(36, 9)), "21 28 01 34 00 00 00 01 12");
  InputGetAll rec2;
  ASSERT_TRUE(decode_input_getall(rb, rec2));
  EXPECT_EQ(rec2, rec);

  OutputSetAll s;
  s.port = 1;
  s.size = 136;
  s.devtype = 0x21;
  s.serverstatusflag = 0x68;
  s.portenable = 1;
  s.tod = in.tod;
  s.gpssec = 1;
  s.pathlength = 2;
  s.path[0] = 9;
  s.path[1] = 1;
  std::array<std::uint8_t, kOutputSetAllSize> sb{};
  encode_output_setall(s, sb);
  // validflag was not assigned, so the FF at byte 14 is its default. Size 136 shows as 0x88.
  EXPECT_EQ(kit::hex_text(std::span(sb).first(17)), "00 00 00 01 00 00 00 00 00 00 00 88 21 68 FF 01 34");
  // Three bytes of padding after the time message, then gpssec 1, pathlength 2 and the first two
  // path bytes at 68.
  EXPECT_EQ(kit::hex_text(std::span(sb).subspan(57, 13)), "00 00 00 00 00 00 01 00 00 00 02 09 01");
  // The magic here comes from the record's default too, at 136 - 4 = 132.
  EXPECT_EQ(kit::hex_text(std::span(sb).subspan(132)), "56 8E FC 94");
  OutputSetAll s2;
  ASSERT_TRUE(decode_output_setall(sb, s2));
  EXPECT_EQ(s2, s);
  EXPECT_FALSE(decode_output_setall(std::span(sb).first(135), s2));
}

}  // namespace
}  // namespace dtisrv
