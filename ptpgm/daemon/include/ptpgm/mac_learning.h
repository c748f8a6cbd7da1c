// Client address learning, the part the packet engine needs for clients on the port's own
// subnet: a cache of the MAC addresses seen in received frames (PTP Signaling to port 320 and
// ICMPv6 Echo Replies), filled by the real-time Pak_Mac thread, and the resolution of a client's
// IPv6 address to the MAC the engine must send its frames to (the client's own on the local
// subnet, found in the cache after one ICMPv6 Echo Request when it is not there yet).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "ptpgm/api.h"

namespace ptpgm {

inline constexpr std::size_t kPakmacRows = 2010;

struct PakmacStats {
  std::uint32_t signaling = 0;    // PTP Signaling frames seen
  std::uint32_t echoReplies = 0;  // ICMPv6 Echo Replies seen
  std::uint32_t hits = 0;
  std::uint32_t misses = 0;
  std::uint32_t full = 0;  // additions refused for want of a free row
};

using Ipv6Address = std::array<std::uint8_t, 16>;
using MacAddress = std::array<std::uint8_t, 6>;

class PakmacCache {
 public:
  // 0 and the MAC when a row holds this address and VLAN id; -1 otherwise.
  int find(const Ipv6Address& address, std::uint16_t vlanId, MacAddress& mac);
  // Adds or refreshes the row of this address and VLAN id: 0, or -1 when no row is free.
  int add(const Ipv6Address& address, const MacAddress& mac, std::uint16_t vlanId);
  // Rows not refreshed since the last ageing are emptied; the others wait for the next.
  void age();
  void countSignaling();
  void countEchoReply();
  PakmacStats stats() const;

 private:
  struct Row {
    bool used = false;
    bool refreshed = false;
    std::uint16_t vlanId = 0;
    MacAddress mac{};
    Ipv6Address address{};
  };
  // Beside the rows, so that a frame costs the same however full the cache is: an open-address
  // table from (address, VLAN id) to the used row, and the free rows. Rows are emptied only by
  // ageing, which rebuilds both.
  static constexpr std::size_t kSlots = 4096;  // a power of two above twice the rows
  static constexpr std::uint16_t kNoRow = 0xFFFF;
  static std::size_t slotOf(const Ipv6Address& address, std::uint16_t vlanId);
  Row* usedRow(const Ipv6Address& address, std::uint16_t vlanId);
  void indexRow(std::uint16_t row);
  void rebuildIndex();

  mutable std::mutex mutex_;
  std::array<Row, kPakmacRows> rows_{};
  std::array<std::uint16_t, kSlots> slots_ = emptySlots();
  std::array<std::uint16_t, kPakmacRows> freeRows_ = allRowsFree();  // the next free row last
  std::size_t freeCount_ = kPakmacRows;
  PakmacStats stats_;

  static constexpr std::array<std::uint16_t, kSlots> emptySlots() {
    std::array<std::uint16_t, kSlots> s{};
    s.fill(kNoRow);
    return s;
  }
  static constexpr std::array<std::uint16_t, kPakmacRows> allRowsFree() {
    std::array<std::uint16_t, kPakmacRows> f{};
    for (std::size_t i = 0; i < kPakmacRows; ++i) {
      f[i] = static_cast<std::uint16_t>(kPakmacRows - 1 - i);
    }
    return f;
  }
};

// What a received Ethernet frame teaches: the IPv6 source, the Ethernet source and the VLAN id
// of a PTP Signaling frame to UDP port 320 or of an ICMPv6 Echo Reply. vlanMode: the frames
// carry an 802.1Q tag. false for any other frame, or one too short to hold those fields.
struct LearnedAddress {
  Ipv6Address address{};
  MacAddress mac{};
  std::uint16_t vlanId = 0;
  bool signaling = false;  // else an Echo Reply
};
bool learnFromFrame(std::span<const std::uint8_t> frame, bool vlanMode, LearnedAddress& out);

// The Pak_Mac thread: receives the frames of the PTP interface (or, in VLAN mode, of every
// tagged interface) and fills the cache while the engine runs and the card is not standby,
// until the shell's stop flag. ifName: the PTP interface.
void pakMacThread(PTP2_ApiState& api, PakmacCache& cache, const char* ifName, bool vlanMode);

// 1 when address lies in the subnet of (own, mask), 0 when not.
int isSameSubnet(const Ipv6Address& own, const Ipv6Address& mask, const Ipv6Address& address);

// The Internet checksum of RFC 1071 over data (an odd last byte is the high byte of a word).
std::uint16_t inetChecksum(std::span<const std::uint8_t> data);

// Sends one ICMPv6 Echo Request to address, scoped to interface ifName: 0, or -1.
int pingNeighbour(const char* ifName, const Ipv6Address& address);

// The MAC of a client that the engine must use, for a client that is not one of the special
// addresses: on the local subnet of interface row ifIndex (the facts' name, address, netmask
// and VLAN id of the row) the cache's entry, after one Echo
// Request and a 10 ms wait when it has none yet (local 1). A client behind the gateway is not
// resolved here (-1). -1 also when the row's facts are not there.
int resolveClientMac(PakmacCache& cache, DaemonFacts& facts, std::uint16_t ifIndex, const Ipv6Address& address,
                     MacAddress& mac, std::uint8_t* local);

}  // namespace ptpgm
