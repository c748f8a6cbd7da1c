// A checksum left to the device is completed as a device completes it.
#include "peemu/packet_port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/codec.h"
#include "svc/inet_checksum.h"

namespace peemu {
namespace {

constexpr std::size_t kIp = 14;
constexpr std::size_t kUdp = kIp + 20;

// An Ethernet + IPv4 + UDP frame from 192.0.2.10:320 to 192.0.2.1:320 with the payload given and
// its UDP checksum field 0.
std::vector<std::uint8_t> udpFrame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f(kUdp + 8, 0);
  plat::put_be16(&f[12], 0x0800);
  f[kIp] = 0x45;
  plat::put_be16(&f[kIp + 2], static_cast<std::uint16_t>(20 + 8 + payload.size()));
  f[kIp + 8] = 64;
  f[kIp + 9] = 17;
  const std::uint8_t src[4] = {192, 0, 2, 10};
  const std::uint8_t dst[4] = {192, 0, 2, 1};
  std::copy(src, src + 4, &f[kIp + 12]);
  std::copy(dst, dst + 4, &f[kIp + 16]);
  plat::put_be16(&f[kUdp], 320);
  plat::put_be16(&f[kUdp + 2], 320);
  plat::put_be16(&f[kUdp + 4], static_cast<std::uint16_t>(8 + payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The UDP checksum computed from scratch over the pseudo-header and the datagram.
std::uint16_t fullChecksum(const std::vector<std::uint8_t>& f) {
  std::vector<std::uint8_t> p(f.begin() + kIp + 12, f.begin() + kIp + 20);
  p.push_back(0);
  p.push_back(17);
  p.push_back(f[kUdp + 4]);
  p.push_back(f[kUdp + 5]);
  p.insert(p.end(), f.begin() + kUdp, f.end());
  const std::uint16_t c = svc::inetChecksum(p);
  return c == 0 ? 0xFFFF : c;
}

// The frame as the sending kernel leaves it: the field holds the pseudo-header's sum, not
// complemented.
PortFrame partial(std::vector<std::uint8_t> f) {
  std::vector<std::uint8_t> pseudo(f.begin() + kIp + 12, f.begin() + kIp + 20);
  pseudo.insert(pseudo.end(), {0, 17, f[kUdp + 4], f[kUdp + 5]});
  plat::put_be16(&f[kUdp + 6], static_cast<std::uint16_t>(~svc::inetChecksum(pseudo)));
  PortFrame frame;
  frame.bytes = std::move(f);
  frame.offload.flags = kNeedsChecksum;
  frame.offload.csum_start = kUdp;
  frame.offload.csum_offset = 6;
  return frame;
}

TEST(CompleteChecksum, FillsWhatTheSenderLeftAndNothingElse) {
  for (const std::vector<std::uint8_t>& payload :
       {std::vector<std::uint8_t>{}, {0x12, 0x34, 0x56}, std::vector<std::uint8_t>(44, 0xA5)}) {
    SCOPED_TRACE(payload.size());
    const std::vector<std::uint8_t> plain = udpFrame(payload);
    PortFrame frame = partial(plain);
    complete_checksum(frame);
    EXPECT_EQ(plat::get_be16(&frame.bytes[kUdp + 6]), fullChecksum(plain));
    EXPECT_EQ(frame.offload.flags, 0);
    EXPECT_EQ(frame.offload.csum_start, 0);
  }

  // A complete frame, a segmentation-offloaded one and a checksum place beyond the frame are left.
  const struct {
    const char* what;
    std::uint8_t flags, gso;
    std::uint16_t start;
  } left[] = {{"complete", 0, 0, kUdp}, {"segmented", kNeedsChecksum, 1, kUdp}, {"beyond", kNeedsChecksum, 0, 200}};
  for (const auto& c : left) {
    SCOPED_TRACE(c.what);
    PortFrame frame = partial(udpFrame({1, 2, 3, 4}));
    frame.offload.flags = c.flags;
    frame.offload.gso_type = c.gso;
    frame.offload.csum_start = c.start;
    const PortFrame before = frame;
    complete_checksum(frame);
    EXPECT_EQ(frame.bytes, before.bytes);
    EXPECT_EQ(frame.offload.flags, c.flags);
  }
}

}  // namespace
}  // namespace peemu
