// The IPv4 reflector's state-transfer files: 92-byte records whose byte 88 is the reflector flag
// as the active card had it; the standby reads files of fewer than 2005 clients, re-creates the
// clients of a version 4 file as ordinary nodes with their Announce grants only, and those of a
// version 3 file with all three; the peer's records are checked as the IPv4 grandmaster's (the
// real unicast port, command language and reflector node rules over the fake environment).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "ptpgm/reflector_node.h"
#include "ptpgm/state_transfer.h"
#include "ptpgm/testing/running_engine.h"

namespace ptpgm {
namespace {

static_assert(kStateRecordBytes == 92 && kStateFileMaxClients == 2004);

class Engine : public testing::RunningEngine<> {
 public:
  explicit Engine(bool standby = false)
      : RunningEngine(standby, [](RunningEngine& e) { e.modules.nodeRules = &reflectorNodeRules(); }) {}

  PTP2_UnicastNode_T* node(unsigned n) {
    for (PTP2_UnicastNode_T* node : nodes()) {
      if (node->record.clockIdentity[6] * 256u + node->record.clockIdentity[7] == n) {
        return node;
      }
    }
    return nullptr;
  }
  // Client n with Announce -3, Sync and Delay_Resp -6, each for 300 s, served by the engine.
  void grantAll(unsigned n) {
    addClient(n);
    node(n)->record.paused = 0;
    command("u " + identity(n) + " a s -3 300");
    command("u " + identity(n) + " s s -6 300");
    command("u " + identity(n) + " d s -6 300");
    node(n)->record.clientRamAddr = 0x80 + 20 * n;  // as the packet engine placed it
  }
};

// A record as the active card saves it: client n at 10.2.<n / 256>.<n % 256> on row 1 with the
// three grants and the reflector flag set.
PTP2_ClientRecord_T clientRecord(unsigned n) {
  PTP2_ClientRecord_T r{};
  r.clockIdentity[0] = 0x02;
  r.clockIdentity[6] = static_cast<std::uint8_t>(n / 256);
  r.clockIdentity[7] = static_cast<std::uint8_t>(n % 256);
  char text[16];
  std::snprintf(text, sizeof text, "10.2.%u.%u", (n / 256) % 256, n % 256);
  r.portAddress.networkProtocol = 1;
  r.portAddress.addressLength = static_cast<std::uint16_t>(std::strlen(text));
  std::memcpy(r.portAddress.address, text, std::strlen(text));
  r.ifIndex = 1;
  r.local = 1;
  for (unsigned slot : {PTP2_SLOT_ANNOUNCE, PTP2_SLOT_SYNC, PTP2_SLOT_DELAY_RESP}) {
    r.enabled[slot] = 1;
    r.logInterval[slot] = -4;
    r.duration[slot] = 300;
  }
  r.reflector = 1;
  return r;
}

std::vector<PTP2_ClientRecord_T> clients(unsigned first, unsigned count) {
  std::vector<PTP2_ClientRecord_T> out;
  for (unsigned n = first; n < first + count; ++n) {
    out.push_back(clientRecord(n));
  }
  return out;
}

StateFileHeader header(std::uint16_t version, std::uint16_t count, std::uint32_t mode, std::uint32_t start = 0) {
  StateFileHeader h;
  h.version = version;
  h.count = count;
  h.mode = mode;
  h.start = start;
  return h;
}

// The clients of the standby's node list, sorted.
std::vector<unsigned> restored(Engine& e) {
  std::vector<unsigned> out;
  for (PTP2_UnicastNode_T* node : e.nodes()) {
    out.push_back(node->record.clockIdentity[6] * 256u + node->record.clockIdentity[7]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Refl4StateFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  std::string file(const std::string& name) const { return root_.path() + "/" + name; }

  std::string write(const std::string& name, const StateFileHeader& h,
                    const std::vector<PTP2_ClientRecord_T>& records) {
    std::ofstream out(file(name), std::ios::binary);
    std::uint8_t bytes[kStateFileHeaderBytes];
    EXPECT_TRUE(encodeStateFileHeader(h, bytes));
    out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    for (const PTP2_ClientRecord_T& r : records) {
      std::uint8_t rec[kStateRecordBytes];
      EXPECT_EQ(PTP2_ClientRecord_T_encode(&r, rec), 0);
      out.write(reinterpret_cast<const char*>(rec), sizeof rec);
    }
    return file(name);
  }
  std::vector<std::uint8_t> bytes(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  kit::TempCardRoot root_;
};

TEST(Refl4StateRecord, ByteEightyEightIsTheReflectorFlag) {
  PTP2_ClientRecord_T r = clientRecord(5);
  r.extended = 1;
  std::uint8_t bytes[kStateRecordBytes];
  std::memset(bytes, 0xAA, sizeof bytes);
  ASSERT_EQ(PTP2_ClientRecord_T_encode(&r, bytes), 0);
  EXPECT_EQ(bytes[88], 1);
  EXPECT_EQ(bytes[89], 0);
  EXPECT_EQ(bytes[90], 0);
  EXPECT_EQ(bytes[91], 0);
  r.reflector = 0;
  ASSERT_EQ(PTP2_ClientRecord_T_encode(&r, bytes), 0);
  EXPECT_EQ(bytes[88], 0) << "the extended flag is not written";
}

// Client 1 is an ordinary node, client 2 a reflector node (its Delay_Req's two commands ran). The
// copy (announce, chunk) writes the flag of each; the closing announce brings both back as
// ordinary nodes with their Announce grant only.
TEST_F(Refl4StateFiles, ReflectorFlagCrossesAndTheStandbyRestartsAnnounceOnly) {
  {
    Engine active;
    active.grantAll(1);
    active.grantAll(2);
    active.command("u " + Engine::identity(2) + " d f");
    active.command("u " + Engine::identity(2) + " s f");
    ASSERT_EQ(active.node(2)->build.reflector, 1);
    ASSERT_EQ(active.node(2)->record.enabled[PTP2_SLOT_SYNC], 0);
    StateTransfer writer([](int) { return 0; });
    for (const char* name : {"announce", "chunk", "commit"}) {
      writer.writeRedundancyFile(active.env(), 1, file(name).c_str());
    }
  }
  const std::vector<std::uint8_t> chunk = bytes("chunk");
  ASSERT_EQ(chunk.size(), kStateFileHeaderBytes + 2 * kStateRecordBytes);
  const std::uint8_t* first = chunk.data() + kStateFileHeaderBytes;
  const std::uint8_t* second = first + kStateRecordBytes;
  EXPECT_EQ(first[7], 1);
  EXPECT_EQ(first[88], 0);
  EXPECT_EQ(second[7], 2);
  EXPECT_EQ(second[88], 1);

  Engine standby;
  StateTransfer reader(nullptr);
  for (const char* name : {"announce", "chunk", "commit"}) {
    reader.readRedundancyFile(standby.env(), file(name).c_str());
  }
  ASSERT_EQ(restored(standby), (std::vector<unsigned>{1, 2}));
  for (unsigned n : {1u, 2u}) {
    SCOPED_TRACE(n);
    PTP2_UnicastNode_T* node = standby.node(n);
    EXPECT_EQ(node->build.reflector, 0);
    EXPECT_EQ(node->record.enabled[PTP2_SLOT_ANNOUNCE], 1);
    EXPECT_EQ(node->record.logInterval[PTP2_SLOT_ANNOUNCE], -3);
    EXPECT_EQ(node->announceTimer.running, 1);
    EXPECT_EQ(node->record.enabled[PTP2_SLOT_SYNC], 0) << "Sync is not restarted";
    EXPECT_EQ(node->record.enabled[PTP2_SLOT_DELAY_RESP], 0) << "Delay_Resp is not restarted";
    EXPECT_EQ(node->syncTimer.running, 0);
    EXPECT_EQ(node->delayRespTimer.running, 0);
  }
}

// Which grants come back: the closing file of version 4 restarts the Announce only, a version 3
// file (records after its header) all three; a record without Announce comes back without grants.
TEST_F(Refl4StateFiles, GrantsTheStandbyRestartsByVersion) {
  const struct {
    const char* what;
    std::uint16_t version;
    bool announce;
    std::uint8_t enabled[3];
  } cases[] = {
      {"version 4", 4, true, {1, 0, 0}},
      {"version 4 without Announce", 4, false, {0, 0, 0}},
      {"version 3", 3, true, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine standby;
    StateTransfer reader(nullptr);
    std::vector<PTP2_ClientRecord_T> records = clients(7, 1);
    records[0].enabled[PTP2_SLOT_ANNOUNCE] = c.announce ? 1 : 0;
    if (c.version == 4) {
      reader.readRedundancyFile(standby.env(), write("chunk", header(4, 1, 1), records).c_str());
      reader.readRedundancyFile(standby.env(), write("commit", header(4, 1, 0), {}).c_str());
    } else {
      reader.readRedundancyFile(standby.env(), write("old", header(3, 1, 0), records).c_str());
    }
    PTP2_UnicastNode_T* node = standby.node(7);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->build.reflector, 0);
    for (unsigned slot : {PTP2_SLOT_ANNOUNCE, PTP2_SLOT_SYNC, PTP2_SLOT_DELAY_RESP}) {
      EXPECT_EQ(node->record.enabled[slot], c.enabled[slot]) << slot;
    }
  }
}

// Counts below 2005 are read; 2005 is refused with its line in either version, and nothing of
// the file is read.
TEST_F(Refl4StateFiles, AtMost2004ClientsAFile) {
  Engine standby;
  StateTransfer reader(nullptr);
  for (std::uint32_t start : {0u, 500u, 1000u, 1500u}) {
    const std::uint16_t count = start == 1500 ? 504 : 500;
    reader.readRedundancyFile(standby.env(), write("chunk", header(4, count, 1, start), clients(start, count)).c_str());
  }
  reader.readRedundancyFile(standby.env(), write("commit", header(4, 2004, 0), {}).c_str());
  const std::vector<unsigned> got = restored(standby);
  ASSERT_EQ(got.size(), 2004u);
  EXPECT_EQ(got.front(), 0u);
  EXPECT_EQ(got.back(), 2003u);

  const struct {
    const char* what;
    StateFileHeader h;
    std::vector<PTP2_ClientRecord_T> records;
  } refused[] = {
      {"announce of 2005", header(4, 2005, 0), {}},
      {"chunk of 2005", header(4, 2005, 1, 0), clients(3000, 2)},
      {"version 3 of 2005", header(3, 2005, 0), clients(3000, 2)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    kit::LogCapture log;
    reader.readRedundancyFile(standby.env(), write("over", c.h, c.records).c_str());
    EXPECT_EQ(log.texts(), std::vector<std::string>{"PTP: Red exceed max number of clients: 2005, return false"});
    EXPECT_EQ(standby.nodes().size(), 2004u);
    EXPECT_EQ(reader.record(0).clockIdentity[6] * 256u + reader.record(0).clockIdentity[7], 0u);
  }
}

// The peer's records are checked before a client is restored: a row above 501 skips the record,
// an address without its terminator is cut at the 16th byte and its length taken from the text.
TEST_F(Refl4StateFiles, PeerRecordsAreChecked) {
  std::vector<PTP2_ClientRecord_T> records = clients(0, 4);
  records[1].ifIndex = 502;
  records[2].ifIndex = 501;
  std::memcpy(records[3].portAddress.address, "192.168.100.100Z", 16);
  records[3].portAddress.addressLength = 40;
  Engine standby;
  StateTransfer reader(nullptr);
  reader.readRedundancyFile(standby.env(), write("chunk", header(4, 4, 1), records).c_str());
  reader.readRedundancyFile(standby.env(), write("commit", header(4, 4, 0), {}).c_str());
  ASSERT_EQ(restored(standby), (std::vector<unsigned>{0, 2, 3}));
  EXPECT_EQ(portAddressText(standby.node(3)->record.portAddress), "192.168.100.100");
  EXPECT_EQ(standby.node(3)->record.portAddress.addressLength, 15);
}

}  // namespace
}  // namespace ptpgm
