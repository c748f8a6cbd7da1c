// The state-transfer file as the IPv4 grandmaster writes and reads it: 88-byte records with the
// address as dotted text, at most 1504 clients a file, the version-3 file read record by record,
// and the standby's checks of the peer's records (interface row, terminator, address).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "ptpgm/state_transfer.h"
#include "ptpgm/testing/running_engine.h"
#include "ptpgm/unicast_port.h"

namespace ptpgm {
namespace {

static_assert(kStateRecordBytes == 88);

using Engine = testing::RunningEngine<>;

// A client record as the active card saves it: client n at 10.2.<n / 256>.<n % 256> on row 1,
// Announce and Sync granted.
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
  r.enabled[0] = 1;
  r.enabled[1] = 1;
  r.logInterval[0] = 1;
  r.logInterval[1] = -4;
  r.duration[0] = 300;
  r.duration[1] = 300;
  return r;
}

unsigned clientOf(const PTP2_ClientRecord_T& r) { return r.clockIdentity[6] * 256u + r.clockIdentity[7]; }

class Ipv4StateFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  std::string file(const std::string& name) const { return root_.path() + "/" + name; }

  // A file of the header and the records (raw bytes may follow them, as a torn write leaves).
  std::string write(const std::string& name, StateFileHeader h, const std::vector<PTP2_ClientRecord_T>& records,
                    std::size_t extraBytes = 0) {
    std::ofstream out(file(name), std::ios::binary);
    std::uint8_t bytes[kStateFileHeaderBytes];
    EXPECT_TRUE(encodeStateFileHeader(h, bytes));
    out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    for (const PTP2_ClientRecord_T& r : records) {
      std::uint8_t rec[kStateRecordBytes];
      EXPECT_EQ(PTP2_ClientRecord_T_encode(&r, rec), 0);
      out.write(reinterpret_cast<const char*>(rec), sizeof rec);
    }
    const std::string extra(extraBytes, '\x11');
    out.write(extra.data(), static_cast<std::streamsize>(extra.size()));
    return file(name);
  }
  static std::vector<PTP2_ClientRecord_T> clients(unsigned first, unsigned count) {
    std::vector<PTP2_ClientRecord_T> out;
    for (unsigned n = first; n < first + count; ++n) {
      out.push_back(clientRecord(n));
    }
    return out;
  }
  static StateFileHeader chunk(std::uint16_t count, std::uint32_t start) {
    StateFileHeader h;
    h.mode = 1;
    h.count = count;
    h.start = start;
    return h;
  }
  static StateFileHeader commit(std::uint16_t count) {
    StateFileHeader h;
    h.count = count;
    return h;
  }
  static std::vector<unsigned> restored(Engine& e) {
    std::vector<unsigned> out;
    for (PTP2_UnicastNode_T* node : e.nodes()) {
      out.push_back(clientOf(node->record));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool logged(const kit::LogCapture& log, const std::string& text) {
    const std::vector<std::string> lines = log.texts();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  kit::TempCardRoot root_;
};

// The record's fields at the offsets the peer reads them from, and back.
TEST(Ipv4StateRecord, FieldsAtTheirOffsetsBothWays) {
  PTP2_ClientRecord_T r = clientRecord(0x0102);
  const std::uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(r.mac, mac, sizeof mac);
  r.ifIndex = 501;
  r.vlanTag = 0xA064;
  r.isStatic = 1;
  r.enabled[2] = 1;
  r.logInterval[2] = -7;
  r.duration[2] = 0x01020304;
  r.clientRamAddr = 0x11223344;
  r.delayRespHashAddr = 0x55667788;
  r.paused = 1;
  r.announceSeqId = 0xABCD;
  r.syncSeqId = 0x1234;
  r.hybrid = 1;
  r.extended = 1;  // no such field in this build's record
  std::uint8_t bytes[kStateRecordBytes];
  ASSERT_EQ(PTP2_ClientRecord_T_encode(&r, bytes), 0);

  std::uint8_t want[kStateRecordBytes] = {};
  auto put = [&](std::size_t at, std::initializer_list<std::uint8_t> v) { std::copy(v.begin(), v.end(), want + at); };
  put(0, {0x02, 0, 0, 0, 0, 0, 0x01, 0x02});
  put(8, {0, 1, 0, 8});
  std::memcpy(want + 12, "10.2.1.2", 8);
  put(28, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
  put(34, {0x01, 0xF5, 0xA0, 0x64, 1, 0});
  put(40, {1, 1, 1, 0, 1, 0xFC, 0xF9, 0});
  put(48, {0, 0, 0x01, 0x2C, 0, 0, 0x01, 0x2C, 0x01, 0x02, 0x03, 0x04});
  put(64, {0x11, 0x22, 0x33, 0x44});
  put(76, {0x55, 0x66, 0x77, 0x88});
  put(80, {1, 1, 0xAB, 0xCD, 0x12, 0x34, 0, 1});
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + sizeof bytes),
            std::vector<std::uint8_t>(want, want + sizeof want));

  PTP2_ClientRecord_T back{};
  ASSERT_EQ(PTP2_ClientRecord_T_decode(&back, bytes), 0);
  r.extended = 0;
  EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
  EXPECT_EQ(PTP2_ClientRecord_T_decode(&back, std::span<const std::uint8_t>(bytes, kStateRecordBytes - 1)), -1);
}

TEST(Ipv4StateRecord, SequenceIdsMoveOnOrPark) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {100, 1599}, {62536, 64035}, {62540, 65534}, {65534, 65534}, {65535, 1498},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(advanceSequenceId(in), out) << in;
  }
}

// The active card's clients cross to the standby card: an announce file, one chunk of 88-byte
// records, and the next announce, which restores them with their sequence ids moved on.
TEST_F(Ipv4StateFiles, WriterToReader) {
  std::map<std::string, PTP2_ClientRecord_T> sent;
  {
    Engine active;
    active.fake.engine.sequences = 0x02030405;
    for (unsigned n = 0; n < 3; ++n) {
      active.addClient(n);
    }
    for (PTP2_UnicastNode_T* node : active.nodes()) {
      PTP2_ClientRecord_T& r = node->record;
      r.clientRamAddr = 0x1000;
      r.enabled[0] = 1;
      r.enabled[2] = 1;
      r.logInterval[2] = -5;
      r.duration[0] = 120;
      r.duration[2] = 300;
    }
    StateTransfer writer(nullptr);
    for (const char* name : {"a", "b", "c"}) {
      writer.writeRedundancyFile(active.env(), 0, file(name).c_str());
    }
    for (PTP2_UnicastNode_T* node : active.nodes()) {
      sent[portAddressText(node->record.portAddress)] = node->record;
    }
  }
  EXPECT_EQ(std::filesystem::file_size(file("b")), kStateFileHeaderBytes + 3 * 88u);

  Engine standby;
  StateTransfer reader(nullptr);
  for (const char* name : {"a", "b", "c"}) {
    reader.readRedundancyFile(standby.env(), file(name).c_str());
  }
  const std::vector<PTP2_UnicastNode_T*> nodes = standby.nodes();
  ASSERT_EQ(nodes.size(), 3u);
  for (PTP2_UnicastNode_T* node : nodes) {
    const PTP2_ClientRecord_T& now = node->record;
    const std::string text = portAddressText(now.portAddress);
    ASSERT_EQ(sent.count(text), 1u) << text;
    const PTP2_ClientRecord_T& was = sent[text];
    EXPECT_EQ(now.portAddress.networkProtocol, 1) << text;
    EXPECT_EQ(now.portAddress.addressLength, text.size()) << text;
    EXPECT_EQ(std::memcmp(now.clockIdentity, was.clockIdentity, 8), 0) << text;
    EXPECT_EQ(now.announceSeqId, advanceSequenceId(0x0405)) << text;
    EXPECT_EQ(now.enabled[0], 1) << text;
    EXPECT_EQ(now.enabled[1], 0) << text;
    EXPECT_EQ(now.enabled[2], 1) << text;
    EXPECT_EQ(now.logInterval[2], -5) << text;
    EXPECT_EQ(now.duration[0], 120u) << text;
    EXPECT_EQ(now.duration[2], 300u) << text;
  }
}

// 1504 clients are a whole copy; a file announcing 1505 is refused and changes nothing.
TEST_F(Ipv4StateFiles, AtMost1504ClientsAFile) {
  Engine standby;
  StateTransfer reader(nullptr);
  reader.readRedundancyFile(standby.env(), write("c1", chunk(504, 1000), clients(1000, 504)).c_str());
  reader.readRedundancyFile(standby.env(), write("c2", chunk(500, 500), clients(500, 500)).c_str());
  reader.readRedundancyFile(standby.env(), write("c3", chunk(500, 0), clients(0, 500)).c_str());
  reader.readRedundancyFile(standby.env(), write("commit", commit(1504), {}).c_str());
  const std::vector<unsigned> got = restored(standby);
  ASSERT_EQ(got.size(), 1504u);
  EXPECT_EQ(got.front(), 0u);
  EXPECT_EQ(got.back(), 1503u);

  kit::LogCapture log;
  for (std::uint16_t version : {kStateFileVersion, kStateFileOldVersion}) {
    StateFileHeader h = commit(1505);
    h.version = version;
    reader.readRedundancyFile(standby.env(), write("over", h, {}).c_str());
    EXPECT_EQ(standby.nodes().size(), 1504u) << version;
  }
  EXPECT_TRUE(logged(log, "PTP: Red exceed max number of clients: 1505, return false"));
}

// A chunk reaching past the array fills up to its last position and stops there, silently.
TEST_F(Ipv4StateFiles, ChunkStopsAtTheArraysEnd) {
  Engine standby;
  StateTransfer reader(nullptr);
  kit::LogCapture log;
  reader.readRedundancyFile(standby.env(), write("chunk", chunk(10, 1500), clients(1500, 10)).c_str());
  for (unsigned i = 1500; i < kStateClientArraySize; ++i) {
    EXPECT_EQ(clientOf(reader.record(i)), i);
  }
  EXPECT_TRUE(log.texts().empty());
}

// Files the standby refuses leave the clients it has; a truncated chunk keeps what it read and
// reads nothing past the file.
TEST_F(Ipv4StateFiles, BadFilesKeepWhatWasRestored) {
  Engine standby;
  StateTransfer reader(nullptr);
  reader.readRedundancyFile(standby.env(), write("first", chunk(2, 0), clients(0, 2)).c_str());
  reader.readRedundancyFile(standby.env(), write("commit", commit(2), {}).c_str());
  ASSERT_EQ(restored(standby), (std::vector<unsigned>{0, 1}));

  StateFileHeader badMagic = commit(2);
  badMagic.magic = 0x50545003;
  StateFileHeader badVersion = commit(2);
  badVersion.version = 5;
  const struct {
    std::string name;
    std::string path;
    std::string line;
  } cases[] = {
      {"bad magic", write("m", badMagic, {}), "PTP: Red file version does not match, return false"},
      {"bad version", write("v", badVersion, {}), "PTP: Red file version does not match, return false"},
      {"short header", write("h", commit(2), {}), "PTP: Error reading redundancy header file information"},
      {"missing", file("missing"), "PTP: Error opening " + file("missing") + " redundancy file for reading"},
  };
  std::filesystem::resize_file(file("h"), kStateFileHeaderBytes - 1);
  for (const auto& c : cases) {
    kit::LogCapture log;
    reader.readRedundancyFile(standby.env(), c.path.c_str());
    EXPECT_TRUE(logged(log, c.line)) << c.name;
    EXPECT_EQ(restored(standby), (std::vector<unsigned>{0, 1})) << c.name;
  }

  kit::LogCapture log;
  // Three records announced, two and a half in the file.
  reader.readRedundancyFile(standby.env(), write("torn", chunk(3, 10), clients(10, 2), 44).c_str());
  EXPECT_TRUE(logged(log, "PTP: Error reading redundancy client node"));
  EXPECT_EQ(clientOf(reader.record(10)), 10u);
  EXPECT_EQ(clientOf(reader.record(11)), 11u);
  EXPECT_EQ(clientOf(reader.record(12)), 0u) << "nothing of the torn record is kept";
  EXPECT_EQ(restored(standby), (std::vector<unsigned>{0, 1}));
}

// The peer's records are checked before a client is restored: a row the interface table does not
// have, or a text that is no address, skips the record whole; an address without its terminator
// is cut at the 16th byte and its length taken from the text.
TEST_F(Ipv4StateFiles, PeerRecordsAreChecked) {
  std::vector<PTP2_ClientRecord_T> records = clients(0, 5);
  records[1].ifIndex = 502;
  records[2].ifIndex = BuildTraits::kIfaceSlots - 1;
  std::memcpy(records[3].portAddress.address, "192.168.100.100Z", 16);
  records[3].portAddress.addressLength = 40;
  std::memcpy(records[4].portAddress.address, "10.2.0.x", 9);
  Engine standby;
  StateTransfer reader(nullptr);
  reader.readRedundancyFile(standby.env(), write("chunk", chunk(5, 0), records).c_str());
  reader.readRedundancyFile(standby.env(), write("commit", commit(5), {}).c_str());
  ASSERT_EQ(restored(standby), (std::vector<unsigned>{0, 2, 3}));
  for (PTP2_UnicastNode_T* node : standby.nodes()) {
    if (clientOf(node->record) == 3) {
      EXPECT_EQ(portAddressText(node->record.portAddress), "192.168.100.100");
      EXPECT_EQ(node->record.portAddress.addressLength, 15);
    }
  }
}

// The older file: its records follow the header and replace the node list as they are read; one
// whose mode is 99 is left alone without a word.
TEST_F(Ipv4StateFiles, VersionThree) {
  Engine standby;
  standby.addClient(7);
  StateTransfer reader(nullptr);
  StateFileHeader v3 = commit(3);
  v3.version = kStateFileOldVersion;
  {
    kit::LogCapture log;
    StateFileHeader ignored = v3;
    ignored.mode = kStateFileOldIgnored;
    reader.readRedundancyFile(standby.env(), write("ignored", ignored, clients(20, 3)).c_str());
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(standby.nodes().size(), 1u);
    EXPECT_EQ(portAddressText(standby.nodes().front()->record.portAddress), Engine::address(7));
  }
  std::vector<PTP2_ClientRecord_T> records = clients(20, 3);
  records[1] = PTP2_ClientRecord_T{};  // an empty slot
  reader.readRedundancyFile(standby.env(), write("old", v3, records).c_str());
  EXPECT_EQ(restored(standby), (std::vector<unsigned>{20, 22}));
  for (PTP2_UnicastNode_T* node : standby.nodes()) {
    EXPECT_EQ(node->record.announceSeqId, advanceSequenceId(0));
  }

  kit::LogCapture log;
  reader.readRedundancyFile(standby.env(), write("short", v3, clients(30, 2)).c_str());
  EXPECT_TRUE(logged(log, "PTP: Error reading redundancy client node"));
  EXPECT_EQ(restored(standby), (std::vector<unsigned>{30, 31})) << "the clients read before the end stay";
}

}  // namespace
}  // namespace ptpgm
