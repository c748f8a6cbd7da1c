/*
 * Checks how PTP clients are programmed into the packet engine: header words, client records,
 * scheduler entries and hash-based Delay_Resp grants, each compared word for word with what the
 * engine model holds. programClient runs through most of the tests: it takes a record slot, then a
 * scheduler or hash entry, and stores the offsets in the client, where zero means "none". A later
 * call with a stored offset updates in place, and cancelClientMsg and removeClient give slots
 * back. Other tests fill the areas to their limits, count engine requests or inject read and write
 * faults to check what is undone. The initialisation step must come first, because it zeroes the
 * areas that allocation searches.
 */
#include "ptpengine/client_ram.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "engine_test_support.h"
#include "ptpengine/build.h"
#include "ptpengine/hash.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace ptpengine::test {
namespace {

// Fixture that gives each test a zeroed engine, a fake daemon with interface 2 configured and no
// logged errors. api_ is declared before scoped_ because scoped_ is constructed from it and, by
// C++ rules, destroyed before it.
class ClientRamTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Interface 2 is the one client() refers to. Its address ::2 is what the record tests expect
    // as source address, apart from the client's own ::16.
    api_.ifaces[2].configured = true;
    inet_pton(AF_INET6, "2001:db8::2", api_.ifaces[2].ipv6.data());
    init(0, 0);
  }

  // Also called in mid-test to change mode, which wipes earlier records and entries. A failing
  // ASSERT here leaves only this helper, so the calling test would still carry on.
  void init(std::uint8_t extended, std::uint8_t reflector) {
    ASSERT_EQ(clientRamInit(extended, ipv6EngineBuild(reflector)), 0);
    ASSERT_EQ(schedulerInit(), 0);
    ASSERT_EQ(hashRamInit(), 0);
    // The zeroing above costs many requests. Clearing the counters and the log afterwards lets a
    // test count only its own traffic and match only its own messages.
    model_->reset_counts();
    clearErrors();
  }

  // Client n: address 2001:db8::n (n as hexadecimal digits), MAC 00:11:22:33:44:55, VLAN 100, on interface 2.
  static PacketEngineClient client(unsigned n = 16) {
    PacketEngineClient c;
    const std::string address = "2001:db8::" + std::to_string(n);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The digits form one address group, so n may have at most four of them: 5000 parses,
    // 10000 would not.
    EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), c.address.data()), 1);
    c.macAddress = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    c.ifIndex = 2;
    c.vlanTag = 0x0064;
    c.logAnnounceInterval = -3;
    c.logSyncInterval = -4;
    c.logDelayRespInterval = -4;
    c.announceSequenceId = 0x0102;
    c.syncSequenceId = 0x0304;
    return c;
  }

  // Reads the record back from the area its extended flag selects. The client must own a record:
  // with offset 0 this would return the header words at the start of the area instead.
  std::vector<std::uint32_t> recordWords(const PacketEngineClient& c, std::uint32_t count) const {
    std::vector<std::uint32_t> out;
    const std::uint32_t base = (c.extended != 0 ? kExtClientRam : kClientRam) + c.clientRamOffset;
    for (std::uint32_t i = 0; i < count; ++i) {
      out.push_back(word(base + 4 * i));
    }
    return out;
  }
  // Offsets are in bytes and an entry is two words, so entry 1 is at offset 8 with its words at 8
  // and 12.
  std::uint32_t sch(std::uint32_t offset, std::uint32_t w) const { return word(kScheduler + offset + 4 * w); }
  std::uint64_t requests() const { return reads() + writes(); }

  ptp2::testing::FakeDaemonApi api_;
  ptp2::ScopedDaemonApi scoped_{api_};
};

TEST_F(ClientRamTest, HeaderWords) {
  const struct {
    std::uint8_t reflector;
    std::uint8_t vlan;
    std::vector<std::uint32_t> words;
  } cases[] = {
      {0,
       0,
       {0x03010300, 0x00070302, 0x030C030B, 0x030E030D, 0x0310030F, 0x03120311, 0x03140313, 0x03160315, 0x03180317,
        0x031A0319, 0x0000672F, 0x00000000}},
      {0,
       1,
       {0x03010300, 0x03070302, 0x030E030D, 0x0310030F, 0x03120311, 0x03140313, 0x03160315, 0x03180317, 0x031A0319,
        0x031C031B, 0x00006731, 0x00000000}},
      {1, 0, {0x03010300, 0x03130302, 0x03150314, 0x03170316, 0x03190318, 0x672F031A}},
      {1, 1, {0x03010300, 0x03150302, 0x03170316, 0x03190318, 0x031B031A, 0x6731031C}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "reflector " << int(c.reflector) << " vlan " << int(c.vlan));
    init(0, c.reflector);
    // Guard word just past the expected header, set after init because init zeroes the area. If it
    // survives, the header did not run on; for the 12-word header it sits at byte 48, below the
    // first record at 64.
    setWord(kClientRam + 4 * static_cast<std::uint32_t>(c.words.size()), 0x5A5A5A5A);
    ASSERT_EQ(programClientHeader(c.vlan), 0);
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ(word(kClientRam + 4 * static_cast<std::uint32_t>(i)), c.words[i]) << "word " << i;
    }
    EXPECT_EQ(writes(), c.words.size());
    EXPECT_EQ(word(kClientRam + 4 * static_cast<std::uint32_t>(c.words.size())), 0x5A5A5A5Au);
  }
}

TEST_F(ClientRamTest, HeaderWriteFailure) {
  // The fault hits the third header word, so the error must be reported even though earlier words
  // were accepted.
  FaultPlan plan;
  plan.failAll(kFpgaWriteRequest, kClientRam + 8).install();
  EXPECT_EQ(programClientHeader(0), -1);
  EXPECT_TRUE(logged("reg write failed on programming client header"));
}

// The high byte depends on the message type and the low byte is the interval in two's complement,
// so -4 gives 0xFC. Where no interval is given the low byte is 0x7F: for unicast Sync, Follow_Up
// and Delay_Resp, but for a hybrid client only in Delay_Resp.
TEST_F(ClientRamTest, ControlWords) {
  PacketEngineClient unicast = client();
  PacketEngineClient multicast = client();
  multicast.multicast = 1;
  multicast.hybrid = 1;  // the multicast flag decides first
  PacketEngineClient hybrid = client();
  hybrid.hybrid = 1;
  for (PacketEngineClient* c : {&unicast, &multicast, &hybrid}) {
    // Three different intervals show which one each type picks. Follow_Up has none of its own and
    // carries the Sync interval: 0x02FC for multicast.
    c->logSyncInterval = -4;
    c->logDelayRespInterval = -5;
    c->logAnnounceInterval = 1;
  }
  const struct {
    std::int32_t type;
    std::uint16_t multicast, hybrid, unicast;
  } cases[] = {
      {kMsgSync, 0x00FC, 0x00FC, 0x007F},
      {kMsgFollowUp, 0x02FC, 0x02FC, 0x027F},
      {kMsgDelayResp, 0x03FB, 0x037F, 0x037F},
      {kMsgAnnounce, 0x0501, 0x0501, 0x0501},
      {1, 0x0400, 0x0400, 0x0400},
  };
  // Type 1 is none of the four named messages and falls through to 0x0400 with a zero low byte,
  // whatever kind of client it is.
  for (const auto& c : cases) {
    EXPECT_EQ(getMsgControlWord(multicast, c.type), c.multicast) << c.type;
    EXPECT_EQ(getMsgControlWord(hybrid, c.type), c.hybrid) << c.type;
    EXPECT_EQ(getMsgControlWord(unicast, c.type), c.unicast) << c.type;
  }
}

// The record a first programming writes, in both sizes, for a unicast and a hybrid client.
TEST_F(ClientRamTest, RecordWords) {
  // Each word holds two 16-bit groups, the earlier one in the low half: MAC bytes 00 11 22 33
  // become 0x22330011 and address groups 2001:0db8 become 0x0DB82001. Word 1 pairs the Sync
  // sequence 0x0304 with the Announce sequence 0x0102. The reflector record drops the VLAN and the
  // source address, which shortens it from 14 words to 8. A hybrid client starts with a zero MAC
  // but keeps its VLAN.
  const struct {
    std::uint8_t reflector;
    std::uint8_t hybrid;
    std::uint32_t offset;
    std::vector<std::uint32_t> words;
  } cases[] = {
      {0,
       0,
       64,
       {0x80000000, 0x03040102, 0x22330011, 0x00644455, 0x0DB82001, 0, 0, 0x00020000, 0x0DB82001, 0, 0, 0x00160000,
        0x000005FD, 0}},
      {0,
       1,
       64,
       {0x80000000, 0x03040102, 0, 0x00640000, 0x0DB82001, 0, 0, 0x00020000, 0x0DB82001, 0, 0, 0x00160000, 0x000005FD,
        0}},
      {1, 0, 64, {0x80000000, 0x03040102, 0x22330011, 0x20014455, 0x00000DB8, 0, 0, 0x05FD0016}},
      {1, 1, 64, {0x80000000, 0x03040102, 0, 0x20010000, 0x00000DB8, 0, 0, 0x05FD0016}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "reflector " << int(c.reflector) << " hybrid " << int(c.hybrid));
    init(0, c.reflector);
    PacketEngineClient cl = client();
    cl.hybrid = c.hybrid;
    ASSERT_EQ(programClient(cl, kMsgSync, 0), 0);
    EXPECT_EQ(cl.clientRamOffset, c.offset);
    EXPECT_EQ(cl.extended, 0);
    EXPECT_EQ(recordWords(cl, static_cast<std::uint32_t>(c.words.size())), c.words);
  }
}

// The first call adds the record without a MAC. The second finds the client's Sync entry in place,
// so it acts as an update and fills in the MAC while the valid word stays set.
TEST_F(ClientRamTest, HybridMacArrivesWithACheck) {
  PacketEngineClient c = client();
  c.hybrid = 1;
  ASSERT_EQ(programClient(c, kMsgSync, 0), 0);
  EXPECT_EQ(recordWords(c, 4)[2], 0u);
  ASSERT_EQ(programClient(c, kMsgSync, 0), 0);  // a hybrid client is refreshed on every check
  auto w = recordWords(c, 4);
  EXPECT_EQ(w[0], 0x80000000u);
  EXPECT_EQ(w[2], 0x22330011u);
  EXPECT_EQ(w[3], 0x00644455u);
}

TEST_F(ClientRamTest, SchedulerEntryWords) {
  useSources({.twoStep = [] { return std::uint8_t{1}; }});
  // Slot 1 already has one entry and slot 2 is empty, so the new entry goes into slot 2, seen as
  // 0x02 in the second-lowest byte of word 0.
  detail::setSchedulerPhaseRow(-3, {1, 0, 0, 0, 0, 0, 0, 0});
  PacketEngineClient c = client();
  c.logSyncInterval = -3;
  c.clientRamOffset = 64;
  // Adding leaves the valid bit off, so the engine does not serve an entry whose second word is
  // still unwritten. Enabling is a separate step that turns 0x40C002FD into 0xC0C002FD.
  ASSERT_EQ(schedulerAddEntry(c, kMsgSync, 8), 0);
  EXPECT_EQ(sch(8, 0), 0x40C002FDu);
  EXPECT_EQ(sch(8, 1), 0x800010u);
  ASSERT_EQ(schUpdateValidBit(8, 1), 0);
  EXPECT_EQ(sch(8, 0), 0xC0C002FDu);

  // Word 1 points at the record in words, not bytes: 64 / 4 = 0x10 and 56 / 4 = 0x0E. The extended
  // record also sets the 0x4000 flag.
  const struct {
    std::uint32_t offset;
    std::uint8_t extended;
    std::uint32_t word1;
  } announce[] = {{64, 0, 0x400010}, {56, 1, 0x40400E}};
  for (const auto& a : announce) {
    c.clientRamOffset = a.offset;
    c.extended = a.extended;
    ASSERT_EQ(schedulerAddEntry(c, kMsgAnnounce, 16), 0);
    EXPECT_EQ(sch(16, 1), a.word1);
    EXPECT_EQ(sch(16, 0) & kSchTwoStep, 0u) << "only Sync entries carry the Follow_Up bits";
  }
  // Delay_Resp is answered through a hash record and not sent on a schedule, so the scheduler
  // refuses it.
  EXPECT_EQ(schedulerAddEntry(c, kMsgDelayResp, 24), -1);
  EXPECT_TRUE(logged("scheduler adding entry failure incorrect msgType"));
}

// The expected slots fit this rule: the first empty slot wins, otherwise the last slot with a
// lower count than slot 1, otherwise slot 1. In {5, 1, 9, 9, 9, 9, 2, 9} slots 2 and 7 are both
// below 5, and 7 wins although slot 2 has fewer.
TEST_F(ClientRamTest, PhaseChoice) {
  using Row = std::array<std::uint16_t, 8>;
  const struct {
    Row counts;
    std::int32_t slot;
  } cases[] = {
      {{3, 3, 3, 3, 3, 3, 3, 3}, 1}, {{4, 3, 3, 3, 3, 3, 3, 3}, 8}, {{4, 3, 4, 4, 4, 4, 4, 4}, 2},
      {{2, 0, 5, 5, 5, 5, 5, 5}, 2}, {{0, 1, 1, 1, 1, 1, 1, 1}, 1}, {{1, 1, 1, 0, 1, 0, 1, 1}, 4},
      {{5, 1, 9, 9, 9, 9, 2, 9}, 7},  // compared with slot 1's count, not the smallest so far
  };
  for (const auto& c : cases) {
    detail::setSchedulerPhaseRow(2, c.counts);
    EXPECT_EQ(getSchedulerPhase(2), c.slot) << testing::PrintToString(c.counts);
  }
  // Equal counts: slot 1 first, then 8, 7, ... 2.
  detail::setSchedulerPhaseRow(-1, {3, 3, 3, 3, 3, 3, 3, 3});
  std::vector<std::int32_t> order;
  for (int i = 0; i < 9; ++i) {
    std::int32_t slot = getSchedulerPhase(-1);
    order.push_back(slot);
    // Recording the choice raises its count, which moves the next choice on: {4,3,...,3} gives 8,
    // then 7, down to 2. With eight counts of 4 the row is level again and slot 1 returns.
    updateSchedulerPhase(-1, slot, 0);
  }
  EXPECT_EQ(order, (std::vector<std::int32_t>{1, 8, 7, 6, 5, 4, 3, 2, 1}));
}

// An interval without a row of its own is logged but still accepted. The entry keeps the real
// value 9 while its slot is counted in row 0, so removal must map to the same row or that count
// would never drop.
TEST_F(ClientRamTest, OutOfRangeIntervalCountsInTheRowOfZero) {
  PacketEngineClient c = client();
  c.logAnnounceInterval = 9;
  ASSERT_EQ(programClient(c, kMsgAnnounce, 0), 0);
  EXPECT_TRUE(logged("get scheduler phase interval: 9 is out of range"));
  EXPECT_TRUE(logged("update scheduler phase interval: 9 is out of range"));
  EXPECT_EQ(detail::schedulerPhaseCount(0, 1), 1);
  EXPECT_EQ(sch(c.announceSchOffset, 0) & 0xFF, 0x09u);
  // Removing it releases the count of the same row.
  ASSERT_EQ(cancelClientMsg(c, kMsgAnnounce), 0);
  EXPECT_EQ(detail::schedulerPhaseCount(0, 1), 0);
}

// Follow_Up has a control word but cannot be programmed by itself. Rejection must come before a
// record is allocated, or the failed call would leave a slot taken.
TEST_F(ClientRamTest, UnknownTypesTouchNothing) {
  PacketEngineClient c = client();
  EXPECT_EQ(programClient(c, kMsgFollowUp, 0), -1);
  EXPECT_EQ(programClient(c, 1, 1), -1);
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(c.clientRamOffset, 0u);
  EXPECT_TRUE(errors().empty());
}

// Capacity of the client RAM, and where the next record goes once it is full.
TEST_F(ClientRamTest, RecordCapacity) {
  // Records start at 64 and are 56 bytes long, or 32 for a reflector. The area is 0xA000 bytes, so
  // (40960 - 64) / 56 leaves room for 730. In the extended area the first record sits one record
  // length in, at 56 or 32, which keeps offset 0 free to mean "none".
  const struct {
    std::uint8_t reflector;
    std::uint8_t extended;
    std::uint32_t slots;
    std::uint32_t lastOffset;
    std::uint32_t nextOffset;  // 0: no space
  } cases[] = {
      {0, 1, 730, 64 + 56 * 729, 56},
      {0, 0, 730, 64 + 56 * 729, 0},
      {1, 1, 1277, 64 + 32 * 1276, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "reflector " << int(c.reflector) << " extended " << int(c.extended));
    init(c.extended, c.reflector);
    PacketEngineClient cl;
    for (std::uint32_t i = 0; i < c.slots; ++i) {
      cl = client(i + 1);
      // Only Sync is programmed, one scheduler entry per client, so the records run out well
      // before the scheduler does.
      ASSERT_EQ(programClient(cl, kMsgSync, 0), 0) << i;
    }
    EXPECT_EQ(cl.clientRamOffset, c.lastOffset);
    PacketEngineClient next = client(5000);
    if (c.nextOffset != 0) {
      ASSERT_EQ(programClient(next, kMsgSync, 0), 0);
      EXPECT_EQ(next.clientRamOffset, c.nextOffset);
      EXPECT_EQ(next.extended, 1);
      EXPECT_EQ(word(kExtClientRam + c.nextOffset), 0x80000000u);
      // The scheduler entry must carry the extended flag as well as the word index, since the same
      // offset also exists in the normal area. Offset 56 is stored as 14.
      EXPECT_EQ(sch(next.syncSchOffset, 1) & (kSchExtended | kSchRecordMask), kSchExtended | c.nextOffset / 4);
    } else {
      EXPECT_EQ(programClient(next, kMsgSync, 0), -1);
      EXPECT_TRUE(logged("No client space available for a new client"));
      // The failed client must keep zero offsets. A nonzero one would make a later removal free a
      // slot owned by another client.
      EXPECT_EQ(next.clientRamOffset, 0u);
      EXPECT_EQ(next.syncSchOffset, 0u);
    }
  }
}

TEST_F(ClientRamTest, SchedulerCapacity) {
  // Leaves just the last usable entry free. The driver did not make these entries itself, so it
  // has to see them in the engine and step past them.
  for (std::uint32_t entry = kFirstSchEntry; entry < kLastSchEntry; ++entry) {
    setWord(kScheduler + entry * 8, kSchValid);  // taken behind the driver's back
  }
  PacketEngineClient c = client();
  ASSERT_EQ(programClient(c, kMsgSync, 0), 0);
  EXPECT_EQ(c.syncSchOffset, kLastSchEntry * 8);

  // The client already has a record, so this failure comes from the scheduler alone.
  EXPECT_EQ(programClient(c, kMsgAnnounce, 0), -1);
  EXPECT_TRUE(logged("no available sch addr"));
  EXPECT_TRUE(logged("scheduler address failure"));
  EXPECT_EQ(c.announceSchOffset, 0u);
  EXPECT_EQ(word(kScheduler + kSchEntryCount * 8 - 8), 0u) << "entry 2047 is never used";
}

// Freed slots are taken again in area order: the first free one, never a later one.
TEST_F(ClientRamTest, FirstFreeSlotIsTaken) {
  // Each client takes two entries in turn, so client 1 holds the record at 120 and entries 24 and
  // 32, and client 3 has its Announce at 64.
  std::vector<PacketEngineClient> clients;
  for (unsigned i = 0; i < 5; ++i) {
    clients.push_back(client(i + 1));
    ASSERT_EQ(programClient(clients.back(), kMsgSync, 0), 0);
    ASSERT_EQ(programClient(clients.back(), kMsgAnnounce, 0), 0);
  }
  const std::uint32_t record = clients[1].clientRamOffset;
  const std::uint32_t sync = clients[1].syncSchOffset;
  const std::uint32_t announce = clients[1].announceSchOffset;
  const std::uint32_t later = clients[3].announceSchOffset;
  // The later entry is freed first on purpose. The late client still gets 24 and 32, which shows
  // that position decides and not the order of release; entry 64 goes to the client after it.
  ASSERT_EQ(cancelClientMsg(clients[3], kMsgAnnounce), 0);
  ASSERT_EQ(removeClient(clients[1]), 0);

  PacketEngineClient late = client(99);
  ASSERT_EQ(programClient(late, kMsgSync, 0), 0);
  ASSERT_EQ(programClient(late, kMsgAnnounce, 0), 0);
  EXPECT_EQ(late.clientRamOffset, record);
  EXPECT_EQ(late.syncSchOffset, sync);
  EXPECT_EQ(late.announceSchOffset, announce);
  PacketEngineClient last = client(100);
  ASSERT_EQ(programClient(last, kMsgSync, 0), 0);
  EXPECT_EQ(last.syncSchOffset, later);
  EXPECT_EQ(last.clientRamOffset, 64u + 5 * 56);
}

// The engine is reached one word per request: adding a client must cost the same whether 2 or
// 700 clients are programmed already.
TEST_F(ClientRamTest, ProgrammingCostDoesNotGrowWithClients) {
  // Counts the requests of one client for each message type separately. Resetting before each call
  // keeps the setup and the previous type out of the figure.
  auto cost = [this](PacketEngineClient& c) {
    std::vector<std::uint64_t> perType;
    for (std::int32_t type : {kMsgSync, kMsgAnnounce, kMsgDelayResp}) {
      model_->reset_counts();
      EXPECT_EQ(programClient(c, type, 0), 0);
      perType.push_back(requests());
    }
    return perType;
  };
  std::vector<PacketEngineClient> clients;
  // 700 clients need 700 records and 1400 scheduler entries, which fits both areas, so no call
  // fails for lack of space.
  for (unsigned i = 0; i < 700; ++i) {
    clients.push_back(client(i + 1));
  }
  const auto early = cost(clients[0]);
  for (unsigned i = 1; i < 699; ++i) {
    cost(clients[i]);
  }
  const auto late = cost(clients[699]);
  // Sync and Announce cost exactly the same; a Delay_Resp grant may walk a short hash chain.
  EXPECT_EQ(early[0], late[0]);
  EXPECT_EQ(early[1], late[1]);
  EXPECT_LE(late[2], early[2] + 8);
}

// Follows one client through adding, re-timing, cancelling and removal. After each step the stored
// offsets, the engine words and the phase counts must still agree.
TEST_F(ClientRamTest, Lifecycle) {
  useSources({.twoStep = [] { return std::uint8_t{1}; }});
  PacketEngineClient c = client();
  ASSERT_EQ(programClient(c, kMsgSync, 0), 0);
  ASSERT_EQ(programClient(c, kMsgAnnounce, 0), 0);
  ASSERT_EQ(programClient(c, kMsgDelayResp, 0), 0);
  // The first record follows the header at 64. Scheduler entry 0 is not handed out, because its
  // offset would look like "no entry", so the first two are 8 and 16.
  EXPECT_EQ(c.clientRamOffset, 64u);
  EXPECT_EQ(c.syncSchOffset, 8u);
  EXPECT_EQ(c.announceSchOffset, 16u);
  EXPECT_NE(c.hashRecordOffset, 0u);
  EXPECT_EQ(sch(8, 0), 0xC0C001FCu);  // valid, two-step, slot 1, interval -4
  EXPECT_EQ(sch(16, 0), 0x800001FDu);
  EXPECT_EQ(detail::schedulerPhaseCount(-4, 1), 1);

  // Re-timing moves the entry to the new interval's row, in place.
  c.logSyncInterval = -6;
  // The phase counts are kept per interval, so a re-time has to release the slot in row -4 and
  // take one in row -6. Missing either half would skew later slot choices.
  ASSERT_EQ(programClient(c, kMsgSync, 0), 0);
  EXPECT_EQ(c.syncSchOffset, 8u);
  EXPECT_EQ(sch(8, 0), 0xC0C001FAu);
  EXPECT_EQ(detail::schedulerPhaseCount(-4, 1), 0);
  EXPECT_EQ(detail::schedulerPhaseCount(-6, 1), 1);

  // A new Announce interval reaches the record's control word with the re-time.
  c.logAnnounceInterval = 2;
  ASSERT_EQ(programClient(c, kMsgAnnounce, 0), 0);
  EXPECT_EQ(sch(16, 0), 0x80000102u);
  // Word 12 is the control word with the Announce interval, 0x0502 for interval 2. Rewriting only
  // the scheduler entry would leave the message announcing its old interval.
  EXPECT_EQ(recordWords(c, 13)[12], 0x0502u);

  // Cancelling one message leaves the record and the others.
  ASSERT_EQ(cancelClientMsg(c, kMsgAnnounce), 0);
  EXPECT_EQ(c.announceSchOffset, 0u);
  EXPECT_EQ(sch(16, 0) & kSchValid, 0u);
  EXPECT_EQ(detail::schedulerPhaseCount(2, 1), 0);
  EXPECT_EQ(sch(8, 0) & kSchValid, kSchValid);
  EXPECT_EQ(word(kClientRam + 64) & kClientRecordValid, kClientRecordValid);

  // Removal also cancels the messages still active, here Sync and the Delay_Resp grant, before the
  // record can be reused.
  ASSERT_EQ(removeClient(c), 0);
  EXPECT_EQ(c.clientRamOffset, 0u);
  EXPECT_EQ(c.syncSchOffset, 0u);
  EXPECT_EQ(c.hashRecordOffset, 0u);
  EXPECT_EQ(c.extended, 0);
  EXPECT_EQ(sch(8, 0) & kSchValid, 0u);
  EXPECT_EQ(word(kClientRam + 64) & kClientRecordValid, 0u);
  EXPECT_EQ(detail::schedulerPhaseCount(-6, 1), 0);
  EXPECT_TRUE(errors().empty());
}

// A zero offset means there is nothing to cancel, which counts as success. The request count
// proves that the engine is not touched, and the Sync entry of the same client stays.
TEST_F(ClientRamTest, CancelWithoutAnEntryDoesNothing) {
  PacketEngineClient none = client();
  EXPECT_EQ(cancelClientMsg(none, kMsgSync), 0);
  EXPECT_EQ(removeClient(none), 0);
  PacketEngineClient c = client();
  ASSERT_EQ(programClient(c, kMsgSync, 0), 0);
  model_->reset_counts();
  for (std::int32_t type : {kMsgAnnounce, kMsgDelayResp, kMsgFollowUp}) {
    EXPECT_EQ(cancelClientMsg(c, type), 0);
  }
  EXPECT_EQ(requests(), 0u);
  EXPECT_NE(c.syncSchOffset, 0u);
}

// Unlike programClient, checkClient does not add what is absent. It fails and logs the message
// type with both offsets.
TEST_F(ClientRamTest, CheckWithoutAnEntryFails) {
  PacketEngineClient c = client();
  ASSERT_EQ(programClient(c, kMsgSync, 0), 0);
  c.hashRecordOffset = 0;
  EXPECT_EQ(checkClient(c, kMsgDelayResp, 0), -1);
  EXPECT_TRUE(logged("check client failed - MSG: 9 SchAddr: 0x0 hashAddr: 0x0"));
  EXPECT_EQ(checkClient(c, kMsgAnnounce, 0), -1);
  EXPECT_TRUE(logged("check client failed - MSG: 11 SchAddr: 0x0 hashAddr: 0x0"));
}

// A group client's Delay_Resp grant is not re-timed; a unicast one's is.
TEST_F(ClientRamTest, DelayRespCheck) {
  PacketEngineClient c = client();
  ASSERT_EQ(programClient(c, kMsgDelayResp, 0), 0);
  const std::uint32_t w0 = 0x68000 + c.hashRecordOffset;
  // The second-lowest byte of the hash record's first word holds the rate count derived from the
  // interval, not the interval itself.
  EXPECT_EQ((word(w0) >> 8) & 0xFF, intervalToRateCount(-4));
  c.logDelayRespInterval = -6;
  ASSERT_EQ(programClient(c, kMsgDelayResp, 0), 0);
  EXPECT_EQ((word(w0) >> 8) & 0xFF, intervalToRateCount(-6));
  // The flag is switched on for a client that already has a grant. The call still succeeds, but
  // the rate stays at that of -6 instead of moving to -1.
  c.multicast = 1;
  c.logDelayRespInterval = -1;
  ASSERT_EQ(programClient(c, kMsgDelayResp, 0), 0);
  EXPECT_EQ((word(w0) >> 8) & 0xFF, intervalToRateCount(-6));
}

// A failure part way through adding a message leaves the client without the half-made entry or
// record, and the next programming starts afresh from the same first free slot.
TEST_F(ClientRamTest, FailedAddIsRolledBack) {
  // keepsRecord marks how far the undo goes. A failed record write gives the slot back, while a
  // later scheduler failure undoes only the entry and leaves the finished record with its client.
  // The nth value picks one access among several to the same word: the first write to entry word 0
  // creates the entry and the second sets its valid bit.
  const struct {
    const char* what;
    unsigned req;
    std::uint32_t address;
    int nth;
    const char* message;
    bool keepsRecord;
  } cases[] = {
      {"record word", kFpgaWriteRequest, kClientRam + 64 + 20, 1, "reg write failed on outbound client write", false},
      {"entry word 0", kFpgaWriteRequest, kScheduler + 8, 1, "creating new scheduler entry failed", true},
      {"entry word 1", kFpgaWriteRequest, kScheduler + 12, 1, "creating new scheduler entry failed", true},
      {"valid bit read", kFpgaReadRequest, kScheduler + 8, 2, "enabling new scheduler entry failed", true},
      {"valid bit write", kFpgaWriteRequest, kScheduler + 8, 2, "enabling new scheduler entry failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new driver, opened and initialised again, so allocations and phase counts
    // from the previous case cannot affect which slot is first.
    newDriver();
    ASSERT_EQ(fpgaOpen(0), 0);
    init(0, 0);
    PacketEngineClient cl = client();
    {
      FaultPlan plan;
      plan.failNth(c.req, c.address, c.nth).install();
      EXPECT_EQ(programClient(cl, kMsgSync, 0), -1);
    }
    EXPECT_TRUE(logged(c.message));
    EXPECT_EQ(cl.syncSchOffset, 0u);
    EXPECT_EQ(sch(8, 0), 0u);
    // The phase count has to be undone with the entry. Otherwise the retry below would choose
    // another slot and not produce 0x800001FC.
    EXPECT_EQ(detail::schedulerPhaseCount(-4, 1), 0);
    EXPECT_EQ(cl.clientRamOffset, c.keepsRecord ? 64u : 0u);

    PacketEngineClient other = client(17);
    if (!c.keepsRecord) {
      // A different client receiving offset 64 is the proof that the slot is free again and not
      // merely forgotten by the first client.
      ASSERT_EQ(programClient(other, kMsgSync, 0), 0);
      EXPECT_EQ(other.clientRamOffset, 64u) << "the record slot was given back";
      EXPECT_EQ(other.syncSchOffset, 8u);
    } else {
      ASSERT_EQ(programClient(cl, kMsgSync, 0), 0);
      EXPECT_EQ(cl.syncSchOffset, 8u) << "added afresh into the entry given back";
      EXPECT_EQ(sch(8, 0), 0x800001FCu);
      EXPECT_EQ(detail::schedulerPhaseCount(-4, 1), 1);
    }
  }
}

// When not even the undo can be written the client keeps the entry, so no other client gets it
// and its removal later frees it.
TEST_F(ClientRamTest, EntryKeptWhenTheUndoFails) {
  PacketEngineClient c = client();
  {
    // The plan lives in its own block so that the calls after it can write again. Both words of
    // entry 8 are refused, which blocks the undo as well.
    FaultPlan plan;
    plan.failAll(kFpgaWriteRequest, kScheduler + 12).failAll(kFpgaWriteRequest, kScheduler + 8).install();
    EXPECT_EQ(programClient(c, kMsgSync, 0), -1);
  }
  EXPECT_EQ(c.syncSchOffset, 8u);
  PacketEngineClient other = client(17);
  ASSERT_EQ(programClient(other, kMsgSync, 0), 0);
  EXPECT_EQ(other.syncSchOffset, 16u);
  // Because the client still remembers offset 8, its removal can clear the entry once writes work,
  // and the third client then receives it.
  ASSERT_EQ(removeClient(c), 0);
  PacketEngineClient third = client(18);
  ASSERT_EQ(programClient(third, kMsgSync, 0), 0);
  EXPECT_EQ(third.syncSchOffset, 8u);
}

// A re-time whose interval cannot be written leaves the entry serving at its old interval.
TEST_F(ClientRamTest, FailedRetimeKeepsTheOldTiming) {
  // A re-time switches the entry off, writes the interval and switches it on again. When the
  // middle step fails the entry must still be re-enabled, giving 0x800001FC as before, and the
  // count must stay in row -4 with none added to row 0.
  PacketEngineClient c = client();
  ASSERT_EQ(programClient(c, kMsgSync, 0), 0);
  c.logSyncInterval = 0;
  {
    FaultPlan plan;
    plan.failNth(kFpgaWriteRequest, kScheduler + 8, 2).install();  // valid off passes, interval fails
    EXPECT_EQ(programClient(c, kMsgSync, 0), -1);
  }
  EXPECT_TRUE(logged("sch update interval failed"));
  EXPECT_TRUE(logged("update outbound client failed"));
  EXPECT_EQ(sch(8, 0), 0x800001FCu);
  EXPECT_EQ(detail::schedulerPhaseCount(-4, 1), 1);
  EXPECT_EQ(detail::schedulerPhaseCount(0, 1), 0);
}

// 0x9FFC is the last word of each area, so it shows that zeroing reaches the end. Without extended
// mode the second area must be left as it was.
TEST_F(ClientRamTest, InitZeroesTheAreasOfTheMode) {
  setWord(kClientRam + 0x9FFC, 1);
  setWord(kExtClientRam + 0x9FFC, 1);
  init(0, 0);
  EXPECT_EQ(word(kClientRam + 0x9FFC), 0u);
  EXPECT_EQ(word(kExtClientRam + 0x9FFC), 1u);
  init(1, 0);
  EXPECT_EQ(word(kExtClientRam + 0x9FFC), 0u);

  FaultPlan plan;
  plan.failAll(kFpgaWriteRequest, kExtClientRam + 4).install();
  EXPECT_EQ(clientRamInit(1, ipv6GmBuild()), -1);
  EXPECT_TRUE(logged("client ram ext init error"));
}

// Records set valid behind the driver's back (another program, a restart without init) are
// skipped, and a driver that never zeroed the area reads it once to learn what is taken.
TEST_F(ClientRamTest, AllocationFollowsTheEngine) {
  setWord(kClientRam + 64, kClientRecordValid);
  std::int32_t offset = 0;
  // Starts at a value that is neither 0 nor 1, so the check below shows that the call really sets
  // it.
  std::uint8_t ext = 9;
  ASSERT_EQ(getAvailableClientAddress(&offset, &ext), 0);
  EXPECT_EQ(offset, 120);
  EXPECT_EQ(ext, 0);

  newDriver();  // as after a restart: no mirror
  ASSERT_EQ(fpgaOpen(0), 0);
  setWord(kClientRam + 120, kClientRecordValid);
  // The new driver must find both marked records in the engine, 64 from before the restart and 120
  // set just now, which makes 176 the first free one.
  ASSERT_EQ(getAvailableClientAddress(&offset, &ext), 0);
  EXPECT_EQ(offset, 176);

  FaultPlan plan;
  plan.failAll(kFpgaReadRequest, kClientRam + 176).install();
  // The previous call returned 176, yet this one looks there again, because the lookup alone does
  // not reserve a slot. An unreadable record ends the search with offset -1 and is not skipped,
  // since its state is unknown.
  EXPECT_EQ(getAvailableClientAddress(&offset, &ext), -1);
  EXPECT_EQ(offset, -1);
  EXPECT_TRUE(logged("get available client address failed"));
}

}  // namespace
}  // namespace ptpengine::test
