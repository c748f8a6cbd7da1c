// The NTP daemon's management requests as libkorv_ntp writes them, decoded into their fields;
// a set whose value did not arrive whole says so, and a packet under the header is refused.
#include "ntp/mgmt_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/hex.h"

namespace ntp {
namespace {

// Puts the decoded fields into one line so that a single comparison covers them. The value is
// printed only with hasValue set, which keeps a value of 0 that arrived ("value 0") apart from one
// that did not ("no value").
std::string describe(const NtpMgmtRequest& q) {
  std::string out = "id " + std::to_string(q.header.id) + " action " + std::to_string(q.header.action) + " length " +
                    std::to_string(q.header.payload_length) + " instance " + std::to_string(q.instance);
  return q.hasValue ? out + " value " + std::to_string(q.value) : out + " no value";
}

TEST(NtpMgmtRequest, RealRequestsDecodeToTheirFields) {
  struct Case {
    const char* what;
    const char* packet;
    const char* fields;
  };
  // The width follows the id, not the length field: the load threshold row announces 6 bytes and
  // carries 50 00 00 00, but id 19 has width 1, so only 0x50 = 80 is read. The -1 of the leap
  // event comes out as 4294967295 because the decode keeps values unsigned.
  const Case cases[] = {
      {"TTL set", "00 0B 00 01 00 00 00 04 00 02 40 00", "id 11 action 1 length 4 instance 2 value 64"},
      {"TTL get", "00 0B 00 00 00 00 00 04 00 02 00 00", "id 11 action 0 length 4 instance 2 value 0"},
      {"enable port", "00 02 00 01 00 00 00 04 00 03 01 00", "id 2 action 1 length 4 instance 3 value 1"},
      {"leap event -1", "00 0E 00 01 00 00 00 06 00 02 FF FF FF FF",
       "id 14 action 1 length 6 instance 2 value 4294967295"},
      {"request limit", "00 0F 00 01 00 00 00 06 00 02 00 00 27 10", "id 15 action 1 length 6 instance 2 value 10000"},
      {"active engine", "00 11 00 01 00 00 00 04 00 02 00 01", "id 17 action 1 length 4 instance 2 value 1"},
      {"card role standby", "00 12 00 01 00 00 00 04 00 FF 00 01", "id 18 action 1 length 4 instance 255 value 1"},
      {"load threshold", "00 13 00 01 00 00 00 06 00 02 50 00 00 00", "id 19 action 1 length 6 instance 2 value 80"},
      {"root dispersion: no value", "00 0C 00 00 00 00 00 06 00 02 00 00 00 00",
       "id 12 action 0 length 6 instance 2 no value"},
      {"unknown id: no value", "00 15 00 01 00 00 00 04 00 02 01 00", "id 21 action 1 length 4 instance 2 no value"},
      // Short requests: what arrived is kept, the rest reads 0.
      {"header only", "00 0B 00 01 00 00 00 00", "id 11 action 1 length 0 instance 0 no value"},
      {"instance cut", "00 0B 00 01 00 00 00 00 00", "id 11 action 1 length 0 instance 0 no value"},
      {"byte value missing", "00 0B 00 01 00 00 00 00 00 02", "id 11 action 1 length 0 instance 2 no value"},
      {"16-bit value cut", "00 11 00 01 00 00 00 00 00 02 00", "id 17 action 1 length 0 instance 2 no value"},
      {"32-bit value cut", "00 0F 00 01 00 00 00 00 00 02 00 00 27", "id 15 action 1 length 0 instance 2 no value"},
  };
  for (const Case& c : cases) {
    NtpMgmtRequest q;
    // A refused packet stops the test here, since q would then hold only its defaults and the
    // comparison below would mean nothing.
    ASSERT_TRUE(decode_ntp_mgmt_request(kit::hex_bytes(c.packet), q)) << c.what;
    EXPECT_EQ(describe(q), c.fields) << c.what;
  }
}

TEST(NtpMgmtRequest, FewerThanTheHeaderBytesIsRefusedAndLeavesTheRequestAlone) {
  // 0, 2 and 7 bytes: nothing, the id alone, and one byte short of the header.
  for (const char* packet : {"", "00 0B", "00 0B 00 01 00 00 00"}) {
    NtpMgmtRequest q;
    // Marks that differ from the defaults, so a decode that reset or partly filled the request
    // before refusing it would show.
    q.header.id = 99;
    q.value = 7;
    EXPECT_FALSE(decode_ntp_mgmt_request(kit::hex_bytes(packet), q)) << packet;
    EXPECT_EQ(q.header.id, 99);
    EXPECT_EQ(q.value, 7u);
  }
}

}  // namespace
}  // namespace ntp
