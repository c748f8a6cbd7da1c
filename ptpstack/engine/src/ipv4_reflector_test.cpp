// The IPv4 reflector's build of the driver against the FPGA model: the words it leaves in the
// engine's client RAM, hash records, filters, protocol entries and template pages.
#include "ptpengine/ipv4_reflector.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "platform/codec.h"
#include "ptpengine/build.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/client_record20.h"
#include "ptpengine/control.h"
#include "ptpengine/hash.h"
#include "ptpengine/reflector_layout.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace ptpengine::test {
namespace {

// An address as the daemon's interface table and the node layer give it: the IPv4 address in the
// first four bytes.
std::array<std::uint8_t, 16> address16(const char* text) {
  std::array<std::uint8_t, 16> out{};
  plat::put_be32(out.data(), ipv4(text));
  return out;
}

// Fixture for the tests of this build: interface 1 is a configured tagged interface, the clock
// sources are fakes, and client RAM, scheduler and hash RAM are set up for the reflector layout
// before each test body runs. Tests then program the model through the driver and compare raw
// words, so an expected value here is a bit-exact statement of the layout.
class Ipv4ReflectorTest : public EngineTest {
 protected:
  // The base fixture has to run first, because init() already writes through the driver and uses
  // the model. The sources are wired before init() so that they are in place for whatever the
  // driver reads from then on.
  void SetUp() override {
    EngineTest::SetUp();
    api_.ifaces[1].configured = true;
    api_.ifaces[1].ipv6 = address16("192.168.1.11");
    // Together these give the tag control word that the template test looks for: priority 5 in
    // bits 13-15 and VLAN 1160 (0x488) below it, 0xA488. They are present in untagged runs as
    // well; the vlanMode source decides whether a tag is used.
    api_.ifaces[1].vlanId = 1160;
    api_.ifaces[1].vlanPriority = 5;
    wire(0);
    init();
  }

  // Sources of a clock with the flags of flagField_ (two-step unless said), domain 24.
  void wire(std::uint8_t vlan, std::uint8_t twoStep = 1, std::uint8_t addressing = kAddressingUnicast) {
    // The driver calls these sources after wire() has returned, so the arguments are captured by
    // value. A capture by reference would leave the lambdas reading dead parameters. Calling
    // wire() again replaces the sources, which is how a test changes VLAN, step mode or addressing
    // midway.
    useSources({
        .vlanMode = [vlan] { return vlan; },
        .addressingMode = [addressing] { return addressing; },
        .domain = [](std::uint8_t* out) { *out = 24; },
        .macAddress = [](std::array<std::uint8_t, 6>& mac) { mac = {0x02, 0, 0, 0, 0, 0x02}; },
        .hopLimit = [] { return std::uint8_t{64}; },
        .twoStep = [twoStep] { return twoStep; },
        .clockValues =
            [this] {
              // Built afresh on each call and read through this, so a change to flagField_ reaches
              // the next read without wiring again.
              TemplateClockValues v;
              v.flagField = flagField_;
              return v;
            },
        .daemonValues = stackDaemonValues(),
        .interfaceValues = stackInterfaceValues(),
    });
  }

  // The ASSERTs return from init() alone. When it is called from SetUp, a failure also keeps the
  // test body from running; when a test calls it again, that test goes on after the failure.
  void init() {
    ASSERT_EQ(clientRamInit(0, ipv4ReflectorBuild()), 0);
    ASSERT_EQ(schedulerInit(), 0);
    ASSERT_EQ(hashRamInit(), 0);
    // Setup itself writes registers and may log, so counts and errors are cleared last. Tests that
    // look at writes() or logged() then see what they caused themselves.
    model_->reset_counts();
    clearErrors();
  }

  // A client with no record yet: its clientRamOffset is still 0, which cannot be a real record
  // because records start at 128. The MAC and the sequence ids have distinct bytes so that a
  // swapped half-word or byte shows in the packed words; the ids 0x0102 and 0x0304 pack to
  // 0x03040102.
  static PacketEngineClient client(const char* address = "192.168.1.10") {
    PacketEngineClient c;
    const std::array<std::uint8_t, 16> a = address16(address);
    std::copy(a.begin(), a.end(), c.address.begin());
    c.macAddress = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    c.ifIndex = 1;
    c.logAnnounceInterval = 1;
    c.logSyncInterval = -4;
    c.logDelayRespInterval = -4;
    c.announceSequenceId = 0x0102;
    c.syncSequenceId = 0x0304;
    return c;
  }

  // The start is a byte address and the count is in 32-bit words, so words(start, 6) covers 24
  // bytes.
  std::vector<std::uint32_t> words(std::uint32_t start, std::uint32_t count) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < count; ++i) {
      out.push_back(word(start + 4 * i));
    }
    return out;
  }
  // The count is in words, not bytes: 256 words cover 1024 bytes, which is eight 128-byte filters.
  // Tests fill with a non-zero pattern so that both a missing write of 0 and a write past the end
  // become visible.
  void fill(std::uint32_t address, std::uint32_t count, std::uint32_t value) {
    for (std::uint32_t i = 0; i < count; ++i) {
      setWord(address + 4 * i, value);
    }
  }

  std::uint16_t flagField_ = 0x0608;  // unicast, two-step, PTP timescale
  ptp2::testing::FakeDaemonApi api_;
  // Must stay below api_: members are constructed in declaration order and destroyed in reverse,
  // so the fake exists for as long as this object refers to it.
  ptp2::ScopedDaemonApi scoped_{api_};
};

// ---- Client RAM ------------------------------------------------------------------------------------

// Both descriptor sets and the reserved record, over words that held something else before.
TEST_F(Ipv4ReflectorTest, DescriptorSetsAndReservedRecord) {
  // Entries are packed two to a word, the first in the low half. Untagged set 1 starts 0x0300,
  // 0x0301, giving 0x03010300. Its last entry is (11 + 1) << 11 = 0x6000 with 0x0400, 0x0300 and
  // half-word 0x25, so 0x6725. With a tag, the address and control entries move up by two
  // half-words (0x0F to 0x11, 0x25 to 0x27), while the MAC entries stay, since the destination MAC
  // lies ahead of the tag.
  const struct {
    std::uint8_t vlan;
    std::vector<std::uint32_t> sets;  // set 1 at +0, set 2 at +12
  } cases[] = {
      {0, {0x03010300, 0x030F0302, 0x67250310, 0x63016300, 0x630F6302, 0x67256310}},
      {1, {0x03010300, 0x03110302, 0x67270312, 0x63016300, 0x63116302, 0x67276312}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "vlan " << int(c.vlan));
    // 40 words reach byte 159, past the reserved record at 64-83. With all bits set beforehand,
    // the zeros expected in that record prove that they were written.
    fill(kClientRam, 40, 0xFFFFFFFF);
    ASSERT_EQ(ipv4ReflectorBuild().programClientHeader(c.vlan), 0);
    EXPECT_EQ(words(kClientRam, 6), c.sets);
    EXPECT_EQ(words(kClientRam + 24, 10), std::vector<std::uint32_t>(10, 0xFFFFFFFF)) << "24-63 left alone";
    // The sixth word, at 84, lies just past the record and must keep the fill pattern; a build
    // with a longer record size would clear it.
    EXPECT_EQ(words(kClientRam + 64, 6), (std::vector<std::uint32_t>{0x80000000, 0, 0, 0, 0, 0xFFFFFFFF}))
        << "a 20-byte reserved record";
  }
  EXPECT_EQ(getClientRecordSize(), 20u);
}

// Each fault hits the second word of a block, so the first word has been written and the rest must
// not be. A failure in set 1 stops before set 2 at +12, and one in set 2 stops before the reserved
// record at +64. The result of the reserved record is not passed on by programClientHeader, hence
// the 0 in the third case.
TEST_F(Ipv4ReflectorTest, HeaderWriteFailures) {
  const struct {
    std::uint32_t address;
    std::int32_t result;
    const char* message;
    std::uint32_t untouched;  // a later word the failure leaves alone
  } cases[] = {
      {kClientRam + 4, -1, "reg write failed on programming client header", kClientRam + 12},
      {kClientRam + 16, -1, "reg write failed on programming client header", kClientRam + 64},
      // The reserved record's failure is logged and the header still counts as written.
      {kClientRam + 68, 0, "reg write failed on outbound client write", kClientRam + 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    fill(kClientRam, 24, 0x5A5A5A5A);
    clearErrors();
    FaultPlan plan;
    plan.failAll(kFpgaWriteRequest, c.address).install();
    EXPECT_EQ(ipv4ReflectorBuild().programClientHeader(0), c.result);
    EXPECT_TRUE(logged(c.message));
    EXPECT_EQ(word(c.untouched), 0x5A5A5A5Au);
  }
}

// Records from 128 in steps of 20, never the reserved slot, with the client's MAC and address
// (none for a hybrid client) and its Announce control word.
TEST_F(Ipv4ReflectorTest, Records) {
  // Writes the reserved record at 64, whose five words are compared again after the clients are
  // programmed to show that no client was given its slot.
  ASSERT_EQ(ipv4ReflectorBuild().programClientHeader(0), 0);
  const struct {
    const char* what;
    std::uint8_t hybrid;
    std::int32_t type;
    std::uint32_t offset;
    std::vector<std::uint32_t> words;
  } cases[] = {
      {"unicast", 0, kMsgAnnounce, 128, {0x80000000, 0x03040102, 0x22330011, 0xC0A84455, 0x0501010A}},
      {"hybrid", 1, kMsgSync, 148, {0x80000000, 0x03040102, 0, 0, 0x05010000}},
      {"by Delay_Resp", 0, kMsgDelayResp, 168, {0x80000000, 0x03040102, 0x22330011, 0xC0A84455, 0x0501010A}},
  };
  std::vector<PacketEngineClient> clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object each time, with offset 0, so each case gets its own record although the address
    // is the same. The driver tells an existing record by the offset in the client, not by looking
    // for the address.
    PacketEngineClient cl = client();
    cl.hybrid = c.hybrid;
    ASSERT_EQ(programClient(cl, c.type, 0), 0);
    EXPECT_EQ(cl.clientRamOffset, c.offset);
    EXPECT_EQ(words(kClientRam + c.offset, 5), c.words);
    // Copied after programClient has stored the offset in it; removal needs that offset to find
    // the record.
    clients.push_back(cl);
  }
  EXPECT_EQ(words(kClientRam + 64, 5), (std::vector<std::uint32_t>{0x80000000, 0, 0, 0, 0}));
  // Frees the middle slot. The search starts again from the lowest slot, so the next client gets
  // 148 and not 188, the slot after the last one used.
  ASSERT_EQ(removeClient(clients[1]), 0);
  PacketEngineClient next = client("192.168.1.20");
  ASSERT_EQ(programClient(next, kMsgAnnounce, 0), 0);
  EXPECT_EQ(next.clientRamOffset, 148u) << "first free";
}

// The last slot is the last one that ends below the end of the client RAM; then none is left.
TEST_F(Ipv4ReflectorTest, LastSlot) {
  // Slots are numbered from 0, so the last begins 20 * (count - 1) bytes after 128. The strict
  // comparison below means that a slot ending exactly at the end of the RAM is not counted.
  const std::uint32_t last = 128 + 20 * (ipv4refl::kClientRamSlots - 1);
  EXPECT_LT(last + 20, kClientRamEnd - kClientRam);
  EXPECT_GE(last + 40, kClientRamEnd - kClientRam);
  // Bit 31 of word 0 is enough to mark a slot as taken. These words are set in the model behind
  // the driver's back, so the test also shows that the search reads the RAM and does not rely on a
  // list kept by the driver.
  for (std::uint32_t offset = 128; offset < last; offset += 20) {
    setWord(kClientRam + offset, 0x80000000);  // taken, as a program before this one left them
  }
  PacketEngineClient c = client();
  ASSERT_EQ(programClient(c, kMsgAnnounce, 0), 0);
  EXPECT_EQ(c.clientRamOffset, last);
  PacketEngineClient none = client("192.168.1.20");
  // From here writes() counts the refused start alone. It must fail before touching a register and
  // leave the offset at 0, so the client still reads as having no record.
  model_->reset_counts();
  EXPECT_EQ(programClient(none, kMsgAnnounce, 0), -1);
  EXPECT_TRUE(logged("client address failure"));
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(none.clientRamOffset, 0u);
}

// A start for a client that has a record: Sync and Delay_Resp write words 2-4 back unchanged,
// Announce refreshes its control word; each adds its own entry.
TEST_F(Ipv4ReflectorTest, StartOnAnExistingRecord) {
  // The first start creates the record; the ones after it find a non-zero offset and go through
  // refreshClientRecord, which reads the record, changes the control word for Announce only, and
  // writes it back.
  PacketEngineClient c = client();
  ASSERT_EQ(programClient(c, kMsgAnnounce, 0), 0);
  const std::uint32_t rec = kClientRam + c.clientRamOffset;
  const std::vector<std::uint32_t> before = words(rec, 5);
  // Makes the client differ from its record. If Sync or Delay_Resp recomputed the control word,
  // word 4 would show interval 0xFE where 0x01 is expected.
  c.logAnnounceInterval = -2;  // not the record's any more

  const struct {
    std::int32_t type;
    std::uint32_t word4;
  } cases[] = {
      {kMsgSync, before[4]},
      {kMsgDelayResp, before[4]},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    std::vector<std::uint32_t> written;
    // Notes the address of each client RAM write in order and passes every request on to the
    // model, so the driver behaves as usual. Comparing contents alone could not show a write-back
    // of unchanged words.
    driver().routeRequests([&written](int fd, unsigned req, FpgaRegAccess* access) {
      if (req == kFpgaWriteRequest && access->address >= kClientRam && access->address < kClientRamEnd) {
        written.push_back(access->address);
      }
      return plat::fpga::request(fd, req, access);
    });
    ASSERT_EQ(programClient(c, k.type, 0), 0);
    // The hook holds a reference to written, which ends with this iteration, so it has to be
    // removed before then.
    driver().routeRequests(nullptr);
    // Words 0 and 1 are absent: the valid bit and the sequence ids are not rewritten for a client
    // that already has a record.
    EXPECT_EQ(written, (std::vector<std::uint32_t>{rec + 8, rec + 12, rec + 16}));
    EXPECT_EQ(words(rec, 4), std::vector<std::uint32_t>(before.begin(), before.begin() + 4));
    EXPECT_EQ(word(rec + 16), k.word4);
  }
  // The Sync start has added a scheduler entry and the Delay_Resp start a hash record, each stored
  // as an offset in the client.
  EXPECT_NE(c.syncSchOffset, 0u);
  EXPECT_NE(c.hashRecordOffset, 0u);

  // A second Announce start goes through the check and refreshes the control word.
  ASSERT_EQ(programClient(c, kMsgAnnounce, 0), 0);
  // Control 5 and interval -2 as a byte, 0xFE, make the top half 0x05FE; the low half is still the
  // end of the address, 0x010A.
  EXPECT_EQ(word(rec + 16), 0x05FE010Au);
  // A first Announce start on a record made by Sync refreshes it too.
  PacketEngineClient d = client("192.168.1.20");
  ASSERT_EQ(programClient(d, kMsgSync, 0), 0);
  // Clears the control half so that the refresh is visible. The low half is set to 0x010A although
  // this client's address ends in 0x0114; finding 0x010A afterwards shows that the address is read
  // back from the RAM and not rebuilt from the client.
  setWord(kClientRam + d.clientRamOffset + 16, 0x0000010A);
  d.logAnnounceInterval = 3;
  ASSERT_EQ(programClient(d, kMsgAnnounce, 0), 0);
  EXPECT_EQ(word(kClientRam + d.clientRamOffset + 16), 0x0503010Au);
}

// Hash record word 0 carries the reflector layout's fixed bits; the rest is the IPv4 build's.
TEST_F(Ipv4ReflectorTest, HashAndSchedulerWords) {
  // Bits 8-15 of word 0 hold the request rate, 0x14 = 20, for the unicast client; for the hybrid
  // client they are 0. The other bits are the same in both cases.
  const struct {
    const char* what;
    std::uint8_t hybrid;
    std::uint32_t hashWord0;
  } cases[] = {
      {"unicast", 0, 0x80801400},  // 20 Delay_Req a second at interval -4
      {"hybrid", 1, 0x80800000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh driver per case, so that both clients land in slot 128 and one set of expected words
    // fits both. The device must be opened before init() can write to it.
    newDriver();
    ASSERT_EQ(fpgaOpen(0), 0);
    init();
    PacketEngineClient cl = client();
    cl.hybrid = c.hybrid;
    ASSERT_EQ(programClient(cl, kMsgSync, 0), 0);
    ASSERT_EQ(programClient(cl, kMsgDelayResp, 0), 0);
    ASSERT_EQ(cl.clientRamOffset, 128u);
    EXPECT_EQ(words(kScheduler + cl.syncSchOffset, 2), (std::vector<std::uint32_t>{0xC0C001FC, 0x00800020}));
    EXPECT_EQ(words(kHashRecords + cl.hashRecordOffset, 8),
              (std::vector<std::uint32_t>{c.hashWord0, 128 / 4, 0x0A01A8C0, 0, 0, 0, 0, 0}));
  }
}

// ---- Filters ---------------------------------------------------------------------------------------

// The four filters word for word, domain 24 (words not listed are 0).
TEST_F(Ipv4ReflectorTest, GoldenFilters) {
  using Words = std::map<std::uint32_t, std::uint32_t>;
  // Builds words 16 onwards, one frame half-word index in the top half of each: 0x17 becomes
  // 0x00170000 in word 16.
  auto captures = [](std::vector<std::uint32_t> indexes) {
    Words w;
    for (std::uint32_t i = 0; i < indexes.size(); ++i) {
      w[16 + i] = indexes[i] << 16;
    }
    return w;
  };
  // Takes the base map by value, so the shared capture lists stay unchanged when a case adds its
  // own words.
  auto with = [](Words base, const Words& more) {
    for (const auto& [k, v] : more) {
      base[k] = v;
    }
    return base;
  };
  // Indexed by VLAN mode. The tag is four bytes long, so each index is two higher in the second
  // list: 0x17 becomes 0x19 and 0x24 becomes 0x26.
  const Words request[2] = {
      captures({0x17, 0x19, 0x1A, 0x1B, 0x1C, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24}),
      captures({0x19, 0x1B, 0x1C, 0x1D, 0x1E, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26}),
  };
  // The same captures as for a request, preceded by the sender's MAC (half-words 3-5) and IPv4
  // address (0x0D and 0x0E). The MAC lies ahead of the tag and keeps its index in both lists,
  // while the address moves to 0x0F and 0x10.
  const Words sender[2] = {
      captures({0x03, 0x04, 0x05, 0x0D, 0x0E, 0x17, 0x19, 0x1A, 0x1B, 0x1C, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24}),
      captures({0x03, 0x04, 0x05, 0x0F, 0x10, 0x19, 0x1B, 0x1C, 0x1D, 0x1E, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26}),
  };
  // The untagged blocker matches EtherType 0x0800 at half-word 6 and protocol 17 (0x11) at 0x0B.
  // The tagged one matches 0x8100 at 6, then the same two values two half-words later. Word 0 is
  // not listed and so must be 0: loading the filters leaves both blockers off until setUdpBlockers
  // turns them on.
  const Words blockers[2] = {{{1, 0x0F060800}, {2, 0xA30B0011}}, {{1, 0x0F068100}, {2, 0x0F080800}, {3, 0xA30D0011}}};
  // Words 1-3 compare half-words: 0x12 with UDP port 319 (0x013F), 0x15 with a Delay_Req of PTP
  // version 2 (0x0102), and 0x17 with domain 24 (0x18 in the high byte). With a tag they sit at
  // 0x14, 0x17 and 0x19. The step mode shows in the reflector filter alone, as bit 31 of word 15.
  const struct {
    std::uint8_t vlan;
    std::uint8_t twoStep;
    Words delayReq;
    Words reflector;
  } cases[] = {
      {0, 1, with(request[0], {{0, 0x80000020}, {1, 0x0F12013F}, {2, 0x05150102}, {3, 0xCC171800}}),
       with(sender[0],
            {{0, 0x90000010}, {1, 0x0F12013F}, {2, 0x05150102}, {3, 0xBC171800}, {14, 0x8100}, {15, 0x81C08180}})},
      {0, 0, with(request[0], {{0, 0x80000020}, {1, 0x0F12013F}, {2, 0x05150102}, {3, 0xCC171800}}),
       with(sender[0],
            {{0, 0x90000010}, {1, 0x0F12013F}, {2, 0x05150102}, {3, 0xBC171800}, {14, 0x8100}, {15, 0x01C08180}})},
      {1, 1, with(request[1], {{0, 0x80000010}, {1, 0x0F14013F}, {2, 0x05170102}, {3, 0xCC191800}}),
       with(sender[1],
            {{0, 0x90000010}, {1, 0x0F14013F}, {2, 0x05170102}, {3, 0xBC191800}, {14, 0x8100}, {15, 0x81C08180}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "vlan " << int(c.vlan) << " two-step " << int(c.twoStep));
    wire(c.vlan, c.twoStep);
    fill(kFilters, 256, 0xFFFFFFFF);
    ASSERT_EQ(ipv4ReflectorBuild().loadFilters(), 0);
    // The filters are 128 bytes, or 32 words, apart. Both blockers are expected in every case,
    // because they are loaded whatever the VLAN mode is.
    const std::pair<std::uint32_t, const Words*> filters[] = {{0, &c.delayReq},
                                                              {128, &c.reflector},
                                                              {256, &blockers[0]},
                                                              {384, &blockers[1]}};
    for (const auto& [offset, expected] : filters) {
      for (std::uint32_t w = 0; w < 32; ++w) {
        const auto it = expected->find(w);
        EXPECT_EQ(word(kFilters + offset + 4 * w), it == expected->end() ? 0u : it->second)
            << "filter +" << offset << " word " << w;
      }
    }
    EXPECT_EQ(word(kFilters + 512), 0xFFFFFFFFu) << "no fifth filter";
  }
}

// Filters are written in the order +0, +128, +256, +384; the first failure ends it.
TEST_F(Ipv4ReflectorTest, FilterWriteFailureStopsTheLoad) {
  // The message tells the two blockers apart, while the request and reflector filters share one.
  // The fault is on the third word of each filter, so it strikes in the middle of one.
  const struct {
    std::uint32_t offset;
    const char* message;
  } cases[] = {
      {0, "PTP: loading filter failed"},
      {128, "PTP: loading filter failed"},
      {256, "PTP: loading UDP blocker filter failed"},
      {384, "PTP: loading UDP vlan blocker filter failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // 160 words reach past +512, so the check below also works for the last filter, where the next
    // position is beyond the set.
    fill(kFilters, 160, 0x5A5A5A5A);
    clearErrors();
    FaultPlan plan;
    plan.failAll(kFpgaWriteRequest, kFilters + c.offset + 8).install();
    EXPECT_EQ(ipv4ReflectorBuild().loadFilters(), -1);
    EXPECT_TRUE(logged(c.message));
    EXPECT_EQ(word(kFilters + c.offset + 128), 0x5A5A5A5Au) << "the next filter is not written";
  }
}

TEST_F(Ipv4ReflectorTest, UdpBlockers) {
  // setUdpBlockers takes no build, so it uses the blocker offsets of the one given to the engine
  // here.
  ASSERT_EQ(packetEngineInit(0, 0, ipv4ReflectorBuild()), 0);
  ASSERT_EQ(ipv4ReflectorBuild().loadFilters(), 0);
  // On, off and on again, the last time with 0xFF: any non-zero value blocks, and the register
  // gets the same 0x80000000 as for 1.
  const struct {
    std::uint8_t block;
    std::uint32_t word0;
  } cases[] = {{1, 0x80000000}, {0, 0}, {0xFF, 0x80000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.block));
    ASSERT_EQ(setUdpBlockers(c.block), 0);
    EXPECT_EQ(word(kFilters + 256), c.word0);
    EXPECT_EQ(word(kFilters + 384), c.word0);
    EXPECT_EQ(word(kFilters + 128), 0x90000010u) << "the reflector filter is no blocker";
    EXPECT_EQ(word(kFilters + 512), 0u);
  }
}

// ---- Protocol entries ------------------------------------------------------------------------------

std::vector<std::uint32_t> entryWordsOfUnits(std::vector<std::uint16_t> units) {
  // An entry is 32 half-words (64 bytes), with 0xFFFF in the unused ones. They pack low half
  // first, so 0x3FA4, 0xC800 becomes 0xC8003FA4.
  units.resize(32, 0xFFFF);
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < 32; i += 2) {
    out.push_back(std::uint32_t{units[i + 1]} << 16 | units[i]);
  }
  return out;
}

// Both sets in full: the normal set is the IPv4 build's unicast entries (even in hybrid
// addressing), the reflector set answers the sender.
TEST_F(Ipv4ReflectorTest, ProtocolSets) {
  // A normal entry lies at 64 * (messageType + 1) and its reflector entry 960 bytes higher:
  // Delay_Resp (9) is at 640 and 1600, Sync (0) at 64 and 1024. The low byte of most units is a
  // frame half-word, which grows by 2 with a tag, as 0x0326 does to 0x0328. The reflector entries
  // begin with the destination MAC (0x4700, 0x4B01, 0x4F02), which does not move, and the
  // destination address (0x530F, 0x5710), which does.
  const struct {
    std::uint8_t vlan;
    std::uint32_t offset;
    std::vector<std::uint16_t> units;
  } cases[] = {
      {0, 768, {0x3FA4, 0xC800, 0x0326, 0x0727, 0x0B28, 0x0F29, 0x132A}},
      {0, 64, {0x43A4, 0xC800, 0x0326, 0x0727, 0x0B28, 0x0F29, 0x132A}},
      {0, 576, {0x4324, 0x1726, 0x1B27, 0x1F28, 0x2329, 0x272A}},
      {0,
       640,
       {0x4617, 0x4B19, 0x4F1A, 0x531B, 0x571C, 0x6F24, 0x2B26, 0x2F27, 0x3328, 0x3729, 0x3B2A, 0x5B2B, 0x5F2C, 0x632D,
        0x672E, 0x6B2F}},
      {0, 1024, {0x4700, 0x4B01, 0x4F02, 0x530F, 0x5710, 0x8324, 0xC800, 0x0326, 0x0727, 0x0B28, 0x0F29, 0x132A}},
      {0, 1536, {0x4700, 0x4B01, 0x4F02, 0x530F, 0x5710, 0x8324, 0x1726, 0x1B27, 0x1F28, 0x2329, 0x272A}},
      {0, 1600, {0x4700, 0x4B01, 0x4F02, 0x530F, 0x5710, 0x5B17, 0x5F19, 0x631A, 0x671B, 0x6B1C, 0x8324,
                 0x2B26, 0x2F27, 0x3328, 0x3729, 0x3B2A, 0x6F2B, 0x732C, 0x772D, 0x7B2E, 0x7F2F}},
      {1, 768, {0x3FA6, 0xC800, 0x0328, 0x0729, 0x0B2A, 0x0F2B, 0x132C}},
      {1,
       640,
       {0x4619, 0x4B1B, 0x4F1C, 0x531D, 0x571E, 0x6F26, 0x2B28, 0x2F29, 0x332A, 0x372B, 0x3B2C, 0x5B2D, 0x5F2E, 0x632F,
        0x6730, 0x6B31}},
      {1, 1024, {0x4700, 0x4B01, 0x4F02, 0x5311, 0x5712, 0x8326, 0xC800, 0x0328, 0x0729, 0x0B2A, 0x0F2B, 0x132C}},
      {1, 1536, {0x4700, 0x4B01, 0x4F02, 0x5311, 0x5712, 0x8326, 0x1728, 0x1B29, 0x1F2A, 0x232B, 0x272C}},
      {1, 1600, {0x4700, 0x4B01, 0x4F02, 0x5311, 0x5712, 0x5B19, 0x5F1B, 0x631C, 0x671D, 0x6B1E, 0x8326,
                 0x2B28, 0x2F29, 0x332A, 0x372B, 0x3B2C, 0x6F2D, 0x732E, 0x772F, 0x7B30, 0x7F31}},
  };
  for (std::uint8_t addressing : {kAddressingUnicast, kAddressingHybrid}) {
    for (std::uint8_t vlan = 0; vlan < 2; ++vlan) {
      wire(vlan, 1, addressing);
      fill(kProtocol, 512, 0x5A5A5A5A);
      ASSERT_EQ(ipv4ReflectorBuild().loadProtocolRam(), 0);
      for (const auto& c : cases) {
        if (c.vlan == vlan) {
          EXPECT_EQ(words(kProtocol + c.offset, 16), entryWordsOfUnits(c.units))
              << "addressing " << int(addressing) << " vlan " << int(vlan) << " entry +" << c.offset;
        }
      }
      // 1728 = 768 + 960 is where a reflector entry for Announce would lie. The load must skip it,
      // so the fill pattern survives.
      EXPECT_EQ(word(kProtocol + 1728), 0x5A5A5A5Au) << "no reflector Announce";
    }
  }
}

TEST_F(Ipv4ReflectorTest, ProtocolEntryErrors) {
  // Message type 1 is Delay_Req, which the engine receives and never builds, so it has no entry in
  // either set.
  EXPECT_EQ(ipv4refl::protocolAddEntry(1, kReflectorSet), -1);
  EXPECT_TRUE(logged("protocol adding entry failure incorrect msgType"));
  // These are the normal Announce and Delay_Resp and the reflector Sync and Delay_Resp. The fault
  // is on the second word of the entry.
  const struct { std::uint32_t offset; } cases[] = {{768}, {640}, {1024}, {1600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    clearErrors();
    fill(kProtocol + 1600, 16, 0x5A5A5A5A);
    FaultPlan plan;
    plan.failAll(kFpgaWriteRequest, kProtocol + c.offset + 4).install();
    EXPECT_EQ(ipv4refl::loadProtocolRam(), -1);
    EXPECT_TRUE(logged("loading protocol ram failed"));
    const std::vector<std::string> lines = errors();
    // Only the start of the line is compared, because the message type that follows differs from
    // case to case.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& e) { return e.starts_with("failed writing protocol for Msg: "); }));
    // When the reflector Delay_Resp itself fails, its first word has already been written, so the
    // pattern at 1600 says nothing in that case.
    if (c.offset != 1600) {
      EXPECT_EQ(word(kProtocol + 1600), 0x5A5A5A5Au) << "later entries are not written";
    }
  }
}

// A correction in the template clears the copy of the request's correctionField in the normal
// Delay_Resp only; the reflector Delay_Resp always copies it.
TEST_F(Ipv4ReflectorTest, DelayRespCorrection) {
  ASSERT_EQ(ipv4ReflectorBuild().loadProtocolRam(), 0);
  const std::vector<std::uint32_t> reflector = words(kProtocol + 1600, 16);
  ASSERT_EQ(ipv4ReflectorBuild().protocolSetDelayRespCorrection(-100), 0);
  // Units 1-4 of the entry, 0x4B19 to 0x571C, copy half-words 0x19-0x1C, the eight bytes of
  // correctionField. They become 0, not the 0xFFFF of unused units, and the units around them
  // (0x4617 and 0x6F24) keep their places.
  EXPECT_EQ(words(kProtocol + 640, 3), (std::vector<std::uint32_t>{0x00004617, 0, 0x6F240000}));
  EXPECT_EQ(words(kProtocol + 1600, 16), reflector);
  ASSERT_EQ(ipv4ReflectorBuild().loadProtocolRam(), 0);
  // The setting outlives a reload of the protocol RAM: loadProtocolRam builds the entry from the
  // remembered correction, so only a call with 0 brings the copy items back.
  EXPECT_EQ(word(kProtocol + 644), 0u) << "a reload keeps the correction in the template";
  ASSERT_EQ(ipv4ReflectorBuild().protocolSetDelayRespCorrection(0), 0);
  EXPECT_EQ(words(kProtocol + 640, 3), (std::vector<std::uint32_t>{0x4B194617, 0x531B4F1A, 0x6F24571C}));
  EXPECT_EQ(word(kProtocol + 1600 + 4 * 2), 0x5B175710u) << "the reflector entry's correction items";
}

// ---- Templates -------------------------------------------------------------------------------------

class Ipv4ReflectorTemplateTest : public Ipv4ReflectorTest {
 protected:
  // The address goes into the interface table before engineTemplateValues() reads it; the other
  // order would return the address of an earlier call. The clock fields are set afterwards and
  // replace those from the wired source, so the flags here are 0x060C and not flagField_. The
  // table keeps the address after the call.
  TemplateValues values(const char* rowOne = "192.168.1.11") {
    api_.ifaces[1].ipv6 = address16(rowOne);
    TemplateValues v = engineTemplateValues();
    v.clock.dscp = 0xB8;
    v.clock.flagField = 0x0608 | 0x0004;  // unicast, two-step, PTP timescale, UTC offset valid
    v.clock.clockIdentity = {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
    v.clock.clockClass = 6;
    v.priority1 = 128;
    v.priority2 = 127;
    v.domain = 24;
    return v;
  }

  // Reads a slot back from the model: 16 bytes of metadata as eight half-words, low half of each
  // word first, then the frame. The unit count may be odd, in which case only the low half of the
  // last word is used.
  WrittenTemplate written(std::uint32_t page, std::uint32_t slot, std::size_t units) const {
    WrittenTemplate t;
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint32_t w = word(page + slot + 4 * (i / 2));
      t.metadata.push_back(static_cast<std::uint16_t>(i % 2 == 0 ? w : w >> 16));
    }
    for (std::size_t u = 0; u < units; ++u) {
      const std::uint32_t w = word(page + slot + 16 + 4 * static_cast<std::uint32_t>(u / 2));
      const std::uint16_t unit = static_cast<std::uint16_t>(u % 2 == 0 ? w : w >> 16);
      // The high byte of a half-word goes out first, so a register word 0xCCDDAABB yields the
      // frame bytes AA BB CC DD.
      t.frame.push_back(static_cast<std::uint8_t>(unit >> 8));
      t.frame.push_back(static_cast<std::uint8_t>(unit));
    }
    return t;
  }

  // RFC 768 checksum of the datagram after the IPv4 header at `ip`, summed byte by byte here.
  static std::uint16_t udpChecksum(const std::vector<std::uint8_t>& f, std::size_t ip, std::size_t length) {
    // Computed from the frame bytes without any driver code, so that an error in the driver's
    // partial sum cannot hide in both sides. Bytes 12-19 of the IP header are the source and
    // destination addresses of the pseudo-header, followed by protocol 17 and the UDP length.
    std::uint32_t sum = 0;
    auto add = [&sum](std::uint8_t hi, std::uint8_t lo) { sum += static_cast<std::uint32_t>(hi << 8 | lo); };
    for (std::size_t i = ip + 12; i < ip + 20; i += 2) {
      add(f[i], f[i + 1]);
    }
    add(0, 17);
    add(static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length));
    // An odd length is padded with a zero byte for the sum. The checksum field's own two bytes are
    // summed as they stand in the template.
    for (std::size_t i = 0; i < length; i += 2) {
      add(f[ip + 20 + i], i + 1 < length ? f[ip + 20 + i + 1] : 0);
    }
    // Repeated because folding can carry again: 0x2FFFE folds to 0x10000, which needs a second
    // round to become 1.
    while (sum >> 16) {
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
  }

  // The engine's completion of a frame for a destination: the address into the frame and into
  // the partial sum.
  static std::uint16_t completed(WrittenTemplate& t, std::size_t ip, std::uint32_t destination) {
    // This changes the frame, so udpChecksum has to be called after it to see the same
    // destination.
    plat::put_be32(t.frame.data() + ip + 16, destination);
    std::uint32_t sum = static_cast<std::uint16_t>(~t.metadata[1]);
    sum += (destination >> 16) + (destination & 0xFFFF);
    while (sum >> 16) {
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
  }
};

// Each template in both sets: metadata, interface 1's address and tag, flags and control fields,
// and a partial sum that completes to the datagram's checksum with the destination alone.
TEST_F(Ipv4ReflectorTemplateTest, BothSets) {
  // Lengths are 42 bytes of Ethernet, IPv4 and UDP headers plus the message: 54 for Delay_Resp
  // gives 96, 64 for Announce 106, and 44 for Sync and Follow_Up 86. Bits 10-14 of the metadata
  // half-word equal the protocol entry's offset divided by 64: 0xAAA0 gives 10 (entry 640) and
  // 0xE6A0 gives 25 (entry 1600). A change to one table therefore has to be matched in the other.
  const struct {
    const char* what;
    std::uint32_t slot;
    std::uint16_t normal;  // metadata half-word 0, untagged
    std::int32_t reflectorSlot;
    std::uint16_t reflector;
    std::uint16_t frameLength;  // untagged
    std::uint16_t flags;
    std::uint16_t control;
  } cases[] = {
      {"Delay_Resp", 0x000, 0xAAA0, 0x400, 0xE6A0, 96, 0x0400, 0x037F},
      {"Announce", 0x100, 0xB2A0, -1, 0, 106, 0x040C, 0x0000},
      {"Sync", 0x200, 0x86A0, 0x600, 0xC2A0, 86, 0x0600, 0x007F},
      {"Follow_Up", 0x300, 0xA6A0, 0x700, 0xE2A0, 86, 0x0400, 0x027F},
  };
  for (std::uint8_t vlan = 0; vlan < 2; ++vlan) {
    wire(vlan);
    ASSERT_EQ(ipv4ReflectorBuild().initTemplates(values()), 0);
    ASSERT_EQ(ipv4ReflectorBuild().loadTemplates(values()), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << " vlan " << int(vlan));
      const std::size_t frame = c.frameLength + 4u * vlan;
      // Reads four bytes past the frame length: 96 gives 50 units. The tail is compared between
      // the two sets but does not enter the checksum.
      const std::size_t units = (frame + 4) / 2;
      const std::uint16_t tagged = vlan != 0 ? 0x0100 : 0;
      WrittenTemplate t = written(kPage1, c.slot, units);
      // Half-word 1 is compared with itself, since its value depends on the contents; the checksum
      // at the end of the loop is what tests it. Half-word 2 is the frame length including the
      // tag.
      EXPECT_EQ(t.metadata, (std::vector<std::uint16_t>{static_cast<std::uint16_t>(c.normal | tagged), t.metadata[1],
                                                        static_cast<std::uint16_t>(frame), 0, 0, 0, 0, 0}));
      if (c.reflectorSlot < 0) {
        EXPECT_EQ(words(kPage1 + c.slot + 0x400, 4), std::vector<std::uint32_t>(4, 0u)) << "no reflector Announce";
      } else {
        // A reflector slot lies 0x400 above the normal one and differs in metadata half-word 0
        // alone, so both sets have to be rewritten together when a value changes.
        const WrittenTemplate r = written(kPage1, static_cast<std::uint32_t>(c.reflectorSlot), units);
        EXPECT_EQ(r.metadata[0], c.reflector | tagged);
        EXPECT_EQ(std::vector<std::uint16_t>(r.metadata.begin() + 1, r.metadata.end()),
                  std::vector<std::uint16_t>(t.metadata.begin() + 1, t.metadata.end()));
        EXPECT_EQ(r.frame, t.frame) << "the same image";
      }
      // The IPv4 header follows 14 bytes of Ethernet header, or 18 with a tag. Offsets taken from
      // here hold for both: +34 is flagField (20 + 8 + 6) and +60 is controlField (20 + 8 + 32).
      const std::size_t ip = vlan != 0 ? 18 : 14;
      if (vlan != 0) {
        EXPECT_EQ(plat::get_be16(t.frame.data() + 14), (5 << 13) | 1160) << "interface 1's tag";
      }
      EXPECT_EQ(plat::get_be32(t.frame.data() + ip + 12), ipv4("192.168.1.11")) << "interface 1's address";
      EXPECT_EQ(plat::get_be32(t.frame.data() + ip + 16), 0u) << "the destination is the engine's";
      EXPECT_EQ(plat::get_be16(t.frame.data() + ip + 34), c.flags) << "flagField";
      EXPECT_EQ(plat::get_be16(t.frame.data() + ip + 60), c.control) << "controlField, logMessageInterval";
      EXPECT_EQ(word(kPage0 + c.slot + 0x400), 0u) << "the active page is left alone";
      // The untagged length less 14 bytes of Ethernet and 20 of IPv4 header, 62 for a Delay_Resp.
      // The tag is outside the datagram, so it is not counted.
      const std::size_t udpLength = c.frameLength - 34;
      const std::uint32_t destination = ipv4("192.168.1.10");
      const std::uint16_t sum = completed(t, ip, destination);
      EXPECT_EQ(sum, udpChecksum(t.frame, ip, udpLength));
    }
  }
}

// The partial sum covers interface 1's address: another address, another sum, and each completes
// to its own frame's checksum.
TEST_F(Ipv4ReflectorTemplateTest, ChecksumFollowsInterfaceOne) {
  // Keeps each address's partial sum for the comparison after the loop. Completion alone would not
  // show that the source address is part of the sum rather than added elsewhere.
  std::map<std::string, std::uint16_t> sums;
  for (const char* rowOne : {"192.168.1.11", "10.20.30.40"}) {
    SCOPED_TRACE(rowOne);
    ASSERT_EQ(ipv4ReflectorBuild().initTemplates(values(rowOne)), 0);
    ASSERT_EQ(ipv4ReflectorBuild().loadTemplates(values(rowOne)), 0);
    WrittenTemplate t = written(kPage1, 0x400, 50);
    EXPECT_EQ(plat::get_be32(t.frame.data() + 26), ipv4(rowOne));
    sums[rowOne] = t.metadata[1];
    const std::uint16_t sum = completed(t, 14, ipv4("192.168.1.10"));
    EXPECT_EQ(sum, udpChecksum(t.frame, 14, 62));
  }
  EXPECT_NE(sums["192.168.1.11"], sums["10.20.30.40"]);

  // Interface 1 not in use: address 0, and the sum of a frame with source 0.
  api_.ifaces[1].configured = false;
  // Taken straight from the engine, because ptpAddress must come out empty for an interface that
  // is not configured. Frame and sum must agree on source 0, or the completed checksum would be
  // wrong.
  TemplateValues v = engineTemplateValues();
  ASSERT_FALSE(v.ptpAddress.has_value());
  ASSERT_EQ(ipv4ReflectorBuild().initTemplates(v), 0);
  ASSERT_EQ(ipv4ReflectorBuild().loadTemplates(v), 0);
  WrittenTemplate t = written(kPage1, 0x000, 50);
  EXPECT_EQ(plat::get_be32(t.frame.data() + 26), 0u);
  const std::uint16_t sum = completed(t, 14, ipv4("192.168.1.10"));
  EXPECT_EQ(sum, udpChecksum(t.frame, 14, 62));
}

// The twoStepFlag in the Sync alone, after a refresh too; a one-step clock shows it nowhere.
TEST_F(Ipv4ReflectorTemplateTest, TwoStepFlagOnlyInSync) {
  // For 0x060C the Sync keeps 0x0600, Follow_Up and Delay_Resp drop the two-step bit 0x0200 and
  // keep 0x0400, and the Announce alone carries the low byte, 0x040C. The last case sets nothing
  // but the two-step bit, so everything except the Sync must read 0.
  const struct {
    std::uint16_t flagField;
    std::uint16_t sync;
    std::uint16_t others;  // Follow_Up, Delay_Resp
    std::uint16_t announce;
  } cases[] = {{0x060C, 0x0600, 0x0400, 0x040C}, {0x040C, 0x0400, 0x0400, 0x040C}, {0x0200, 0x0200, 0, 0}};
  ASSERT_EQ(ipv4ReflectorBuild().initTemplates(values()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flagField);
    TemplateValues v = values();
    v.clock.flagField = c.flagField;
    ASSERT_EQ(ipv4ReflectorBuild().updateTemplate(0, v), 0);
    // A successful update switches pages, so the page holding the new templates alternates from
    // case to case and has to be asked for.
    std::uint32_t active = 0;
    ASSERT_EQ(fpgaGetActivePageCommand(&active), 0);
    const std::uint32_t page = active == 1 ? kPage1 : kPage0;
    const struct {
      std::uint32_t slot;
      std::uint16_t flags;
    } slots[] = {{0x200, c.sync},   {0x600, c.sync},   {0x300, c.others},  {0x700, c.others},
                 {0x000, c.others}, {0x400, c.others}, {0x100, c.announce}};
    for (const auto& s : slots) {
      // Byte 48 is flagField in an untagged frame (14 + 34); 30 units are 60 bytes, enough to
      // include it.
      EXPECT_EQ(plat::get_be16(written(page, s.slot, 30).frame.data() + 48), s.flags)
          << "slot 0x" << std::hex << s.slot;
    }
  }
}

// The jumbo-packet flag has no effect: the Sync stays the 86-byte frame.
TEST_F(Ipv4ReflectorTemplateTest, JumboFlagHasNoEffect) {
  TemplateValues plain = values();
  TemplateValues jumbo = values();
  jumbo.jumboPkt = 1;
  ASSERT_EQ(ipv4ReflectorBuild().initTemplates(plain), 0);
  ASSERT_EQ(ipv4ReflectorBuild().loadTemplates(plain), 0);
  // 45 units are the 86-byte Sync plus four bytes. This first load is the reference for both slots
  // after the load with the flag set.
  const WrittenTemplate before = written(kPage1, 0x200, 45);
  ASSERT_EQ(ipv4ReflectorBuild().loadTemplates(jumbo), 0);
  for (std::uint32_t slot : {0x200u, 0x600u}) {
    const WrittenTemplate after = written(kPage1, slot, 45);
    // Half-word 0 is left out because it names the set and so differs between slots 0x200 and
    // 0x600; everything after it must match.
    EXPECT_EQ(std::vector<std::uint16_t>(after.metadata.begin() + 1, after.metadata.end()),
              std::vector<std::uint16_t>(before.metadata.begin() + 1, before.metadata.end()))
        << slot;
    EXPECT_EQ(after.metadata[2], 86);
    EXPECT_EQ(after.frame, before.frame) << slot;
  }
}

TEST_F(Ipv4ReflectorTemplateTest, WriteFailureKeepsThePage) {
  const struct {
    std::uint32_t slot;
    const char* message;
  } cases[] = {
      {0x100, "writing Announce template to Addr: 0x18100 failed"},
      {0x600, "writing Sync template to Addr: 0x18600 failed"},
      {0x700, "writing followup template to Addr: 0x18700 failed"},
      {0x400, "writing DelayResp template to Addr: 0x18400 failed"},
  };
  ASSERT_EQ(ipv4ReflectorBuild().initTemplates(values()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    clearErrors();
    // The first frame word after the 16 bytes of metadata fails, so the slot is left half written
    // on page 1. That does no harm to the page in use, because the switch comes only after a
    // complete load.
    model_->fail_address(kPage1 + c.slot + 16);
    EXPECT_EQ(ipv4ReflectorBuild().updateTemplate(0, values()), -1);
    // Takes the fault away before the next requests; ~0 is not a multiple of four, so no register
    // access matches it.
    model_->fail_address(~0u);
    EXPECT_TRUE(logged(c.message));
    EXPECT_TRUE(logged("loading templates failed"));
    EXPECT_TRUE(logged("updating template failed"));
    // Starts at a value that is no page number, so reading 0 shows that the command filled it in.
    std::uint32_t active = 9;
    ASSERT_EQ(fpgaGetActivePageCommand(&active), 0);
    EXPECT_EQ(active, 0u);
  }
}

// ---- The whole engine ------------------------------------------------------------------------------

TEST_F(Ipv4ReflectorTest, StartsAndServesAClient) {
  // The tagged mode has to be wired before the engine is brought up, since the start loads
  // descriptors, filters, protocol entries and templates from it. The values below are the tagged
  // ones of the tests above, now reached through the public calls.
  wire(1);
  ASSERT_EQ(packetEngineInit(0, 1, ipv4ReflectorBuild()), 0);
  EXPECT_EQ(clientRamExtendedMode(), 0) << "the build has no extended client RAM";
  ASSERT_EQ(packetEngineStart(1, 1, 0, 0), 0) << testing::PrintToString(errors());
  EXPECT_EQ(words(kClientRam, 6),
            (std::vector<std::uint32_t>{0x03010300, 0x03110302, 0x67270312, 0x63016300, 0x63116302, 0x67276312}));
  EXPECT_EQ(word(kClientRam + 64), 0x80000000u);
  EXPECT_EQ(word(kFilters + 128 + 4 * 3), 0xBC191800u);
  EXPECT_EQ(word(kProtocol + 1600 + 4 * 2), 0x5B195712u);
  // The untagged 0xE6A0 of the reflector Delay_Resp with the tag bit 0x0100. It is on page 1, the
  // page that was not active before the start.
  EXPECT_EQ(word(kPage1 + 0x400) & 0xFFFF, 0xE7A0u);

  PacketEngineClient c = client();
  // Sync creates the record and the other two reuse it, so the offset is still that of the first
  // slot and one removal releases the client.
  for (std::int32_t type : {kMsgSync, kMsgAnnounce, kMsgDelayResp}) {
    ASSERT_EQ(packetEngineClientProgram(c, type, 0), 0);
  }
  EXPECT_EQ(c.clientRamOffset, 128u);
  ASSERT_EQ(packetEngineClientRemove(c), 0);
  // Removal is judged by the valid bit alone, which is what makes the slot free for the next
  // client.
  EXPECT_EQ(word(kClientRam + 128) & kClientRecordValid, 0u);
  ASSERT_EQ(packetEngineStop(), 0);
  EXPECT_EQ(word(kFilters + 256), 0x80000000u) << "the stop blocks UDP at this layout's blockers";
  EXPECT_EQ(word(kFilters + 384), 0x80000000u);
}

}  // namespace
}  // namespace ptpengine::test
