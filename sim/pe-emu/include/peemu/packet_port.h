// One side of the engine's place on the port: a packet socket on an interface that receives
// every frame arriving there (promiscuous) and sends frames out of it.
//
// A received frame whose sender left its checksum for the device to complete gets it as it
// arrives, as a device fills it in before the wire; a segmentation-offloaded frame keeps the
// offload header the kernel gave it, so that it leaves the other side exactly as it came. Frames
// the engine builds go out complete. A tag that the kernel took out of a received frame is put
// back, so the engine sees the frame as on the wire.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace peemu {

// The kernel's offload header in front of every frame of the socket (its virtio-net header, in
// host order): a checksum the device is to complete, a segmentation the device is to do.
struct OffloadHeader {
  std::uint8_t flags = 0;  // kNeedsChecksum
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
static_assert(sizeof(OffloadHeader) == 10);
inline constexpr std::uint8_t kNeedsChecksum = 1;

struct PortFrame {
  OffloadHeader offload{};          // all zero for a complete frame
  std::vector<std::uint8_t> bytes;  // the frame from its destination MAC on
  std::int64_t rx_realtime_ns = 0;  // the kernel's receive time (system real-time clock)
};

// Puts in the checksum that the frame's sender left for the device to complete (offload flag
// kNeedsChecksum without segmentation) and clears the offload header; any other frame is left as
// it is.
void complete_checksum(PortFrame& frame);

class PacketPort {
 public:
  // Opens the socket on the named interface; false (with errno) when that fails.
  bool open(const std::string& ifname);
  int fd() const { return fd_.get(); }

  // The next frame that arrived from the interface's link (not one sent through it); false when
  // none is waiting.
  bool receive(PortFrame& frame);
  // Sends a frame as received elsewhere, offload header included.
  bool forward(const PortFrame& frame);
  // Sends a complete frame; with tx_realtime_ns, also the kernel's transmit time of it (the
  // system real-time clock; 0 when the kernel gave none).
  bool send(std::span<const std::uint8_t> frame, std::int64_t* tx_realtime_ns = nullptr);

 private:
  bool send_with(const OffloadHeader& offload, std::span<const std::uint8_t> frame, bool stamp);
  // The transmit time of the frame just sent, from the socket's error queue.
  std::int64_t tx_stamp();
  void drop_stale_stamps();

  plat::UniqueFd fd_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace peemu
