/*
 * Learns which MAC address belongs to which IPv6 address by watching received frames, and answers
 * lookups from what it learned. pakMacThread reads raw frames, learnFromFrame accepts PTP
 * Signaling and ICMPv6 Echo Replies, and the sender's addresses go into PakmacCache.
 * resolveClientMac looks there for clients on the local subnet and, on a miss, sends a ping whose
 * reply the thread has to pick up. The cache is shared between threads: find, add, age, the
 * counters and stats take its mutex, while slotOf, usedRow, indexRow and rebuildIndex expect their
 * caller to hold it.
 */
#include "ptpgm/mac_learning.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace ptpgm {

namespace {

constexpr int kPakMacPriority = 30;
// recv cuts longer frames to this size, which loses nothing needed: learnFromFrame reads at most
// the first 67 bytes of a tagged frame.
constexpr std::size_t kFrameMax = 250;
constexpr int kIdleMs = 5000;
constexpr int kClientMacWaitMs = 10;

constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;
constexpr std::uint8_t kNextUdp = 17;
constexpr std::uint8_t kNextIcmpv6 = 58;
constexpr std::uint16_t kPtpGeneralPort = 320;
constexpr std::uint8_t kPtpSignaling = 12;
constexpr std::uint8_t kIcmpEchoRequest = 128;
constexpr std::uint8_t kIcmpEchoReply = 129;
constexpr std::size_t kEchoLength = 72;

// Field offsets of an untagged frame; a tagged one has each 4 bytes later.
constexpr std::size_t kEthSource = 6;
constexpr std::size_t kEtherType = 12;
constexpr std::size_t kIpv6NextHeader = 14 + 6;
constexpr std::size_t kIpv6Source = 14 + 8;
constexpr std::size_t kUpper = 14 + 40;
// Past this length (58 bytes, or 62 with a tag) the ICMPv6 type at kUpper can be read without
// another check; the UDP branch reads further and tests again.
constexpr std::size_t kMinLength = kUpper + 4;
constexpr std::size_t kTag = 4;

void debugLine(const PTP2_ApiState& api, const char* text) {
  if (api.shell.debug != 0) {
    std::printf("%s\n", text);
  }
}

}  // namespace

std::size_t PakmacCache::slotOf(const Ipv6Address& address, std::uint16_t vlanId) {
  // FNV-1a over the address and the VLAN id.
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : address) {
    h = (h ^ b) * 16777619u;
  }
  h = (h ^ (vlanId >> 8)) * 16777619u;
  h = (h ^ (vlanId & 0xFF)) * 16777619u;
  // The mask replaces a modulo, which works only while kSlots is a power of two.
  return h & (kSlots - 1);
}

// Linear probing: the walk starts at the hashed slot and ends at the first empty one. Emptying a
// single slot would therefore hide rows placed behind it, and a completely filled table would make
// a missing key loop forever, so kSlots must stay above kPakmacRows.
PakmacCache::Row* PakmacCache::usedRow(const Ipv6Address& address, std::uint16_t vlanId) {
  for (std::size_t s = slotOf(address, vlanId); slots_[s] != kNoRow; s = (s + 1) & (kSlots - 1)) {
    Row& r = rows_[slots_[s]];
    if (r.vlanId == vlanId && r.address == address) {
      return &r;
    }
  }
  return nullptr;
}

// Takes the key from the row itself, so the row must be filled in first. It does not look for
// duplicates; add calls usedRow before it.
void PakmacCache::indexRow(std::uint16_t row) {
  std::size_t s = slotOf(rows_[row].address, rows_[row].vlanId);
  while (slots_[s] != kNoRow) {
    s = (s + 1) & (kSlots - 1);
  }
  slots_[s] = row;
}

void PakmacCache::rebuildIndex() {
  slots_ = emptySlots();
  freeCount_ = 0;
  // Counting down leaves the lowest free row on top of the stack, so add takes that one first. The
  // test comes before the decrement, so the unsigned index never wraps into the body.
  for (std::size_t i = kPakmacRows; i-- > 0;) {
    const auto row = static_cast<std::uint16_t>(i);
    if (rows_[i].used) {
      indexRow(row);
    } else {
      freeRows_[freeCount_++] = row;
    }
  }
}

int PakmacCache::find(const Ipv6Address& address, std::uint16_t vlanId, MacAddress& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const Row* r = usedRow(address, vlanId)) {
    mac = r->mac;
    ++stats_.hits;
    return 0;
  }
  ++stats_.misses;
  return -1;
}

// A known address and VLAN gets the new MAC in place, even when the cache is full; only a new pair
// needs a free row. On a full cache nothing is evicted and the result is -1.
int PakmacCache::add(const Ipv6Address& address, const MacAddress& mac, std::uint16_t vlanId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Row* r = usedRow(address, vlanId)) {
    r->mac = mac;
    r->refreshed = true;
    return 0;
  }
  if (freeCount_ == 0) {
    ++stats_.full;
    plat::log_msg(LOG_ERR, "Out of Pakmac cache entries.");
    return -1;
  }
  const std::uint16_t row = freeRows_[--freeCount_];
  rows_[row] = Row{true, true, vlanId, mac, address};
  indexRow(row);
  return 0;
}

// A row survives one ageing after its last add and is dropped by the next. Lookups do not refresh
// it, so an address in use must be heard again to stay.
void PakmacCache::age() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Row& r : rows_) {
    if (r.refreshed) {
      r.refreshed = false;
    } else {
      r = Row{};
    }
  }
  // Dropped rows leave stale slots in the middle of probe chains, so the whole index is built anew
  // under the same lock.
  rebuildIndex();
}

void PakmacCache::countSignaling() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.signaling;
}

void PakmacCache::countEchoReply() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.echoReplies;
}

PakmacStats PakmacCache::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

// Writes to out only when the frame is accepted; on false the caller's value is unchanged.
bool learnFromFrame(std::span<const std::uint8_t> frame, bool vlanMode, LearnedAddress& out) {
  const std::size_t shift = vlanMode ? kTag : 0;
  // Untagged, the IPv6 EtherType is expected at byte 12; with vlanMode at byte 16. A tagged frame
  // read without vlanMode shows 0x8100 at byte 12 and is refused.
  if (frame.size() < kMinLength + shift || plat::get_be16(&frame[kEtherType + shift]) != kEtherTypeIpv6) {
    return false;
  }
  const std::size_t upper = kUpper + shift;
  const std::uint8_t next = frame[kIpv6NextHeader + shift];
  if (next == kNextUdp) {
    // UDP destination port at 2, the PTP header's first byte after the 8-byte UDP header.
    if (frame.size() < upper + 9 || plat::get_be16(&frame[upper + 2]) != kPtpGeneralPort ||
        (frame[upper + 8] & 0x0F) != kPtpSignaling) {
      return false;
    }
    out.signaling = true;
  } else if (next == kNextIcmpv6 && frame[upper] == kIcmpEchoReply) {
    out.signaling = false;
  } else {
    return false;
  }
  std::copy_n(&frame[kIpv6Source + shift], out.address.size(), out.address.begin());
  std::copy_n(&frame[kEthSource], out.mac.size(), out.mac.begin());
  out.vlanId = 0;
  if (plat::get_be16(&frame[kEtherType]) == kEtherTypeVlan) {
    // Keeps the 12-bit VLAN id and drops the priority bits above it: bytes 0x20 0x64 give 100.
    out.vlanId = static_cast<std::uint16_t>(((frame[14] & 0x0F) << 8) | frame[15]);
  }
  return true;
}

void pakMacThread(PTP2_ApiState& api, PakmacCache& cache, const char* ifName, bool vlanMode) {
  // Where the system refuses real-time scheduling (a PC) the thread runs on with one log line.
  (void)plat::set_current_priority(kPakMacPriority, "pak_mac");
  const std::uint16_t protocol = vlanMode ? kEtherTypeVlan : kEtherTypeIpv6;
  plat::UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(protocol)));
  if (fd.get() < 0) {
    plat::log_msg(LOG_ERR, "PAKMAC: Failed to create raw socket.");
    debugLine(api, "PAKMAC: Failed to create raw socket.");
    return;
  }
  if (!vlanMode) {
    const unsigned index = ::if_nametoindex(ifName);
    if (index == 0) {
      plat::log_msg(LOG_ERR, "PAKMAC: Failed to get interface index.");
      debugLine(api, "PAKMAC: Failed to get interface index.");
      return;
    }
    sockaddr_ll bind_to{};
    bind_to.sll_family = AF_PACKET;
    bind_to.sll_protocol = htons(protocol);
    bind_to.sll_ifindex = static_cast<int>(index);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0) {
      plat::log_msg(LOG_ERR, "PAKMAC: Failed to bind socket.");
      debugLine(api, "PAKMAC: Failed to bind socket.");
      return;
    }
    if (api.shell.debug != 0) {
      std::printf("PAKMAC: receive thread was bound to interface %s index %u successfully.\n", ifName, index);
    }
  }
  std::uint8_t frame[kFrameMax];
  while (api.shell.stop.load() == 0) {
    if (api.shell.standby.load() != 0 || PTP2_Api_isRunning(&api) == 0) {
      // Looks at the stop flag in short steps while it waits.
      for (int waited = 0; waited < kIdleMs && api.shell.stop.load() == 0; waited += 100) {
        plat::sleep_ms(100);
      }
      continue;
    }
    fd_set readable;
    // select overwrites both the set and, on Linux, the timeout, so they are set up again on every
    // pass. The one-second limit lets the loop look at the stop flag on a silent network.
    FD_ZERO(&readable);
    FD_SET(fd.get(), &readable);
    timeval second{1, 0};
    if (::select(fd.get() + 1, &readable, nullptr, nullptr, &second) <= 0) {
      continue;
    }
    const ssize_t n = ::recv(fd.get(), frame, sizeof frame, 0);
    LearnedAddress learned;
    if (n <= 0 ||
        !learnFromFrame(std::span<const std::uint8_t>(frame, static_cast<std::size_t>(n)), vlanMode, learned)) {
      continue;
    }
    if (learned.signaling) {
      cache.countSignaling();
    } else {
      cache.countEchoReply();
    }
    (void)cache.add(learned.address, learned.mac, learned.vlanId);
  }
  debugLine(api, "PAKMAC thread finished");
}

// Compares only the bits set in the mask; an all-zero mask makes every address match.
int isSameSubnet(const Ipv6Address& own, const Ipv6Address& mask, const Ipv6Address& address) {
  for (std::size_t i = 0; i < own.size(); ++i) {
    if ((own[i] & mask[i]) != (address[i] & mask[i])) {
      return 0;
    }
  }
  return 1;
}

std::uint16_t inetChecksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) {
    sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  }
  if (i < data.size()) {
    sum += static_cast<std::uint32_t>(data[i] << 8);
  }
  // The first fold can itself carry, so a second one follows: 0x1FFFF becomes 0x10000 and then
  // 0x10001, of which the low 16 bits count.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

int pingNeighbour(const char* ifName, const Ipv6Address& address) {
  static std::atomic<std::uint16_t> sequence{0};
  plat::UniqueFd fd(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMPV6));
  if (fd.get() < 0) {
    return -1;
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  std::memcpy(&to.sin6_addr, address.data(), address.size());
  to.sin6_scope_id = ::if_nametoindex(ifName);
  std::uint8_t message[kEchoLength] = {};
  message[0] = kIcmpEchoRequest;
  plat::put_be16(&message[4], static_cast<std::uint16_t>(::getpid()));
  plat::put_be16(&message[6], sequence.fetch_add(1));
  // Has to come last: the sum covers the identifier and sequence, and its own field must still be
  // zero.
  plat::put_be16(&message[2], inetChecksum(message));
  if (::sendto(fd.get(), message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    return -1;
  }
  return 0;
}

// Returns 0 with mac filled in, otherwise -1. local is set to 1 once the subnet matches and is not
// cleared here, so the caller must initialise it; -1 with local at 1 means the client is on the
// subnet but could not be resolved.
int resolveClientMac(PakmacCache& cache, DaemonFacts& facts, std::uint16_t ifIndex, const Ipv6Address& address,
                     MacAddress& mac, std::uint8_t* local) {
  std::array<char, IF_NAMESIZE> name{};
  Ipv6Address own{};
  Ipv6Address mask{};
  if (facts.getIfaceName(ifIndex, name) != 0 || facts.getIfaceIpAddr(ifIndex, own) != 0 ||
      facts.getIfaceNetmask(ifIndex, mask) != 0) {
    return -1;
  }
  if (isSameSubnet(own, mask, address) != 1) {
    return -1;
  }
  *local = 1;
  std::uint16_t vlanId = 0;
  std::uint16_t priority = 0;
  if (facts.getIfaceVlan(ifIndex, &vlanId, &priority) != 0) {
    return -1;
  }
  if (cache.find(address, vlanId, mac) == 0) {
    return 0;
  }
  (void)pingNeighbour(name.data(), address);
  // The Echo Reply reaches the cache through pakMacThread, not through the ping's own socket.
  // Without that thread running, this second lookup can only repeat the miss.
  plat::sleep_ms(kClientMacWaitMs);
  return cache.find(address, vlanId, mac);
}

}  // namespace ptpgm
