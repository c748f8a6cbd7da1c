/*
 * Picks PTP Signaling frames and ICMPv6 Echo Replies out of raw Ethernet frames and remembers
 * their source MAC by IPv6 address and VLAN id. Entries live in a fixed array of rows; a hash
 * index with linear probing holds row numbers, and a stack holds the free rows. Single slots are
 * not removed from the index: ageing and clearing change the rows and then rebuild index and stack
 * together. The public cache methods take the lock, while the private helpers rely on their caller
 * holding it.
 */
#include "ptpgm/mac_cache.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/codec.h"
#include "platform/log.h"

namespace ptpgm {

namespace {

constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;
constexpr std::uint8_t kNextHeaderUdp = 17;
constexpr std::uint8_t kNextHeaderIcmpv6 = 58;
constexpr std::uint16_t kPtpGeneralPort = 320;
constexpr std::uint8_t kSignaling = 12;
constexpr std::uint8_t kEchoReply = 129;

// Offsets in an untagged frame; a tagged one has everything after the MAC addresses 4 bytes on.
constexpr std::size_t kMacSource = 6;
constexpr std::size_t kEtherType = 12;
constexpr std::size_t kIpv6 = 14;
constexpr std::size_t kNextHeader = kIpv6 + 6;
constexpr std::size_t kIpv6Source = kIpv6 + 8;
constexpr std::size_t kPayload = kIpv6 + 40;  // UDP or ICMPv6 header
constexpr std::size_t kUdpDestPort = kPayload + 2;
constexpr std::size_t kPtpFirstByte = kPayload + 8;
// 14 + 40 + 4 = 58 bytes, or 62 with a VLAN tag.
constexpr std::size_t kMinimum = kPayload + 4;  // an ICMPv6 header
constexpr std::size_t kVlanTag = 4;

}  // namespace

std::optional<LearnedFrame> classifyFrame(std::span<const std::uint8_t> frame, bool vlanMode) {
  const std::size_t shift = vlanMode ? kVlanTag : 0;
  if (frame.size() < kMinimum + shift) {
    return std::nullopt;
  }
  // Every offset read below lies within the length checked before it.
  const std::uint16_t outerType = plat::get_be16(&frame[kEtherType]);
  // In VLAN mode this is the type behind the tag, at offset 16; otherwise it is the same field as
  // outerType.
  const std::uint16_t etherType = plat::get_be16(&frame[kEtherType + shift]);
  if (etherType != kEtherTypeIpv6) {
    return std::nullopt;
  }
  LearnedFrame out{};
  const std::uint8_t next = frame[kNextHeader + shift];
  if (next == kNextHeaderUdp) {
    // The PTP byte lies beyond the UDP header: a frame that ends before it is not judged.
    if (frame.size() < kPtpFirstByte + shift + 1) {
      return std::nullopt;
    }
    const std::uint16_t port = plat::get_be16(&frame[kUdpDestPort + shift]);
    // The message type is the low nibble, so a first byte of 0x1C still counts as Signaling (12).
    if (port != kPtpGeneralPort || (frame[kPtpFirstByte + shift] & 0x0F) != kSignaling) {
      return std::nullopt;
    }
    out.kind = LearnedFrame::Kind::kSignaling;
  } else if (next == kNextHeaderIcmpv6 && frame[kPayload + shift] == kEchoReply) {
    out.kind = LearnedFrame::Kind::kEchoReply;
  } else {
    return std::nullopt;
  }
  std::copy_n(frame.begin() + kIpv6Source + shift, out.ipv6Source.size(), out.ipv6Source.begin());
  std::copy_n(frame.begin() + kMacSource, out.macSource.size(), out.macSource.begin());
  // In a tagged frame the two bytes at kIpv6 are the tag's control field. Its low 12 bits are the
  // VLAN id: 0xE123 gives 0x123, without the priority bits.
  if (outerType == kEtherTypeVlan) {
    out.vlanId = static_cast<std::uint16_t>(((frame[kIpv6] & 0x0F) << 8) | frame[kIpv6 + 1]);
  }
  return out;
}

std::size_t PakmacCache::slotOf(const std::uint8_t* ipv6, std::uint16_t vlanId) {
  // FNV-1a over the address and the VLAN id.
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < 16; ++i) {
    h = (h ^ ipv6[i]) * 16777619u;
  }
  h = (h ^ (vlanId >> 8)) * 16777619u;
  h = (h ^ (vlanId & 0xFF)) * 16777619u;
  // The mask replaces a modulo, which holds only while kSlots is a power of two.
  return h & (kSlots - 1);
}

// Probes from the hashed slot and gives up at the first empty one, so the index must keep at least
// one empty slot or a search for an absent key would not end.
PakmacEntry* PakmacCache::usedRow(const std::uint8_t* ipv6, std::uint16_t vlanId) {
  for (std::size_t s = slotOf(ipv6, vlanId); slots_[s] != kNoRow; s = (s + 1) & (kSlots - 1)) {
    PakmacEntry& e = rows_[slots_[s]];
    if (e.vlanId == vlanId && std::memcmp(e.ipv6Addr.data(), ipv6, e.ipv6Addr.size()) == 0) {
      return &e;
    }
  }
  return nullptr;
}

// The row's address and VLAN id must be set before the call, and its key must not be indexed yet,
// as duplicates are not looked for.
void PakmacCache::indexRow(std::uint16_t row) {
  std::size_t s = slotOf(rows_[row].ipv6Addr.data(), rows_[row].vlanId);
  while (slots_[s] != kNoRow) {
    s = (s + 1) & (kSlots - 1);
  }
  slots_[s] = row;
}

void PakmacCache::rebuildIndex() {
  slots_.fill(kNoRow);
  freeCount_ = 0;
  // Counting down leaves the lowest free row on top of the stack, so after a clear row 0 is handed
  // out first.
  for (std::size_t i = kRows; i-- > 0;) {
    const auto row = static_cast<std::uint16_t>(i);
    if (rows_[i].used != 0) {
      indexRow(row);
    } else {
      freeRows_[freeCount_++] = row;
    }
  }
}

// On a miss mac is left untouched. A hit does not mark the entry as refreshed, so lookups alone do
// not keep it from ageing out.
int PakmacCache::find(const std::uint8_t* ipv6, std::uint16_t vlanId, std::uint8_t* mac) {
  std::lock_guard<std::mutex> hold(lock_);
  if (const PakmacEntry* e = usedRow(ipv6, vlanId)) {
    std::memcpy(mac, e->mac.data(), e->mac.size());
    ++stats_.hits;
    return 0;
  }
  ++stats_.misses;
  return -1;
}

// Unlike find, this leaves the hit and miss counters alone.
bool PakmacCache::contains(const std::uint8_t* ipv6, std::uint16_t vlanId) {
  std::lock_guard<std::mutex> hold(lock_);
  return usedRow(ipv6, vlanId) != nullptr;
}

int PakmacCache::add(const std::uint8_t* ipv6, const std::uint8_t* mac, std::uint16_t vlanId, bool debug) {
  std::lock_guard<std::mutex> hold(lock_);
  PakmacEntry* e = usedRow(ipv6, vlanId);
  if (e == nullptr) {
    // Only a new key needs a free row; a known one is updated even when the cache is full.
    if (freeCount_ == 0) {
      ++stats_.full;
      plat::log_msg(LOG_ERR, "Out of Pakmac cache entries.");
      if (debug) {
        std::printf("PAKMAC: Out of Pakmac cache entries.\n");
      }
      return -1;
    }
    const std::uint16_t row = freeRows_[--freeCount_];
    e = &rows_[row];
    e->used = 1;
    e->vlanId = vlanId;
    std::memcpy(e->ipv6Addr.data(), ipv6, e->ipv6Addr.size());
    indexRow(row);
  }
  e->refreshed = 1;
  std::memcpy(e->mac.data(), mac, e->mac.size());
  return 0;
}

// An entry survives if add touched it since the previous ageing. One added once therefore outlives
// the first call and goes at the second.
void PakmacCache::age() {
  std::lock_guard<std::mutex> hold(lock_);
  for (PakmacEntry& e : rows_) {
    if (e.refreshed != 0) {
      e.refreshed = 0;
    } else {
      e = PakmacEntry{};
    }
  }
  // Emptying single slots instead would break probe chains and hide entries stored further along
  // them.
  rebuildIndex();
}

void PakmacCache::record(const LearnedFrame& frame, bool debug, bool add) {
  {
    // The lock is released before add, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> hold(lock_);
    if (frame.kind == LearnedFrame::Kind::kSignaling) {
      ++stats_.signaling;
    } else {
      ++stats_.echoReplies;
    }
  }
  if (add) {
    (void)this->add(frame.ipv6Source.data(), frame.macSource.data(), frame.vlanId, debug);
  }
}

void PakmacCache::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  rows_.fill(PakmacEntry{});
  rebuildIndex();
  stats_ = PakmacStats{};
}

PakmacStats PakmacCache::stats() {
  std::lock_guard<std::mutex> hold(lock_);
  return stats_;
}

std::size_t PakmacCache::usedRows() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<std::size_t>(
      std::count_if(rows_.begin(), rows_.end(), [](const PakmacEntry& e) { return e.used != 0; }));
}

}  // namespace ptpgm
