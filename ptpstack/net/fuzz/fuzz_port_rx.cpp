// The receive side of the PTP stack on arbitrary datagrams: the port interface's hand-over of
// each datagram to the daemon's queue, and the timestamp interface's checks, storing, ageing and
// matching of event frames.
//
// Input: one flag byte (bit 0: environment running, bits 1-5: slot, bit 6: local port 2
// instead of 1), then frames, each a length byte followed by that many octets (the last frame
// takes what is left). Every delivered event must carry an exact copy of its datagram, and the
// last frame stored on local port 1 must be found again by its identity.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ptpnet/port_itf.h"
#include "ptpnet/testing/fake_event_queue.h"
#include "ptpnet/testing/test_port.h"
#include "ptpnet/timestamp_itf.h"
#include "ptpnet/udp6_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  ptp2::testing::FakeEventQueue daemon;
  daemon.runningFlag = flags & 1;
  ptp2::ScopedDaemonApi use(daemon);
  ptp2::net::Udp6Transport transport(ptp2::testing::kTestPortSlots);
  ptp2::net::PortItf port(transport, ptp2::testing::kTestReceivePacing);
  const auto slot = static_cast<std::uint16_t>(((flags >> 1) & 0x1F) % port.slots());
  const std::uint16_t localPort = (flags & 0x40) != 0 ? 2 : 1;

  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  from.sin6_addr.s6_addr[0] = 0xFD;
  from.sin6_addr.s6_addr[15] = flags;

  PTP2_List_T* list = nullptr;
  PTP2_Timestamp_T last;
  PTP2_Timestamp_T_init(&last);
  bool lastStored = false;
  PTP2_Time_T rx;
  PTP2_Time_T_init(&rx);

  std::size_t pos = 1;
  while (pos < size) {
    std::size_t want = data[pos++];
    std::size_t n = want == 0 || pos + want > size ? size - pos : want;
    std::span<const std::uint8_t> frame(data + pos, n);
    pos += n;

    // The receive buffer holds 1000 octets; the rest of a longer datagram is discarded.
    std::span<const std::uint8_t> datagram = frame.first(n < PTP2_PORT_ITF_RX_BUFFER ? n : PTP2_PORT_ITF_RX_BUFFER);
    ptp2::net::deliverDatagram(port, datagram, from, slot);
    if (auto ev = daemon.take(std::chrono::milliseconds(0))) {
      if (ev->message.dataLength != datagram.size() || ev->id != slot ||
          (!datagram.empty() && std::memcmp(ev->message.data, datagram.data(), datagram.size()) != 0)) {
        std::abort();
      }
      PTP2_Message_free(&ev->message);
    } else if (daemon.runningFlag != 0) {
      std::abort();  // a running environment with an empty queue takes every frame
    }

    rx.seconds = pos;
    if (PTP2_TimestampItf_T_addRxTimestamp(&list, frame, localPort, &rx) == 1) {
      if (frame.size() < PTP2_TIMESTAMP_ITF_MIN_FRAME) {
        std::abort();
      }
      PTP2_Timestamp_T_setFromHeader(&last, frame, localPort);
      last.time = rx;
      lastStored = localPort == 1;
    }
  }

  if (lastStored) {
    PTP2_Timestamp_T request = last;
    PTP2_Time_T_init(&request.time);
    // An older frame of the same identity may be found first; never a time not yet stored.
    if (PTP2_TimestampItf_T_takeMatching(&list, &request) != 1 || request.time.seconds == 0 ||
        request.time.seconds > last.time.seconds) {
      std::abort();
    }
  }
  PTP2_TimestampItf_T_freeList(&list);
  return 0;
}
