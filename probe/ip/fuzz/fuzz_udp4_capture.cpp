// Captured multicast frames from arbitrary bytes, as the IPv4 probe's capture socket reads them
// (at most its 1000-byte buffer): the first byte chooses the probe's VLAN mode and VLAN id, the
// rest is the frame. The checks read only what arrived and hand on a message inside the frame
// that holds at least a PTP common header.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "probe/udp4_port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  probe::Udp4CaptureConfig config;
  config.vlanMode = (data[0] & 0x80) != 0;
  config.vlanId = data[0] & 0x0F;
  config.ownMac[0] = 0x02;
  const std::span<const std::uint8_t> frame(data + 1, std::min<std::size_t>(size - 1, probe::kUdp4ReceiveMax));
  std::string drop;
  const auto message = probe::udp4CapturedMessage(frame, config, &drop);
  if (!message.empty()) {
    const bool inside =
        message.data() >= frame.data() && message.data() + message.size() == frame.data() + frame.size();
    if (!inside || message.size() < probe::kPtpHeaderBytes || !drop.empty()) {
      std::abort();
    }
  }
  return 0;
}
