// The state-transfer file: its header bytes, the chunk plan, the sequence-id advance, and a whole
// copy of a full node list written by one engine's writer and rebuilt by another engine's reader
// (the real unicast port and command language over the fake environment, one engine at a time).
#include "ptpgm/state_transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/hex.h"
#include "ptpgm/api.h"
#include "ptpgm/engine_env.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpgm/testing/running_engine.h"
#include "ptpgm/unicast_modules.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {
namespace {

TEST(StateFileHeader, GoldenBytesBothWays) {
  StateFileHeader h;
  h.count = 1005;
  h.seconds = 0x5F5E1000;
  h.nanoseconds = 123456789;
  h.mode = 1;
  h.start = 1000;
  std::uint8_t bytes[kStateFileHeaderBytes];
  ASSERT_TRUE(encodeStateFileHeader(h, bytes));
  // magic, version 4, count 1005, two zeros, seconds, nanoseconds, mode 1, start 1000
  const std::string golden = "50 54 50 02 00 04 03 ED 00 00 00 00 5F 5E 10 00 07 5B CD 15 00 00 00 01 00 00 03 E8";
  EXPECT_EQ(kit::hex_text(bytes), golden);

  StateFileHeader back;
  ASSERT_TRUE(decodeStateFileHeader(bytes, back));
  EXPECT_EQ(back.magic, kStateFileMagic);
  EXPECT_EQ(back.version, 4);
  EXPECT_EQ(back.count, 1005);
  EXPECT_EQ(back.mode, 1u);
  EXPECT_EQ(back.start, 1000u);
  StateFileHeader untouched;
  untouched.count = 7;
  EXPECT_FALSE(decodeStateFileHeader(std::span<const std::uint8_t>(bytes, 27), untouched));
  EXPECT_EQ(untouched.count, 7);
  std::uint8_t small[27];
  EXPECT_FALSE(encodeStateFileHeader(h, small));
}

// The chunks of one copy of N records, in the order the writer takes them.
std::vector<StateChunk> plan(std::uint16_t n) {
  std::vector<StateChunk> out;
  for (std::uint16_t remaining = n; remaining != 0;) {
    const StateChunk c = stateChunkFor(remaining);
    out.push_back(c);
    remaining = remaining <= kStateChunkRecords ? 0 : static_cast<std::uint16_t>(remaining - c.count);
  }
  return out;
}

TEST(StateChunk, CopiesTakeBlocksOf500FromTheEnd) {
  const struct {
    std::uint16_t n;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> chunks;  // (count, start)
  } cases[] = {
      {0, {}},
      {1, {{1, 0}}},
      {500, {{500, 0}}},
      {501, {{1, 500}, {500, 0}}},
      {1000, {{500, 500}, {500, 0}}},
      {1005, {{5, 1000}, {500, 500}, {500, 0}}},
      {1200, {{200, 1000}, {500, 500}, {500, 0}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> got;
    for (const StateChunk& k : plan(c.n)) {
      got.emplace_back(k.count, k.start);
    }
    EXPECT_EQ(got, c.chunks) << c.n;
  }
}

TEST(AdvanceSequenceId, MovesFarAheadOrParks) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 1499}, {100, 1599}, {62536, 64035}, {62537, 65534}, {65534, 65534}, {65535, 1498},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(advanceSequenceId(in), out) << in;
  }
}

// A running engine whose fake packet engine reads every client's sequence word as Sync 0x0203,
// Announce 0x0405 when asked to.
using Engine = testing::RunningEngine<>;

class StateTransferFiles : public ::testing::Test {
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
  std::uintmax_t size(int n) const { return std::filesystem::file_size(file(n)); }

  kit::TempCardRoot root_;
  std::vector<int> readyCalls_;
  StateTransfer writer_{[this](int engine) {
    readyCalls_.push_back(engine);
    return 0;
  }};
};

// The active card's 1005 clients (a full table) reach the standby card: one copy is an announce
// file and three chunks from the end; the standby's rebuild at the next announce restores every
// client with its sequence ids moved on and its message types started.
TEST_F(StateTransferFiles, AFullTableCrossesInOneCopy) {
  constexpr unsigned kClients = 1005;
  std::map<std::string, PTP2_ClientRecord_T> sent;
  {
    Engine active;
    active.fake.engine.sequences = 0x02030405;
    for (unsigned n = 0; n < kClients; ++n) {
      active.addClient(n);
    }
    std::vector<PTP2_UnicastNode_T*> nodes = active.nodes();
    ASSERT_EQ(nodes.size(), kClients);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      PTP2_ClientRecord_T& r = nodes[i]->record;
      // As the packet engine leaves a served client: a client RAM record, Announce and Sync
      // granted (the multicast pseudo-node paused).
      r.clientRamAddr = 0x1000 + static_cast<std::uint32_t>(i) * 56;
      r.enabled[0] = 1;
      r.enabled[1] = 1;
      r.logInterval[0] = 1;
      r.logInterval[1] = -4;
      r.duration[0] = 300;
      r.duration[1] = 300;
    }
    for (int f = 1; f <= 5; ++f) {
      writer_.writeRedundancyFile(active.env(), 1, file(f).c_str());
    }
    for (PTP2_UnicastNode_T* node : active.nodes()) {
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, node->record.portAddress.address, text, sizeof text);
      sent[text] = node->record;
    }
  }
  // File by file: count, mode, start, and only chunks carry records.
  const struct {
    std::uint16_t count;
    std::uint32_t mode, start;
  } files[] = {{1005, 0, 0}, {5, 1, 1000}, {500, 1, 500}, {500, 1, 0}, {1005, 0, 0}};
  for (int f = 1; f <= 5; ++f) {
    const StateFileHeader h = header(f);
    const auto& want = files[f - 1];
    EXPECT_EQ(h.count, want.count) << f;
    EXPECT_EQ(h.mode, want.mode) << f;
    EXPECT_EQ(h.start, want.start) << f;
    EXPECT_EQ(size(f), kStateFileHeaderBytes + (h.mode == 1 ? h.count * 92u : 0u)) << f;
    struct stat st {};
    ASSERT_EQ(::stat(file(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u) << "nobody else may write the file";
  }
  EXPECT_EQ(readyCalls_, std::vector<int>(5, 1));
  EXPECT_EQ(writer_.transferRemaining(), 1005) << "the second copy's chunks are next";

  Engine standby;
  StateTransfer reader(nullptr);
  reader.readRedundancyFile(standby.env(), file(1).c_str());
  EXPECT_TRUE(standby.nodes().empty()) << "the first announce finds nothing to restore yet";
  for (int f = 2; f <= 5; ++f) {
    reader.readRedundancyFile(standby.env(), file(f).c_str());
  }
  const std::vector<PTP2_UnicastNode_T*> restored = standby.nodes();
  ASSERT_EQ(restored.size(), kClients);
  for (PTP2_UnicastNode_T* node : restored) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, node->record.portAddress.address, text, sizeof text);
    ASSERT_EQ(sent.count(text), 1u) << text;
    const PTP2_ClientRecord_T& was = sent[text];
    const PTP2_ClientRecord_T& now = node->record;
    EXPECT_EQ(std::memcmp(now.clockIdentity, was.clockIdentity, 8), 0) << text;
    // The fake engine's sequence word gave Announce 0x0405 and Sync 0x0203 at the copy.
    EXPECT_EQ(now.announceSeqId, advanceSequenceId(0x0405)) << text;
    EXPECT_EQ(now.syncSeqId, advanceSequenceId(0x0203)) << text;
    EXPECT_EQ(now.enabled[0], 1) << text;
    EXPECT_EQ(now.enabled[1], 1) << text;
    EXPECT_EQ(now.enabled[2], 0) << text;
    EXPECT_EQ(now.duration[0], 300u) << text;
  }
}

// Headers the standby refuses change nothing; a version-3 pair fills the array after its base.
TEST_F(StateTransferFiles, RefusedFilesAndVersionThree) {
  auto write = [&](int n, StateFileHeader h, std::uint16_t records, std::uint8_t firstId) {
    std::ofstream out(file(n), std::ios::binary);
    std::uint8_t bytes[kStateFileHeaderBytes];
    encodeStateFileHeader(h, bytes);
    out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    for (std::uint16_t i = 0; i < records; ++i) {
      PTP2_ClientRecord_T r{};
      r.clockIdentity[0] = 0x02;
      r.clockIdentity[7] = static_cast<std::uint8_t>(firstId + i);
      r.portAddress.networkProtocol = 2;
      r.portAddress.addressLength = 16;
      r.portAddress.address[0] = 0xfd;
      r.portAddress.address[15] = static_cast<std::uint8_t>(firstId + i);
      r.ifIndex = 1;
      r.local = 1;
      r.paused = 1;
      std::uint8_t rec[92];
      PTP2_ClientRecord_T_encode(&r, rec);
      out.write(reinterpret_cast<const char*>(rec), sizeof rec);
    }
  };
  Engine standby;
  standby.addClient(1);
  StateTransfer reader(nullptr);

  StateFileHeader tooMany;
  tooMany.count = 1006;
  write(1, tooMany, 0, 0);
  StateFileHeader badVersion;
  badVersion.version = 5;
  write(2, badVersion, 0, 0);
  StateFileHeader shortChunk;
  shortChunk.mode = 1;
  shortChunk.count = 3;
  write(3, shortChunk, 2, 0x10);
  for (int f = 1; f <= 3; ++f) {
    reader.readRedundancyFile(standby.env(), file(f).c_str());
    EXPECT_EQ(standby.nodes().size(), 1u) << f;
  }
  reader.readRedundancyFile(standby.env(), (root_.path() + "/missing").c_str());
  EXPECT_EQ(standby.nodes().size(), 1u);

  // Version 3: (mode 0, start 1) sets the base and fills 0..a-1, (1, 1) fills a..a+b-1, then the
  // announce restores a + b clients.
  StateFileHeader v3;
  v3.version = kStateFileOldVersion;
  v3.mode = 0;
  v3.start = 1;
  v3.count = 3;
  write(4, v3, 3, 0x20);
  v3.mode = 1;
  v3.count = 2;
  write(5, v3, 2, 0x30);
  v3.mode = 0;
  v3.start = 0;
  v3.count = 5;
  write(6, v3, 0, 0);
  for (int f = 4; f <= 6; ++f) {
    reader.readRedundancyFile(standby.env(), file(f).c_str());
  }
  std::vector<int> ids;
  for (PTP2_UnicastNode_T* node : standby.nodes()) {
    ids.push_back(node->record.clockIdentity[7]);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{0x20, 0x21, 0x22, 0x30, 0x31}));
  EXPECT_EQ(reader.record(3).clockIdentity[7], 0x30);
}

}  // namespace
}  // namespace ptpgm
