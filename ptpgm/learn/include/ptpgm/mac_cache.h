// The MAC cache of the clients on the local subnets: the source MAC and IPv6 address of every PTP
// Signaling frame and ICMPv6 Echo Reply the raw-frame thread receives, per VLAN id. The
// dispatcher reads it when it creates a node; the client-MAC thread ages it. Every operation
// takes the cache's lock, so a reader never sees a half-written MAC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace ptpgm {

struct PakmacEntry {
  std::uint8_t used = 0;
  std::uint8_t refreshed = 0;
  std::uint16_t vlanId = 0;
  std::array<std::uint8_t, 6> mac{};
  std::array<std::uint8_t, 16> ipv6Addr{};
};

struct PakmacStats {
  std::uint32_t signaling = 0;
  std::uint32_t echoReplies = 0;
  std::uint32_t hits = 0;
  std::uint32_t misses = 0;
  std::uint32_t full = 0;
  std::uint32_t unused = 0;  // reported, never advanced
};

// What a received frame tells the cache.
struct LearnedFrame {
  enum class Kind { kSignaling, kEchoReply } kind;
  std::array<std::uint8_t, 16> ipv6Source{};
  std::array<std::uint8_t, 6> macSource{};
  std::uint16_t vlanId = 0;
};

// A frame of the raw socket (VLAN-tagged ones in VLAN mode): PTP Signaling to UDP port 320 or an
// ICMPv6 Echo Reply; anything else, or a frame too short for the byte it is judged by, is none.
std::optional<LearnedFrame> classifyFrame(std::span<const std::uint8_t> frame, bool vlanMode);

class PakmacCache {
 public:
  static constexpr std::size_t kRows = 2010;

  // 0 with the MAC when a used row of this address and VLAN id exists; -1 otherwise.
  int find(const std::uint8_t* ipv6, std::uint16_t vlanId, std::uint8_t* mac);
  // Whether the entry is there, without counting a hit or a miss.
  bool contains(const std::uint8_t* ipv6, std::uint16_t vlanId);
  // Adds or refreshes an entry: 0, or -1 when every row is taken.
  int add(const std::uint8_t* ipv6, const std::uint8_t* mac, std::uint16_t vlanId, bool debug = false);
  // Clears every row not refreshed since the last ageing and marks the rest unrefreshed.
  void age();
  // Counts a classified frame and, unless `add` is false, adds it.
  void record(const LearnedFrame& frame, bool debug = false, bool add = true);
  // Zeroes the rows and the statistics.
  void clear();
  PakmacStats stats();
  std::size_t usedRows();

 private:
  // Beside the rows, so that a frame costs the same however full the cache is: an open-address
  // table from (address, VLAN id) to the used row, and the free rows. Rows are emptied only by
  // ageing and clearing, which rebuild both.
  static constexpr std::size_t kSlots = 4096;  // a power of two above twice the rows
  static constexpr std::uint16_t kNoRow = 0xFFFF;
  static std::size_t slotOf(const std::uint8_t* ipv6, std::uint16_t vlanId);
  PakmacEntry* usedRow(const std::uint8_t* ipv6, std::uint16_t vlanId);
  void indexRow(std::uint16_t row);
  void rebuildIndex();

  std::mutex lock_;
  std::array<PakmacEntry, kRows> rows_{};
  std::array<std::uint16_t, kSlots> slots_{};
  std::array<std::uint16_t, kRows> freeRows_{};  // the next free row last
  std::size_t freeCount_ = 0;
  PakmacStats stats_;

 public:
  PakmacCache() { rebuildIndex(); }
};

}  // namespace ptpgm
