/*
 * Feeds comma-separated IPv6 configuration text to the parsers and compares the two readings each
 * field gets: what its leading characters yield, and whether the whole field is well formed. One
 * table covers address, prefix length and gateway; a second test puts a VLAN id and priority in
 * front of the same text; a third turns prefix lengths into netmasks. Expected addresses are
 * written in hexadecimal and expanded by one helper.
 */
#include "svc/ipv6_config.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hex_text.h"

namespace svc {
namespace {

constexpr const char* kAddr = "FE800000000000000000000000000111";
constexpr const char* kGateway = "fe800000000000000000000000000001";

// Fewer than 32 digits fill the front and leave the rest zero: "FE80" gives FE 80 and fourteen
// zero bytes. More than 32 would ask first() for a longer span than the array has, so callers must
// stay within that.
Ipv6Bytes bytes(const std::string& hex) {
  Ipv6Bytes out{};
  EXPECT_TRUE(plat::hex_to_bytes(hex, std::span(out).first(hex.size() / 2)));
  return out;
}

// Each field read both ways: as far as its leading characters go, and whether it is well formed.
TEST(Ipv6Config, FieldsReadByLeadingCharactersAndAsAWhole) {
  struct Case {
    std::string text;
    std::string address;  // the leading bytes in hexadecimal
    bool addressWhole;
    bool hasPrefix;
    // Held within plus or minus 0x7FFFFFFF, and 0 when the field has no number.
    std::int32_t leading;
    // Set only for plain decimal digits that fit 32 bits, so 4294967295 is whole here while its
    // leading value stops at 2147483647.
    std::optional<std::uint32_t> whole;
    bool hasGateway;
    std::string gateway;
    bool gatewayWhole;
  };
  const std::string a = kAddr;
  const std::string g = kGateway;
  const Case cases[] = {
      {a + ",64," + g, a, true, true, 64, 64, true, g, true},
      {a + ",64," + g + ",more", a, true, true, 64, 64, true, g, true},   // a further field is not read
      {a, a, true, false, 0, std::nullopt, false, "", false},             // no prefix, no gateway
      {a + ",64", a, true, true, 64, 64, false, "", false},               // no gateway
      {"FE80X0,64," + g, "FE80", false, true, 64, 64, true, g, true},     // stops at a non-digit
      {"FE8,64," + g, "FE", false, true, 64, 64, true, g, true},          // an odd digit is dropped
      {a + "00,64," + g, a, false, true, 64, 64, true, g, true},          // too long: 16 bytes read
      {a + ", 64," + g, a, true, true, 64, std::nullopt, true, g, true},  // a blank before the number
      {a + ",-3," + g, a, true, true, -3, std::nullopt, true, g, true},
      {a + ",+7," + g, a, true, true, 7, std::nullopt, true, g, true},
      {a + ",64x," + g, a, true, true, 64, std::nullopt, true, g, true},
      {a + ",," + g, a, true, true, 0, std::nullopt, true, g, true},
      {a + ",4294967295," + g, a, true, true, 0x7FFFFFFF, 0xFFFFFFFF, true, g, true},
      {a + ",4294967296," + g, a, true, true, 0x7FFFFFFF, std::nullopt, true, g, true},
      {a + ",-99999999999," + g, a, true, true, -0x7FFFFFFF, std::nullopt, true, g, true},
      {a + ",0000000000064," + g, a, true, true, 64, 64, true, g, true},
      {a + ",64,FE80", a, true, true, 64, 64, true, "FE80", false},
  };
  for (const Case& c : cases) {
    const Ipv6Config r = parseIpv6Config(c.text);
    EXPECT_EQ(r.address.bytes, bytes(c.address)) << c.text;
    // Counts bytes, not digits: "FE8" is expected as "FE", which makes 1.
    EXPECT_EQ(r.address.count, static_cast<int>(c.address.size() / 2)) << c.text;
    EXPECT_EQ(r.address.whole, c.addressWhole) << c.text;
    EXPECT_EQ(r.hasPrefix, c.hasPrefix) << c.text;
    EXPECT_EQ(r.prefixLength.leading, c.leading) << c.text;
    EXPECT_EQ(r.prefixLength.whole, c.whole) << c.text;
    EXPECT_EQ(r.hasGateway, c.hasGateway) << c.text;
    // Compared without a gateway too, where the empty text expands to sixteen zero bytes.
    EXPECT_EQ(r.gateway.bytes, bytes(c.gateway)) << c.text;
    EXPECT_EQ(r.gateway.whole, c.gatewayWhole) << c.text;
  }
}

TEST(Ipv6Config, VlanRowSplitsIdAndPriorityOffTheConfiguration) {
  const std::string config = std::string(kAddr) + ",64," + kGateway;
  // Only the first two commas split the row; the rest, with commas of its own, is the
  // configuration.
  const VlanConfig full = parseVlanConfig("100,5," + config);
  EXPECT_EQ(full.vlanId.whole, 100u);
  EXPECT_TRUE(full.hasPriority);
  EXPECT_EQ(full.priority.whole, 5u);
  EXPECT_TRUE(full.hasConfig);
  EXPECT_TRUE(full.ipv6.address.whole);
  EXPECT_TRUE(full.ipv6.gateway.whole);

  // Without its commas the row has no configuration: every address reads as zero.
  for (const char* text : {"100", "100,5"}) {
    const VlanConfig r = parseVlanConfig(text);
    EXPECT_EQ(r.vlanId.leading, 100) << text;
    EXPECT_FALSE(r.hasConfig) << text;
    EXPECT_EQ(r.ipv6.address.bytes, Ipv6Bytes{}) << text;
    EXPECT_EQ(r.ipv6.address.count, 0) << text;
  }
  // The trailing letter and the leading blank spoil the whole reading but leave 7 and 3 as leading
  // values.
  const VlanConfig loose = parseVlanConfig("7x, 3," + config);
  EXPECT_EQ(loose.vlanId.leading, 7);
  EXPECT_FALSE(loose.vlanId.whole);
  EXPECT_EQ(loose.priority.leading, 3);
  EXPECT_FALSE(loose.priority.whole);
}

TEST(Ipv6Config, NetmaskOfPrefixLength) {
  EXPECT_EQ(prefixToNetmask(0), Ipv6Bytes{});
  // 13 bits are one full byte and the five high bits of the next, 0xF8.
  EXPECT_EQ(prefixToNetmask(13), bytes("FFF8"));
  EXPECT_EQ(prefixToNetmask(64), bytes("FFFFFFFFFFFFFFFF"));
  EXPECT_EQ(prefixToNetmask(128), bytes(std::string(32, 'F')));
  // A length above 128 gives the same mask as 128.
  EXPECT_EQ(prefixToNetmask(300), bytes(std::string(32, 'F')));
}

}  // namespace
}  // namespace svc
