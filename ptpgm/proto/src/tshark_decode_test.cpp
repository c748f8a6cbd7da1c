// The GRANT, CANCEL and ACKNOWLEDGE_CANCEL messages the negotiation sends, as a reference PTP
// dissector (tshark) reads them: each frame is written to a capture file inside UDP/IPv6 on the
// general port, and the dissector must find every field where it belongs and nothing malformed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "platform/cmd.h"
#include "platform/codec.h"
#include "ptpgm/negotiation.h"
#include "ptpgm/testing/client_signaling.h"
#include "ptpgm/testing/fake_proto_link.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "ptpstack/testing/test_clock.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The Internet checksum used by UDP: the ones' complement of the ones' complement sum over 16-bit
// big-endian words. An odd last octet counts as the high half of a word padded with zero.
std::uint16_t checksum(const Bytes& b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    sum += (std::uint32_t{b[i]} << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  }
  // Carries are added back in until none is left. One pass may not do: 0x1FFFF folds to 0x10000,
  // which folds again to 1.
  while ((sum >> 16) != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  auto c = static_cast<std::uint16_t>(~sum);
  // In UDP a checksum of zero means that none was computed, which IPv6 does not normally allow, so
  // a computed zero is sent as 0xFFFF.
  return c == 0 ? 0xFFFF : c;
}

// Ethernet, IPv6 (fd00:13::1 to the client's address) and UDP 320 -> 320 around a message, with
// the two trailer octets the port interface adds.
Bytes ethernetFrame(Bytes payload, const std::uint8_t dst[16]) {
  payload.push_back(0);
  payload.push_back(0);
  const std::uint8_t src[16] = {0xFD, 0x00, 0x00, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  // Covers the 8 header octets and the payload with its two trailer octets: a message of 56 gives
  // 8 + 58 = 66.
  const auto udpLength = static_cast<std::uint16_t>(8 + payload.size());
  // 0x0140 is port 320, as source and destination. The checksum field has to be zero while the sum
  // is taken.
  Bytes udp = {0x01, 0x40, 0x01, 0x40, static_cast<std::uint8_t>(udpLength >> 8), static_cast<std::uint8_t>(udpLength),
               0,    0};
  udp.insert(udp.end(), payload.begin(), payload.end());
  // The IPv6 pseudo-header: both addresses, the length in 32 bits, three zero octets and next
  // header 17 for UDP. It only enters the sum and is not part of the frame.
  Bytes pseudo(src, src + 16);
  pseudo.insert(pseudo.end(), dst, dst + 16);
  pseudo.insert(pseudo.end(),
                {0, 0, static_cast<std::uint8_t>(udpLength >> 8), static_cast<std::uint8_t>(udpLength), 0, 0, 0, 17});
  pseudo.insert(pseudo.end(), udp.begin(), udp.end());
  // The checksum is patched in at offset 6 of the UDP header before udp is copied into the frame
  // below.
  plat::put_be16(&udp[6], checksum(pseudo));

  // Two 6-octet MAC addresses, EtherType 0x86DD for IPv6, then the IPv6 header up to the
  // addresses: version 6, payload length, next header 17 and hop limit 64.
  Bytes f = {0x02,
             0,
             0,
             0,
             0,
             0x02,
             0x02,
             0,
             0,
             0,
             0,
             0x01,
             0x86,
             0xDD,
             0x60,
             0,
             0,
             0,
             static_cast<std::uint8_t>(udpLength >> 8),
             static_cast<std::uint8_t>(udpLength),
             17,
             64};
  f.insert(f.end(), src, src + 16);
  f.insert(f.end(), dst, dst + 16);
  f.insert(f.end(), udp.begin(), udp.end());
  return f;
}

// Splits the value by shifts, so the file comes out little-endian whatever the byte order of the
// host.
void put_le32(std::ofstream& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.write(b, 4);
}

void writeCapture(const std::filesystem::path& file, const std::vector<Bytes>& frames) {
  std::ofstream out(file, std::ios::binary);
  // Classic pcap file header. A reader tells the byte order of the file from the way this magic
  // number is stored, so it must go through put_le32 like the other fields.
  put_le32(out, 0xA1B2C3D4);
  put_le32(out, 0x00040002);  // version 2.4
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 65535);
  put_le32(out, 1);  // Ethernet
  for (const Bytes& f : frames) {
    // Each record starts with a timestamp of seconds and microseconds, zero here, then the
    // captured and the original length. They are equal because no frame is cut short.
    put_le32(out, 0);
    put_le32(out, 0);
    put_le32(out, static_cast<std::uint32_t>(f.size()));
    put_le32(out, static_cast<std::uint32_t>(f.size()));
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }
}

Bytes clientMessage(std::vector<Bytes> tlvs) {
  ptpgm::testing::ClientSignaling m;
  // One fixed identity for every message, so all requests and cancels of the test belong to the
  // same client.
  m.identity = {0x02, 0, 0, 0, 0, 0, 0, 0x09};
  m.sequenceId = 0x0155;
  m.domainNumber = 24;
  m.tlvs = std::move(tlvs);
  return m.bytes();
}

using ptpgm::testing::cancelTlv;
using ptpgm::testing::requestTlv;

// Feeds client messages to a real negotiation object whose replies collect in link.sent. The clock
// interface is declared before the binding that takes its address, so it is built first and
// destroyed last.
class TsharkDecode : public ::testing::Test {
 protected:
  ptp2::ClockItf clockItf{ptp2::testing::kTestClockBuild};
  ptp2::StackBinding clockBound{{.clock = &clockItf}};
  void SetUp() override {
    PTP2_Debug_setMask(0);
    PTP2_UnicastNegotiation_T_init(&neg, nullptr, &link);
    ASSERT_TRUE(folder.ok());
  }
  void receive(const Bytes& b) {
    // The message gets a heap copy of its own. Nothing here frees it, so it goes into rxSignaling
    // together with the message.
    auto* buf = static_cast<std::uint8_t*>(std::malloc(b.size()));
    std::memcpy(buf, b.data(), b.size());
    PTP2_Message msg;
    PTP2_Message_init(&msg);
    PTP2_Message_set(&msg, buf, static_cast<std::uint32_t>(b.size()), 12, 2, 0);
    msg.address.address[0] = 0xFD;
    msg.address.address[3] = 0x13;
    msg.address.address[15] = 0x09;
    PTP2_UnicastPort_T_rxSignaling(&neg, &msg, 1);
  }

  ptpgm::testing::FakeLink link;
  PTP2_UnicastNegotiation_T neg{};
  kit::TempCardRoot folder{kit::Folders::kNone};
};

TEST_F(TsharkDecode, EverySentMessageDecodesWithoutMalformedField) {
  // These give the first two expected rows. The refusal is a grant TLV too, with duration 0 and
  // interval -7 in answer to the requested -8.
  receive(clientMessage({requestTlv(11, -3, 300), requestTlv(0, -8, 300)}));  // a grant and a refusal
  // The 3600 s asked for are granted as 1000. The cancel in the same message is answered by a
  // separate message with TLV type 7.
  receive(clientMessage({requestTlv(9, -4, 3600), cancelTlv(0x00)}));         // a grant and an ACK
  // The reply sent under this profile is the only row that expects flags 0x0500 instead of 0x0400.
  PTP2_ClockItf_T_setProfile(99);
  receive(clientMessage({requestTlv(0, -4, 60)}));
  PTP2_ClockItf_T_setProfile(6);
  // With the rate TLV switched on, the next grant carries TLV types 5 and 3 and grows from 56 to
  // 78 octets.
  link.rateTlv = true;
  link.speedCode = 3;
  receive(clientMessage({requestTlv(11, 0, 60)}));
  PTP2_ClockItf_T_setProfile(0);
  PTP2_UnicastNode_T* node = link.findNode(link.nodes[0]->clockIdentity);
  // The cancels are sent in this order and make up the last three rows.
  for (std::uint8_t type : {11, 0, 9}) {
    PTP2_UnicastPort_T_txCancel(&neg, node, type);
  }

  // What the dissector must read from each message, in order.
  struct Expect {
    const char* length;
    const char* flags;
    const char* tlvTypes;
    const char* messageType;
    const char* interval;
    const char* duration;
    const char* renewal;
  };
  // Values are text because they are compared with tshark's printed output. Rows for cancels and
  // acknowledgements leave interval, duration and renewal empty, as those TLVs have no such
  // fields.
  const Expect expect[] = {
      {"56", "0x0400", "5", "0x0b", "-3", "300", "1"},  {"56", "0x0400", "5", "0x00", "-7", "0", "1"},
      {"56", "0x0400", "5", "0x09", "-4", "1000", "1"}, {"50", "0x0400", "7", "0x00", "", "", ""},
      {"56", "0x0500", "5", "0x00", "-4", "60", "1"},   {"78", "0x0400", "5,3", "0x0b", "0", "60", "1"},
      {"50", "0x0400", "6", "0x0b", "", "", ""},        {"50", "0x0400", "6", "0x00", "", "", ""},
      {"50", "0x0400", "6", "0x09", "", "", ""},
  };
  // Stops the test here on a wrong number of messages, before the rows would be compared out of
  // step.
  ASSERT_EQ(link.sent.size(), std::size(expect));

  std::vector<Bytes> frames;
  for (const auto& s : link.sent) {
    frames.push_back(ethernetFrame(s.bytes, s.address.address));
  }
  const std::filesystem::path capture = std::filesystem::path(folder.path()) / "sent.pcap";
  writeCapture(capture, frames);

  plat::SystemRunner system;
  plat::CommandSpec cmd;
  // -n turns name resolution off. With occurrence=a every occurrence of a field is printed, joined
  // by commas, which is how two TLVs show as "5,3"; the separator is therefore set to a bar.
  cmd.argv = {"tshark", "-n",
              "-r",     capture.string(),
              "-T",     "fields",
              "-E",     "separator=|",
              "-E",     "occurrence=a",
              "-e",     "ptp.v2.messagelength",
              "-e",     "ptp.v2.flags",
              "-e",     "ptp.v2.sig.tlv.tlvType",
              "-e",     "ptp.v2.sig.tlv.messageType",
              "-e",     "ptp.v2.sig.tlv.logInterMessagePeriod",
              "-e",     "ptp.v2.sig.tlv.durationField",
              "-e",     "ptp.v2.sig.tlv.renewalInvited",
              "-e",     "_ws.malformed",
              "-e",     "_ws.expert.severity",
              "-e",     "ptp.v2.sig.oe.organizationSubType"};
  cmd.timeout_ms = 60000;
  plat::CommandResult r = system.run(cmd);
  ASSERT_TRUE(r.ok()) << "tshark (Debian package tshark) must be installed; exit " << r.exit_code;

  std::istringstream lines(r.output);
  std::string line;
  std::size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, std::size(expect)) << line;
    std::vector<std::string> f;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
      f.push_back(field);
    }
    // getline yields no element for an empty field at the end of a line, so a row without the
    // organization subtype gives fewer than the 10 fields requested. Padding keeps the indexes
    // below valid.
    f.resize(10);
    const Expect& e = expect[i];
    SCOPED_TRACE(line);
    EXPECT_EQ(f[0], e.length);
    EXPECT_EQ(f[1], e.flags);
    EXPECT_EQ(f[2], e.tlvTypes);
    EXPECT_EQ(f[3], e.messageType);
    EXPECT_EQ(f[4], e.interval);
    EXPECT_EQ(f[5], e.duration);
    EXPECT_EQ(f[6], e.renewal);
    EXPECT_EQ(f[7], "");                                                  // malformed
    EXPECT_EQ(f[8], "");                                                  // expert notes
    EXPECT_EQ(f[9], std::string(e.tlvTypes) == "5,3" ? "0x000002" : "");  // interface rate
    ++i;
  }
  // Catches output with too few lines; the assertion at the top of the loop catches too many.
  EXPECT_EQ(i, std::size(expect));
}

}  // namespace
