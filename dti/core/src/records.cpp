/*
 * Converts the service's records to and from big-endian blocks, and builds and reads the two
 * messages carried inside them: the 41-byte time-of-day message and the path trace, a chain of
 * type, length and value items. Block decoders fill a local record and assign it to the caller's
 * after the last read succeeds. The timing state is reduced to a reference code by
 * dti_output_get_input_ref, which also supplies the top bits of the clock-mode word. The path
 * trace parser differs from the block decoders in that it clears its output first and can leave it
 * partly filled on failure.
 */
#include "dtisrv/records.h"

#include <algorithm>

#include "platform/codec.h"

namespace dtisrv {
namespace {

// Writes 36 bytes: seven words, the priority with three bytes of padding, and the four cmtod
// bytes. get_path must read the same order and skip the same padding.
void put_path(plat::BeWriter& w, const PathInfo& p) {
  w.u32(p.rootIpFour).u32(p.rootPortNumber).u32(p.rootVersion).u32(p.myIpFour).u32(p.myPortNumber);
  w.u32(p.myVersion).u32(p.hopCount).u8(p.rootPriority).zeros(3).bytes(p.cmtod);
}

bool get_path(plat::BeReader& r, PathInfo& p) {
  PathInfo v;
  r.u32(v.rootIpFour);
  r.u32(v.rootPortNumber);
  r.u32(v.rootVersion);
  r.u32(v.myIpFour);
  r.u32(v.myPortNumber);
  r.u32(v.myVersion);
  r.u32(v.hopCount);
  r.u8(v.rootPriority);
  r.skip(3);
  r.bytes(v.cmtod);
  // One check after the last read covers the whole record, which relies on the reader remembering
  // an earlier failed read. On failure p is untouched.
  if (!r.ok()) {
    return false;
  }
  p = v;
  return true;
}

// The item lengths the decoder accepts, by type (0: unknown type).
std::size_t item_length(std::uint8_t type) {
  switch (type) {
    case kItemRootIpv4:
    case kItemMyIpv4:
    case kItemHopMask:
    case kItemCmtod:
      return 4;
    case kItemRootPort:
    case kItemMyPort:
    case kItemRootVersion:
    case kItemMyVersion:
    case kItemEnd:
    case kItemRootPriority:
      return 1;
    case kItemRootIpv6:
    case kItemMyIpv6:
      return 16;
    default:
      return 0;
  }
}

}  // namespace

void encode_path_info(const PathInfo& p, std::span<std::uint8_t, kPathInfoSize> out) {
  plat::BeWriter w(out);
  put_path(w, p);
}

bool decode_path_info(std::span<const std::uint8_t> in, PathInfo& p) {
  plat::BeReader r(in);
  return get_path(r, p);
}

void encode_output_setall(const OutputSetAll& b, std::span<std::uint8_t, kOutputSetAllSize> out) {
  plat::BeWriter w(out);
  w.u32(b.port).u32(b.led).u32(b.size).u8(b.devtype).u8(b.serverstatusflag).u8(b.validflag).u8(b.portenable);
  // The 41-byte time message ends at offset 57, and three zero bytes bring gpssec to 60.
  w.bytes(b.tod).zeros(3).u32(b.gpssec).u32(b.pathlength).bytes(b.path).u32(b.magic);
}

// Success means that the block was long enough. Fields such as size and magic are handed over as
// read, so their meaning is for the caller to judge.
bool decode_output_setall(std::span<const std::uint8_t> in, OutputSetAll& b) {
  plat::BeReader r(in);
  OutputSetAll v;
  r.u32(v.port);
  r.u32(v.led);
  r.u32(v.size);
  r.u8(v.devtype);
  r.u8(v.serverstatusflag);
  r.u8(v.validflag);
  r.u8(v.portenable);
  r.bytes(v.tod);
  r.skip(3);
  r.u32(v.gpssec);
  r.u32(v.pathlength);
  r.bytes(v.path);
  r.u32(v.magic);
  if (!r.ok()) {
    return false;
  }
  b = v;
  return true;
}

void encode_output_getall(const OutputGetAll& b, std::span<std::uint8_t, kOutputGetAllSize> out) {
  plat::BeWriter w(out);
  w.u32(b.port).u32(b.size).u8(b.clientdevtype).u8(b.clientstatusflags).u8(b.clientdtiver).zeros(1);
  w.u32(b.cabledelay).u32(b.cableadvance).u32(b.crcerrcount).u32(b.phaseerrcount).u32(b.peak2peakjitter);
  w.u8(b.statusreg1).u8(b.statusreg2).zeros(2).u32(b.magic);
}

bool decode_output_getall(std::span<const std::uint8_t> in, OutputGetAll& b) {
  plat::BeReader r(in);
  OutputGetAll v;
  r.u32(v.port);
  r.u32(v.size);
  r.u8(v.clientdevtype);
  r.u8(v.clientstatusflags);
  r.u8(v.clientdtiver);
  r.skip(1);
  r.u32(v.cabledelay);
  r.u32(v.cableadvance);
  r.u32(v.crcerrcount);
  r.u32(v.phaseerrcount);
  r.u32(v.peak2peakjitter);
  r.u8(v.statusreg1);
  r.u8(v.statusreg2);
  r.skip(2);
  r.u32(v.magic);
  if (!r.ok()) {
    return false;
  }
  b = v;
  return true;
}

void encode_input_getall_fpga(const InputGetAllFpga& b, std::span<std::uint8_t, kInputGetAllFpgaSize> out) {
  plat::BeWriter w(out);
  w.u32(b.port).u32(b.size).u8(b.serverdevtype).u8(b.serverstatusflag).u8(b.clientportstatus).zeros(1);
  // Twelve bytes of header, 41 of time message and 7 of padding put the path at offset 60 and
  // magic at 96.
  w.bytes(b.tod).zeros(7);
  put_path(w, b.path);
  w.u32(b.magic);
}

bool decode_input_getall_fpga(std::span<const std::uint8_t> in, InputGetAllFpga& b) {
  plat::BeReader r(in);
  InputGetAllFpga v;
  r.u32(v.port);
  r.u32(v.size);
  r.u8(v.serverdevtype);
  r.u8(v.serverstatusflag);
  r.u8(v.clientportstatus);
  r.skip(1);
  r.bytes(v.tod);
  r.skip(7);
  // The result can be ignored here: a short read also makes the ok() check below fail, and v is
  // then dropped.
  get_path(r, v.path);
  r.u32(v.magic);
  if (!r.ok()) {
    return false;
  }
  b = v;
  return true;
}

void encode_input_getall(const InputGetAll& b, std::span<std::uint8_t, kInputGetAllSize> out) {
  plat::BeWriter w(out);
  put_path(w, b.path);
  // Unlike the FPGA block, this form has no padding after the path: 36 + 3 + 41 = 80 bytes.
  w.u8(b.serverdevtype).u8(b.serverstatusflag).u8(b.clientportstatus).bytes(b.tod);
}

bool decode_input_getall(std::span<const std::uint8_t> in, InputGetAll& b) {
  plat::BeReader r(in);
  InputGetAll v;
  get_path(r, v.path);
  r.u8(v.serverdevtype);
  r.u8(v.serverstatusflag);
  r.u8(v.clientportstatus);
  r.bytes(v.tod);
  if (!r.ok()) {
    return false;
  }
  b = v;
  return true;
}

// Maps the reference pair to 0, 1, 5 or 6. curr_ref decides first, and curr_act_ref matters only
// when curr_ref is 0. Unlisted values, including the -1 of a state not yet read, end at 6.
std::uint32_t dti_output_get_input_ref(const IStateSnapshot& s) {
  if (s.curr_ref == 254 || s.curr_ref == 255) {
    return 6;
  }
  if (s.curr_ref == 3 || s.curr_ref == 4) {
    return 5;
  }
  if (s.curr_ref != 0) {
    return 6;
  }
  switch (s.curr_act_ref) {
    case 0:
    case 1:
      return 0;
    case 2:
    case 3:
      return 1;
    default:
      return 6;
  }
}

std::array<std::uint8_t, 4> dti_output_istate2cmpath(const IStateSnapshot& s) {
  // The code is at most 6, so it fits in bits 30-28. For curr_ref 0 and curr_act_ref 2 the code is
  // 1 and the word starts with 0x10.
  std::uint32_t w = dti_output_get_input_ref(s) << 28;
  if (s.curr_act_ref == 1 || s.gnss_type == 1) {
    w |= 1u << 25;
  }
  w |= (static_cast<std::uint32_t>(s.input_ref) & 1u) << 24;
  w |= 1u << 16;
  // The masks keep a negative field from spilling into its neighbours. With time_questionable and
  // osc_type both -1 and input_pql 0, this byte becomes 0x40 | 0x30 = 0x70.
  w |= (static_cast<std::uint32_t>(s.time_questionable) & 1u) << 14;
  w |= (static_cast<std::uint32_t>(s.osc_type) & 3u) << 12;
  w |= (static_cast<std::uint32_t>(s.input_pql) & 15u) << 8;
  w |= static_cast<std::uint32_t>(s.clock_state) & 0xFFu;
  std::array<std::uint8_t, 4> out{};
  plat::put_be32(out.data(), w);
  return out;
}

namespace {
constexpr std::size_t kTodDots[] = {12, 23, 32, 38};
constexpr std::size_t kTodBang = 6;
constexpr std::size_t kTodEnd = 40;
}  // namespace

// Tests fixed characters alone, the four dots and the closing carriage return. It says nothing
// about the time or the flags.
bool dti_tod_msg_is_valid(const TodMessage& m) {
  return std::all_of(std::begin(kTodDots), std::end(kTodDots), [&](std::size_t i) { return m[i] == '.'; }) &&
         m[kTodEnd] == 0x0D;
}

TodMessage dti_output_build_TOD_message(std::uint8_t timesettingmode, std::uint8_t todvalid,
                                        std::uint8_t todmessagemode, std::uint32_t gpssec, std::int32_t leapseconds) {
  TodMessage m{};
  // Mode 3, valid 1 and message mode 1 pack to 0x30 | 0x04 | 0x01 = 0x35. Higher bits of the
  // arguments are masked off.
  m[0] = static_cast<std::uint8_t>(((timesettingmode & 0xF) << 4) | ((todvalid & 3) << 2) | (todmessagemode & 3));
  m[kTodBang] = '!';
  for (std::size_t i : kTodDots) {
    m[i] = '.';
  }
  m[kTodEnd] = 0x0D;
  plat::put_be32(m.data() + 1, gpssec);
  // The message has one byte for leap seconds, so only the low eight bits are kept; 18 becomes
  // 0x12.
  m[5] = static_cast<std::uint8_t>(leapseconds);
  return m;
}

// The length depends on which addresses are set: 18 bytes for the fixed items, plus 12 for a
// nonzero root address and 12 for a nonzero own address, 42 at most. Ports are cut to their low
// byte and versions are sent as 0. If out is too small the result is 0, and its contents must not
// be used.
std::size_t dti_output_build_trace_message(const PathInfo& p, std::span<std::uint8_t> out) {
  plat::BeWriter w(out);
  if (p.rootIpFour != 0) {
    w.u8(kItemRootIpv4).u8(4).u32(p.rootIpFour);
    w.u8(kItemRootPort).u8(1).u8(static_cast<std::uint8_t>(p.rootPortNumber));
    w.u8(kItemRootVersion).u8(1).u8(0);
  }
  if (p.myIpFour != 0) {
    w.u8(kItemMyIpv4).u8(4).u32(p.myIpFour);
    w.u8(kItemMyPort).u8(1).u8(static_cast<std::uint8_t>(p.myPortNumber));
    w.u8(kItemMyVersion).u8(1).u8(0);
  }
  w.u8(kItemHopMask).u8(4).u32(p.hopCount);
  w.u8(kItemRootPriority).u8(1).u8(p.rootPriority);
  w.u8(kItemCmtod).u8(4).bytes(p.cmtod);
  w.u8(kItemEnd).u8(1).u8(0);
  return w.ok() ? w.size() : 0;
}

int dti_input_parse_path(std::span<const std::uint8_t> msg, PathInfo& p) {
  p = PathInfo{};
  std::size_t i = 0;
  // Three bytes is the shortest item. The subtraction can't wrap, because the length check below
  // keeps i from passing msg.size().
  while (msg.size() - i >= 3) {
    const std::uint8_t type = msg[i];
    const std::size_t len = msg[i + 1];
    if (item_length(type) == 0 || item_length(type) != len || 2 + len > msg.size() - i) {
      return 0;
    }
    const std::uint8_t* v = msg.data() + i + 2;
    // For a 16-byte item this is just its first byte, which the switch then ignores.
    const std::uint32_t word = len == 4 ? plat::get_be32(v) : v[0];
    switch (type) {
      case kItemRootIpv4:
        p.rootIpFour = word;
        break;
      case kItemRootPort:
        // One-byte items replace the low byte of the field. If a type occurs twice, the later item
        // wins.
        p.rootPortNumber = (p.rootPortNumber & ~0xFFu) | word;
        break;
      case kItemMyIpv4:
        p.myIpFour = word;
        break;
      case kItemMyPort:
        p.myPortNumber = (p.myPortNumber & ~0xFFu) | word;
        break;
      case kItemRootVersion:
        p.rootVersion = (p.rootVersion & ~0xFFu) | word;
        break;
      case kItemMyVersion:
        p.myVersion = (p.myVersion & ~0xFFu) | word;
        break;
      case kItemHopMask:
        p.hopCount = word;
        break;
      case kItemRootPriority:
        p.rootPriority = static_cast<std::uint8_t>(word);
        break;
      case kItemCmtod:
        std::copy(v, v + 4, p.cmtod.begin());
        break;
      case kItemEnd:
        // An end item with value 0 is the one way to succeed; bytes after it are not looked at.
        return word == 0 ? 1 : 0;
      default:  // the IPv6 items are skipped
        break;
    }
    i += 2 + len;
  }
  return 0;
}

}  // namespace dtisrv
