// The multicast slot of the UDP/IPv4 port interface on arbitrary frames: its receive checks and
// the hand-over of what they accept.
//
// Input: one flag byte (bit 0: VLAN mode, row 0 on VLAN 100; bit 1: environment stopped), then
// the frame as the raw socket delivers it (at most the receive buffer's 1000 octets). The frame
// lies in an allocation of exactly its length, so a read past it is caught. An accepted frame
// must post exactly its UDP payload (the PTP message, 34 to 392 octets, found where the headers
// end) from a dotted IPv4 text.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "ptpnet/port_itf.h"
#include "ptpnet/testing/fake_ipv4_daemon.h"
#include "ptpnet/testing/test_port.h"
#include "ptpnet/udp4_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  const bool vlanMode = (flags & 1) != 0;
  ptp2::testing::FakeIpv4Daemon daemon(ptp2::testing::kTestPortSlots);
  daemon.runningFlag = (flags & 2) != 0 ? 0 : 1;
  daemon.rows[0].vlanId = 100;
  ptp2::ScopedDaemonApi use(daemon);
  ptp2::testing::FakeReachability learning;
  ptp2::net::Udp4Transport transport(ptp2::testing::kTestPortSlots, learning);
  ptp2::net::PortItf port(transport, ptp2::testing::kTestReceivePacing);
  port.record().vlanMode = vlanMode ? 1 : 0;
  const std::uint8_t own[6] = {0x02, 0x13, 0x00, 0x00, 0x00, 0x02};
  std::memcpy(port.record().macAddress, own, sizeof own);

  std::size_t n = size - 1;
  if (n > PTP2_PORT_ITF_RX_BUFFER) {
    n = PTP2_PORT_ITF_RX_BUFFER;
  }
  std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[n == 0 ? 1 : n]);
  std::memcpy(frame.get(), data + 1, n);
  transport.receiveFrame(port, std::span<const std::uint8_t>(frame.get(), n), 0);

  auto ev = daemon.take(std::chrono::milliseconds(0));
  if (!ev) {
    return 0;
  }
  const std::size_t payloadAt = vlanMode ? ptp2::net::kMulticastHeaderTagged : ptp2::net::kMulticastHeaderPlain;
  const std::uint32_t length = ev->message.dataLength;
  if (ev->eventType != PTP2_ENV_EVENT_FRAME || ev->id != 0 || length < ptp2::net::kPtpHeader || length > 392 ||
      payloadAt + length > n || std::memcmp(ev->message.data, frame.get() + payloadAt, length) != 0) {
    std::abort();
  }
  const PortAddress& from = ev->message.address;
  char text[17] = {};
  std::memcpy(text, from.address, sizeof from.address);
  in_addr parsed{};
  if (from.networkProtocol != 1 || from.addressLength != std::strlen(text) ||
      ::inet_pton(AF_INET, text, &parsed) != 1 || std::memcmp(&parsed, frame.get() + payloadAt - 16, 4) != 0) {
    std::abort();
  }
  PTP2_Message_free(&ev->message);
  return 0;
}
