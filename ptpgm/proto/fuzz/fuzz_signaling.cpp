// The protocol layer on arbitrary received frames: Signaling messages (negotiation), hardware
// signalling, Announce and Delay_Req, against a table of nodes.
//
// Input: a flag byte (bit 0 negotiation on, bits 1-2 addressing mode, bit 3 profile 6, bit 4
// profile 99, bit 5 interface-rate TLV), a byte whose low two bits are the client maximum, then
// frames, each a length byte, a client byte (the sender's address) and the frame's octets (the
// last frame takes what is left). A length byte below 0x80 hands the frame to the negotiation;
// with its high bit set, the client byte's low bits choose the hardware-signalling renewal (0),
// the Announce reception (1) or the Delay_Req registration (2, 3).
//
// What must hold: every sent message is a GRANT (56 or 78 bytes) or an ACKNOWLEDGE_CANCEL (50),
// whose messageLength is its length; the client table never holds more than one client above
// its maximum; the frame is released on every path.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ptpgm/negotiation.h"
#include "ptpgm/ptp_messages.h"
#include "ptpgm/ptp_wire.h"
#include "ptpgm/testing/fake_proto_link.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "ptpstack/testing/test_clock.h"

namespace {

PTP2_Message frameOf(std::span<const std::uint8_t> bytes, std::uint8_t client) {
  // An allocation of exactly the frame's size, so that a read past it is caught.
  auto* buf = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) {
    std::memcpy(buf, bytes.data(), bytes.size());
  }
  PTP2_Message msg;
  PTP2_Message_init(&msg);
  PTP2_Message_set(&msg, buf, static_cast<std::uint32_t>(bytes.size()), 12, 2, 0);
  msg.address.address[0] = 0xFD;
  msg.address.address[15] = client;
  return msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  // Error lines print whatever the mask; the run is judged by its checks, not its output.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  ptp2::ClockItf clockItf{ptp2::testing::kTestClockBuild};
  ptp2::StackBinding clockBound({.clock = &clockItf});
  PTP2_Debug_setMask(0);
  const std::uint8_t flags = data[0];
  ptpgm::testing::FakeLink link;
  link.ds.unicastNegotiation = flags & 1;
  link.ds.maxClients = data[1] & 3;
  link.rateTlv = (flags & 0x20) != 0;
  PTP2_ClockItf_T_setAddressingMode(static_cast<std::uint8_t>(((flags >> 1) & 3) % 3));
  PTP2_ClockItf_T_setProfile((flags & 0x10) != 0 ? 99 : (flags & 0x08) != 0 ? 6 : 0);

  PTP2_UnicastNegotiation_T neg;
  PTP2_UnicastNegotiation_T_init(&neg, nullptr, &link);
  PTP2_PTPMessages_T layer;
  PTP2_PTPMessages_T_init(&layer, nullptr);

  std::size_t pos = 2;
  while (pos + 2 <= size) {
    const std::uint8_t lengthByte = data[pos];
    const std::uint8_t client = data[pos + 1];
    pos += 2;
    std::size_t n = lengthByte & 0x7F;
    n = n == 0x7F || pos + n > size ? size - pos : n;
    PTP2_Message msg = frameOf({data + pos, n}, client);
    pos += n;
    if ((lengthByte & 0x80) == 0) {
      PTP2_UnicastPort_T_rxSignaling(&neg, &msg, 1);
    } else if ((client & 3) == 0) {
      PTP2_UnicastPort_T_rxHwSignaling(&neg, &msg, 1);
    } else if ((client & 3) == 1) {
      PTP2_PTPMessages_T_rxAnnounce(link, &layer, &msg);
    } else {
      PTP2_PTPMessages_T_rxDelayReq(link, &msg, client, 0);
    }
    if (msg.buffer != nullptr) {
      std::abort();
    }
    if (link.ds.clientCount > link.ds.maxClients + 1 || link.nodes.size() != link.ds.clientCount) {
      std::abort();
    }
  }
  for (const ptpgm::testing::SentFrame& s : link.sent) {
    const std::size_t len = s.bytes.size();
    ptpgm::wire::SignalingHeader h;
    if ((len != 50 && len != 56 && len != 78) || !ptpgm::wire::decode_signaling_header(s.bytes, h) ||
        h.common.messageLength != len) {
      std::abort();
    }
  }
  return 0;
}
