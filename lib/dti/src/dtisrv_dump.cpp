// Dumps of the DTI daemon's records: one "label=value" line per field, read from the record
// images field by field (big-endian), in the order the daemon's operators know.
#include <syslog.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "dti/dtisrv_dump.h"
#include "platform/codec.h"
#include "platform/log.h"

namespace dti {
namespace {

// Holds no state, so one shared instance can serve every dump. Which of the two methods is used is
// decided by the Printer, line by line.
class StandardOutput : public DumpOutput {
 public:
  // A string_view need not end in a NUL, so the length is passed as the precision, which printf
  // requires to be an int.
  void console(std::string_view line) override { std::printf("%.*s\n", static_cast<int>(line.size()), line.data()); }
  void log(std::string_view line) override { plat::log_text(LOG_DEBUG, line); }
};

// Formats the lines of one record and reads its fields.
class Printer {
 public:
  // Keeps a reference and a view, not copies: the record and the output must outlive the Printer.
  // A change made to the record in the meantime would show up in later lines.
  Printer(bool to_console, DumpOutput& out, std::span<const std::uint8_t> rec)
      : console_(to_console), out_(out), rec_(rec) {}

  // The attribute lets the compiler check arguments against the format. The positions are 2 and 3
  // because the hidden this pointer counts as argument 1.
  void line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    // Longer lines are cut to 255 characters plus the NUL. The widest text field printed here is
    // 128 bytes, which fits with its label.
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (console_) {
      out_.console(text);
    } else {
      out_.log(text);
    }
  }

  // Offsets are not checked against the record, so callers must keep the last byte they read
  // inside it. Returning unsigned instead of a byte type matches the %x and %d arguments of
  // line().
  unsigned u8(std::size_t off) const { return rec_[off]; }
  // Assembles the word from its big-endian bytes, so 00 00 01 02 gives 258 on every host.
  unsigned u32(std::size_t off) const { return plat::get_be32(rec_.data() + off); }
  // Same bits taken as signed, so ff ff ff ff prints as -1 with %d.
  int i32(std::size_t off) const { return static_cast<int>(u32(off)); }
  // A text field: up to its first NUL, never past its width.
  std::string text(std::size_t off, std::size_t width) const {
    // When the field holds no NUL, find returns its end and the full width is copied. A string is
    // built because the field itself may lack the terminator that %s needs.
    auto field = rec_.subspan(off, width);
    auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return std::string(field.begin(), end);
  }
  // An IPv4 address word (first octet most significant) in dotted form.
  std::string dotted(std::size_t off) const {
    // Four octets of up to three digits and three dots make 15 characters, plus the NUL.
    char s[16];
    std::snprintf(s, sizeof s, "%u.%u.%u.%u", u8(off), u8(off + 1), u8(off + 2), u8(off + 3));
    return s;
  }

 private:
  bool console_;
  DumpOutput& out_;
  std::span<const std::uint8_t> rec_;
};

// The packed time byte: time-setting mode in the top 4 bits, time-of-day valid in the next 2,
// time-of-day message mode in the low 2.
unsigned time_setting_mode(unsigned packed) { return packed >> 4; }
// Shifting first drops the message mode bits. A packed byte of 0x56 gives time-setting mode 5,
// time-of-day valid 1 and message mode 2.
unsigned tod_valid(unsigned packed) { return (packed >> 2) & 3; }
unsigned tod_message_mode(unsigned packed) { return packed & 3; }

// Offset of the layout marker in the configuration image, directly behind the two hop counts at
// 564 and 568.
constexpr std::size_t kCfgMarkerOffset = 572;
// The two embedded output records start 40 bytes apart. The last word that the output dump reads
// begins at 36 and so ends exactly at that distance.
constexpr std::size_t kCfgOutputGetAll[2] = {832, 872};
// The path begins right after its length word at 64 and, being 64 bytes wide, ends at 132, where
// the magic word sits.
constexpr std::size_t kSetAllPathOffset = 68;
// An int and not a size_t, because std::min needs both arguments of one type and the path length
// is a signed value that may be negative.
constexpr int kSetAllPathWidth = 64;

// Where the input get-all fields sit in the FPGA block and in the daemon's record.
struct InputLayout {
  // The tables below fill this struct by position. Adding or moving a member means changing both
  // tables in step, or values silently land under the wrong label.
  const char* heading;
  // Passed to line() as the format itself, so it must contain exactly one conversion, and that for
  // an int.
  const char* size_format;
  int size;
  std::size_t devtype, statusflag, portstatus, packed, gpssec, leapseconds;
  std::size_t rootip, rootport, rootversion, myip, myport, myversion, hopcount, rootpriority, cmtod;
  // When false, no magic lines are printed and the magic offset is never read, so its 0 in the
  // second table is only a filler.
  bool has_magic;
  std::size_t magic;
};

// Single-byte fields come first in this layout. The GPS seconds take the four bytes from 13 to 16,
// which puts the leap seconds at 17.
constexpr InputLayout kInputFpga = {"dtisrv_dump_input_getall_info:",
                                    "sizeof(DTIInputGetAll_FPGA)=%d",
                                    DTI_INPUT_GETALL_FPGA_SIZE,
                                    8,
                                    9,
                                    10,
                                    12,
                                    13,
                                    17,
                                    60,
                                    64,
                                    68,
                                    72,
                                    76,
                                    80,
                                    84,
                                    88,
                                    92,
                                    true,
                                    96};
// Here the words come first, from offset 0, and the single-byte fields follow from 36. The GPS
// seconds occupy 40 to 43 and the leap seconds byte 44.
constexpr InputLayout kInputRecord = {"dtisrv_dump_input_getall_info_dticfg:",
                                      "sizeof(DTIInputGetAll)=%d",
                                      DTI_INPUT_GETALL_SIZE,
                                      36,
                                      37,
                                      38,
                                      39,
                                      40,
                                      44,
                                      0,
                                      4,
                                      8,
                                      12,
                                      16,
                                      20,
                                      24,
                                      28,
                                      32,
                                      false,
                                      0};

// Prints both input layouts with the same labels in the same order; only the offsets, the heading
// and the magic lines differ. The record must reach to the end of the last field its table names.
void dump_input(bool to_console, std::span<const std::uint8_t> rec, const InputLayout& l, DumpOutput& out) {
  Printer p(to_console, out, rec);
  p.line("%s", l.heading);
  p.line(l.size_format, l.size);
  p.line("serverdevtype=0x%x", p.u8(l.devtype));
  p.line("serverstatusflag=0x%x", p.u8(l.statusflag));
  p.line("timesettingmode=0x%x", time_setting_mode(p.u8(l.packed)));
  p.line("todvalid=0x%x", tod_valid(p.u8(l.packed)));
  p.line("leapseconds=%d", p.u8(l.leapseconds));
  p.line("todmessagemode=%d", tod_message_mode(p.u8(l.packed)));
  // Printed byte by byte in stored order. In the FPGA layout the field starts at the odd offset
  // 13.
  for (int i = 0; i < 4; ++i) {
    p.line("gpssec[%d]=0x%x", i, p.u8(l.gpssec + i));
  }
  p.line("rootipv4=%s (0x%x)", p.dotted(l.rootip).c_str(), p.u32(l.rootip));
  p.line("rootPortNumber=%d", p.i32(l.rootport));
  p.line("rootVersion=%d", p.i32(l.rootversion));
  p.line("myIpFour=%s (0x%x)", p.dotted(l.myip).c_str(), p.u32(l.myip));
  p.line("myPortNumber=%d", p.i32(l.myport));
  p.line("myVersion=%d", p.i32(l.myversion));
  p.line("hopCount=0x%x", p.u32(l.hopcount));
  p.line("rootPriority=%d", p.u8(l.rootpriority));
  for (int i = 0; i < 4; ++i) {
    p.line("cmtod[%d]=0x%x", i, p.u8(l.cmtod + i));
  }
  // The fourth cmtod byte appears twice: in hex as cmtod[3] from the loop above, and here in
  // decimal under its own label.
  p.line("cmtod.rootserverclockstate=%d", p.u8(l.cmtod + 3));
  p.line("clientportstatus=0x%x", p.u8(l.portstatus));
  if (l.has_magic) {
    // The stored value and the expected constant are printed one after the other for the reader to
    // compare; a mismatch changes nothing in the dump.
    p.line("magic=0x%x", p.u32(l.magic));
    p.line("INPUT_GET_ALL_STRUCT_MAGIC=0x%x", kInputGetAllMagic);
  }
}

}  // namespace

// Built on the first call and kept until the program exits, so the returned reference can be
// stored. C++ guarantees that this first construction happens once even with several threads.
DumpOutput& standard_dump_output() {
  static StandardOutput out;
  return out;
}

// Takes a writable image on purpose: the loop at the end stores port numbers into the two output
// records, so the caller's data is changed by the dump.
void dump_dticfg(bool to_console, std::span<std::uint8_t, DTI_CFG_IMAGE_SIZE> cfg, DumpOutput& out) {
  Printer p(to_console, out, cfg);
  p.line("sizeof(DTISRVCfg)=%d", DTI_CFG_IMAGE_SIZE);
  p.line("offsetof(DTISRVCfg, debuggetmarker)=%d", static_cast<int>(kCfgMarkerOffset));
  p.line("DTISRV_CFG_DBG_MAGIC=0x%x", kCfgDebugMagic);
  p.line("debuggetmarker=0x%x", p.u32(kCfgMarkerOffset));
  // A wrong marker prints a banner but does not stop the dump. The fields below are still read at
  // their fixed offsets and may then carry values that belong to other fields.
  if (p.u32(kCfgMarkerOffset) != kCfgDebugMagic) {
    // The image was made by a daemon built with another record layout.
    const std::string stars(72, '*');
    p.line("%s", stars.c_str());
    p.line("Fatal error, please run\"make clean\" before you rebuild the dti daemon!");
    p.line("%s", stars.c_str());
  }
  // The numbers from here on are byte offsets into the image. The lines do not follow them in
  // rising order, so a new field needs its offset looked up and not derived from its neighbours.
  p.line("fd=%d", p.i32(132));
  p.line("devname=%s", p.text(0, 64).c_str());
  p.line("fpgafile=%s", p.text(136, 128).c_str());
  p.line("target=%s", dtisrv_get_targettype_str(p.i32(264)));
  p.line("debug=0x%x", p.u32(268));
  p.line("foreground=%d", p.i32(272));
  p.line("inputasthread=%d", p.i32(276));
  p.line("outputasthread=%d", p.i32(280));
  p.line("test=%d", p.i32(284));
  // This pair is printed in the reverse of its stored order: 292 first, then 288.
  p.line("processing_pending=0x%x", p.u32(292));
  p.line("onepps_ready=0x%x", p.u32(288));
  p.line("shelfid=%d", p.i32(368));
  p.line("todvalid=%d", p.u8(373));
  p.line("timesettingmode=%d", p.u8(372));
  p.line("todmessagemode=%d", p.u8(374));
  p.line("leapseconds=%d", p.i32(380));
  p.line("gpssec=%u (0x%x)", p.u32(376), p.u32(376));
  p.line("rootpriority=[%d, %d]", p.u8(412), p.u8(413));
  p.line("istate_cur.clock_state=%d", p.i32(312));
  p.line("istate_cur.input_ref=%d", p.i32(296));
  p.line("istate_cur.gnss_type=%d", p.i32(300));
  p.line("istate_cur.osc_type=%d", p.i32(304));
  p.line("istate_cur.input_pql=%d", p.i32(308));
  p.line("istate_cur.curr_ref=%d", p.i32(316));
  p.line("istate_cur.curr_act_ref=%d", p.i32(320));
  p.line("istate_cur.ref_mode=%d", p.i32(324));
  p.line("istate_cur.time_questionable=%d", p.i32(328));
  // The previous state mirrors the current one 36 bytes further on: clock_state moves from 312 to
  // 348 and ref_mode from 324 to 360. The words at 352 and 356, counterparts of curr_ref and
  // curr_act_ref, get no line.
  p.line("istate_prv.clock_state=%d", p.i32(348));
  p.line("istate_prv.input_ref=%d", p.i32(332));
  p.line("istate_prv.gnss_type=%d", p.i32(336));
  p.line("istate_prv.osc_type=%d", p.i32(340));
  p.line("istate_prv.input_pql=%d", p.i32(344));
  p.line("istate_prv.ref_mode=%d", p.i32(360));
  p.line("istate_prv.time_questionable=%d", p.i32(364));
  p.line("hopcount=[0x%x, 0x%x]", p.u32(564), p.u32(568));
  p.line("ipv4=%s (0x%x)", p.dotted(392).c_str(), p.u32(392));
  // The value 2 stands for no active input and is printed as a word. Other values are shown as
  // signed numbers, so all ones reads as -1.
  if (p.u32(400) == 2) {
    p.line("activeinput=invalid");
  } else {
    p.line("activeinput=%d", p.i32(400));
  }
  p.line("prv_activeinput=%d", p.i32(396));
  p.line("prv_imc_dti_conn_port=%d", p.i32(404));
  p.line("cur_imc_dti_conn_port=%d", p.i32(408));
  p.line("stat_1pps_cnt=%u", p.u32(416));
  p.line("stat_1pps_missed_cnt=%u", p.u32(420));
  p.line("stat_pending_missed_cnt=%u", p.u32(424));
  p.line("stat_input_thread_cnt=%u", p.u32(448));
  p.line("stat_output_thread_cnt=%u", p.u32(452));
  p.line("stat_worker_thread_cnt=%u", p.u32(444));
  p.line("stat_input_get_cnt=[%u, %u]", p.u32(428), p.u32(432));
  p.line("stat_output_cnt=[%u, %u]", p.u32(436), p.u32(440));
  p.line("first_istate_read=%d", p.i32(532));
  p.line("serverdevicetype=0x%x", p.u8(468));
  p.line("serverstatusflag=0x%x", p.u8(469));
  p.line("inputportstate=[%d, %d]", p.u8(470), p.u8(471));
  p.line("outputportstate=[%d, %d]", p.u8(472), p.u8(473));
  // Paired values such as these are two consecutive words, the second four bytes after the first;
  // the port states above are consecutive single bytes.
  p.line("inputportstatus=[%d, %d]", p.i32(476), p.i32(480));
  p.line("outputportstatus=[%d, %d]", p.i32(484), p.i32(488));
  p.line("inputlinkstatus=[%d, %d]", p.i32(492), p.i32(496));
  p.line("event_input_signal_loss=[%d, %d]", p.i32(508), p.i32(512));
  p.line("event_ref_input_err=[%d, %d]", p.i32(516), p.i32(520));
  p.line("event_input_port_active=[%d, %d]", p.i32(524), p.i32(528));
  p.line("outputlinkstatus=[%d, %d]", p.i32(500), p.i32(504));
  p.line("inputseltimeout_loop_default=%d", p.i32(536));
  p.line("inputseltimeout_loop=[%d, %d]", p.i32(540), p.i32(544));
  p.line("inputsel_has_entered_timing_loop=[%d, %d]", p.i32(548), p.i32(552));
  p.line("inputseltimeout_newcandidate=[%d, %d]", p.i32(556), p.i32(560));

  // The two output get-all records, numbered by port, always to the console.
  for (std::uint32_t port = 0; port < 2; ++port) {
    // subspan with a run-time offset loses the fixed size, and first restores it as the record
    // dump requires. The result is a view into the image, not a copy.
    auto rec = cfg.subspan(kCfgOutputGetAll[port]).first<DTI_OUTPUT_GETALL_SIZE>();
    // Overwrites the first word of the record, so its port line shows 0 or 1 whatever the image
    // held there before.
    plat::put_be32(rec.data(), port);
    // The literal true overrides to_console: even when the fields above go to the log, these two
    // records go to the console side of the same output.
    dump_output_getall(true, rec, out);
  }
}

void dump_output_getall(bool to_console, std::span<const std::uint8_t, DTI_OUTPUT_GETALL_SIZE> rec, DumpOutput& out) {
  Printer p(to_console, out, rec);
  // The leading newline sets the record apart from whatever was printed before it, which helps
  // when two of them follow a configuration dump.
  p.line("\ndtisrv_dump_output_getall_info:");
  p.line("sizeof(DTIOutputGetAll)=%d", DTI_OUTPUT_GETALL_SIZE);
  p.line("port=%d", p.i32(0));
  p.line("clientdevtype=0x%x", p.u8(8));
  p.line("clientstatusflags=0x%x", p.u8(9));
  p.line("clientdtiver=%d", p.u8(10));
  p.line("cabledelay=%u (0x%x)", p.u32(12), p.u32(12));
  p.line("cableadvance=%u (0x%x)", p.u32(16), p.u32(16));
  p.line("crcerrcount=%u (0x%x)", p.u32(20), p.u32(20));
  p.line("phaseerrcount=%u (0x%x)", p.u32(24), p.u32(24));
  p.line("peak2peakjitter=%u (0x%x)", p.u32(28), p.u32(28));
  p.line("ioc.portstatus=0x%x", p.u8(32));
  p.line("magic=0x%x", p.u32(36));
  p.line("OUTPUT_GET_ALL_STRUCT_MAGIC=0x%x", kOutputGetAllMagic);
}

void dump_output_setall(bool to_console, std::span<const std::uint8_t, DTI_OUTPUT_SETALL_FPGA_SIZE> blk,
                        DumpOutput& out) {
  Printer p(to_console, out, blk);
  p.line("dtisrv_dump_output_setall_info:");
  p.line("sizeof(DTIOutputSetAll_FPGA)=%d", DTI_OUTPUT_SETALL_FPGA_SIZE);
  p.line("port=%d", p.i32(0));
  p.line("led=%d", p.i32(4));
  p.line("devtype=0x%x", p.u8(12));
  p.line("serverstatusflag=0x%x", p.u8(13));
  p.line("validflag=0x%x", p.u8(14));
  // The packed byte is split as in the input dumps, but the three parts are printed in decimal
  // here.
  p.line("timesettingmode=%d", time_setting_mode(p.u8(16)));
  p.line("todvalid=%d", tod_valid(p.u8(16)));
  p.line("todmessagemode=%d", tod_message_mode(p.u8(16)));
  p.line("gps=[0x%x, 0x%x, 0x%x, 0x%x]", p.u8(17), p.u8(18), p.u8(19), p.u8(20));
  p.line("leapseconds=%d", p.u8(21));
  // Read as signed, so a negative length prints no path lines at all. A length of 70 is still
  // reported as 70, while the lines stop at path[63].
  const int path_length = p.i32(64);
  p.line("pathlength=%d", path_length);
  // The path area holds 64 bytes; a longer length prints those 64 and no more.
  for (int i = 0; i < std::min(path_length, kSetAllPathWidth); ++i) {
    // The highest index, 63, reads offset 131, the last byte before the magic word.
    p.line("path[%d]=0x%x", i, p.u8(kSetAllPathOffset + static_cast<std::size_t>(i)));
  }
  p.line("magic=0x%x", p.u32(132));
  p.line("OUTPUT_SET_ALL_STRUCT_MAGIC=0x%x", kOutputSetAllMagic);
}

void dump_input_getall(bool to_console, std::span<const std::uint8_t, DTI_INPUT_GETALL_FPGA_SIZE> blk,
                       DumpOutput& out) {
  dump_input(to_console, blk, kInputFpga, out);
}

void dump_input_getall_dticfg(bool to_console, std::span<const std::uint8_t, DTI_INPUT_GETALL_SIZE> rec,
                              DumpOutput& out) {
  dump_input(to_console, rec, kInputRecord, out);
}

}  // namespace dti

namespace {

// A caller's record pointer as an image of the record's size.
template <std::size_t N>
std::span<const std::uint8_t, N> image(const void* rec) {
  // Nothing is copied and the size cannot be verified from a bare pointer: the caller must supply
  // at least N readable bytes that stay valid during the dump.
  return std::span<const std::uint8_t, N>(static_cast<const std::uint8_t*>(rec), N);
}

}  // namespace

extern "C" {

// Unlike the other entry points this one takes a non-const pointer, because the dump writes the
// port numbers into the image. A null pointer prints nothing, and a nonzero toConsole selects the
// console.
void dtisrv_dump_dticfg_info(int toConsole, void* cfg) {
  if (cfg != nullptr) {
    std::span<std::uint8_t, DTI_CFG_IMAGE_SIZE> rec(static_cast<std::uint8_t*>(cfg), DTI_CFG_IMAGE_SIZE);
    dti::dump_dticfg(toConsole != 0, rec, dti::standard_dump_output());
  }
}

void dtisrv_dump_output_getall_info(int toConsole, const void* rec) {
  if (rec != nullptr) {
    dti::dump_output_getall(toConsole != 0, image<DTI_OUTPUT_GETALL_SIZE>(rec), dti::standard_dump_output());
  }
}

void dtisrv_dump_output_setall_info(int toConsole, const void* blk) {
  if (blk != nullptr) {
    dti::dump_output_setall(toConsole != 0, image<DTI_OUTPUT_SETALL_FPGA_SIZE>(blk), dti::standard_dump_output());
  }
}

// Expects the FPGA block layout. The record kept in the daemon's configuration has other offsets
// and belongs to the function below; a void pointer gives the compiler no way to catch a mix-up.
void dtisrv_dump_input_getall_info(int toConsole, const void* blk) {
  if (blk != nullptr) {
    dti::dump_input_getall(toConsole != 0, image<DTI_INPUT_GETALL_FPGA_SIZE>(blk), dti::standard_dump_output());
  }
}

void dtisrv_dump_input_getall_info_dticfg(int toConsole, const void* rec) {
  if (rec != nullptr) {
    dti::dump_input_getall_dticfg(toConsole != 0, image<DTI_INPUT_GETALL_SIZE>(rec), dti::standard_dump_output());
  }
}

}  // extern "C"
