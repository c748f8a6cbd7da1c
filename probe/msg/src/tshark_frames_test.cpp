// Every message the probe builds, and the REQUEST and CANCEL of its unicast signalling, as a
// reference PTP dissector (tshark) reads them: each is written to a capture file as a layer-2 PTP
// frame (EtherType 0x88F7 to 01:1B:19:00:00:00), and the dissector must find its type, length and
// sequenceId where they belong and nothing malformed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/card_root.h"
#include "msg_fixture.h"
#include "platform/cmd.h"

namespace probe::testing {
namespace {

void putLe32(std::ofstream& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.write(b, 4);
}

void writeCapture(const std::filesystem::path& file, const std::vector<Bytes>& messages) {
  std::ofstream out(file, std::ios::binary);
  putLe32(out, 0xA1B2C3D4);
  putLe32(out, 0x00040002);  // version 2.4
  putLe32(out, 0);
  putLe32(out, 0);
  putLe32(out, 65535);
  putLe32(out, 1);  // Ethernet
  for (const Bytes& m : messages) {
    Bytes f = kit::hex_bytes("01 1B 19 00 00 00 00 A0 12 34 56 78 88 F7");
    f.insert(f.end(), m.begin(), m.end());
    putLe32(out, 0);
    putLe32(out, 0);
    putLe32(out, static_cast<std::uint32_t>(f.size()));
    putLe32(out, static_cast<std::uint32_t>(f.size()));
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }
}

TEST_F(MsgFixture, EveryBuiltFrameDecodesWithoutMalformedField) {
  kit::TempCardRoot folder{kit::Folders::kNone};
  ASSERT_TRUE(folder.ok());
  std::memcpy(gm().clockIdentity, kMaster, 8);
  env().defaultDS.twoStepFlag = 1;
  port().delayAsym = 65536;
  fake.stack.storeTime(kOwnIdentity, 1, 1, PTP2_Time_T{1001, 7, 1});  // the Sync's transmit time
  PTP2_PTPMessages_T_txSync(layer());                                 // and its Follow_Up
  PTP2_PTPMessages_T_txAnnounce(layer());
  PTP2_PTPMessages_T_txDelayReq(layer());
  Frame delayReq;
  delayReq.type = 1;
  delayReq.sequenceId = 7;
  storeRx(7, 1002, 9);
  PTP2_Message req = messageOf(frameBytes(delayReq));
  PTP2_PTPMessages_T_txDelayResp(layer(), &req);
  PTP2_Message_free(&req);
  PTP2_PTPMessages_T_txPdelayReq(layer());
  Frame pdelayReq;
  pdelayReq.type = 2;
  pdelayReq.length = 54;
  pdelayReq.sequenceId = 9;
  storeRx(9, 1003, 11);
  fake.stack.storeTime(kOwnIdentity, 1, 9, PTP2_Time_T{1004, 13, 1});
  req = messageOf(frameBytes(pdelayReq));
  PTP2_PTPMessages_T_txPdelayResp(layer(), &req);  // and its follow-up
  PTP2_Message_free(&req);
  PTP2_Port_T_requestUnicast(&port(), PTP2_MSG_SYNC, -4, 300, 0);
  PTP2_Port_T_cancelUnicast(&port(), PTP2_MSG_SYNC);

  // messageType, messageLength, sequenceId, TLV type of each frame, in order.
  const char* expect[] = {
      "0x00|44|1|", "0x08|44|1|", "0x0b|64|1|", "0x01|44|1|",  "0x09|54|7|",
      "0x02|54|1|", "0x03|54|9|", "0x0a|54|9|", "0x0c|54|0|4", "0x0c|50|1|6",
  };
  ASSERT_EQ(fake.stack.sent.size(), std::size(expect));
  std::vector<Bytes> messages;
  for (const auto& s : fake.stack.sent) {
    messages.push_back(s.bytes);
  }
  const std::filesystem::path capture = std::filesystem::path(folder.path()) / "probe.pcap";
  writeCapture(capture, messages);

  plat::SystemRunner system;
  plat::CommandSpec cmd;
  cmd.argv = {"tshark", "-n",
              "-r",     capture.string(),
              "-T",     "fields",
              "-E",     "separator=|",
              "-E",     "occurrence=a",
              "-e",     "ptp.v2.messagetype",
              "-e",     "ptp.v2.messagelength",
              "-e",     "ptp.v2.sequenceid",
              "-e",     "ptp.v2.sig.tlv.tlvType",
              "-e",     "_ws.malformed",
              "-e",     "_ws.expert.severity"};
  cmd.timeout_ms = 60000;
  plat::CommandResult r = system.run(cmd);
  ASSERT_TRUE(r.ok()) << "tshark (Debian package tshark) must be installed; exit " << r.exit_code;

  std::istringstream lines(r.output);
  std::string line;
  std::size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, std::size(expect)) << line;
    SCOPED_TRACE(line);
    // No malformed field and no expert note after the four fields.
    EXPECT_EQ(line, std::string(expect[i]) + "||");
    ++i;
  }
  EXPECT_EQ(i, std::size(expect));
}

}  // namespace
}  // namespace probe::testing
