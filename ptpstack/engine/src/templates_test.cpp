/*
 * Tests the templates against a modelled FPGA: slots are read back as bytes and compared with
 * expected frames, with the UDP checksum computed separately here. The fixture feeds the engine
 * from a fake daemon and from clock_, and wire sets the VLAN mode. Page 0 is active at the start,
 * so a first load lands in page 1; updateTemplate and fpgaSetActivePageCommand move the active
 * page. Fault plans make chosen registers fail to check the log and the page that stays active.
 */
#include "ptpengine/templates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "ptpengine/build.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace ptpengine::test {
namespace {

struct Message {
  const char* name;
  std::uint32_t slot;
  std::uint32_t frameLength;  // untagged
  std::uint16_t controlWord;  // untagged
};

// A control word joins 0x8000, 0x0260 and the message's own bits: 0x2800 for Delay_Resp gives
// 0xAA60. The order is also that of the image columns in GoldenImages.
constexpr Message kMessages[] = {
    {"Delay_Resp", kTemplateSlotDelayResp, 118, 0xAA60},
    {"Announce", kTemplateSlotAnnounce, 128, 0xB260},
    {"Sync", kTemplateSlotSync, 108, 0x8660},
    {"Follow_Up", kTemplateSlotFollowUp, 108, 0xA660},
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Two digits and the terminating zero.
  char b[3];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

// The ones-complement sum of 16-bit big-endian units, an odd byte padded with zero.
std::uint32_t onesSum(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    // Folding brings the carry back in: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002. One fold is
    // enough, since two 16-bit values carry at most one.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum;
}

// The UDP checksum of an IPv6 frame over the standard pseudo-header (source, destination,
// upper-layer length, next header 17), as a receiver would verify it.
std::uint16_t udpChecksum(const std::vector<std::uint8_t>& frame, std::size_t ipOffset) {
  const std::size_t udp = ipOffset + 40;
  // Bytes 4 and 5 of the UDP header, big-endian.
  const std::size_t length = (frame[udp + 4] << 8) | frame[udp + 5];
  // Bytes 8 to 39 of the IPv6 header are the source and destination addresses.
  std::vector<std::uint8_t> pseudo(frame.begin() + static_cast<long>(ipOffset + 8),
                                   frame.begin() + static_cast<long>(ipOffset + 40));
  // The length as a 32-bit value, then three zero bytes and the next header.
  const std::uint8_t tail[8] = {0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0,
                                0, 17};
  pseudo.insert(pseudo.end(), tail, tail + 8);
  pseudo.insert(pseudo.end(), frame.begin() + static_cast<long>(udp), frame.begin() + static_cast<long>(udp + length));
  // The frame's checksum field is summed as it stands. The templates leave it zero, so the result
  // is the value that belongs in it.
  return static_cast<std::uint16_t>(~onesSum(pseudo));
}

class TemplateTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    api_.domain = 24;
    api_.priority1 = 100;
    api_.priority2 = 110;
    // Negative, so that the Sync images also check the sign extension into the 64-bit
    // correctionField.
    api_.syncCorrection = -1;
    api_.delayCorrection = 100;
    api_.ifaces[0].configured = true;
    inet_pton(AF_INET6, "2001:db8::1", api_.ifaces[0].ipv6.data());
    api_.ifaces[0].vlanId = 100;
    api_.ifaces[0].vlanPriority = 5;
    wire(0);
  }

  // The VLAN mode is captured by value, so another mode needs another call. The clock values are
  // read from clock_ when asked for, so a test can change them between updates.
  void wire(std::uint8_t vlan) {
    useSources({
        .vlanMode = [vlan] { return vlan; },
        .addressingMode = [] { return kAddressingUnicast; },
        .domain = {},
        .macAddress = [](std::array<std::uint8_t, 6>& mac) { mac = {0x00, 0x1B, 0x19, 0x00, 0x00, 0x01}; },
        .hopLimit = [] { return std::uint8_t{64}; },
        .twoStep = [] { return std::uint8_t{1}; },
        .clockValues = [this] { return clock_; },
    });
  }

  // A template slot as written: metadata words and the image bytes.
  struct Slot {
    // Word 0 holds the control word in its low half and the checksum in its high half; word 1
    // holds the frame length.
    std::uint32_t meta[4];
    std::vector<std::uint8_t> bytes;
  };
  // Undoes the packing: unit u is in word u / 2, the even one in the low half, and its upper byte
  // comes first in the frame.
  Slot readSlot(std::uint32_t page, std::uint32_t slot, std::uint32_t frameLength) const {
    Slot s{};
    for (std::uint32_t i = 0; i < 4; ++i) {
      s.meta[i] = word(page + slot + 4 * i);
    }
    // Includes the four tail bytes, so a 108-byte frame gives 56 units.
    const std::uint32_t units = (frameLength + 4) / 2;
    for (std::uint32_t u = 0; u < units; ++u) {
      // The 16 bytes skipped are the four metadata words.
      const std::uint32_t w = word(page + slot + 16 + 4 * (u / 2));
      const std::uint16_t unit = static_cast<std::uint16_t>(u % 2 == 0 ? w : w >> 16);
      s.bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
      s.bytes.push_back(static_cast<std::uint8_t>(unit));
    }
    return s;
  }

  // With these flags the masks show in the images: 0x043F in the Announce, 0x0600 in the Sync and
  // 0x0400 in the other two.
  TemplateClockValues clock_{
      .dscp = 0xB8,
      .flagField = 0x063F,  // unicast, two-step and every time-property flag
      .clockIdentity = {0x00, 0x1B, 0x19, 0xFF, 0xFE, 0x00, 0x00, 0x01},
      .currentUtcOffset = 37,
      .clockClass = 6,
      .clockAccuracy = 0x21,
      .offsetScaledLogVariance = 0x4E5D,
      .timeSource = 0x20,
  };
  ptp2::testing::FakeDaemonApi api_;
  ptp2::ScopedDaemonApi scoped_{api_};
};

// Full images of the four templates, untagged with the engine filling in the addresses and
// tagged in reflector mode, after an update brought in the corrections.
TEST_F(TemplateTest, GoldenImages) {
  // The untagged images have a zero source address. The tagged ones carry 8100a064, for id 100 and
  // priority 5, and the address of interface 0.
  const struct {
    std::uint8_t vlan;
    std::uint8_t reflector;
    const char* images[4];  // Delay_Resp, Announce, Sync, Follow_Up
  } cases[] = {
      {0,
       0,
       {"000000000000001b1900000186dd6b8000000040114000000000000000000000"
        "0000000000000000000000000000000000000000000001400140004000000902"
        "003600000400000000000064000000000000001b19fffe00000100010000037f"
        "0000000000000000000000000000000000000000000000000000",
        "000000000000001b1900000186dd6b800000004a114000000000000000000000"
        "0000000000000000000000000000000000000000000001400140004a00000b02"
        "00401800043f000000000000000000000000001b19fffe000001000100000000"
        "000000000000000000000025006406214e5d6e001b19fffe0000010000200000"
        "00000000",
        "000000000000001b1900000186dd6b8000000036114000000000000000000000"
        "00000000000000000000000000000000000000000000013f013f003600000002"
        "002c18000600ffffffffffff000000000000001b19fffe00000100010000007f"
        "00000000000000000000000000000000",
        "000000000000001b1900000186dd6b8000000036114000000000000000000000"
        "0000000000000000000000000000000000000000000001400140003600000802"
        "002c18000400000000000000000000000000001b19fffe00000100010000027f"
        "00000000000000000000000000000000"}},
      {1,
       1,
       {"000000000000001b190000018100a06486dd6b8000000040114020010db80000"
        "0000000000000000000100000000000000000000000000000000014001400040"
        "00000902003600000400000000000064000000000000001b19fffe0000010001"
        "0000037f0000000000000000000000000000000000000000000000000000",
        "000000000000001b190000018100a06486dd6b800000004a114020010db80000"
        "000000000000000000010000000000000000000000000000000001400140004a"
        "00000b0200401800043f000000000000000000000000001b19fffe0000010001"
        "00000000000000000000000000000025006406214e5d6e001b19fffe00000100"
        "0020000000000000",
        "000000000000001b190000018100a06486dd6b8000000036114020010db80000"
        "0000000000000000000100000000000000000000000000000000013f013f0036"
        "00000002002c18000600ffffffffffff000000000000001b19fffe0000010001"
        "0000007f00000000000000000000000000000000",
        "000000000000001b190000018100a06486dd6b8000000036114020010db80000"
        "0000000000000000000100000000000000000000000000000000014001400036"
        "00000802002c18000400000000000000000000000000001b19fffe0000010001"
        "0000027f00000000000000000000000000000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "vlan " << int(c.vlan) << " reflector " << int(c.reflector));
    // A new driver and a reset model keep the first case's pages and active page out of the
    // second.
    newDriver();
    ASSERT_EQ(fpgaOpen(0), 0);
    model_->reset();
    wire(c.vlan);
    ASSERT_EQ(templatesRamInit(ipv6EngineBuild(c.reflector)), 0);
    ASSERT_EQ(updateTemplate(0), 0);  // written into page 1, which becomes active
    std::uint32_t active = 0;
    ASSERT_EQ(fpgaGetActivePageCommand(&active), 0);
    EXPECT_EQ(active, 1u);
    for (std::size_t m = 0; m < 4; ++m) {
      const Message& msg = kMessages[m];
      Slot s = readSlot(kPage1, msg.slot, msg.frameLength + 4 * c.vlan);
      EXPECT_EQ(hex(s.bytes), c.images[m]) << msg.name;
      // The partial checksum is the UDP checksum of the frame as it stands (zero destination).
      EXPECT_EQ(s.meta[0] >> 16, udpChecksum(s.bytes, 14u + 4 * c.vlan)) << msg.name;
    }
  }
}

// Every message in every mode: metadata, the reflector-only fields and a checksum that a
// receiver would accept once the engine completes the frame.
TEST_F(TemplateTest, MetadataAndModeFields) {
  const std::vector<std::uint8_t> ownAddress = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (std::uint8_t vlan = 0; vlan < 2; ++vlan) {
    for (std::uint8_t reflector = 0; reflector < 2; ++reflector) {
      SCOPED_TRACE(testing::Message() << "vlan " << int(vlan) << " reflector " << int(reflector));
      newDriver();
      ASSERT_EQ(fpgaOpen(0), 0);
      model_->reset();
      wire(vlan);
      ASSERT_EQ(templatesRamInit(ipv6EngineBuild(reflector)), 0);
      ASSERT_EQ(loadTemplates(), 0);  // page 0 is active: written into page 1
      for (const Message& msg : kMessages) {
        const std::uint32_t frame = msg.frameLength + 4u * vlan;
        Slot s = readSlot(kPage1, msg.slot, frame);
        EXPECT_EQ(s.meta[0] & 0xFFFF, msg.controlWord | (vlan != 0 ? 0x0100u : 0u)) << msg.name;
        // The length in the metadata includes the tag but not the four tail bytes.
        EXPECT_EQ(s.meta[1], frame) << msg.name;
        EXPECT_EQ(s.meta[2], 0u) << msg.name;
        EXPECT_EQ(s.meta[3], 0u) << msg.name;
        EXPECT_EQ(s.meta[0] >> 16, udpChecksum(s.bytes, 14u + 4 * vlan)) << msg.name;
        const std::size_t src = 22 + 4 * vlan;
        const std::vector<std::uint8_t> source(s.bytes.begin() + static_cast<long>(src),
                                               s.bytes.begin() + static_cast<long>(src + 16));
        // In reflector mode the template carries interface 0's address; otherwise the field stays
        // zero.
        EXPECT_EQ(source, reflector != 0 ? ownAddress : std::vector<std::uint8_t>(16, 0)) << msg.name;
        if (vlan != 0) {
          const std::uint16_t tci = static_cast<std::uint16_t>((s.bytes[14] << 8) | s.bytes[15]);
          // 100 is 0x0064 and 5 << 13 is 0xA000. Without a source interface the tag control field
          // stays zero.
          EXPECT_EQ(tci, reflector != 0 ? 0xA064 : 0) << msg.name;
        }
        EXPECT_EQ(word(kPage0 + msg.slot), 0u) << "the active page is left alone";
      }
    }
  }
}

TEST_F(TemplateTest, SyncGoesToTheInactivePage) {
  ASSERT_EQ(templatesRamInit(ipv6GmBuild()), 0);
  ASSERT_EQ(writeSyncTemplate(), 0);
  // The Sync slot starts at 512, and its second metadata word holds the frame length.
  EXPECT_EQ(word(kPage1 + 512 + 4), 108u);
  EXPECT_EQ(word(kPage1 + 512) & 0xFFFF, 0x8660u);
  EXPECT_EQ(word(kPage0 + 512 + 4), 0u);

  // Switching the active page by hand sends the same write to the other page.
  ASSERT_EQ(fpgaSetActivePageCommand(1), 0);
  ASSERT_EQ(writeSyncTemplate(), 0);
  EXPECT_EQ(word(kPage0 + 512 + 4), 108u);
}

// Each update writes the page the engine is not using and then makes it the active one.
TEST_F(TemplateTest, UpdatesAlternatePages) {
  ASSERT_EQ(templatesRamInit(ipv6GmBuild()), 0);
  std::uint32_t page = 0;
  for (std::uint32_t expected : {1u, 0u, 1u}) {
    // A new class each round shows that the page was written in this round and does not still hold
    // the image from two rounds before.
    clock_.clockClass = static_cast<std::uint8_t>(clock_.clockClass + 1);
    ASSERT_EQ(updateTemplate(0), 0);
    ASSERT_EQ(fpgaGetActivePageCommand(&page), 0);
    EXPECT_EQ(page, expected);
    Slot s = readSlot(expected == 1 ? kPage1 : kPage0, kTemplateSlotAnnounce, 128);
    EXPECT_EQ(s.bytes[110], clock_.clockClass);
  }
  // Any other mode leaves the change to the engine through the toggle bit.
  ASSERT_EQ(updateTemplate(1), 0);
  ASSERT_EQ(fpgaGetActivePageCommand(&page), 0);
  EXPECT_EQ(page, 0u);
  EXPECT_EQ(word(0) & kCmdToggle, 0u);
}

TEST_F(TemplateTest, FailedWriteKeepsTheActivePage) {
  ASSERT_EQ(templatesRamInit(ipv6GmBuild()), 0);
  ASSERT_EQ(updateTemplate(0), 0);  // page 1 active
  // Drops earlier messages, so the ones checked below come from the failing update.
  clearErrors();
  FaultPlan plan;
  // Page 1 is active, so the update writes page 0: 0x10000 + 0x200 + 16 + 8 = 0x10218, the third
  // image word.
  plan.failAll(kFpgaWriteRequest, kPage0 + 512 + 16 + 8).install();  // an image word of the Sync
  EXPECT_EQ(updateTemplate(0), -1);
  std::uint32_t page = 0;
  ASSERT_EQ(fpgaGetActivePageCommand(&page), 0);
  EXPECT_EQ(page, 1u);
  // The failure is reported at each level it passes through: the word, the message, the load and
  // the update.
  EXPECT_TRUE(logged("writing template to Addr: 0x10218 failed"));
  EXPECT_TRUE(logged("writing Sync template to Addr: 0x10200 failed"));
  EXPECT_TRUE(logged("loading templates failed"));
  EXPECT_TRUE(logged("updating template failed"));
}

TEST_F(TemplateTest, FailedPageReadNamesNoAddress) {
  ASSERT_EQ(templatesRamInit(ipv6GmBuild()), 0);
  // templatesRamInit writes both pages, so counting starts after it.
  model_->reset_counts();
  FaultPlan plan;
  // Register 0 is the command word; when it cannot be read, the active page is unknown.
  plan.failAll(kFpgaReadRequest, 0).install();
  EXPECT_EQ(loadTemplates(), -1);
  EXPECT_TRUE(logged("writing Announce template to Addr: 0x0 failed"));
  // Without knowing which page is in use, nothing may be written to either.
  EXPECT_EQ(writes(), 0u);
}

TEST_F(TemplateTest, FailedMetadataWriteIsNamed) {
  ASSERT_EQ(templatesRamInit(ipv6GmBuild()), 0);
  FaultPlan plan;
  // The Announce slot is at 256 and this is its second metadata word: 0x18000 + 0x100 + 4 =
  // 0x18104.
  plan.failAll(kFpgaWriteRequest, kPage1 + 256 + 4).install();
  EXPECT_EQ(writeAnnounceTemplate(), -1);
  EXPECT_TRUE(logged("writing metadata to Addr: 0x18104 failed"));
  EXPECT_TRUE(logged("writing Announce template to Addr: 0x18100 failed"));
}

// The correctionField carries nanoseconds << 16 and is written only by an update.
TEST_F(TemplateTest, CorrectionsArriveWithAnUpdate) {
  // The two extremes show that the value is widened before the shift: INT32_MIN has ffff in front,
  // INT32_MAX has 0000.
  const struct {
    std::int32_t ns;
    const char* field;
  } cases[] = {
      {-1, "ffffffffffff0000"},        {100, "0000000000640000"},       {0, "0000000000000000"},
      {INT32_MIN, "ffff800000000000"}, {INT32_MAX, "00007fffffff0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    api_.syncCorrection = c.ns;
    api_.delayCorrection = c.ns;
    // Rebuilds the images with a zero correction; otherwise the value of the case before would
    // show up in the first check.
    ASSERT_EQ(templatesRamInit(ipv6GmBuild()), 0);
    ASSERT_EQ(loadTemplates(), 0);
    std::uint32_t page = 0;
    ASSERT_EQ(fpgaGetActivePageCommand(&page), 0);
    // Each case ends with a page switch, so the inactive page alternates and has to be asked for.
    const std::uint32_t inactive = page == 1 ? kPage0 : kPage1;
    auto field = [this](std::uint32_t pageStart, std::uint32_t slot, std::uint32_t frame) {
      Slot s = readSlot(pageStart, slot, frame);
      // Bytes 70 to 77 are the correctionField of an untagged frame.
      return hex(std::vector<std::uint8_t>(s.bytes.begin() + 70, s.bytes.begin() + 78));
    };
    // A load without an update does not refresh the images, so the correction is still zero.
    EXPECT_EQ(field(inactive, kTemplateSlotSync, 108), "0000000000000000");
    ASSERT_EQ(updateTemplate(0), 0);
    // The update writes to the page that was inactive before it, the same one the load used, and
    // then makes it active.
    const std::uint32_t written = inactive;
    EXPECT_EQ(field(written, kTemplateSlotSync, 108), c.field);
    EXPECT_EQ(field(written, kTemplateSlotDelayResp, 118), c.field);
    // A Follow_Up does not take the daemon's corrections.
    EXPECT_EQ(field(written, kTemplateSlotFollowUp, 108), "0000000000000000");
  }
}

// The daemon's getters write nothing while its protocol environment is not running: the
// template keeps the bytes it had.
TEST_F(TemplateTest, DaemonValuesKeptWhileNotRunning) {
  api_.running = 0;
  ASSERT_EQ(templatesRamInit(ipv6GmBuild()), 0);
  ASSERT_EQ(loadTemplates(), 0);
  Slot s = readSlot(kPage1, kTemplateSlotAnnounce, 128);
  EXPECT_EQ(s.bytes[66], 0);   // domain of a fresh image
  EXPECT_EQ(s.bytes[109], 0);  // priority1

  api_.running = 1;
  ASSERT_EQ(updateTemplate(0), 0);
  // The load above did not switch pages, so this update wrote page 1 again.
  s = readSlot(kPage1, kTemplateSlotAnnounce, 128);
  EXPECT_EQ(s.bytes[109], 100);
  EXPECT_EQ(s.bytes[114], 110);
  EXPECT_EQ(s.bytes[66], 0) << "the domain is taken only when the templates are built";

  api_.running = 0;
  // A changed priority must not come through while the environment is stopped.
  api_.priority1 = 50;
  ASSERT_EQ(updateTemplate(0), 0);
  // Page 1 is active by now, so this update went to page 0. The 100 comes from the image in
  // memory, not from the earlier page contents.
  s = readSlot(kPage0, kTemplateSlotAnnounce, 128);
  EXPECT_EQ(s.bytes[109], 100);
}

TEST_F(TemplateTest, InitZeroesBothPages) {
  // The last word of page 0 and the first of page 1, to catch a range that stops short or starts
  // late.
  setWord(kPage0 + 0xFFC, 0xDEADBEEF);
  setWord(kPage1, 0xDEADBEEF);
  ASSERT_EQ(templatesRamInit(ipv6GmBuild()), 0);
  EXPECT_EQ(word(kPage0 + 0xFFC), 0u);
  EXPECT_EQ(word(kPage1), 0u);
  // Two pages of 4096 bytes are 2 * 1024 words; building the images adds no register writes.
  EXPECT_EQ(writes(), 2048u);

  FaultPlan plan;
  // A failure in the second page has to be reported under that page's own name.
  plan.failAll(kFpgaWriteRequest, kPage1 + 8).install();
  EXPECT_EQ(templatesRamInit(ipv6GmBuild()), -1);
  EXPECT_TRUE(logged("templates ram page1 init error"));
}

}  // namespace
}  // namespace ptpengine::test
