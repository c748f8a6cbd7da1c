// The IPv4 grandmaster's build of the driver against the FPGA model: the words it leaves in the
// engine's client RAM, scheduler, hash areas, filters, protocol entries and template pages.
#include "ptpengine/ipv4_build.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "platform/codec.h"
#include "ptpengine/build.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/client_record40.h"
#include "ptpengine/control.h"
#include "ptpengine/filters.h"
#include "ptpengine/hash.h"
#include "ptpengine/templates.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace ptpengine::test {
namespace {

// The client address as the node layer fills it: the IPv4 address in the first four bytes.
ClientAddress clientAddress(const char* text) {
  ClientAddress out{};
  plat::put_be32(out.data(), ipv4(text));
  return out;
}

// Fixture for a build on the FPGA model with a fake daemon API. SetUp gives interface 2 an
// address, wires untagged unicast sources and initialises the RAM areas; a test that needs another
// VLAN or addressing mode calls wire() again before the load it checks.
class Ipv4BuildTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    api_.ifaces[2].configured = true;
    // The IPv4 address sits in the first four bytes of the interface's address field, the only
    // ones the record builder reads. Index 2 must match the ifIndex that client() sets.
    plat::put_be32(api_.ifaces[2].ipv6.data(), ipv4("192.168.1.11"));
    flagField_ = 0x0608;  // unicast, two-step, PTP timescale
    wire(0, kAddressingUnicast);
    init();
  }

  // Sources of a two-step clock with the flags of flagField_, in this VLAN and addressing mode.
  void wire(std::uint8_t vlan, std::uint8_t addressing, std::uint8_t domain = 0) {
    // The lambdas copy the VLAN, mode and domain, but the clock values go through this, so a later
    // change of flagField_ is seen without wiring again.
    useSources({
        .vlanMode = [vlan] { return vlan; },
        .addressingMode = [addressing] { return addressing; },
        .domain = [domain](std::uint8_t* out) { *out = domain; },
        .twoStep = [] { return std::uint8_t{1}; },
        .clockValues =
            [this] {
              TemplateClockValues v;
              v.flagField = flagField_;
              return v;
            },
    });
  }

  // Brings the client RAM, the scheduler and the hash areas to their empty state; MemoryStates
  // calls it again to free everything between its parts. The counters and the error log are
  // cleared last, so a test sees only its own accesses. A failed ASSERT here leaves this helper
  // but not the test that called it.
  void init() {
    ASSERT_EQ(clientRamInit(0, ipv4GmBuild()), 0);
    ASSERT_EQ(schedulerInit(), 0);
    ASSERT_EQ(hashRamInit(), 0);
    model_->reset_counts();
    clearErrors();
  }

  // A unicast client on interface 2 (own address 192.168.1.11).
  static PacketEngineClient client(const char* address = "192.168.1.10") {
    // The intervals are powers of two in seconds: 1 is one message every 2 s, -4 is 16 a second
    // and appears as the byte 0xFC where a message carries it. The RAM offsets are left unset,
    // since programClient fills them in.
    PacketEngineClient c;
    c.address = clientAddress(address);
    c.macAddress = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    c.ifIndex = 2;
    c.vlanTag = 0x0064;
    c.logAnnounceInterval = 1;
    c.logSyncInterval = -4;
    c.logDelayRespInterval = -4;
    c.announceSequenceId = 0x0102;
    c.syncSequenceId = 0x0304;
    return c;
  }

  std::vector<std::uint32_t> words(std::uint32_t start, std::uint32_t count) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < count; ++i) {
      out.push_back(word(start + 4 * i));
    }
    return out;
  }
  // Ten words are the 20 half-words of a record, the even half-word in the low half of each word:
  // half-words 2 and 3, the sequence ids 0x0102 and 0x0304, read as 0x03040102.
  std::vector<std::uint32_t> recordWords(const PacketEngineClient& c) const {
    return words(kClientRam + c.clientRamOffset, 10);
  }

  std::uint16_t flagField_ = 0;
  ptp2::testing::FakeDaemonApi api_;
  // Declared after api_, so it is constructed when the fake exists and destroyed before it.
  ptp2::ScopedDaemonApi scoped_{api_};
};

// ---- Client records -----------------------------------------------------------------------------

TEST_F(Ipv4BuildTest, HeaderWords) {
  // Two entries share a word, the first in the low half. Untagged, the second word 0x00070302
  // holds the last MAC entry and the tag entry without byte enables; with a tag that entry becomes
  // 0x0307 and the later positions grow by 2. The last entry, 0x5725, is Delay_Resp (0x5000), both
  // bytes (0x0300), end of list (0x0400) and half-word 0x25. The eight words after the list must
  // be 0.
  const struct {
    std::uint8_t vlan;
    std::vector<std::uint32_t> words;
  } cases[] = {
      {0,
       {0x03010300, 0x00070302, 0x030E030D, 0x0310030F, 0x0A186218, 0x52184A18, 0x0B256325, 0x57254B25, 0, 0, 0, 0, 0,
        0, 0, 0}},
      {1,
       {0x03010300, 0x03070302, 0x0310030F, 0x03120311, 0x0A1A621A, 0x521A4A1A, 0x0B276327, 0x57274B27, 0, 0, 0, 0, 0,
        0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.vlan));
    ASSERT_EQ(programClientHeader(c.vlan), 0);
    EXPECT_EQ(words(kClientRam, 16), c.words);
  }
  EXPECT_EQ(getClientRecordSize(), 40u);
}

TEST_F(Ipv4BuildTest, RecordWords) {
  // Words 6 and 7 hold the flags in the order Announce, Sync, Follow_Up, Delay_Resp, and words 8
  // and 9 the control words in the same order. With flagField 0x0608 a unicast client gets 0x0400,
  // 0x0600, 0x0400 and 0x0400. In a control word the high byte is the controlField and the low
  // byte the interval: 0x0501 is an Announce at 1, 0x037F a Delay_Resp without an interval, 0x03FC
  // one at -4.
  const struct {
    const char* what;
    std::uint8_t multicast;
    std::uint8_t hybrid;
    std::vector<std::uint32_t> words;
  } cases[] = {
      // Flags keep the twoStepFlag in the Sync alone; Sync and Follow_Up carry no interval.
      {"unicast",
       0,
       0,
       {0x80000000, 0x03040102, 0x22330011, 0x00644455, 0x010BC0A8, 0x010AC0A8, 0x06000400, 0x04000400, 0x007F0501,
        0x037F027F}},
      // No MAC and no address (the Delay_Resp goes where the request came from); unicastFlag
      // only in the Delay_Resp.
      {"hybrid",
       0,
       1,
       {0x80000000, 0x03040102, 0x00000000, 0x00640000, 0x010BC0A8, 0x00000000, 0x02000000, 0x04000000, 0x00FC0501,
        0x037F02FC}},
      {"multicast",
       1,
       0,
       {0x80000000, 0x03040102, 0x22330011, 0x00644455, 0x010BC0A8, 0x010AC0A8, 0x02000000, 0x00000000, 0x00FC0501,
        0x03FC02FC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PacketEngineClient cl = client();
    cl.multicast = c.multicast;
    cl.hybrid = c.hybrid;
    // Only Announce is programmed, yet the fields of all four messages are expected, because a new
    // record is written complete.
    ASSERT_EQ(programClient(cl, kMsgAnnounce, 0), 0);
    EXPECT_EQ(recordWords(cl), c.words);
    // Removing the client lets the next case start without a record, so it goes through the
    // building of a new one and not through a refresh.
    ASSERT_EQ(removeClient(cl), 0);
  }
}

// The record as the IPv4 probe reads and writes it: all ten words read, words 2-9 written.
TEST_F(Ipv4BuildTest, Record40ReadAndWrite) {
  // Gives each half-word its own index as value: word 9 becomes 0x00130012. A swapped half or a
  // shifted word would show in the comparison below.
  for (std::uint32_t i = 0; i < 10; ++i) {
    setWord(kClientRam + 64 + 4 * i, 0x00010000 * (2 * i + 1) + 2 * i);
  }
  ClientRecord40 record{};
  ASSERT_EQ(readClientRecord40(64, record), 0);
  for (std::uint16_t u = 0; u < 20; ++u) {
    EXPECT_EQ(record[u], u) << u;
  }
  // Two of these changes must not reach the RAM: the valid and sequence words are left out of the
  // write, so a refresh cannot set the engine's sequence ids back. The third one lands in the high
  // half of word 9, giving 0x03770012 beside the unchanged 0x0012.
  record[kRecord40Valid] = 0;
  record[kRecord40SyncSequence] = 0xFFFF;
  record[kRecord40DelayRespControl] = 0x0377;
  model_->reset_counts();
  ASSERT_EQ(writeClientRecord40(64, record), 0);
  EXPECT_EQ(writes(), 8u);
  EXPECT_EQ(word(kClientRam + 64), 0x00010000u) << "the valid word is the engine's";
  EXPECT_EQ(word(kClientRam + 68), 0x00030002u) << "so are the sequence ids";
  EXPECT_EQ(word(kClientRam + 64 + 36), 0x03770012u);

  const struct {
    // The read fault hits the last word of the record and the write fault the first word that is
    // written, word 2 at offset 8.
    unsigned req;
    std::uint32_t address;
    const char* message;
  } faults[] = {
      {kFpgaReadRequest, kClientRam + 64 + 36, "read client record failed"},
      {kFpgaWriteRequest, kClientRam + 64 + 8, "reg write failed on outbound client write"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.message);
    model_->fail_address(f.address);
    EXPECT_EQ(f.req == kFpgaReadRequest ? readClientRecord40(64, record) : writeClientRecord40(64, record), -1);
    // Moves the fault to an address that nothing here uses, which ends it for the next case.
    model_->fail_address(~0u);
    EXPECT_TRUE(logged(f.message));
  }
}

// Programming a message type for a client that has a record puts in that type's flags and
// control words; a MAC refresh puts in the MAC and all four control words.
TEST_F(Ipv4BuildTest, ExistingRecordRefresh) {
  PacketEngineClient c = client();
  ASSERT_EQ(programClient(c, kMsgDelayResp, 0), 0);
  const std::uint32_t rec = kClientRam + c.clientRamOffset;
  // Clears the flag and control words, so that each call below shows which half-words it puts back
  // and which it leaves at 0.
  setWord(rec + 24, 0);
  setWord(rec + 28, 0);
  setWord(rec + 32, 0);
  setWord(rec + 36, 0);

  ASSERT_EQ(programClient(c, kMsgSync, 0), 0);
  // Sync restores its own flags and control word and those of the Follow_Up. The Announce halves,
  // low in words 6 and 8, and the Delay_Resp halves, high in words 7 and 9, stay 0.
  EXPECT_EQ(words(rec + 24, 4), (std::vector<std::uint32_t>{0x06000000, 0x00000400, 0x007F0000, 0x0000027F}));

  c.logAnnounceInterval = 2;
  ASSERT_EQ(programClient(c, kMsgAnnounce, 0), 0);
  // Announce adds 0x0400 and 0x0502, the new interval 2 in the low byte. The Delay_Resp halves are
  // still 0, which shows that the first Announce is a refresh of one message only.
  EXPECT_EQ(words(rec + 24, 4), (std::vector<std::uint32_t>{0x06000400, 0x00000400, 0x007F0502, 0x0000027F}));

  // A second Announce goes through the check: MAC and every control word are rewritten.
  c.macAddress = {0x02, 0, 0, 0, 0, 0x09};
  c.logAnnounceInterval = 3;
  // Clears the Follow_Up and Delay_Resp control words, two that an ordinary Announce refresh would
  // not restore.
  setWord(rec + 36, 0);
  ASSERT_EQ(programClient(c, kMsgAnnounce, 0), 0);
  EXPECT_EQ(words(rec + 8, 2)[0], 0x00000200u);
  EXPECT_EQ(words(rec + 32, 2), (std::vector<std::uint32_t>{0x007F0503, 0x037F027F}));
  EXPECT_EQ(word(rec) & kClientRecordValid, kClientRecordValid);

  // Delay_Resp for a record made by Sync: its flags and control word.
  PacketEngineClient d = client("192.168.1.20");
  ASSERT_EQ(programClient(d, kMsgSync, 0), 0);
  setWord(kClientRam + d.clientRamOffset + 28, 0);
  setWord(kClientRam + d.clientRamOffset + 36, 0);
  ASSERT_EQ(programClient(d, kMsgDelayResp, 0), 0);
  // Only the high half returns: the Follow_Up flags in the low half were cleared above too and are
  // not part of a Delay_Resp refresh.
  EXPECT_EQ(word(kClientRam + d.clientRamOffset + 28), 0x04000000u);
  EXPECT_EQ(word(kClientRam + d.clientRamOffset + 36), 0x037F0000u);
}

TEST_F(Ipv4BuildTest, UnknownTypesTouchNothing) {
  PacketEngineClient c = client();
  // Follow_Up is a real message type but cannot be programmed by itself, since its fields go with
  // Sync. The loop uses a client without a record; the calls after it repeat the check on one that
  // has a record and expect not even a read.
  for (std::int32_t type : {kMsgFollowUp, 1, 12, -1}) {
    EXPECT_EQ(programClient(c, type, 0), -1) << type;
  }
  ASSERT_EQ(programClient(c, kMsgSync, 0), 0);
  model_->reset_counts();
  EXPECT_EQ(programClient(c, kMsgFollowUp, 1), -1);
  EXPECT_EQ(reads() + writes(), 0u);
}

// ---- Hash and scheduler --------------------------------------------------------------------------

TEST_F(Ipv4BuildTest, Hash) {
  const struct {
    const char* address;
    std::uint16_t hash;
  } cases[] = {{"192.168.1.10", 50}, {"10.0.0.1", 987}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(calcHashIpv4(ipv4(c.address)), c.hash);
    PacketEngineClient cl = client(c.address);
    EXPECT_EQ(calcHash(cl), c.hash);
  }
}

TEST_F(Ipv4BuildTest, HashAndSchedulerWords) {
  const struct {
    const char* what;
    std::uint8_t multicast;
    std::uint8_t hybrid;
    // The rate shows in the second byte, 0x14 for 20. It is 0 for multicast and hybrid clients,
    // while the rest of the word is the same.
    std::uint32_t hashWord0;
  } cases[] = {
      {"unicast", 0, 0, 0x80C01400},  // 20 Delay_Req a second at interval -4
      {"multicast", 1, 0, 0x80C00000},
      {"hybrid", 0, 1, 0x80C00000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new driver has no open device and no initialised areas, so the open and init() must follow
    // before a client can be programmed.
    newDriver();  // a fresh phase table
    ASSERT_EQ(fpgaOpen(0), 0);
    init();
    PacketEngineClient cl = client();
    cl.multicast = c.multicast;
    cl.hybrid = c.hybrid;
    ASSERT_EQ(programClient(cl, kMsgSync, 0), 0);
    ASSERT_EQ(programClient(cl, kMsgAnnounce, 0), 0);
    ASSERT_EQ(programClient(cl, kMsgDelayResp, 0), 0);
    ASSERT_EQ(cl.clientRamOffset, 64u);
    // The low half of the second word is the client record's offset in words, 64 / 4 = 0x10, and
    // the same number stands in the second word of the hash record. The low byte of the first word
    // matches the log interval: 0xFC for Sync at -4, 0x01 for Announce at 1.
    EXPECT_EQ(words(kScheduler + cl.syncSchOffset, 2), (std::vector<std::uint32_t>{0xC0C001FC, 0x00800010}));
    EXPECT_EQ(words(kScheduler + cl.announceSchOffset, 2), (std::vector<std::uint32_t>{0x80000101, 0x00400010}));
    EXPECT_EQ(words(kHashRecords + cl.hashRecordOffset, 8),
              (std::vector<std::uint32_t>{c.hashWord0, 0x00000010, 0x0A01A8C0, 0, 0, 0, 0, 0}));
    // A used table slot has bit 15 set and the hash record's offset in words below it, so a record
    // at byte 32 reads as 0x8008.
    EXPECT_EQ(word(kHashTable + 4 * 50), 0x8000u | cl.hashRecordOffset / 4);
  }
}

TEST_F(Ipv4BuildTest, HashKeys) {
  // The last key of each list is the fourth address byte with the end bit: 29 gives 0x801D and 33
  // gives 0x8021. The fifth word must stay 0, as the load writes four keys.
  const struct {
    std::uint8_t addressing;
    std::vector<std::uint32_t> words;
  } cases[] = {
      {kAddressingUnicast, {26, 27, 28, 0x801D, 0}},
      {kAddressingMulticast, {30, 31, 32, 0x8021, 0}},
      {kAddressingHybrid, {30, 31, 32, 0x8021, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.addressing));
    wire(0, c.addressing);
    ASSERT_EQ(ipv4GmBuild().loadHashKeys(), 0);
    EXPECT_EQ(words(kHashKeys, 5), c.words);
  }
}

// The engine's memory as a client finds it.
TEST_F(Ipv4BuildTest, MemoryStates) {
  // Full client memory: the next client is refused before anything is written.
  {
    PacketEngineClient c;
    for (std::uint32_t i = 0; i < ipv4::kClientRamSlots40; ++i) {
      c = client();
      plat::put_be32(c.address.data(), ipv4("10.0.0.0") + i + 1);
      ASSERT_EQ(programClient(c, kMsgAnnounce, 0), 0) << i;
    }
    // Records are packed without gaps after the 64-byte header, so the last of the 1022 slots
    // starts at 64 + 40 * 1021.
    EXPECT_EQ(c.clientRamOffset, 64u + 40 * 1021);
    model_->reset_counts();
    clearErrors();
    PacketEngineClient next = client("10.1.0.1");
    // Besides writing nothing, the refused call must leave the client's offsets at 0, because an
    // offset of 0 stands for an area the client does not have.
    EXPECT_EQ(programClient(next, kMsgDelayResp, 0), -1);
    EXPECT_EQ(writes(), 0u);
    EXPECT_TRUE(logged("client address failure"));
    EXPECT_EQ(next.clientRamOffset, 0u);
    EXPECT_EQ(next.hashRecordOffset, 0u);
  }
  // A taken hash slot: the new record goes to the end of its chain.
  {
    init();
    PacketEngineClient first = client();
    ASSERT_EQ(programClient(first, kMsgDelayResp, 0), 0);
    std::uint32_t other = ipv4("192.168.1.11");
    // Searches upward for another address that hashes to slot 50. The start is one above the first
    // client's address, so the search cannot return that same address.
    while (calcHashIpv4(other) != 50) {
      ++other;
    }
    PacketEngineClient second = client();
    plat::put_be32(second.address.data(), other);
    ASSERT_EQ(programClient(second, kMsgDelayResp, 0), 0);
    // The table still points to the first record, and that record's second word links to the new
    // one: next offset in words in the high half, client record 64 / 4 in the low half.
    EXPECT_EQ(word(kHashTable + 4 * 50), 0x8000u | first.hashRecordOffset / 4);
    EXPECT_EQ(word(kHashRecords + first.hashRecordOffset + 4), (second.hashRecordOffset / 4) << 16 | 64 / 4);
    EXPECT_EQ(word(kHashRecords + first.hashRecordOffset) & 0x80000000u, 0x80000000u);
    EXPECT_EQ(word(kHashRecords + second.hashRecordOffset + 8),
              other >> 24 | (other >> 8 & 0xFF00) | (other << 8 & 0xFF0000) | other << 24);
    ASSERT_EQ(removeClient(first), 0);
    // Removing the head of the chain must hand the slot to the second record; otherwise the
    // remaining client could no longer be found.
    EXPECT_EQ(word(kHashTable + 4 * 50), 0x8000u | second.hashRecordOffset / 4);
  }
  // A chain under the slot that loops back on itself: the walk gives up after 250 steps.
  {
    init();
    // Builds the loop by hand: the slot points to byte 32, that record to 64 and the one at 64
    // back to 32. Both records are marked valid, so the walk never reaches an end.
    setWord(kHashTable + 4 * 50, 0x8000 | 32 / 4);
    setWord(kHashRecords + 32, 0x80C01400);
    setWord(kHashRecords + 36, (64u / 4) << 16);
    setWord(kHashRecords + 64, 0x80C01400);
    setWord(kHashRecords + 68, (32u / 4) << 16);
    PacketEngineClient c = client();
    // Sync gives the client its record first, so the reads counted afterwards belong to the
    // Delay_Resp call and its walk. That call has to fail without linking anything into the loop.
    ASSERT_EQ(programClient(c, kMsgSync, 0), 0);
    model_->reset_counts();
    EXPECT_EQ(programClient(c, kMsgDelayResp, 0), -1);
    EXPECT_TRUE(logged("cascading error on resolve hash collision"));
    EXPECT_LT(reads(), 3u * 250u);
    EXPECT_EQ(word(kHashRecords + 68), (32u / 4) << 16) << "the chain is left as it was";
  }
}

// A write that fails at any step of a new client's programming ends that call with -1 and
// undoes what the call added: the client keeps no offset of what the failed call was adding, a
// record written whole before a later step failed stays the client's, and once the client is
// removed the next one finds every slot free.
TEST_F(Ipv4BuildTest, WriteFaultAtEveryStep) {
  const std::int32_t types[] = {kMsgSync, kMsgAnnounce, kMsgDelayResp};
  // The write requests of the whole sequence, in order.
  std::vector<std::uint32_t> steps;
  {
    PacketEngineClient c = client();
    // Notes the address of every write and passes the request on, so this run works normally and
    // yields the list of steps to fail. The hook refers to steps, so the route is reset before the
    // block ends.
    driver().routeRequests([&steps](int fd, unsigned req, FpgaRegAccess* access) {
      if (req == kFpgaWriteRequest) {
        steps.push_back(access->address);
      }
      return plat::fpga::request(fd, req, access);
    });
    for (std::int32_t type : types) {
      ASSERT_EQ(programClient(c, type, 0), 0);
    }
    driver().routeRequests(nullptr);
  }
  // Guards against a run that recorded too little, where the loop below would pass with few checks
  // or none.
  ASSERT_GT(steps.size(), 30u);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "step " << k << " at 0x" << std::hex << steps[k]);
    // Each step starts from a fresh driver, so the addresses written are the same as in the
    // recorded run and no fault leaves traces for the next step.
    newDriver();
    ASSERT_EQ(fpgaOpen(0), 0);
    init();
    PacketEngineClient c = client();
    // An address can be written more than once in the sequence. Counting how often it occurs up to
    // and including step k makes the fault hit exactly that write: for the addresses A, B, A and k
    // = 2 it is the second write to A.
    const int nth =
        static_cast<int>(std::count(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(k + 1), steps[k]));
    std::int32_t failedType = -1;
    {
      FaultPlan plan;
      plan.failNth(kFpgaWriteRequest, steps[k], nth).install();
      // Stops at the first type that fails, so the offsets checked below are those left by the
      // failed call and the complete ones before it.
      for (std::int32_t type : types) {
        if (programClient(c, type, 0) != 0) {
          failedType = type;
          break;
        }
      }
    }
    ASSERT_NE(failedType, -1);
    EXPECT_FALSE(errors().empty());
    switch (failedType) {
      case kMsgSync:
        EXPECT_EQ(c.syncSchOffset, 0u);
        break;
      case kMsgAnnounce:
        EXPECT_EQ(c.announceSchOffset, 0u);
        break;
      default:
        EXPECT_EQ(c.hashRecordOffset, 0u);
        EXPECT_EQ(word(kHashTable + 4 * 50) & 0x8000u, 0u);
        break;
    }
    // The first ten writes are the ten words of the new client record. A fault in one of them (k
    // from 0 to 9) must leave neither an offset nor a word 0 in the RAM; from k = 10 on the record
    // is complete and stays valid.
    if (k >= 10) {
      EXPECT_EQ(c.clientRamOffset, 64u) << "the record was written whole";
      EXPECT_EQ(word(kClientRam + 64) & kClientRecordValid, kClientRecordValid);
    } else {
      EXPECT_EQ(c.clientRamOffset, 0u);
      EXPECT_EQ(word(kClientRam + 64), 0u);
    }
    // Removal has to cope with a client that has only some of its offsets. The next client then
    // gets the first place in each area (64, 8, 16 and 32), which would fail if the faulty call
    // had kept a slot.
    ASSERT_EQ(removeClient(c), 0);
    PacketEngineClient next = client("10.0.0.1");
    for (std::int32_t type : types) {
      ASSERT_EQ(programClient(next, type, 0), 0) << type;
    }
    EXPECT_EQ(next.clientRamOffset, 64u);
    EXPECT_EQ(next.syncSchOffset, 8u);
    EXPECT_EQ(next.announceSchOffset, 16u);
    EXPECT_EQ(next.hashRecordOffset, 32u);
  }
}

// ---- Filters and protocol entries ----------------------------------------------------------------

TEST_F(Ipv4BuildTest, Filters) {
  // One expected word: a slot is 128 bytes, so index runs from 0 to 31. The cases list chosen
  // words and not whole slots.
  struct Word {
    std::uint32_t slot;
    std::uint32_t index;
    std::uint32_t value;
  };
  // The low byte of the upper half is a frame half-word, so a tag raises it by 2. 0x0F12013F
  // compares half-word 0x12, the UDP destination port, with 319 and becomes 0x0F14013F in a tagged
  // frame; 0xEC171800 becomes 0xEC191800.
  const struct {
    std::uint8_t vlan;
    std::uint8_t addressing;
    std::vector<Word> words;
  } cases[] = {
      {0,
       kAddressingUnicast,
       {{0, 4, 0xAF068100},
        {1, 0, 0x00000000},
        {1, 3, 0x0C171800},
        {2, 0, 0x80000010},
        {2, 1, 0x0F12013F},
        {2, 3, 0xEC171800},
        {2, 16, 0x00170000},
        {2, 26, 0x00240000},
        {2, 27, 0},
        {3, 2, 0xA30B0011},
        {4, 3, 0xA30D0011},
        {5, 1, 0x0F000100},
        {5, 5, 0xA5150002},
        {6, 4, 0x0F120140},
        {7, 5, 0xA5150902}}},
      {0,
       kAddressingMulticast,
       {{1, 0, 0x80000010}, {1, 4, 0x93240010}, {1, 16, 0x00170000}, {1, 27, 0}, {2, 16, 0x00170000}}},
      {0,
       kAddressingHybrid,
       {{1, 0, 0x80000010},
        {1, 16, 0x00030000},
        {1, 31, 0x00240000},
        {2, 16, 0x00030000},
        {2, 19, 0x000D0000},
        {2, 31, 0x00240000},
        {2, 3, 0xEC171800}}},
      {1,
       kAddressingUnicast,
       {{0, 4, 0xAF060800},
        {1, 0, 0x00000000},
        {2, 1, 0x0F14013F},
        {2, 2, 0x05170102},
        {2, 3, 0xEC191800},
        {2, 16, 0x00190000},
        {2, 26, 0x00260000},
        {3, 1, 0x0F060800},
        {4, 1, 0x0F068100},
        {5, 1, 0x0F000100},
        {5, 4, 0x0F14013F},
        {6, 5, 0xA5170802},
        {7, 5, 0xA5170902}}},
      {1,
       kAddressingHybrid,
       {{1, 0, 0x80000010},
        {1, 4, 0x93260010},
        {2, 16, 0x00030000},
        {2, 19, 0x000F0000},
        {2, 20, 0x00100000},
        {2, 31, 0x00260000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "vlan " << int(c.vlan) << " addressing " << int(c.addressing));
    // Domain 24 is 0x18, which is the value byte in the expected 0xEC171800.
    wire(c.vlan, c.addressing, 24);
    ASSERT_EQ(ipv4GmBuild().loadFilters(), 0);
    for (const Word& w : c.words) {
      EXPECT_EQ(word(kFilters + w.slot * 128 + 4 * w.index), w.value) << "slot " << w.slot << " word " << w.index;
    }
  }
}

TEST_F(Ipv4BuildTest, FilterWriteFailureStopsTheLoad) {
  // Slot 2, word 3. The slots are loaded in ascending order, so slot 3 must still be 0 after the
  // failure.
  model_->fail_address(kFilters + 2 * 128 + 12);
  EXPECT_EQ(ipv4GmBuild().loadFilters(), -1);
  model_->fail_address(~0u);
  EXPECT_TRUE(logged("PTP: loading filter failed"));
  EXPECT_EQ(word(kFilters + 3 * 128 + 4), 0u) << "later slots are not written";
}

TEST_F(Ipv4BuildTest, TransCaptureProgram) {
  // Word 0 has its top bit set when either the VLAN or the enable is on, and is 0 when both are
  // off. The captured half-words are 0x24, the sequenceId, and 0x26 to 0x2A, the ten bytes after
  // the PTP header; a tag moves each by 2.
  const struct {
    std::uint8_t vlan;
    std::uint8_t enable;
    std::vector<std::uint32_t> head;
    std::vector<std::uint32_t> capture;
  } cases[] = {
      {0, 0, {0, 0x0F12013F, 0x85150102, 0}, {0x240000, 0x260000, 0x270000, 0x280000, 0x290000, 0x2A0000, 0}},
      {1, 0, {0x80000000, 0x0F14013F, 0x85170102, 0}, {0x260000, 0x280000, 0x290000, 0x2A0000, 0x2B0000, 0x2C0000, 0}},
      {0, 1, {0x80000000, 0x0F12013F, 0x85150102, 0}, {0x240000, 0x260000, 0x270000, 0x280000, 0x290000, 0x2A0000, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "vlan " << int(c.vlan) << " enable " << int(c.enable));
    wire(c.vlan, kAddressingUnicast);
    // Called directly and not through the build, because the build passes 0 for enable and could
    // not reach the third case.
    ASSERT_EQ(ipv4::loadTransCapture(c.enable), 0);
    EXPECT_EQ(words(kTransCapture, 4), c.head);
    EXPECT_EQ(words(kTransCapture + 64, 7), c.capture);
  }
}

// The first half-words of each entry (protocol base + (type + 1) * 64), and 0xFFFF after the list.
TEST_F(Ipv4BuildTest, ProtocolEntries) {
  // The low bits of a unit name a frame half-word, so a tag turns 0x3FA4 into 0x3FA6. The hybrid
  // Delay_Resp starts with half-words 0x00 to 0x02, 0x0F and 0x10, the destination MAC and address
  // that a hybrid client's record leaves 0. A list without 0xFFFF at its end checks just the
  // beginning of the entry.
  const struct {
    std::uint8_t vlan;
    std::uint8_t addressing;
    std::int32_t type;
    std::vector<std::uint16_t> units;
  } cases[] = {
      {0, kAddressingUnicast, kMsgAnnounce, {0x3FA4, 0xC800, 0x0326, 0x0727, 0x0B28, 0x0F29, 0x132A, 0xFFFF}},
      {0, kAddressingUnicast, kMsgSync, {0x43A4, 0xC800, 0x0326, 0x0727, 0x0B28, 0x0F29, 0x132A, 0xFFFF}},
      {0, kAddressingUnicast, kMsgFollowUp, {0x4324, 0x1726, 0x1B27, 0x1F28, 0x2329, 0x272A, 0xFFFF}},
      {0,
       kAddressingUnicast,
       kMsgDelayResp,
       {0x4617, 0x4B19, 0x4F1A, 0x531B, 0x571C, 0x6F24, 0x2B26, 0x2F27, 0x3328, 0x3729, 0x3B2A, 0x5B2B, 0x5F2C, 0x632D,
        0x672E, 0x6B2F, 0xFFFF}},
      {0, kAddressingHybrid, kMsgDelayResp, {0x4700, 0x4B01, 0x4F02, 0x530F, 0x5710, 0x5B17, 0x5F19, 0x631A,
                                             0x671B, 0x6B1C, 0x8324, 0x2B26, 0x2F27, 0x3328, 0x3729, 0x3B2A,
                                             0x6F2B, 0x732C, 0x772D, 0x7B2E, 0x7F2F, 0xFFFF}},
      {1, kAddressingMulticast, kMsgAnnounce, {0x3FA6, 0xC800, 0x0328, 0x0729, 0x0B2A, 0x0F2B, 0x132C, 0xFFFF}},
      {1, kAddressingUnicast, kMsgDelayResp, {0x4619, 0x4B1B, 0x4F1C, 0x531D, 0x571E, 0x6F26}},
      {1, kAddressingHybrid, kMsgDelayResp, {0x4700, 0x4B01, 0x4F02, 0x5311, 0x5712, 0x5B19, 0x5F1B}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "vlan " << int(c.vlan) << " addressing " << int(c.addressing) << " type "
                                    << c.type);
    wire(c.vlan, c.addressing);
    ASSERT_EQ(ipv4GmBuild().loadProtocolRam(), 0);
    const std::vector<std::uint32_t> w = words(kProtocol + static_cast<std::uint32_t>(c.type + 1) * 64, 16);
    for (std::size_t u = 0; u < c.units.size(); ++u) {
      // Even units are in the low half of a word and odd ones in the high half, as in the client
      // records.
      EXPECT_EQ((u % 2 == 0 ? w[u / 2] : w[u / 2] >> 16) & 0xFFFF, c.units[u]) << "unit " << u;
    }
  }
}

TEST_F(Ipv4BuildTest, DelayRespCorrectionMappings) {
  // Delay_Resp is messageType 9, so its entry is at (9 + 1) * 64.
  constexpr std::uint32_t kDelayResp = kProtocol + 10 * 64;
  const struct {
    std::uint8_t vlan;
    std::uint32_t mapped1;  // units 1 and 2 (word 0 holds units 0, 1)
    std::uint32_t mapped2;
  } cases[] = {{0, 0x4F1A4B19, 0x571C531B}, {1, 0x4F1C4B1B, 0x571E531D}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.vlan));
    wire(c.vlan, kAddressingUnicast);
    // A correction other than 0 clears units 1 to 4, which name the half-words of the
    // correctionField (0x19 to 0x1C untagged), and leaves unit 0 and the upper half of word 2
    // alone. Setting 0 has to bring the same units back, moved by 2 in a tagged frame.
    ASSERT_EQ(ipv4GmBuild().protocolSetDelayRespCorrection(-100), 0);
    EXPECT_EQ(word(kDelayResp) >> 16, 0u);
    EXPECT_EQ(word(kDelayResp + 4), 0u);
    EXPECT_EQ(word(kDelayResp + 8) & 0xFFFF, 0u);
    ASSERT_EQ(ipv4GmBuild().protocolSetDelayRespCorrection(0), 0);
    EXPECT_EQ((word(kDelayResp) >> 16) | (word(kDelayResp + 4) & 0xFFFF) << 16, c.mapped1);
    EXPECT_EQ((word(kDelayResp + 4) >> 16) | (word(kDelayResp + 8) & 0xFFFF) << 16, c.mapped2);
  }
  // In hybrid mode the correction is refused before anything is written.
  wire(0, kAddressingHybrid);
  model_->reset_counts();
  EXPECT_EQ(ipv4GmBuild().protocolSetDelayRespCorrection(-100), -1);
  EXPECT_EQ(writes(), 0u);
}

// ---- Templates -------------------------------------------------------------------------------------

// The frame the engine sends from a template page slot: the image half-words after the
// metadata, and the metadata half-words.
class Ipv4TemplateTest : public Ipv4BuildTest {
 protected:
  TemplateValues values() const {
    TemplateValues v;
    v.clock.dscp = 0xB8;
    // The clock flags become 0x060C. The Announce template is expected to hold 0x000C, the low
    // byte alone, since the high byte comes from each client's record.
    v.clock.flagField = 0x0608 | 0x0004;
    v.clock.clockIdentity = {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
    v.clock.currentUtcOffset = 37;
    v.clock.clockClass = 6;
    v.clock.clockAccuracy = 0x21;
    v.clock.offsetScaledLogVariance = 0x4E5D;
    v.clock.timeSource = 0x20;
    v.macAddress = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    v.hopLimit = 64;
    v.priority1 = 128;
    v.priority2 = 127;
    v.domain = 24;
    return v;
  }

  // A slot starts with eight metadata half-words (16 bytes), followed by the frame image. Words
  // hold the lower-numbered half-word in their low half, but inside a half-word the first frame
  // byte is the high one, so the frame is rebuilt high byte first.
  WrittenTemplate written(std::uint32_t slot, std::size_t units) const {
    WrittenTemplate t;
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint32_t w = word(kPage1 + slot + 4 * (i / 2));
      t.metadata.push_back(static_cast<std::uint16_t>(i % 2 == 0 ? w : w >> 16));
    }
    for (std::size_t u = 0; u < units; ++u) {
      const std::uint32_t w = word(kPage1 + slot + 16 + 4 * static_cast<std::uint32_t>(u / 2));
      const std::uint16_t unit = static_cast<std::uint16_t>(u % 2 == 0 ? w : w >> 16);
      t.frame.push_back(static_cast<std::uint8_t>(unit >> 8));
      t.frame.push_back(static_cast<std::uint8_t>(unit));
    }
    return t;
  }

  // RFC 768 checksum of the datagram at `udp` with the pseudo-header of the frame's addresses,
  // summed byte by byte here, apart from the driver's checksum helper.
  static std::uint16_t udpChecksum(const std::vector<std::uint8_t>& f, std::size_t ip, std::size_t length) {
    std::uint32_t sum = 0;
    auto add = [&sum](std::uint8_t hi, std::uint8_t lo) { sum += static_cast<std::uint32_t>(hi << 8 | lo); };
    for (std::size_t i = ip + 12; i < ip + 20; i += 2) {
      add(f[i], f[i + 1]);
    }
    // The other pseudo-header words: protocol 17 with a zero byte before it, then the UDP length,
    // which is counted here and again in the UDP header.
    add(0, 17);
    add(static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length));
    for (std::size_t i = 0; i < length; i += 2) {
      const std::size_t at = ip + 20 + i;
      add(f[at], i + 1 < length ? f[at + 1] : 0);
    }
    while (sum >> 16) {
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
  }
};

TEST_F(Ipv4TemplateTest, MetadataAndFrames) {
  // The lengths follow from the headers: an untagged Sync is 14 + 20 + 8 + 44 = 86 bytes, and a
  // tag adds 4. The written image is four bytes longer than frameLength, 45 half-words or 90 bytes
  // for that Sync. A tag also sets 0x0100 in the flags, 0x86A0 becoming 0x87A0.
  const struct {
    const char* what;
    std::uint8_t vlan;
    std::uint32_t slot;
    std::uint16_t flags;
    std::uint16_t frameLength;
    std::size_t units;
    std::uint8_t messageType;
    std::uint16_t udpPort;
  } cases[] = {
      {"Delay_Resp", 0, 0x000, 0xAAA0, 96, 50, 0x09, 320},  {"Announce", 0, 0x100, 0xB2A0, 106, 55, 0x0B, 320},
      {"Sync", 0, 0x200, 0x86A0, 86, 45, 0x00, 319},        {"Follow_Up", 0, 0x300, 0xA6A0, 86, 45, 0x08, 320},
      {"Delay_Resp", 1, 0x000, 0xABA0, 100, 52, 0x09, 320}, {"Announce", 1, 0x100, 0xB3A0, 110, 57, 0x0B, 320},
      {"Sync", 1, 0x200, 0x87A0, 90, 47, 0x00, 319},        {"Follow_Up", 1, 0x300, 0xA7A0, 90, 47, 0x08, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << " vlan " << int(c.vlan));
    wire(c.vlan, kAddressingUnicast);
    ASSERT_EQ(ipv4GmBuild().initTemplates(values()), 0);
    ASSERT_EQ(ipv4GmBuild().loadTemplates(values()), 0);
    WrittenTemplate t = written(c.slot, c.units);
    // Half-word 1 is compared with itself, which leaves it out here; it is the partial checksum
    // and is checked at the end of the loop.
    EXPECT_EQ(t.metadata, (std::vector<std::uint16_t>{c.flags, t.metadata[1], c.frameLength, 0, 0, 0, 0, 0}));
    EXPECT_EQ(c.flags & ipv4::kMetadataIpv4, ipv4::kMetadataIpv4);
    // Nothing past the written half-words: an odd count leaves the last word's upper half 0.
    EXPECT_EQ(word(kPage1 + c.slot + 16 + 4 * static_cast<std::uint32_t>(c.units / 2)) >> (c.units % 2 == 1 ? 16 : 0),
              0u);

    std::vector<std::uint8_t>& f = t.frame;
    const std::size_t ip = c.vlan != 0 ? 18 : 14;
    EXPECT_EQ(plat::get_be16(f.data() + 12), c.vlan != 0 ? 0x8100 : 0x0800);
    EXPECT_EQ(plat::get_be16(f.data() + ip - 2), 0x0800);
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 6, f.begin() + 12),
              (std::vector<std::uint8_t>{0x02, 0, 0, 0, 0, 0x02}));
    // The IPv4 header up to its checksum: DSCP byte 0xB8, total length (96 - 14 = 82 for an
    // untagged Delay_Resp), don't-fragment bit, TTL 64 and protocol 17. The header checksum is 0
    // in the template.
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + ip, f.begin() + ip + 12),
              (std::vector<std::uint8_t>{0x45, 0xB8, 0, static_cast<std::uint8_t>(c.frameLength - ip), 0, 0, 0x40, 0,
                                         64, 17, 0, 0}));
    EXPECT_EQ(plat::get_be16(f.data() + ip + 20), c.udpPort);
    EXPECT_EQ(plat::get_be16(f.data() + ip + 22), c.udpPort);
    // What is left after the IPv4 header: 62 bytes for a Delay_Resp. Its PTP messageLength is 8
    // less, 54.
    const std::size_t udpLength = c.frameLength - ip - 20;
    EXPECT_EQ(plat::get_be16(f.data() + ip + 24), udpLength);
    EXPECT_EQ(f[ip + 28], c.messageType);
    EXPECT_EQ(plat::get_be16(f.data() + ip + 30), udpLength - 8);
    // The Delay_Resp template leaves the domain 0; the first unit of its protocol entry, 0x4617,
    // names the half-word where that byte lies.
    EXPECT_EQ(f[ip + 32], c.messageType == 0x09 ? 0 : 24) << "domainNumber";
    EXPECT_EQ(plat::get_be16(f.data() + ip + 34), c.messageType == 0x0B ? 0x000C : 0) << "flagField";
    EXPECT_EQ(plat::get_be16(f.data() + ip + 56), 1) << "portNumber";
    if (c.messageType == 0x0B) {
      // From currentUtcOffset (37) to timeSource (0x20): priority1 128, class 6, accuracy,
      // variance, priority2 127, the clock identity and a stepsRemoved of 0.
      EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + ip + 72, f.begin() + ip + 92),
                (std::vector<std::uint8_t>{0,    37,   0,    128,  6,    0x21, 0x4E, 0x5D, 127, 0x00,
                                           0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55, 0,    0,   0x20}));
    }

    // The engine's completion: the client's addresses into the frame, their sum into the partial
    // sum, and the result is the datagram's checksum.
    const std::uint8_t src[4] = {192, 168, 1, 11};
    const std::uint8_t dst[4] = {192, 168, 1, 10};
    std::copy(src, src + 4, f.begin() + static_cast<std::ptrdiff_t>(ip + 12));
    std::copy(dst, dst + 4, f.begin() + static_cast<std::ptrdiff_t>(ip + 16));
    // The metadata holds the partial sum complemented, so it is inverted before the four address
    // half-words are added.
    std::uint32_t sum = static_cast<std::uint16_t>(~t.metadata[1]);
    sum += 0xC0A8 + 0x010B + 0xC0A8 + 0x010A;
    while (sum >> 16) {
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    EXPECT_EQ(static_cast<std::uint16_t>(~sum), udpChecksum(f, ip, udpLength));
  }
}

TEST_F(Ipv4TemplateTest, PaddedSyncOnlyInUnicast) {
  // A padded frame is 1514 bytes with or without a tag, so the tag takes four bytes from the IP
  // length: 1514 - 14 = 1500 but 1514 - 18 = 1496, and the UDP length is 20 less. The group modes
  // keep the ordinary 86 or 90 bytes although jumboPkt is set.
  const struct {
    std::uint8_t vlan;
    std::uint8_t addressing;
    std::vector<std::uint16_t> metadataTail;  // half-words 2-5
    std::uint16_t totalLength;
    std::uint16_t udpLength;
  } cases[] = {
      {0, kAddressingUnicast, {1514, 714, 80, 81}, 1500, 1480},
      {1, kAddressingUnicast, {1514, 714, 80, 81}, 1496, 1476},
      {0, kAddressingMulticast, {86, 0, 0, 0}, 72, 52},
      {1, kAddressingHybrid, {90, 0, 0, 0}, 72, 52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "vlan " << int(c.vlan) << " addressing " << int(c.addressing));
    wire(c.vlan, c.addressing);
    TemplateValues v = values();
    v.jumboPkt = 1;
    ASSERT_EQ(ipv4GmBuild().initTemplates(v), 0);
    ASSERT_EQ(ipv4GmBuild().loadTemplates(v), 0);
    const std::size_t units = c.vlan != 0 ? 47 : 45;
    WrittenTemplate t = written(0x200, units);
    EXPECT_EQ(std::vector<std::uint16_t>(t.metadata.begin() + 2, t.metadata.begin() + 6), c.metadataTail);
    const std::size_t ip = c.vlan != 0 ? 18 : 14;
    EXPECT_EQ(plat::get_be16(t.frame.data() + ip + 2), c.totalLength);
    EXPECT_EQ(plat::get_be16(t.frame.data() + ip + 24), c.udpLength);
    EXPECT_EQ(word(kPage1 + 0x200 + 16 + 4 * static_cast<std::uint32_t>(units / 2)) >> 16, 0u);
    // The padding is zeros: the partial sum over the short image is that of the padded datagram.
    std::vector<std::uint8_t> padded = t.frame;
    // Grows the image to the frame length plus the same four bytes as an unpadded one. Without
    // this the checksum over 1480 bytes would read past the end of the short image.
    padded.resize(c.metadataTail[0] + 4, 0);
    // No address half-words are added here, as the frame still has the template's own address
    // fields.
    std::uint32_t sum = static_cast<std::uint16_t>(~t.metadata[1]);
    while (sum >> 16) {
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    EXPECT_EQ(static_cast<std::uint16_t>(~sum), udpChecksum(padded, ip, c.udpLength));
  }
}

TEST_F(Ipv4TemplateTest, Corrections) {
  // correctionField counts nanoseconds times 65536, so the last two bytes are the fraction: -100
  // is 0xFFFFFFFFFF9C followed by 0, and 250 is 0xFA in the sixth byte. The field starts at frame
  // byte 42 + 8 = 50.
  const struct {
    std::int32_t delay;
    std::int32_t sync;
    std::vector<std::uint8_t> delayField;
    std::vector<std::uint8_t> syncField;
  } cases[] = {
      {-100, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x9C, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0, 250, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0xFA, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    TemplateValues v = values();
    // The templates are initialised without corrections, so what the frames show below comes from
    // updateTemplate alone.
    ASSERT_EQ(ipv4GmBuild().initTemplates(v), 0);
    v.delayCorrection = c.delay;
    v.syncCorrection = c.sync;
    ASSERT_EQ(ipv4GmBuild().updateTemplate(0, v), 0);
    // Written into page 1, now the active one.
    WrittenTemplate delayResp = written(0x000, 50);
    WrittenTemplate sync = written(0x200, 45);
    EXPECT_EQ(std::vector<std::uint8_t>(delayResp.frame.begin() + 50, delayResp.frame.begin() + 58), c.delayField);
    EXPECT_EQ(std::vector<std::uint8_t>(sync.frame.begin() + 50, sync.frame.begin() + 58), c.syncField);
    ASSERT_EQ(fpgaSwitchActivePageCommand(0), 0);  // page 0 active again for the next case
  }
}

TEST_F(Ipv4TemplateTest, WriteFailureKeepsThePage) {
  ASSERT_EQ(ipv4GmBuild().initTemplates(values()), 0);
  // The first image word of the Sync slot, right after its 16 bytes of metadata, so the slots at
  // 0x000 and 0x100 are not hit by the fault.
  model_->fail_address(kPage1 + 0x200 + 16);
  EXPECT_EQ(ipv4GmBuild().updateTemplate(0, values()), -1);
  model_->fail_address(~0u);
  EXPECT_TRUE(logged("writing Sync template to Addr: 0x18200 failed"));
  EXPECT_TRUE(logged("loading templates failed"));
  EXPECT_TRUE(logged("updating template failed"));
  // Starts at a number that is no page, so the check cannot pass without the command filling it
  // in. Page 0 has to stay active: the switch may follow only a complete load, or the engine would
  // send from a half-written page.
  std::uint32_t active = 9;
  ASSERT_EQ(fpgaGetActivePageCommand(&active), 0);
  EXPECT_EQ(active, 0u);
}

// ---- The whole engine ----------------------------------------------------------------------------

// Start and a client through the control API in the IPv4 build: its header, tables and
// transmit-capture program, and a client programmed and removed.
TEST_F(Ipv4BuildTest, StartsAndServesAClient) {
  // Wired before the start, because the tables are loaded from these sources; domain 24 shows up
  // again in the filter word 0xEC171800.
  wire(0, kAddressingUnicast, 24);
  ASSERT_EQ(packetEngineInit(0, 1, ipv4GmBuild()), 0);
  EXPECT_EQ(clientRamExtendedMode(), 0) << "the build has no extended client RAM";
  ASSERT_EQ(packetEngineStart(1, 0, 0, 0), 0);
  // One word from each loaded area is enough here, since the tests above check the areas in
  // detail. The protocol word 0x4B194617 still has the correctionField unit 0x4B19 in its high
  // half.
  EXPECT_EQ(word(kClientRam), 0x03010300u);
  EXPECT_EQ(word(kHashKeys + 12), 0x801Du);
  EXPECT_EQ(word(kFilters + 2 * 128 + 12), 0xEC171800u);
  EXPECT_EQ(word(kTransCapture + 4), 0x0F12013Fu);
  EXPECT_EQ(word(kProtocol + 10 * 64), 0x4B194617u);

  PacketEngineClient c = client();
  for (std::int32_t type : {kMsgSync, kMsgAnnounce, kMsgDelayResp}) {
    ASSERT_EQ(packetEngineClientProgram(c, type, 0), 0);
  }
  EXPECT_EQ(c.clientRamOffset, 64u);
  EXPECT_EQ(packetEngineSetCorrection(-100), 0);
  // Units 2 and 3 of the Delay_Resp entry are cleared, so the correction reached the IPv4 build
  // through the control API.
  EXPECT_EQ(word(kProtocol + 10 * 64 + 4), 0u);
  ASSERT_EQ(packetEngineClientRemove(c), 0);
  // Removal takes away the record's valid bit and the used bit of hash slot 50.
  EXPECT_EQ(word(kClientRam + 64) & kClientRecordValid, 0u);
  EXPECT_EQ(word(kHashTable + 4 * 50) & 0x8000u, 0u);
  ASSERT_EQ(packetEngineStop(), 0);
}

}  // namespace
}  // namespace ptpengine::test
