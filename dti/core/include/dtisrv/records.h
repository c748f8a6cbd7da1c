// The DTI records of dtisrv: the path information, the time-of-day and path-trace messages the
// server sends downstream, and the blocks it exchanges with the FPGA driver.
//
// Every block is a byte image with big-endian words (the card's own order), encoded and decoded
// field by field. Offsets below are from the start of each record.
//
// DTIPathInfo (36 bytes)
//   0 u32 rootIpFour   4 u32 rootPortNumber   8 u32 rootVersion   12 u32 myIpFour
//   16 u32 myPortNumber   20 u32 myVersion   24 u32 hopCount   28 u8 rootPriority   29 3 reserved
//   32 u8[4] cmtod (the root server's clock-mode word; byte 3 its clock state)
//
// DTITodMessage (41 bytes)
//   0 flags: bits 7-4 time-setting mode, 3-2 TOD valid, 1-0 message mode
//   1 u32 GPS seconds   5 leap seconds (low byte)   6 '!'   12, 23, 32, 38 '.'   40 CR
//   The short form (message mode 0) is bytes 0-5.
//
// DTIPathTraceMessage: items {u8 type, u8 length, value}: 1 root IPv4 (4), 2 root port (1),
//   3 own IPv4 (4), 4 own port (1), 5/6 root/own IPv6 (16), 7 root version (1), 8 own version
//   (1), 9 end (1, value 0), 0x15 hop mask (4), 0x16 root priority (1), 0x17 cmtod (4).
//
// DTIOutputSetAll_FPGA (136 bytes, request 109)
//   0 u32 port   4 u32 led   8 u32 size (136)   12 u8 devtype   13 u8 serverstatusflag
//   14 u8 validflag (0xFF)   15 u8 port enable   16 TOD message (41)   57 3 reserved
//   60 u32 GPS seconds   64 u32 pathlength   68 u8[64] path trace   132 u32 magic 0x568efc94
//
// DTIOutputGetAll (40 bytes, request 108)
//   0 u32 port   4 u32 size (40)   8 u8 clientdevtype   9 u8 clientstatusflags
//   10 u8 clientdtiver   11 reserved   12 u32 cabledelay   16 u32 cableadvance
//   20 u32 crcerrcount   24 u32 phaseerrcount   28 u32 peak2peakjitter   32 u8 statusreg1
//   33 u8 statusreg2   34 2 reserved   36 u32 magic 0x1698ecd5
//
// DTIInputGetAll_FPGA (100 bytes, request 106)
//   0 u32 port   4 u32 size (100)   8 u8 serverdevtype   9 u8 serverstatusflag
//   10 u8 clientportstatus (bit 0 link up)   11 reserved   12 TOD message (41)   53 7 reserved
//   60 DTIPathInfo (36)   96 u32 magic 0x439edca4
//
// DTIInputGetAll (80 bytes, the daemon's own copy of an input)
//   0 DTIPathInfo (36)   36 u8 serverdevtype   37 u8 serverstatusflag   38 u8 clientportstatus
//   39 TOD message (41)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dtisrv {

inline constexpr std::size_t kPathInfoSize = 36;
inline constexpr std::size_t kTodMessageSize = 41;
inline constexpr std::size_t kTodShortSize = 6;
inline constexpr std::size_t kPathTraceMax = 64;
inline constexpr std::size_t kOutputSetAllSize = 136;
inline constexpr std::size_t kOutputGetAllSize = 40;
inline constexpr std::size_t kInputGetAllFpgaSize = 100;
inline constexpr std::size_t kInputGetAllSize = 80;

inline constexpr std::uint32_t kOutputSetAllMagic = 0x568EFC94;  // OUTPUT_SET_ALL_STRUCT_MAGIC
inline constexpr std::uint32_t kOutputGetAllMagic = 0x1698ECD5;  // OUTPUT_GET_ALL_STRUCT_MAGIC
inline constexpr std::uint32_t kInputGetAllMagic = 0x439EDCA4;   // INPUT_GET_ALL_STRUCT_MAGIC

// Path-trace item types.
enum PathItem : std::uint8_t {
  kItemRootIpv4 = 1,
  kItemRootPort = 2,
  kItemMyIpv4 = 3,
  kItemMyPort = 4,
  kItemRootIpv6 = 5,
  kItemMyIpv6 = 6,
  kItemRootVersion = 7,
  kItemMyVersion = 8,
  kItemEnd = 9,
  kItemHopMask = 0x15,
  kItemRootPriority = 0x16,
  kItemCmtod = 0x17,
};

// DTIIStateSnapshot: what the parameter daemon and the requests tell of the card's timing.
struct IStateSnapshot {
  std::int32_t input_ref = -1;
  std::int32_t gnss_type = -1;
  std::int32_t osc_type = -1;
  std::int32_t input_pql = -1;
  std::int32_t clock_state = -1;
  std::int32_t curr_ref = -1;
  std::int32_t curr_act_ref = -1;
  std::int32_t ref_mode = -1;
  std::int32_t time_questionable = -1;
};

struct PathInfo {
  std::uint32_t rootIpFour = 0;
  std::uint32_t rootPortNumber = 0;
  std::uint32_t rootVersion = 0;
  std::uint32_t myIpFour = 0;
  std::uint32_t myPortNumber = 0;
  std::uint32_t myVersion = 0;
  std::uint32_t hopCount = 0;
  std::uint8_t rootPriority = 0;
  std::array<std::uint8_t, 4> cmtod{};
  bool operator==(const PathInfo&) const = default;
};

using TodMessage = std::array<std::uint8_t, kTodMessageSize>;

// DTIOutputPort: one output port's content of one tick.
struct OutputPort {
  std::uint32_t port = 0;
  std::uint32_t led = 0;
  PathInfo path;
};

struct OutputSetAll {
  std::uint32_t port = 0;
  std::uint32_t led = 0;
  std::uint32_t size = kOutputSetAllSize;
  std::uint8_t devtype = 0;
  std::uint8_t serverstatusflag = 0;
  std::uint8_t validflag = 0xFF;
  std::uint8_t portenable = 0;
  TodMessage tod{};
  std::uint32_t gpssec = 0;
  std::uint32_t pathlength = 0;
  std::array<std::uint8_t, kPathTraceMax> path{};
  std::uint32_t magic = kOutputSetAllMagic;
  bool operator==(const OutputSetAll&) const = default;
};

struct OutputGetAll {
  std::uint32_t port = 0;
  std::uint32_t size = 0;  // the reader sets 40 before each read
  std::uint8_t clientdevtype = 0;
  std::uint8_t clientstatusflags = 0;
  std::uint8_t clientdtiver = 0;
  std::uint32_t cabledelay = 0;
  std::uint32_t cableadvance = 0;
  std::uint32_t crcerrcount = 0;
  std::uint32_t phaseerrcount = 0;
  std::uint32_t peak2peakjitter = 0;
  std::uint8_t statusreg1 = 0;
  std::uint8_t statusreg2 = 0;
  std::uint32_t magic = 0;
  bool operator==(const OutputGetAll&) const = default;
};

struct InputGetAllFpga {
  std::uint32_t port = 0;
  std::uint32_t size = kInputGetAllFpgaSize;
  std::uint8_t serverdevtype = 0;
  std::uint8_t serverstatusflag = 0;
  std::uint8_t clientportstatus = 0;
  TodMessage tod{};
  PathInfo path;
  std::uint32_t magic = 0;
  bool operator==(const InputGetAllFpga&) const = default;
};

struct InputGetAll {
  PathInfo path;
  std::uint8_t serverdevtype = 0;
  std::uint8_t serverstatusflag = 0;
  std::uint8_t clientportstatus = 0;
  TodMessage tod{};
  bool operator==(const InputGetAll&) const = default;
};

// Encoders fill exactly the record's size; decoders fail (false, output untouched) on fewer
// bytes.
void encode_path_info(const PathInfo& p, std::span<std::uint8_t, kPathInfoSize> out);
bool decode_path_info(std::span<const std::uint8_t> in, PathInfo& p);
void encode_output_setall(const OutputSetAll& b, std::span<std::uint8_t, kOutputSetAllSize> out);
bool decode_output_setall(std::span<const std::uint8_t> in, OutputSetAll& b);
void encode_output_getall(const OutputGetAll& b, std::span<std::uint8_t, kOutputGetAllSize> out);
bool decode_output_getall(std::span<const std::uint8_t> in, OutputGetAll& b);
void encode_input_getall_fpga(const InputGetAllFpga& b, std::span<std::uint8_t, kInputGetAllFpgaSize> out);
bool decode_input_getall_fpga(std::span<const std::uint8_t> in, InputGetAllFpga& b);
void encode_input_getall(const InputGetAll& b, std::span<std::uint8_t, kInputGetAllSize> out);
bool decode_input_getall(std::span<const std::uint8_t> in, InputGetAll& b);

// Fields of a TOD flags byte.
inline std::uint8_t tod_time_setting_mode(std::uint8_t flags) { return flags >> 4; }
inline std::uint8_t tod_valid_bits(std::uint8_t flags) { return (flags >> 2) & 3; }
inline std::uint8_t tod_message_mode(std::uint8_t flags) { return flags & 3; }

// dti_output_get_input_ref: the input-reference code of the clock-mode word.
std::uint32_t dti_output_get_input_ref(const IStateSnapshot& s);
// dti_output_istate2cmpath: the clock-mode word, most significant byte first.
std::array<std::uint8_t, 4> dti_output_istate2cmpath(const IStateSnapshot& s);

// dti_tod_msg_is_valid: the fixed characters are in place.
bool dti_tod_msg_is_valid(const TodMessage& m);
// dti_output_build_TOD_message: flags, fixed characters, then GPS seconds and leap seconds.
TodMessage dti_output_build_TOD_message(std::uint8_t timesettingmode, std::uint8_t todvalid,
                                        std::uint8_t todmessagemode, std::uint32_t gpssec, std::int32_t leapseconds);
// dti_output_build_trace_message: the items of the path in their order; the length (18, 30
// or 42). out must hold 42 bytes.
std::size_t dti_output_build_trace_message(const PathInfo& p, std::span<std::uint8_t> out);
// dti_input_parse_path: 1 when the end item was reached with value 0, else 0. An item is read
// only when its whole value lies inside the message.
int dti_input_parse_path(std::span<const std::uint8_t> msg, PathInfo& p);

}  // namespace dtisrv
