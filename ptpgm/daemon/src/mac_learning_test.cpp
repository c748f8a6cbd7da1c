// Address learning without a network: which received frames teach an address, the MAC cache's
// rows and ageing, the subnet test and the Echo Request's checksum, and the resolution of a
// local client from the cache.
#include "ptpgm/mac_learning.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace ptpgm {
namespace {

using Bytes = std::vector<std::uint8_t>;

const MacAddress kClientMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Ipv6Address kClient = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x22};

// An Ethernet frame from the client: optional 802.1Q tag, IPv6 with this next header, then the
// upper-layer bytes.
Bytes frame(int vlanId, std::uint8_t next, const Bytes& upper) {
  // An IPv6 multicast destination; learnFromFrame does not look at these six bytes.
  Bytes f = {0x33, 0x33, 0, 0, 1, 0x81};
  f.insert(f.end(), kClientMac.begin(), kClientMac.end());
  if (vlanId >= 0) {
    // 0x20 sets a priority bit above the VLAN id, so the test fails if learnFromFrame stops
    // masking it. VLAN 100 becomes the bytes 0x20 0x64.
    f.insert(f.end(), {0x81, 0x00, static_cast<std::uint8_t>(0x20 | (vlanId >> 8)), static_cast<std::uint8_t>(vlanId)});
  }
  f.insert(f.end(), {0x86, 0xDD});
  Bytes ip(40, 0);
  ip[0] = 0x60;
  // Only the low byte of the payload length is filled in, which is right for upper-layer data of
  // up to 255 bytes.
  ip[5] = static_cast<std::uint8_t>(upper.size());
  ip[6] = next;
  ip[7] = 255;
  std::copy(kClient.begin(), kClient.end(), ip.begin() + 8);
  f.insert(f.end(), ip.begin(), ip.end());
  f.insert(f.end(), upper.begin(), upper.end());
  return f;
}

// UDP to port dst carrying a PTP header whose first byte is messageType.
Bytes udpPtp(std::uint16_t dst, std::uint8_t messageType) {
  // Source port 320 (0x0140), the given destination port, length 52 for the 8-byte header and 44
  // bytes of PTP, and a zero checksum.
  Bytes u = {0x01, 0x40, static_cast<std::uint8_t>(dst >> 8), static_cast<std::uint8_t>(dst), 0, 52, 0, 0};
  Bytes ptp(44, 0);
  ptp[0] = messageType;
  ptp[1] = 2;
  u.insert(u.end(), ptp.begin(), ptp.end());
  return u;
}

// The table pairs each accepted kind of frame with near misses: the wrong port, the wrong PTP
// message type, a request instead of a reply, and a tag that vlanMode does not announce. First
// bytes 0x1C and 0xFC both have 12 in their low half, which is the part that counts.
TEST(MacLearning, SignalingAndEchoRepliesTeachTheirSource) {
  struct Case {
    const char* what;
    Bytes frame;
    bool vlanMode;
    bool learned;
    std::uint16_t vlanId;
  };
  const Case cases[] = {
      {"Signaling to 320", frame(-1, 17, udpPtp(320, 0x1C)), false, true, 0},
      {"Signaling, transport bits set", frame(-1, 17, udpPtp(320, 0xFC)), false, true, 0},
      {"Echo Reply", frame(-1, 58, {129, 0, 0, 0, 0, 1, 0, 1}), false, true, 0},
      {"tagged Echo Reply, VLAN 100", frame(100, 58, {129, 0, 0, 0, 0, 1, 0, 1}), true, true, 100},
      {"Signaling to 319", frame(-1, 17, udpPtp(319, 0x0C)), false, false, 0},
      {"Sync to 320", frame(-1, 17, udpPtp(320, 0x00)), false, false, 0},
      {"Echo Request", frame(-1, 58, {128, 0, 0, 0, 0, 1, 0, 1}), false, false, 0},
      {"TCP", frame(-1, 6, Bytes(20, 0)), false, false, 0},
      {"tagged frame read untagged", frame(100, 58, {129, 0, 0, 0, 0, 1, 0, 1}), false, false, 0},
      {"Signaling cut in its UDP header", Bytes(), false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = c.frame;
    if (f.empty()) {
      f = frame(-1, 17, udpPtp(320, 0x0C));
      // At 58 bytes the frame passes the general minimum and still holds port 320, but the PTP
      // type at byte 62 is gone, so the UDP branch's own length test has to refuse it.
      f.resize(14 + 40 + 4);
    }
    LearnedAddress got;
    ASSERT_EQ(learnFromFrame(f, c.vlanMode, got), c.learned);
    if (c.learned) {
      EXPECT_EQ(got.address, kClient);
      EXPECT_EQ(got.mac, kClientMac);
      EXPECT_EQ(got.vlanId, c.vlanId);
    }
    // No shorter piece of the frame is read beyond its end.
    for (std::size_t n = 0; n < f.size(); ++n) {
      LearnedAddress piece;
      (void)learnFromFrame(std::span<const std::uint8_t>(f.data(), n), c.vlanMode, piece);
    }
  }
}

TEST(MacLearning, CacheRowsRefreshAgeAndFill) {
  PakmacCache cache;
  MacAddress mac{};
  EXPECT_EQ(cache.find(kClient, 0, mac), -1);
  ASSERT_EQ(cache.add(kClient, kClientMac, 0), 0);
  ASSERT_EQ(cache.find(kClient, 0, mac), 0);
  EXPECT_EQ(mac, kClientMac);
  EXPECT_EQ(cache.find(kClient, 100, mac), -1) << "another VLAN is another row";

  // Adding the same address and VLAN again must replace the MAC, not create a second row.
  const MacAddress moved = {0x02, 0, 0, 0, 0, 0x99};
  ASSERT_EQ(cache.add(kClient, moved, 0), 0);
  ASSERT_EQ(cache.find(kClient, 0, mac), 0);
  EXPECT_EQ(mac, moved);

  // The first ageing only clears the mark left by add; the second finds no mark and drops the row.
  // The find between them does not renew it.
  cache.age();
  EXPECT_EQ(cache.find(kClient, 0, mac), 0) << "refreshed since the last ageing";
  cache.age();
  EXPECT_EQ(cache.find(kClient, 0, mac), -1) << "not seen for a whole ageing period";

  // The cache is empty again here, so exactly kPakmacRows new addresses must fit. The index goes
  // into bytes 12 and 13 to make each address different, and 0xfd in front keeps them apart from
  // kClient.
  for (std::size_t i = 0; i < kPakmacRows; ++i) {
    Ipv6Address a = kClient;
    a[0] = 0xfd;
    a[12] = static_cast<std::uint8_t>(i >> 8);
    a[13] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(cache.add(a, kClientMac, 0), 0) << i;
  }
  // kClient is a new key at this point, so it needs a free row; a known one would still have been
  // updated.
  EXPECT_EQ(cache.add(kClient, kClientMac, 0), -1);
  EXPECT_EQ(cache.stats().full, 1u);
  cache.age();
  cache.age();
  EXPECT_EQ(cache.add(kClient, kClientMac, 0), 0) << "ageing frees the rows";
}

// A long mixed run (more addresses than rows, the same address on two VLANs, refreshes, ageing
// while full) answers every find and add as a plain map of the entries would.
TEST(MacLearning, CacheAnswersAsAPlainMapOfItsEntries) {
  struct Entry {
    MacAddress mac;
    bool refreshed;
  };
  std::map<std::pair<Ipv6Address, std::uint16_t>, Entry> model;
  PakmacCache cache;
  std::uint32_t seed = 12345;
  // The fixed seed makes every run identical, so a failing step number can be reproduced. The
  // shift drops the low bits, which repeat with a short period in this kind of generator.
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int step = 0; step < 30000; ++step) {
    SCOPED_TRACE(step);
    const std::uint32_t n = next() % 2600;  // more addresses than the cache has rows
    Ipv6Address a = kClient;
    a[12] = static_cast<std::uint8_t>(n >> 8);
    a[13] = static_cast<std::uint8_t>(n);
    const std::uint16_t vlan = (n % 7 == 0) ? 100 : 0;
    MacAddress mac = kClientMac;
    mac[5] = static_cast<std::uint8_t>(next());
    const auto key = std::make_pair(a, vlan);
    switch (next() % 10) {
      case 0:
        // Ageing is rare, about one step in 400 or some 75 times in the run, so that the cache has
        // time to fill up between two of them.
        if (next() % 40 == 0) {
          cache.age();
          for (auto it = model.begin(); it != model.end();) {
            // Does to the model what age does to the rows: a refreshed entry loses its mark and
            // stays, an unmarked one is erased. Either way the expression yields the next
            // iterator.
            it = it->second.refreshed ? (it->second.refreshed = false, std::next(it)) : model.erase(it);
          }
        }
        break;
      case 1:
      case 2:
      case 3:
      case 4: {
        const auto known = model.find(key);
        // A known key is accepted even when the cache is full; a new one only while there is room.
        const int expected = known != model.end() || model.size() < kPakmacRows ? 0 : -1;
        ASSERT_EQ(cache.add(a, mac, vlan), expected);
        // A refused add must leave no trace, so the model stays as it was and later lookups of
        // this key expect a miss.
        if (expected == 0) {
          model[key] = Entry{mac, true};
        }
        break;
      }
      default: {
        MacAddress got{};
        const auto known = model.find(key);
        ASSERT_EQ(cache.find(a, vlan, got), known != model.end() ? 0 : -1);
        if (known != model.end()) {
          EXPECT_EQ(got, known->second.mac);
        }
      }
    }
  }
}

TEST(MacLearning, SubnetAndChecksum) {
  const Ipv6Address own = {0xfd, 0, 0, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The eight bytes not listed are zero, which makes this a /64 mask.
  const Ipv6Address mask64 = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Ipv6Address same = own;
  // Byte 15 lies outside the mask and may differ; byte 7, changed below, is the last one inside
  // it.
  same[15] = 0x22;
  Ipv6Address other = own;
  other[7] = 1;
  EXPECT_EQ(isSameSubnet(own, mask64, same), 1);
  EXPECT_EQ(isSameSubnet(own, mask64, other), 0);

  const std::uint8_t three[] = {0x01, 0x02, 0x03};
  // The odd last byte counts as the high half of a word: 0x0102 + 0x0300 = 0x0402, whose
  // complement is 0xFBFD.
  EXPECT_EQ(inetChecksum(three), 0xFBFD);
  // A message holding its own checksum sums to zero.
  std::uint8_t echo[8] = {128, 0, 0, 0, 0x12, 0x34, 0, 7};
  // The words add up to 0x8000 + 0x1234 + 0x0007 = 0x923B, so the checksum is 0x6DC4. Added back
  // in, the total is 0xFFFF and its complement zero.
  const std::uint16_t sum = inetChecksum(echo);
  echo[2] = static_cast<std::uint8_t>(sum >> 8);
  echo[3] = static_cast<std::uint8_t>(sum);
  EXPECT_EQ(inetChecksum(echo), 0);
}

// One interface row: fe80::111/64 on "lo" (a ping that goes nowhere), VLAN vlanId.
class RowFacts : public DaemonFacts {
 public:
  explicit RowFacts(std::uint16_t vlanId) : vlanId_(vlanId) {}
  int getIfaceName(std::uint16_t index, std::span<char> name) override {
    // Only row 1 exists, so the case with row 7 already fails at the name.
    if (index != 1) {
      return -1;
    }
    std::snprintf(name.data(), name.size(), "lo");
    return 0;
  }
  int getIfaceIpAddr(std::uint16_t index, std::span<std::uint8_t, 16> addr) override {
    const Ipv6Address own = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x11};
    std::copy(own.begin(), own.end(), addr.begin());
    return index == 1 ? 0 : -1;
  }
  int getIfaceNetmask(std::uint16_t index, std::span<std::uint8_t, 16> mask) override {
    std::fill(mask.begin(), mask.end(), 0);
    std::fill(mask.begin(), mask.begin() + 8, 0xff);
    return index == 1 ? 0 : -1;
  }
  int getIfaceVlan(std::uint16_t index, std::uint16_t* vlanId, std::uint16_t* priority) override {
    *vlanId = vlanId_;
    *priority = 0;
    return index == 1 ? 0 : -1;
  }

 private:
  std::uint16_t vlanId_;
};

// The client is cached under VLAN 100 only. With the row on VLAN 0 both lookups miss, because no
// receive thread feeds this cache after the ping.
TEST(MacLearning, LocalClientResolvesFromTheCacheOfItsRowsVlan) {
  PakmacCache cache;
  ASSERT_EQ(cache.add(kClient, kClientMac, 100), 0);
  struct Case {
    const char* what;
    std::uint16_t row;
    std::uint16_t rowVlan;
    Ipv6Address client;
    int result;
  };
  Ipv6Address remote = kClient;
  // Changing the first byte takes the address out of fe80::/64, so it is refused before the cache
  // is asked.
  remote[0] = 0xfd;
  const Case cases[] = {
      {"learned on the row's VLAN", 1, 100, kClient, 0},
      {"learned on another VLAN", 1, 0, kClient, -1},
      {"behind the gateway", 1, 100, remote, -1},
      {"a row without facts", 7, 100, kClient, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RowFacts facts(c.rowVlan);
    MacAddress mac{};
    std::uint8_t local = 0;
    ASSERT_EQ(resolveClientMac(cache, facts, c.row, c.client, mac, &local), c.result);
    if (c.result == 0) {
      EXPECT_EQ(mac, kClientMac);
      EXPECT_EQ(local, 1);
    }
  }
}

}  // namespace
}  // namespace ptpgm
