/*
 * Checks the text that the record dumps produce, byte for byte, against hand-written expectations.
 * Fixtures build big-endian images field by field, the dump under test turns an image into lines,
 * and a recorder keeps console and log lines apart so that a test can tell where a line went. The
 * variant test edits the fixture image and the expected text in step, so the two must be kept in
 * agreement. The last test goes through the exported functions instead, capturing real standard
 * output and log messages.
 */
#include "dti/dtisrv_dump.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dti_test_util.h"

namespace {

using dtitest::LogCapture;

// A record image under construction: big-endian fields at given offsets.
template <std::size_t N>
struct Image {
  // Value-initialised to zero, so bytes that a fixture leaves alone read as 0. The text fields
  // rely on this for their terminator.
  std::array<std::uint8_t, N> b{};
  Image& u8(std::size_t off, std::uint8_t v) {
    b[off] = v;
    return *this;
  }
  // Stores the high byte first whatever the host order: 0x4D3C2B1A at 376 becomes 4D 3C 2B 1A in
  // bytes 376 to 379. Neither this nor the other setters check the offset, so the caller must keep
  // the whole field inside N.
  Image& u32(std::size_t off, std::uint32_t v) {
    b[off] = static_cast<std::uint8_t>(v >> 24);
    b[off + 1] = static_cast<std::uint8_t>(v >> 16);
    b[off + 2] = static_cast<std::uint8_t>(v >> 8);
    b[off + 3] = static_cast<std::uint8_t>(v);
    return *this;
  }
  // Copies the characters without a terminating zero. A text that exactly fills its field is
  // therefore followed directly by the next field, which the variant test uses. Writing a shorter
  // text over a longer one would leave the old tail in place.
  Image& text(std::size_t off, const std::string& s) {
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
    return *this;
  }
};

// Lines as the dumps send them, joined with newlines, per destination.
struct Recorder : dti::DumpOutput {
  std::string console_text;
  std::string log_text;
  void console(std::string_view line) override { console_text += std::string(line) + "\n"; }
  void log(std::string_view line) override { log_text += std::string(line) + "\n"; }
};

// The daemon's configuration record, every reported field with its own value.
Image<DTI_CFG_IMAGE_SIZE> fixture_cfg() {
  Image<DTI_CFG_IMAGE_SIZE> c;
  c.text(0, "/dev/fpga_pci").text(64, "/dev/pps0").u32(128, 0xFFFFFFFF).u32(132, 7);
  c.text(136, "/active/appl/dti_fpga.bin");
  c.u32(264, 1).u32(268, 0x80).u32(272, 1).u32(276, 0).u32(280, 1).u32(284, 0).u32(288, 1).u32(292, 2);
  // istate_cur: input_ref, gnss_type, osc_type, input_pql, clock_state, curr_ref, curr_act_ref,
  // ref_mode, time_questionable
  c.u32(296, 1).u32(300, 2).u32(304, 3).u32(308, 4).u32(312, 5).u32(316, 6).u32(320, 7).u32(324, 8).u32(328, 0);
  // The previous state repeats the nine-word layout of the current one, starting at 332. Its
  // curr_ref and curr_act_ref words hold 14 and 15, yet kCfgText has no line for them.
  c.u32(332, 0xFFFFFFFF).u32(336, 10).u32(340, 11).u32(344, 12).u32(348, 13).u32(352, 14).u32(356, 15);
  c.u32(360, 16).u32(364, 0xFFFFFFFF);
  c.u32(368, 3).u8(372, 3).u8(373, 1).u8(374, 2).u32(376, 0x4D3C2B1A).u32(380, 18);
  c.u8(392, 192).u8(393, 168).u8(394, 250).u8(395, 11);
  c.u32(396, 2).u32(400, 1).u32(404, 0xFFFFFFFF).u32(408, 1).u8(412, 1).u8(413, 127);
  c.u32(416, 1000).u32(420, 2).u32(424, 3).u32(428, 4).u32(432, 5).u32(436, 6).u32(440, 7).u32(444, 8);
  // The 99 at 464 appears in no expected line, so a dump that read this word by mistake would show
  // up as a difference.
  c.u32(448, 9).u32(452, 0xFFFFFFFF).u32(464, 99);
  c.u8(468, 0x21).u8(469, 0x60).u8(470, 0).u8(471, 1).u8(472, 1).u8(473, 1);
  c.u32(476, 10).u32(480, 11).u32(484, 12).u32(488, 13).u32(492, 2).u32(496, 1).u32(500, 1).u32(504, 2);
  c.u32(508, 21).u32(512, 22).u32(516, 23).u32(520, 24).u32(524, 25).u32(528, 26).u32(532, 0);
  c.u32(536, 30).u32(540, 31).u32(544, 32).u32(548, 0).u32(552, 1).u32(556, 2).u32(560, 2);
  c.u32(564, 3).u32(568, 0x80000000).u32(572, 0xDEF3E876);
  // Output get-all records; their port words hold leftovers that the dump replaces.
  c.u32(832, 0x55).u8(840, 0x41).u8(841, 0x05).u8(842, 2).u32(844, 1234).u32(848, 0x10).u32(852, 0);
  c.u32(856, 5).u32(860, 0xFFFFFFFE).u8(864, 0x81).u32(868, 0x1698ECD5);
  // The second record starts 40 bytes after the first, at 872. Its magic stays 0, and the expected
  // text shows that the dump prints the stored value beside the constant and does not skip the
  // record.
  c.u32(872, 0x77).u8(880, 0x42).u8(881, 0).u8(882, 1).u32(884, 0).u32(888, 0).u32(892, 7);
  c.u32(896, 0).u32(900, 3).u8(904, 0).u32(908, 0);
  return c;
}

// The lines stand in the order the dump sends them, which is not offset order: the marker at 572
// comes near the top. Signedness matters too: the thread counter holding 0xFFFFFFFF prints as
// 4294967295, while a port word with the same bits prints as -1.
const char* const kCfgText = R"(sizeof(DTISRVCfg)=1072
offsetof(DTISRVCfg, debuggetmarker)=572
DTISRV_CFG_DBG_MAGIC=0xdef3e876
debuggetmarker=0xdef3e876
fd=7
devname=/dev/fpga_pci
fpgafile=/active/appl/dti_fpga.bin
target=ioc
debug=0x80
foreground=1
inputasthread=0
outputasthread=1
test=0
processing_pending=0x2
onepps_ready=0x1
shelfid=3
todvalid=1
timesettingmode=3
todmessagemode=2
leapseconds=18
gpssec=1295788826 (0x4d3c2b1a)
rootpriority=[1, 127]
istate_cur.clock_state=5
istate_cur.input_ref=1
istate_cur.gnss_type=2
istate_cur.osc_type=3
istate_cur.input_pql=4
istate_cur.curr_ref=6
istate_cur.curr_act_ref=7
istate_cur.ref_mode=8
istate_cur.time_questionable=0
istate_prv.clock_state=13
istate_prv.input_ref=-1
istate_prv.gnss_type=10
istate_prv.osc_type=11
istate_prv.input_pql=12
istate_prv.ref_mode=16
istate_prv.time_questionable=-1
hopcount=[0x3, 0x80000000]
ipv4=192.168.250.11 (0xc0a8fa0b)
activeinput=1
prv_activeinput=2
prv_imc_dti_conn_port=-1
cur_imc_dti_conn_port=1
stat_1pps_cnt=1000
stat_1pps_missed_cnt=2
stat_pending_missed_cnt=3
stat_input_thread_cnt=9
stat_output_thread_cnt=4294967295
stat_worker_thread_cnt=8
stat_input_get_cnt=[4, 5]
stat_output_cnt=[6, 7]
first_istate_read=0
serverdevicetype=0x21
serverstatusflag=0x60
inputportstate=[0, 1]
outputportstate=[1, 1]
inputportstatus=[10, 11]
outputportstatus=[12, 13]
inputlinkstatus=[2, 1]
event_input_signal_loss=[21, 22]
event_ref_input_err=[23, 24]
event_input_port_active=[25, 26]
outputlinkstatus=[1, 2]
inputseltimeout_loop_default=30
inputseltimeout_loop=[31, 32]
inputsel_has_entered_timing_loop=[0, 1]
inputseltimeout_newcandidate=[2, 2]
)";

// The raw string opens with a newline on purpose: an empty line comes before each of the two
// records. The port lines read 0 and 1, the record's index, not the 0x55 and 0x77 stored in the
// fixture.
const char* const kCfgOutputGetAllText = R"(
dtisrv_dump_output_getall_info:
sizeof(DTIOutputGetAll)=40
port=0
clientdevtype=0x41
clientstatusflags=0x5
clientdtiver=2
cabledelay=1234 (0x4d2)
cableadvance=16 (0x10)
crcerrcount=0 (0x0)
phaseerrcount=5 (0x5)
peak2peakjitter=4294967294 (0xfffffffe)
ioc.portstatus=0x81
magic=0x1698ecd5
OUTPUT_GET_ALL_STRUCT_MAGIC=0x1698ecd5

dtisrv_dump_output_getall_info:
sizeof(DTIOutputGetAll)=40
port=1
clientdevtype=0x42
clientstatusflags=0x0
clientdtiver=1
cabledelay=0 (0x0)
cableadvance=0 (0x0)
crcerrcount=7 (0x7)
phaseerrcount=0 (0x0)
peak2peakjitter=3 (0x3)
ioc.portstatus=0x0
magic=0x0
OUTPUT_GET_ALL_STRUCT_MAGIC=0x1698ecd5
)";

TEST(DtiDump, ConfigurationRecordToConsole) {
  auto cfg = fixture_cfg();
  Recorder out;
  dti::dump_dticfg(true, cfg.b, out);
  // Comparing the joined text also fixes the order: the configuration lines come first, then the
  // output records.
  EXPECT_EQ(out.console_text, std::string(kCfgText) + kCfgOutputGetAllText);
  EXPECT_EQ(out.log_text, "");
  // The port words of the two output get-all records were written into the image.
  EXPECT_EQ((std::vector<std::uint8_t>(cfg.b.begin() + 832, cfg.b.begin() + 836)),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // Index 1 lands in the last byte, which shows that the port is written back in big-endian order.
  // The dump changes its input, so an image that was dumped once no longer equals the fixture.
  EXPECT_EQ((std::vector<std::uint8_t>(cfg.b.begin() + 872, cfg.b.begin() + 876)),
            (std::vector<std::uint8_t>{0, 0, 0, 1}));
}

TEST(DtiDump, ConfigurationRecordToSyslogStillPrintsOutputRecordsToConsole) {
  auto cfg = fixture_cfg();
  Recorder out;
  // The flag selects the destination of the configuration lines only. The output records reach the
  // console with either value.
  dti::dump_dticfg(false, cfg.b, out);
  EXPECT_EQ(out.log_text, kCfgText);
  EXPECT_EQ(out.console_text, kCfgOutputGetAllText);
}

// Changes to the fixture record and the lines they must produce in place of the fixture's.
TEST(DtiDump, ConfigurationRecordVariants) {
  struct Case {
    const char* name;
    std::function<void(Image<DTI_CFG_IMAGE_SIZE>&)> change;
    std::string replaced;  // the fixture's line(s)
    std::string with;
  };
  const std::string stars(72, '*');
  // Each replaced text must occur in kCfgText exactly as written, and its first occurrence is the
  // one exchanged. For the active input, 0 and 1 print as numbers and 2 prints as invalid. The
  // 64-character device name runs right up to the "/dev/pps0" stored at 64, so a read past the
  // field would add that text to the line.
  const Case cases[] = {
      {"no active input", [](auto& c) { c.u32(400, 2); }, "activeinput=1\n", "activeinput=invalid\n"},
      {"input 0 active", [](auto& c) { c.u32(400, 0); }, "activeinput=1\n", "activeinput=0\n"},
      {"layout marker differs", [](auto& c) { c.u32(572, 0x12345678); }, "debuggetmarker=0xdef3e876\nfd=7\n",
       "debuggetmarker=0x12345678\n" + stars +
           "\nFatal error, please run\"make clean\" before you rebuild the dti daemon!\n" + stars + "\nfd=7\n"},
      {"device name fills its field", [](auto& c) { c.text(0, std::string(64, 'a')); }, "devname=/dev/fpga_pci\n",
       "devname=" + std::string(64, 'a') + "\n"},
      {"image path fills its field", [](auto& c) { c.text(136, std::string(128, 'b')); },
       "fpgafile=/active/appl/dti_fpga.bin\n", "fpgafile=" + std::string(128, 'b') + "\n"},
      {"expansion shelf", [](auto& c) { c.u32(264, 2); }, "target=ioc\n", "target=exp\n"},
      {"unknown target", [](auto& c) { c.u32(264, 7); }, "target=ioc\n", "target=unknown\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh image per case keeps one case's change, and the port words written by the dump, out
    // of the next.
    auto cfg = fixture_cfg();
    c.change(cfg);
    std::string expected = kCfgText;
    const std::size_t at = expected.find(c.replaced);
    // Stops the test when the fixture text has been edited and a case no longer matches; replace()
    // would throw on npos.
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, c.replaced.size(), c.with);
    Recorder out;
    dti::dump_dticfg(false, cfg.b, out);
    EXPECT_EQ(out.log_text, expected);
  }
}

// Builds the block with a caller-chosen path length, while the 64-byte path area from 68 to 131 is
// always filled. The magic follows directly at 132, so reading a 65th path byte would yield 0x56.
Image<DTI_OUTPUT_SETALL_FPGA_SIZE> fixture_setall(std::uint32_t path_length) {
  Image<DTI_OUTPUT_SETALL_FPGA_SIZE> s;
  s.u32(0, 1).u32(4, 2).u8(12, 0x21).u8(13, 0x60).u8(14, 0x01);
  s.u8(16, 0x36);  // time-setting mode 3, time of day valid 1, message mode 2
  s.u8(17, 0x4D).u8(18, 0x3C).u8(19, 0x2B).u8(20, 0x1A).u8(21, 18);
  s.u32(64, path_length);
  // Multiples of 0x0B cut to a byte: index 22 gives 0xFD and index 23 wraps from 0x108 to 0x08. As
  // 11 is odd, the 64 values all differ, so a shifted or repeated byte is noticed.
  for (std::size_t i = 0; i < 64; ++i) {
    s.u8(68 + i, static_cast<std::uint8_t>(0x0B * (i + 1)));
  }
  s.u32(132, 0x568EFC94);
  return s;
}

// Only the length line and the path lines vary between cases. Both must bring their own newlines,
// because they are joined in unchanged between the leap seconds and the magic.
std::string setall_text(const std::string& length_line, const std::string& path_lines) {
  return "dtisrv_dump_output_setall_info:\n"
         "sizeof(DTIOutputSetAll_FPGA)=136\n"
         "port=1\n"
         "led=2\n"
         "devtype=0x21\n"
         "serverstatusflag=0x60\n"
         "validflag=0x1\n"
         "timesettingmode=3\n"
         "todvalid=1\n"
         "todmessagemode=2\n"
         "gps=[0x4d, 0x3c, 0x2b, 0x1a]\n"
         "leapseconds=18\n" +
         length_line + path_lines +
         "magic=0x568efc94\n"
         "OUTPUT_SET_ALL_STRUCT_MAGIC=0x568efc94\n";
}

// Repeats the fixture's formula, with the mask standing in for the cast to a byte. The longest
// line the tests ask for, "path[63]=0xc0" with its newline, fits well within the 32-character
// buffer.
std::string path_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "path[%d]=0x%x\n", i, (0x0B * (i + 1)) & 0xFF);
    out += line;
  }
  return out;
}

TEST(DtiDump, OutputSetAllBlockPrintsAtMostItsPathArea) {
  struct Case {
    std::uint32_t length;
    const char* length_line;
    int path_bytes;
  };
  // The length is printed as stored, but the listing stops at 64 bytes: 65 prints "pathlength=65"
  // followed by path[0] to path[63]. The word is taken as signed, so 0xFFFFFFFF prints as -1 and
  // lists nothing.
  const Case cases[] = {
      {3, "pathlength=3\n", 3},
      {0, "pathlength=0\n", 0},
      {64, "pathlength=64\n", 64},
      {65, "pathlength=65\n", 64},
      {100000, "pathlength=100000\n", 64},
      {0xFFFFFFFF, "pathlength=-1\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto blk = fixture_setall(c.length);
    Recorder out;
    dti::dump_output_setall(true, blk.b, out);
    EXPECT_EQ(out.console_text, setall_text(c.length_line, path_lines(c.path_bytes)));
  }
  // Pins the helper to literal text, so the cases above do not rest on its formula alone.
  EXPECT_EQ(path_lines(3), "path[0]=0xb\npath[1]=0x16\npath[2]=0x21\n");
}

// The two input get-all layouts carry the same fields at different offsets.
struct InputOffsets {
  // The tests fill these by position, and all have the same type, so a swapped pair still
  // compiles. Keep the order of the initialiser lists in step with this one.
  std::size_t devtype, statusflag, portstatus, packed, gps, leap, rootip, rootport, rootver, myip, myport, myver, hop,
      rootprio, cmtod;
};

// Puts the same values at whichever offsets it is given, which lets both layouts share one
// expected body.
template <std::size_t N>
Image<N> fixture_input(const InputOffsets& o) {
  Image<N> r;
  r.u8(o.devtype, 0x21).u8(o.statusflag, 0x60).u8(o.portstatus, 0x03).u8(o.packed, 0x36);
  r.u8(o.gps, 0x4D).u8(o.gps + 1, 0x3C).u8(o.gps + 2, 0x2B).u8(o.gps + 3, 0x1A).u8(o.leap, 18);
  r.u32(o.rootip, 0xC0A8FA32).u32(o.rootport, 1).u32(o.rootver, 2).u32(o.myip, 0xC0A8FA0B);
  r.u32(o.myport, 3).u32(o.myver, 4).u32(o.hop, 5).u8(o.rootprio, 7);
  // The fourth byte is reported twice, as cmtod[3]=0x4 and as cmtod.rootserverclockstate=4.
  r.u8(o.cmtod, 1).u8(o.cmtod + 1, 2).u8(o.cmtod + 2, 3).u8(o.cmtod + 3, 4);
  return r;
}

// Holds just the lines common to both layouts; the test adds the differing title and size lines,
// and the magic lines for the FPGA block.
const char* const kInputBody = R"(serverdevtype=0x21
serverstatusflag=0x60
timesettingmode=0x3
todvalid=0x1
leapseconds=18
todmessagemode=2
gpssec[0]=0x4d
gpssec[1]=0x3c
gpssec[2]=0x2b
gpssec[3]=0x1a
rootipv4=192.168.250.50 (0xc0a8fa32)
rootPortNumber=1
rootVersion=2
myIpFour=192.168.250.11 (0xc0a8fa0b)
myPortNumber=3
myVersion=4
hopCount=0x5
rootPriority=7
cmtod[0]=0x1
cmtod[1]=0x2
cmtod[2]=0x3
cmtod[3]=0x4
cmtod.rootserverclockstate=4
clientportstatus=0x3
)";

TEST(DtiDump, InputGetAllFpgaBlockAndDaemonRecord) {
  // Here the four cmtod bytes end at 95 and the magic takes 96 to 99. The daemon record below
  // starts with the addresses instead and gets no magic.
  auto blk = fixture_input<DTI_INPUT_GETALL_FPGA_SIZE>({8, 9, 10, 12, 13, 17, 60, 64, 68, 72, 76, 80, 84, 88, 92});
  blk.u32(96, 0x439EDCA4);
  auto rec = fixture_input<DTI_INPUT_GETALL_SIZE>({36, 37, 38, 39, 40, 44, 0, 4, 8, 12, 16, 20, 24, 28, 32});
  {
    // Recorders append, so each dump needs its own.
    Recorder out;
    dti::dump_input_getall(false, blk.b, out);
    EXPECT_EQ(out.log_text, std::string("dtisrv_dump_input_getall_info:\nsizeof(DTIInputGetAll_FPGA)=100\n") +
                                kInputBody + "magic=0x439edca4\nINPUT_GET_ALL_STRUCT_MAGIC=0x439edca4\n");
  }
  {
    Recorder out;
    dti::dump_input_getall_dticfg(false, rec.b, out);
    EXPECT_EQ(out.log_text,
              std::string("dtisrv_dump_input_getall_info_dticfg:\nsizeof(DTIInputGetAll)=80\n") + kInputBody);
  }
}

// The exported functions print to standard output with a newline per line, or log each line
// at LOG_DEBUG.
TEST(DtiDump, ExportedDumpsPrintOrLog) {
  auto cfg = fixture_cfg();
  LogCapture log;
  ::testing::internal::CaptureStdout();
  dtisrv_dump_dticfg_info(0, cfg.b.data());
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kCfgOutputGetAllText);
  std::string logged;
  // Adding a newline per message gives the form of kCfgText, and so also proves one message per
  // line.
  for (const auto& line : log.texts()) {
    logged += line + "\n";
  }
  EXPECT_EQ(logged, kCfgText);
  const std::vector<int> prios = log.priorities();
  // all_of is true for an empty list, but the text comparison above already requires messages.
  EXPECT_TRUE(std::all_of(prios.begin(), prios.end(), [](int p) { return p == LOG_DEBUG; }));

  auto blk = fixture_setall(0);
  ::testing::internal::CaptureStdout();
  dtisrv_dump_output_setall_info(1, blk.b.data());
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), setall_text("pathlength=0\n", ""));
}

}  // namespace
