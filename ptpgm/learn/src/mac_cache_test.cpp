/*
 * Checks frame classification against hand-built frames, and the cache against both a scripted
 * sequence and a model. The frame builder starts from a valid Signaling frame, and each case
 * changes only the fields it is about. The cache tests fill, refresh and age entries through the
 * public methods, first with exact expected counts and then in a long repeatable pseudo-random run
 * compared step by step with a std::map.
 */
#include "ptpgm/mac_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/codec.h"

namespace ptpgm {
namespace {

constexpr std::uint8_t kSourceMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr std::uint8_t kSourceIp[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};

// The defaults describe an untagged Signaling frame to port 320 that classifyFrame accepts, so a
// case that expects a refusal has to name the field that causes it.
struct FrameSpec {
  bool tagged = false;
  std::uint16_t vlanId = 0;
  std::uint16_t etherType = 0x86DD;
  std::uint8_t nextHeader = 17;
  std::uint16_t udpPort = 320;
  std::uint8_t ptpFirstByte = 0x0C;  // Signaling
  std::uint8_t icmpType = 129;
  std::size_t length = 0;  // 0: the whole frame built below
};

// Writes the headers in order, with o as the running offset: untagged, the type is at 12, the IPv6
// header at 14 and the payload at 54. A tag moves everything after the MAC addresses on by 4.
std::vector<std::uint8_t> frame(const FrameSpec& s) {
  // Bytes that are not set below stay 0xEE, so a read from a wrong offset does not find a
  // plausible zero.
  std::vector<std::uint8_t> f(120, 0xEE);
  std::size_t o = 0;
  std::fill(f.begin(), f.begin() + 6, 0x33);
  std::copy(kSourceMac, kSourceMac + 6, f.begin() + 6);
  o = 12;
  if (s.tagged) {
    plat::put_be16(&f[o], 0x8100);
    plat::put_be16(&f[o + 2], s.vlanId);
    o += 4;
  }
  plat::put_be16(&f[o], s.etherType);
  o += 2;
  f[o] = 0x60;
  f[o + 6] = s.nextHeader;
  std::copy(kSourceIp, kSourceIp + 16, f.begin() + static_cast<std::ptrdiff_t>(o + 8));
  o += 40;
  if (s.nextHeader == 58) {
    f[o] = s.icmpType;
  } else {
    // Other next headers also get the port and the PTP byte; the TCP case is thus refused for its
    // next header alone.
    plat::put_be16(&f[o + 2], s.udpPort);
    f[o + 8] = s.ptpFirstByte;
  }
  if (s.length != 0) {
    // Cutting comes last, so a short frame keeps correct contents up to its end.
    f.resize(s.length);
  }
  return f;
}

TEST(ClassifyFrame, UsesOnlySignalingToTheGeneralPortAndEchoReplies) {
  using Kind = LearnedFrame::Kind;
  struct Case {
    const char* what;
    FrameSpec fspec;
    bool vlanMode;
    std::optional<Kind> kind;
    std::uint16_t vlanId;
  };
  // The lengths come in pairs around each limit: 63 and 62 bytes for untagged Signaling, 67 and 66
  // with the tag. In the last case the type is read at offset 16, where the frame holds filler, so
  // it does not pass for IPv6.
  const Case cases[] = {
      {"signaling", {}, false, Kind::kSignaling, 0},
      {"signaling, transport nibble set", {.ptpFirstByte = 0x1C}, false, Kind::kSignaling, 0},
      {"echo reply", {.nextHeader = 58}, false, Kind::kEchoReply, 0},
      {"echo request", {.nextHeader = 58, .icmpType = 128}, false, std::nullopt, 0},
      {"event port", {.udpPort = 319}, false, std::nullopt, 0},
      {"announce to the general port", {.ptpFirstByte = 0x0B}, false, std::nullopt, 0},
      {"tcp", {.nextHeader = 6}, false, std::nullopt, 0},
      {"not IPv6", {.etherType = 0x0800}, false, std::nullopt, 0},
      // The PTP byte is the 63rd: a UDP frame one byte shorter is not judged by stale bytes.
      {"signaling of 63 bytes", {.length = 63}, false, Kind::kSignaling, 0},
      {"signaling of 62 bytes", {.length = 62}, false, std::nullopt, 0},
      {"echo reply of 58 bytes", {.nextHeader = 58, .length = 58}, false, Kind::kEchoReply, 0},
      {"echo reply of 57 bytes", {.nextHeader = 58, .length = 57}, false, std::nullopt, 0},
      {"tagged echo reply, VLAN 100", {.tagged = true, .vlanId = 100, .nextHeader = 58}, true, Kind::kEchoReply, 100},
      {"tagged signaling, priority bits dropped", {.tagged = true, .vlanId = 0xE123}, true, Kind::kSignaling, 0x123},
      {"tagged signaling of 67 bytes", {.tagged = true, .vlanId = 5, .length = 67}, true, Kind::kSignaling, 5},
      {"tagged signaling of 66 bytes", {.tagged = true, .vlanId = 5, .length = 66}, true, std::nullopt, 0},
      {"tagged echo reply of 61 bytes", {.tagged = true, .nextHeader = 58, .length = 61}, true, std::nullopt, 0},
      {"untagged frame in VLAN mode", {}, true, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto f = frame(c.fspec);
    const auto got = classifyFrame(f, c.vlanMode);
    // This has to be an ASSERT: if only got had a value, reading c.kind below would be undefined.
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (got) {
      EXPECT_EQ(got->kind, *c.kind);
      EXPECT_EQ(got->vlanId, c.vlanId);
      EXPECT_EQ(std::memcmp(got->macSource.data(), kSourceMac, 6), 0);
      EXPECT_EQ(std::memcmp(got->ipv6Source.data(), kSourceIp, 16), 0);
    }
  }
}

// Puts n big-endian into the last four bytes, so different numbers give different addresses.
std::array<std::uint8_t, 16> address(unsigned n) {
  std::array<std::uint8_t, 16> a{0xfd};
  plat::put_be32(&a[12], n);
  return a;
}

TEST(PakmacCache, FullCacheRefusesUntilAgeingEmptiesIt) {
  auto cache = std::make_unique<PakmacCache>();
  const std::uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  for (unsigned i = 0; i < PakmacCache::kRows; ++i) {
    ASSERT_EQ(cache->add(address(i).data(), mac, 0), 0) << i;
  }
  // The refusal relies on 9999 not being among the addresses just added, which are numbered from 0
  // to kRows - 1.
  EXPECT_EQ(cache->add(address(9999).data(), mac, 0), -1);
  EXPECT_EQ(cache->stats().full, 1u);
  // A known address is still refreshed, with its new MAC.
  const std::uint8_t moved[6] = {2, 0, 0, 0, 0, 2};
  EXPECT_EQ(cache->add(address(7).data(), moved, 0), 0);
  std::uint8_t out[6];
  ASSERT_EQ(cache->find(address(7).data(), 0, out), 0);
  EXPECT_EQ(std::memcmp(out, moved, 6), 0);
  // The same address on another VLAN is another entry.
  EXPECT_EQ(cache->find(address(7).data(), 3, out), -1);

  // Every entry was added since the start, so the first ageing only takes the marks away. Only
  // address 7 is then marked again; the second ageing leaves that one row and the third none.
  cache->age();
  EXPECT_EQ(cache->usedRows(), PakmacCache::kRows);
  EXPECT_EQ(cache->add(address(7).data(), moved, 0), 0);  // seen again in between
  cache->age();
  EXPECT_EQ(cache->usedRows(), 1u);
  cache->age();
  EXPECT_EQ(cache->usedRows(), 0u);
  EXPECT_EQ(cache->find(address(7).data(), 0, out), -1);
  EXPECT_EQ(cache->add(address(9999).data(), mac, 0), 0);  // the rows are free again
  const PakmacStats s = cache->stats();
  // The hit is the lookup of the moved MAC; the misses are the lookup on VLAN 3 and the one after
  // the last ageing. Ageing leaves the counters as they are.
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 2u);
}

// A long mixed run (more addresses than rows, the same address on two VLANs, refreshes, ageing
// while full) answers every find and add as a plain map of the entries would.
TEST(PakmacCache, AnswersAsAPlainMapOfItsEntries) {
  struct Entry {
    std::array<std::uint8_t, 6> mac;
    bool refreshed;
  };
  std::map<std::pair<std::array<std::uint8_t, 16>, std::uint16_t>, Entry> model;
  auto cache = std::make_unique<PakmacCache>();
  std::uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed repeats the same run each time, so a failing
  // step can be reproduced. The low 8 bits are dropped because they have short periods in such a
  // generator.
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int step = 0; step < 30000; ++step) {
    SCOPED_TRACE(step);
    const std::uint32_t n = next() % 2600;  // more addresses than the cache has rows
    const auto a = address(n);
    // The VLAN follows from the address number: 14 gives VLAN 100, 15 gives 0.
    const std::uint16_t vlan = (n % 7 == 0) ? 100 : 0;
    std::array<std::uint8_t, 6> mac{2, 0, 0, 0, 0, 0};
    mac[5] = static_cast<std::uint8_t>(next());
    const auto key = std::make_pair(a, vlan);
    // Of ten draws, one may age, four add and five look up. The second draw under case 0 makes
    // ageing happen in about one step in 400.
    switch (next() % 10) {
      case 0:
        if (next() % 40 == 0) {
          cache->age();
          for (auto it = model.begin(); it != model.end();) {
            // Mirrors age(): a marked entry loses its mark and stays, an unmarked one is erased.
            // Both branches yield the next valid iterator.
            it = it->second.refreshed ? (it->second.refreshed = false, std::next(it)) : model.erase(it);
          }
        }
        break;
      case 1:
      case 2:
      case 3:
      case 4: {
        const auto known = model.find(key);
        // An add may fail only for an unknown key when all rows are taken.
        const int expected = known != model.end() || model.size() < PakmacCache::kRows ? 0 : -1;
        ASSERT_EQ(cache->add(a.data(), mac.data(), vlan), expected);
        // A refused add must leave the model unchanged too.
        if (expected == 0) {
          model[key] = Entry{mac, true};
        }
        break;
      }
      default: {
        std::array<std::uint8_t, 6> got{};
        const auto known = model.find(key);
        // The model's mark is not set here, so a find that refreshed entries would show up as a
        // difference after a later ageing.
        ASSERT_EQ(cache->find(a.data(), vlan, got.data()), known != model.end() ? 0 : -1);
        if (known != model.end()) {
          EXPECT_EQ(got, known->second.mac);
        }
      }
    }
  }
}

}  // namespace
}  // namespace ptpgm
