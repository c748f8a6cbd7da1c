// The reflector build's state-transfer files: converted reflector nodes are copied with the served
// clients and the closing file re-creates them as ordinary nodes with their grants started again;
// the standby reads version 4 files of fewer than 2005 clients only (the real unicast port,
// command language and reflector node rules over the fake environment, one engine at a time).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "ptpgm/reflector_node.h"
#include "ptpgm/state_transfer.h"
#include "ptpgm/testing/running_engine.h"

namespace ptpgm {
namespace {

// A running engine of the reflector build: its nodes follow the reflector rules.
class Engine : public testing::RunningEngine<> {
 public:
  Engine() : RunningEngine(false, [](RunningEngine& e) { e.modules.nodeRules = &reflectorNodeRules(); }) {}

  PTP2_UnicastNode_T* node(unsigned n) {
    for (PTP2_UnicastNode_T* node : nodes()) {
      if (node->record.clockIdentity[7] == n) {
        return node;
      }
    }
    return nullptr;
  }
  // Client n as a negotiated client (not paused) with Announce -3, Sync and Delay_Resp -6, each for
  // 300 s.
  void grantAll(unsigned n) {
    addClient(n);
    node(n)->record.paused = 0;
    command("u " + identity(n) + " a s -3 300");
    command("u " + identity(n) + " s s -6 300");
    command("u " + identity(n) + " d s -6 300");
  }
};

class ReflectorStateFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  std::string file(int n) const { return root_.path() + "/xfer" + std::to_string(n); }
  StateFileHeader header(int n) const {
    std::ifstream in(file(n), std::ios::binary);
    std::uint8_t bytes[kStateFileHeaderBytes] = {};
    in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    StateFileHeader h;
    EXPECT_TRUE(decodeStateFileHeader(bytes, h)) << file(n);
    return h;
  }
  // A file of this header and `records` records of clients first, first + 1, ...
  void write(int n, const StateFileHeader& h, std::uint16_t records, std::uint8_t first = 0x20) const {
    std::ofstream out(file(n), std::ios::binary);
    std::uint8_t bytes[kStateFileHeaderBytes];
    encodeStateFileHeader(h, bytes);
    out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    for (std::uint16_t i = 0; i < records; ++i) {
      PTP2_ClientRecord_T r{};
      r.clockIdentity[0] = 0x02;
      r.clockIdentity[7] = static_cast<std::uint8_t>(first + i);
      r.portAddress.networkProtocol = 2;
      r.portAddress.addressLength = 16;
      r.portAddress.address[0] = 0xfd;
      r.portAddress.address[15] = static_cast<std::uint8_t>(first + i);
      r.ifIndex = 1;
      r.local = 1;
      std::uint8_t rec[kStateRecordBytes];
      PTP2_ClientRecord_T_encode(&r, rec);
      out.write(reinterpret_cast<const char*>(rec), sizeof rec);
    }
  }

  kit::TempCardRoot root_;
  StateTransfer writer_{[](int) { return 0; }};
};

// Client 1 is served by the packet engine, client 2 was converted by its Delay_Req (the engine
// holds nothing of it). One copy (announce, chunk) and the closing announce bring both over.
TEST_F(ReflectorStateFiles, ReflectorNodesCrossAndComeBackAsOrdinaryNodes) {
  {
    Engine active;
    active.grantAll(1);
    active.node(1)->record.clientRamAddr = 0x80;  // as the packet engine placed it
    active.grantAll(2);
    for (const char* type : {"d", "s", "a"}) {
      active.command("u " + Engine::identity(2) + " " + type + " f");
    }
    ASSERT_EQ(active.node(2)->build.reflector, 1);
    ASSERT_EQ(active.node(2)->record.clientRamAddr, 0u);
    ASSERT_EQ(active.node(2)->record.paused, 0);
    for (int f = 1; f <= 3; ++f) {
      writer_.writeRedundancyFile(active.env(), 1, file(f).c_str());
    }
  }
  const struct {
    std::uint16_t count;
    std::uint32_t mode;
  } files[] = {{2, 0}, {2, 1}, {2, 0}};
  for (int f = 1; f <= 3; ++f) {
    EXPECT_EQ(header(f).count, files[f - 1].count) << "file " << f << ": the reflector node is copied too";
    EXPECT_EQ(header(f).mode, files[f - 1].mode) << f;
  }

  Engine standby;
  StateTransfer reader(nullptr);
  for (int f = 1; f <= 3; ++f) {
    reader.readRedundancyFile(standby.env(), file(f).c_str());
  }
  ASSERT_EQ(standby.nodes().size(), 2u);
  const struct {
    unsigned client;
    std::uint8_t enabled[3];  // Announce, Sync, Delay_Resp
  } restored[] = {{1, {1, 1, 1}}, {2, {1, 0, 0}}};
  for (const auto& c : restored) {
    SCOPED_TRACE(c.client);
    PTP2_UnicastNode_T* node = standby.node(c.client);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->build.reflector, 0) << "restored as an ordinary node";
    EXPECT_EQ(node->build.keepAliveTimer.running, 0);
    for (unsigned slot : {PTP2_SLOT_ANNOUNCE, PTP2_SLOT_SYNC, PTP2_SLOT_DELAY_RESP}) {
      EXPECT_EQ(node->record.enabled[slot], c.enabled[slot]) << slot;
    }
    EXPECT_EQ(node->record.logInterval[PTP2_SLOT_ANNOUNCE], -3);
    EXPECT_EQ(node->record.duration[PTP2_SLOT_ANNOUNCE], 300u);
    EXPECT_EQ(node->announceTimer.running, 1) << "its Announce grant started again";
  }
  EXPECT_EQ(standby.node(1)->syncTimer.running, 1);
}

// The standby reads version 4 files announcing fewer than 2005 clients; anything else is refused
// with its log line and leaves the standby's clients as they were.
TEST_F(ReflectorStateFiles, TheStandbyReadsVersionFourBelowTheBoundOnly) {
  const auto headerOf = [](std::uint16_t version, std::uint16_t count, std::uint32_t mode) {
    StateFileHeader h;
    h.version = version;
    h.count = count;
    h.mode = mode;
    return h;
  };
  const struct {
    const char* what;
    StateFileHeader h;
    std::uint16_t records;
    bool clientStays;
    const char* log;  // "": none
  } cases[] = {
      {"an announce of 2004", headerOf(4, 2004, 0), 0, false, ""},
      {"an announce of 2005", headerOf(4, 2005, 0), 0, true,
       "PTP: Red exceed max number of clients: 2005, return false"},
      {"a chunk of 2005", headerOf(4, 2005, 1), 2, true, "PTP: Red exceed max number of clients: 2005, return false"},
      {"a version 3 announce", headerOf(3, 1, 0), 0, true, "PTP: Red file version does not match, return false"},
      {"a version 3 chunk", headerOf(3, 2, 1), 2, true, "PTP: Red file version does not match, return false"},
      {"a chunk shorter than its count", headerOf(4, 3, 1), 2, true, "PTP: Error reading redundancy client node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine standby;
    standby.addClient(1);
    StateTransfer reader(nullptr);
    write(1, c.h, c.records);
    kit::LogCapture log;
    reader.readRedundancyFile(standby.env(), file(1).c_str());
    EXPECT_EQ(standby.node(1) != nullptr, c.clientStays);
    EXPECT_EQ(log.texts(), std::string(c.log).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    // Nothing of a refused chunk reaches the array: the closing announce re-creates nothing.
    write(2, headerOf(4, 2, 0), 0);
    reader.readRedundancyFile(standby.env(), file(2).c_str());
    const bool chunkRead = c.h.version == 4 && c.h.mode == 1 && c.h.count < 2005;
    EXPECT_EQ(standby.node(0x20) != nullptr, chunkRead);
  }
}

}  // namespace
}  // namespace ptpgm
