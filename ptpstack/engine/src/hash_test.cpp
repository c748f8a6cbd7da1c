/*
 * Checks the hash table code against a register model by reading back the words it writes, the
 * messages it logs and the number of register accesses it needs. The fixture empties the table
 * before each test and offers helpers that follow a chain independently of the code under test.
 * The tests go from hash values and word layouts to adding and removing clients with colliding
 * addresses. Later ones corrupt links or make chosen accesses fail, to show where walks stop and
 * what a failed add leaves behind. The last group replaces the driver object or fills the record
 * area to check how free records are found.
 */
#include "ptpengine/hash.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "engine_test_support.h"

namespace ptpengine::test {
namespace {

// The default offset of 64 is nonzero, so addInboundClient does not call the record writer; tests
// of the writer pass 0. The default interval of -4 gives an allowance of 20.
PacketEngineClient clientAt(const char* address, std::uint32_t clientRamOffset = 64, std::int8_t interval = -4) {
  PacketEngineClient c;
  EXPECT_EQ(inet_pton(AF_INET6, address, c.address.data()), 1) << address;
  c.clientRamOffset = clientRamOffset;
  c.logDelayRespInterval = interval;
  return c;
}

// A client record writer standing in for the client RAM side: hands out records from 64 on.
struct RecordWriter {
  // Offset 0 means no client record, so the first one handed out has to be nonzero.
  std::uint32_t next = 64;
  std::vector<std::string> messages;
  bool fail = false;

  ClientRecordWriter fn() {
    // The lambda captures this, so the writer has to outlive the function it returns. The message
    // is stored before the failure check, so failed calls are recorded too, but they use up no
    // offset.
    return [this](PacketEngineClient& c, const char* message) -> std::int32_t {
      messages.emplace_back(message);
      if (fail) {
        return -1;
      }
      c.clientRamOffset = next;
      next += 56;
      return 0;
    };
  }
};

class HashTest : public EngineTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because hashRamInit already accesses the registers. Counts are
    // reset afterwards so that the zeroing does not show up in the tests' read and write totals.
    EngineTest::SetUp();
    ASSERT_EQ(hashRamInit(), 0);
    model_->reset_counts();
  }

  // Hash 0x324 is entry address 0x62C90. There is no modulo here, so the tests pass hashes that
  // lie within the table.
  std::uint32_t entryAddr(std::uint16_t hash) const { return 0x62000 + 4u * hash; }
  // The offset is in bytes and w counts words, so word 1 of the record at 64 is 0x68044.
  std::uint32_t recordAddr(std::uint32_t offset, std::uint32_t w) const { return 0x68000 + offset + 4 * w; }
  std::uint32_t entry(std::uint16_t hash) const { return word(entryAddr(hash)); }
  std::uint32_t record(std::uint32_t offset, std::uint32_t w) const { return word(recordAddr(offset, w)); }

  // Record offsets of a chain as the engine would follow it (empty when the entry is free).
  std::vector<std::uint32_t> chain(std::uint16_t hash) const {
    std::vector<std::uint32_t> out;
    std::uint32_t e = entry(hash);
    if ((e & kHashEntryValid) == 0) {
      return out;
    }
    // Links are multiplied by 4 to get offsets, and 0 ends the chain. The cap of 20 lets a looped
    // chain end in a failed comparison instead of a hang. The valid bits of the records are not
    // looked at, so tests check those separately.
    for (std::uint32_t p = (e & 0x1FFF) * 4; p != 0 && out.size() < 20; p = ((record(p, 1) >> 16) & 0x1FFF) * 4) {
      out.push_back(p);
    }
    return out;
  }

  RecordWriter writer_;
};

// Addresses whose hashes were worked out by hand from the mask table.
TEST_F(HashTest, HashOfAddresses) {
  const struct {
    const char* address;
    std::uint16_t hash;
  } cases[] = {
      {"::", 0x000},
      {"::1", 0x5B0},
      {"1::", 0x543},
      {"fe80::1", 0x219},
      {"2001:db8::1", 0x5C6},
      {"2001:db8::100", 0x1B9},
      {"ff02::181", 0x48E},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0x270},
      {"2001:db8::10", 0x324},
      {"2001:db8::78", 0x324},
      {"2001:db8::68c", 0x324},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calcHash(clientAt(c.address)), c.hash) << c.address;
  }
}

TEST_F(HashTest, KeyPositionsFollowTheAddressingMode) {
  const struct {
    std::uint8_t addressing;
    std::uint8_t vlan;
    // The VLAN setting must not move the positions, so both modes tested with it expect the same
    // first byte as without.
    std::uint32_t first;
  } cases[] = {{0, 0, 22}, {0, 1, 22}, {1, 0, 38}, {2, 0, 38}, {2, 1, 38}};
  for (const auto& c : cases) {
    wireSources(c.vlan, c.addressing, 0);
    ASSERT_EQ(loadHashKeys(), 0);
    for (std::uint32_t i = 0; i < 15; ++i) {
      EXPECT_EQ(word(0x60000 + 4 * i), c.first + i);
    }
    // The last word carries the end bit as well: 22 + 15 = 37 gives 0x8025 and 38 + 15 = 53 gives
    // 0x8035.
    EXPECT_EQ(word(0x6003C), (c.first + 15) | 0x8000);
  }
  model_->fail_request(kFpgaWriteRequest, 1);
  EXPECT_EQ(loadHashKeys(), -1);
  EXPECT_TRUE(logged("hash keys load init error"));
}

TEST_F(HashTest, RecordWords) {
  const struct {
    const char* name;
    std::uint8_t multicast;
    std::uint8_t hybrid;
    std::uint8_t extended;
    std::uint32_t clientRamOffset;
    std::uint32_t word0;
    std::uint32_t word1;
  } cases[] = {
      {"unicast", 0, 0, 0, 64, 0x00C01400, 0x10},
      {"multicast", 1, 0, 0, 64, 0x00C00000, 0x10},
      {"hybrid", 0, 1, 0, 64, 0x00C00000, 0x10},
      {"extended", 0, 0, 1, 56, 0x00C01400, 0x400E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses record 32 and the same hash. Without a fresh table, the second case would
    // find the entry occupied by record 32 and link the record to itself.
    ASSERT_EQ(hashRamInit(), 0);
    // Each address byte equals its own index, so the expected words show directly which byte went
    // where.
    PacketEngineClient client = clientAt("0001:0203:0405:0607:0809:0a0b:0c0d:0e0f", c.clientRamOffset, -4);
    client.multicast = c.multicast;
    client.hybrid = c.hybrid;
    client.extended = c.extended;
    ASSERT_EQ(programHashRecord(client, 32), 0);
    const std::uint32_t expected[8] = {c.word0, c.word1, 0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C, 0, 0};
    for (std::uint32_t w = 0; w < 8; ++w) {
      EXPECT_EQ(record(32, w), expected[w]) << w;
    }
    // Programming alone leaves the valid bit clear, which the loop above has checked; it is set in
    // this separate step.
    ASSERT_EQ(updateHashRecordValidBit(32, 1), 0);
    EXPECT_EQ(record(32, 0), c.word0 | kHashRecordValid);
    EXPECT_EQ(entry(calcHash(client)), kHashEntryValid | (32 / 4));
  }
}

TEST_F(HashTest, AllowanceByInterval) {
  const struct {
    std::int8_t interval;
    std::uint32_t allowance;
  } cases[] = {{-8, 2}, {-7, 140}, {-6, 74}, {-5, 40}, {-4, 20}, {-3, 10},
               {-2, 5}, {-1, 3},   {0, 2},   {1, 2},   {7, 2},   {-128, 2}};
  // Starts with a stale allowance of 0xAB, so the test also shows that old bits are cleared and
  // not merged. The valid bit and the fixed bits must survive each update: interval -4 leaves
  // 0x80C01400.
  setWord(recordAddr(64, 0), 0x80C0AB00);
  for (const auto& c : cases) {
    EXPECT_EQ(intervalToRateCount(c.interval), c.allowance) << int{c.interval};
    ASSERT_EQ(updateInboundClient(64, kMsgDelayResp, c.interval), 0);
    EXPECT_EQ(record(64, 0), 0x80C00000 | (c.allowance << 8)) << int{c.interval};
  }
  // The one failing read hits the first of the three steps, switching the valid bit off, so the
  // interval is never reached.
  model_->fail_request(kFpgaReadRequest, 1);
  EXPECT_EQ(updateInboundClient(64, kMsgDelayResp, -3), -1);
  EXPECT_EQ(errors(),
            (std::vector<std::string>{"readReg - ioctl error", "read reg failed on updating hash record valid bit",
                                      "update inbound client failed"}));
}

TEST_F(HashTest, AddAllocatesRecordsInOrderAndWritesTheClientRecordFirst) {
  PacketEngineClient a = clientAt("2001:db8::1", 0, -3);
  PacketEngineClient b = clientAt("fe80::1", 0, -3);
  ASSERT_EQ(addInboundClient(a, kMsgDelayResp, writer_.fn()), 0);
  ASSERT_EQ(addInboundClient(b, kMsgDelayResp, writer_.fn()), 0);
  // The text passed to the writer is the one it should log on failure, so it arrives on successful
  // calls too.
  EXPECT_EQ(writer_.messages, (std::vector<std::string>(2, "reg write failed on inbound client write")));
  EXPECT_EQ(a.clientRamOffset, 64u);
  // The second client record follows 56 bytes after the first: 64 + 56 = 120.
  EXPECT_EQ(b.clientRamOffset, 120u);
  EXPECT_EQ(a.hashRecordOffset, 32u);
  EXPECT_EQ(b.hashRecordOffset, 64u);
  // Valid bit, fixed bits and the allowance for interval -3, which is 10 or 0x0A.
  EXPECT_EQ(record(32, 0), 0x80C00A00u);
  EXPECT_EQ(record(64, 1), 120u / 4);
  EXPECT_EQ(chain(0x5C6), std::vector<std::uint32_t>{32});
  EXPECT_EQ(chain(0x219), std::vector<std::uint32_t>{64});

  // A client that has a record keeps it.
  PacketEngineClient c = clientAt("::1", 400);
  ASSERT_EQ(addInboundClient(c, kMsgDelayResp, writer_.fn()), 0);
  EXPECT_EQ(writer_.messages.size(), 2u);
  EXPECT_EQ(c.clientRamOffset, 400u);

  // The client RAM side failing ends the add before a hash record is taken.
  writer_.fail = true;
  PacketEngineClient d = clientAt("::2", 0);
  EXPECT_EQ(addInboundClient(d, kMsgDelayResp, writer_.fn()), -1);
  EXPECT_EQ(d.hashRecordOffset, 0u);
  // Records 32, 64 and 96 went to the three successful adds, so 128 shows that the failed one
  // reserved nothing.
  EXPECT_EQ(getAvailableHashAddress(), 128);
}

// Three clients whose addresses share hash 0x324, and what removing each leaves of the chain.
TEST_F(HashTest, ChainsOfCollidingClients) {
  const struct {
    const char* name;
    int removed;  // 0 head, 1 middle, 2 tail
    std::vector<std::uint32_t> left;
  } cases[] = {
      {"head", 0, {64, 96}},
      {"middle", 1, {32, 96}},
      {"tail", 2, {32, 64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table makes the three clients take records 32, 64 and 96 again in each case.
    ASSERT_EQ(hashRamInit(), 0);
    PacketEngineClient clients[3] = {clientAt("2001:db8::10", 64), clientAt("2001:db8::78", 120),
                                     clientAt("2001:db8::68c", 176)};
    for (auto& client : clients) {
      ASSERT_EQ(addInboundClient(client, kMsgDelayResp, writer_.fn()), 0);
    }
    ASSERT_EQ(chain(0x324), (std::vector<std::uint32_t>{32, 64, 96}));
    // Appending keeps the client reference of the record it links from.
    EXPECT_EQ(record(32, 1), (64u / 4) << 16 | 64u / 4);
    EXPECT_EQ(record(64, 1), (96u / 4) << 16 | 120u / 4);
    for (std::uint32_t offset : {32u, 64u, 96u}) {
      EXPECT_EQ(record(offset, 0) & kHashRecordValid, kHashRecordValid);
    }

    PacketEngineClient& gone = clients[c.removed];
    ASSERT_EQ(removeInboundClient(gone), 0);
    EXPECT_EQ(chain(0x324), c.left);
    EXPECT_EQ(record(gone.hashRecordOffset, 0) & kHashRecordValid, 0u);
    // The link has to be cleared as well, or the freed record would still point into the chain it
    // left.
    EXPECT_EQ(record(gone.hashRecordOffset, 1), 0u);
    for (std::uint32_t offset : c.left) {
      EXPECT_EQ(record(offset, 0) & kHashRecordValid, kHashRecordValid) << offset;
    }
    // The freed record is the next one handed out.
    EXPECT_EQ(getAvailableHashAddress(), static_cast<std::int32_t>(gone.hashRecordOffset));
    EXPECT_TRUE(errors().empty());
  }
}

TEST_F(HashTest, RemovingTheLastRecordFreesTheEntry) {
  PacketEngineClient a = clientAt("2001:db8::10", 64);
  PacketEngineClient b = clientAt("2001:db8::78", 120);
  ASSERT_EQ(addInboundClient(a, kMsgDelayResp, writer_.fn()), 0);
  ASSERT_EQ(addInboundClient(b, kMsgDelayResp, writer_.fn()), 0);
  ASSERT_EQ(removeInboundClient(a), 0);
  // Removing the head moves the entry on to the next record and leaves it valid.
  EXPECT_EQ(entry(0x324), kHashEntryValid | 64u / 4);
  ASSERT_EQ(removeInboundClient(b), 0);
  // Only the valid bit is checked, since the entry keeps its old link when the chain becomes
  // empty.
  EXPECT_EQ(entry(0x324) & kHashEntryValid, 0u);
  EXPECT_EQ(record(64, 0) & kHashRecordValid, 0u);
}

TEST_F(HashTest, RecordNotInItsChainStaysWhereItIs) {
  PacketEngineClient a = clientAt("2001:db8::10", 64);
  ASSERT_EQ(addInboundClient(a, kMsgDelayResp, writer_.fn()), 0);
  PacketEngineClient b = clientAt("2001:db8::78", 120);
  ASSERT_EQ(addInboundClient(b, kMsgDelayResp, writer_.fn()), 0);
  // The address changed since the grant: the record is looked for under the wrong hash.
  inet_pton(AF_INET6, "fe80::1", b.address.data());
  EXPECT_EQ(removeInboundClient(b), -1);
  EXPECT_EQ(errors(), (std::vector<std::string>{"unable to find address on remove hash",
                                                "remove hash record entry failed", "remove inbound client failed"}));
  EXPECT_EQ(chain(0x324), (std::vector<std::uint32_t>{32, 64}));
  EXPECT_EQ(record(64, 0) & kHashRecordValid, kHashRecordValid);
  // The failed removal must not release the slot, because the record is still linked and in use.
  EXPECT_NE(getAvailableHashAddress(), 64);
}

// A chain that loops back on itself: every walk ends after 250 steps, one word read per step.
TEST_F(HashTest, LoopedChainStopsAfter250Steps) {
  // Records 32 and 64 point at each other, and record 96 is in neither link, so neither the end
  // nor the record searched for ever turns up.
  setWord(entryAddr(0x324), kHashEntryValid | 32 / 4);
  setWord(recordAddr(32, 0), 0x80C01400);
  setWord(recordAddr(32, 1), (64u / 4) << 16);
  setWord(recordAddr(64, 0), 0x80C01400);
  setWord(recordAddr(64, 1), (32u / 4) << 16);
  model_->reset_counts();

  EXPECT_EQ(resolveHashCollision(0x324, 96), -1);
  EXPECT_EQ(errors(), std::vector<std::string>{"cascading error on resolve hash collision"});
  // One read fetches the entry and each of the 250 steps reads one link word. No writes may
  // happen, since nothing was found to change.
  EXPECT_EQ(reads(), 1u + 250u);
  EXPECT_EQ(writes(), 0u);

  clearErrors();
  model_->reset_counts();
  EXPECT_EQ(removeHash(0x324, 96), -1);
  EXPECT_EQ(errors(), std::vector<std::string>{"unable to find address on remove hash"});
  EXPECT_EQ(reads(), 1u + 250u);
  EXPECT_EQ(writes(), 0u);
}

TEST_F(HashTest, ChainLeadingOutOfTheRecordsStops) {
  // Record 1023 is never used: a link to it is corrupt.
  setWord(entryAddr(0x324), kHashEntryValid | 32 / 4);
  // 1023 * 32 / 4 = 8184 still fits the 13-bit link field, so only the range check can reject it.
  setWord(recordAddr(32, 1), (1023u * 32 / 4) << 16);
  EXPECT_EQ(resolveHashCollision(0x324, 96), -1);
  EXPECT_EQ(errors(), (std::vector<std::string>{"address error on resolve hash collision",
                                                "cascading error on resolve hash collision"}));
  clearErrors();
  EXPECT_EQ(removeHash(0x324, 96), -1);
  EXPECT_EQ(errors(),
            (std::vector<std::string>{"address error on remove hash", "unable to find address on remove hash"}));
}

TEST_F(HashTest, ReadFailureDuringAppendCountsAStep) {
  PacketEngineClient a = clientAt("2001:db8::10", 64);
  ASSERT_EQ(addInboundClient(a, kMsgDelayResp, writer_.fn()), 0);
  FaultPlan plan;
  // Fails only the first read of the link word. The walk tries the same record again in its next
  // step and then appends as usual, so the driver's own message is the only trace.
  plan.failNth(kFpgaReadRequest, recordAddr(32, 1), 1).install();
  ASSERT_EQ(resolveHashCollision(0x324, 64), 0);
  EXPECT_EQ(record(32, 1), (64u / 4) << 16 | 64u / 4);
  EXPECT_EQ(errors(), std::vector<std::string>{"readReg - ioctl error"});
}

// A grant that fails part way is undone: the client lets go of the hash record, the chain is as
// before, and the next grant starts afresh with the same record.
TEST_F(HashTest, FailedAddIsRolledBack) {
  const std::uint32_t a = 32;  // the record of a client already granted under hash 0x324
  const std::uint32_t b = 64;  // the record the new grant takes
  const struct {
    const char* name;
    unsigned req;
    std::uint32_t address;
    // Counts the accesses to this one address after the plan is installed, so the same register
    // can fail on its first or on a later write.
    int nth;
    std::vector<std::string> messages;
  } cases[] = {
      {"record write",
       kFpgaWriteRequest,
       0x68000 + b + 8,
       1,
       {"writeReg - ioctl error", "reg write failed on programming hash record ",
        "creating a hash table entry failed"}},
      {"link write",
       kFpgaWriteRequest,
       0x68000 + a + 4,
       1,
       {"writeReg - ioctl error", "write reg failed on resolve hash collision",
        "cascading error on resolve hash collision", "creating a hash table entry failed"}},
      {"last record's valid bit",
       kFpgaWriteRequest,
       0x68000 + a,
       2,
       {"writeReg - ioctl error", "write reg failed on hash collision", "cascading error on resolve hash collision",
        "creating a hash table entry failed"}},
      {"enabling the record",
       kFpgaWriteRequest,
       0x68000 + b,
       2,
       {"writeReg - ioctl error", "read reg failed on updating hash record valid bit",
        "enable hash record on inbound client failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(hashRamInit(), 0);
    PacketEngineClient first = clientAt("2001:db8::10", 64);
    ASSERT_EQ(addInboundClient(first, kMsgDelayResp, writer_.fn()), 0);
    ASSERT_EQ(first.hashRecordOffset, a);
    clearErrors();

    PacketEngineClient second = clientAt("2001:db8::78", 120);
    {
      FaultPlan plan;
      plan.failNth(c.req, c.address, c.nth).install();
      EXPECT_EQ(addInboundClient(second, kMsgDelayResp, writer_.fn()), -1);
    }
    EXPECT_EQ(errors(), c.messages);
    EXPECT_EQ(second.hashRecordOffset, 0u);
    EXPECT_EQ(chain(0x324), std::vector<std::uint32_t>{a});
    EXPECT_EQ(record(a, 0) & kHashRecordValid, kHashRecordValid);
    EXPECT_EQ(record(b, 0) & kHashRecordValid, 0u);

    // The same client object is used again: an offset of 0 and a released slot are all the retry
    // needs.
    ASSERT_EQ(addInboundClient(second, kMsgDelayResp, writer_.fn()), 0);
    EXPECT_EQ(second.hashRecordOffset, b);
    EXPECT_EQ(chain(0x324), (std::vector<std::uint32_t>{a, b}));
  }
}

// When the engine cannot even be read to undo a failed grant, the client keeps its offset and
// nobody else is handed that record meanwhile, although its valid bit is clear.
TEST_F(HashTest, RecordOfAnUnfinishedGrantIsNotHandedOut) {
  PacketEngineClient first = clientAt("2001:db8::10", 64);
  ASSERT_EQ(addInboundClient(first, kMsgDelayResp, writer_.fn()), 0);
  PacketEngineClient second = clientAt("2001:db8::78", 120);
  {
    FaultPlan plan;
    // The entry is read three times: by the collision check, by the append and by the undo.
    // Failing the third one stops the undo before it can unlink the record, which is then linked
    // but not valid.
    plan.failNth(kFpgaWriteRequest, recordAddr(64, 0), 2).failNth(kFpgaReadRequest, entryAddr(0x324), 3).install();
    EXPECT_EQ(addInboundClient(second, kMsgDelayResp, writer_.fn()), -1);
  }
  EXPECT_EQ(second.hashRecordOffset, 64u);
  EXPECT_EQ(record(64, 0) & kHashRecordValid, 0u);

  PacketEngineClient third = clientAt("fe80::1", 176);
  ASSERT_EQ(addInboundClient(third, kMsgDelayResp, writer_.fn()), 0);
  // Record 64 is skipped because the mirror still counts it as taken; its valid bit alone would
  // make it look free.
  EXPECT_EQ(third.hashRecordOffset, 96u);

  // Its later removal takes it out of the chain.
  ASSERT_EQ(removeInboundClient(second), 0);
  EXPECT_EQ(chain(0x324), std::vector<std::uint32_t>{32});
}

TEST_F(HashTest, FreeRecordsAreFoundWithoutScanningTheArea) {
  for (int i = 0; i < 200; ++i) {
    PacketEngineClient c = clientAt("2001:db8::1", 64);
    // Changing byte 14 gives 200 distinct addresses, which take records 1 to 200.
    c.address[14] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(addInboundClient(c, kMsgDelayResp, writer_.fn()), 0);
  }
  model_->reset_counts();
  EXPECT_EQ(getAvailableHashAddress(), 201 * 32);
  // The single read checks the candidate's valid bit; the mirror supplies the candidate itself.
  EXPECT_EQ(reads(), 1u);
}

TEST_F(HashTest, RecordsProgrammedBeforeThisProcessStayTaken) {
  // Another run left records 1 and 2 valid; this one did not zero the area.
  setWord(recordAddr(32, 0), kHashRecordValid);
  setWord(recordAddr(64, 0), kHashRecordValid);
  // A new driver object has no mirror of the records, so the first request below has to build one
  // from the valid bits.
  newDriver();
  ASSERT_EQ(fpgaOpen(0), 0);
  EXPECT_EQ(getAvailableHashAddress(), 96);
  model_->reset_counts();
  EXPECT_EQ(getAvailableHashAddress(), 96);
  // The mirror exists now, so repeating the request costs one read and no second scan.
  EXPECT_EQ(reads(), 1u);

  // A record made valid behind the driver's back is skipped.
  setWord(recordAddr(96, 0), kHashRecordValid);
  // The mirror still had record 96 as free, so it is the valid bit read from the engine that rules
  // it out.
  EXPECT_EQ(getAvailableHashAddress(), 128);

  model_->fail_request(kFpgaReadRequest, 1);
  EXPECT_EQ(getAvailableHashAddress(), -1);
  EXPECT_TRUE(logged("get available hash address failed"));
}

TEST_F(HashTest, FullRecordArea) {
  // Fills the records that can be handed out. Records 0 and 1023 stay clear and must still not be
  // offered.
  for (std::uint32_t r = 1; r <= 1022; ++r) {
    setWord(recordAddr(r * 32, 0), kHashRecordValid);
  }
  newDriver();
  ASSERT_EQ(fpgaOpen(0), 0);
  PacketEngineClient c = clientAt("::1", 64);
  EXPECT_EQ(addInboundClient(c, kMsgDelayResp, writer_.fn()), -1);
  EXPECT_EQ(errors(), (std::vector<std::string>{"no available hash address", "hash address failure"}));
  // The client is left without a hash record, as before the call.
  EXPECT_EQ(c.hashRecordOffset, 0u);
}

TEST_F(HashTest, TableEntryOperations) {
  // 32704 is 1022 * 32, the last usable record, stored as 8176. With valid off the link is written
  // but the entry still counts as free.
  ASSERT_EQ(addTableIndexEntry(5, 32704, 0), 0);
  EXPECT_EQ(entry(5), 32704u / 4);
  EXPECT_EQ(checkHashCollision(5), 0);
  ASSERT_EQ(updateHashTableValidBit(5, 1), 0);
  EXPECT_EQ(entry(5), 0x8000u | 32704u / 4);
  EXPECT_EQ(checkHashCollision(5), 1);
  ASSERT_EQ(updateHashTableValidBit(5, 0), 0);
  EXPECT_EQ(entry(5), 32704u / 4);

  // Two reads fail, one for each of the next two calls.
  model_->fail_request(kFpgaReadRequest, 2);
  EXPECT_EQ(checkHashCollision(5), -1);
  EXPECT_EQ(updateHashTableValidBit(5, 1), -1);
  model_->fail_request(kFpgaWriteRequest, 1);
  EXPECT_EQ(addTableIndexEntry(5, 32, 1), -1);
  EXPECT_EQ(errors(),
            (std::vector<std::string>{"readReg - ioctl error", "hash table collision error", "readReg - ioctl error",
                                      "read reg failed on updating hash table valid bit", "writeReg - ioctl error",
                                      "write reg failed on adding table index entry"}));
  // Neither the failed update nor the failed write may have altered the entry.
  EXPECT_EQ(entry(5), 32704u / 4);
}

}  // namespace
}  // namespace ptpengine::test
