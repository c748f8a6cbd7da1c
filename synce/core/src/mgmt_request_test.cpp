// The SyncE daemon's management requests as libkorv_se writes them, decoded into the fields of
// their id's layout; a field that did not arrive reads 0 and a packet under the header is refused.
#include "synce/mgmt_request.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/hex.h"

namespace synce {
namespace {

// Prints every decoded field, including those outside the id's layout, so one string comparison
// also catches a value that landed in the wrong field.
std::string describe(const SsmdRequest& q) {
  return "id " + std::to_string(q.header.id) + " action " + std::to_string(q.header.action) + " length " +
         std::to_string(q.header.payload_length) + " value " + std::to_string(q.value) + " port " +
         std::to_string(q.port) + " portValue " + std::to_string(q.portValue) + " role " + std::to_string(q.role);
}

// Compares whole requests, header included, so that a layout assigned to the wrong id shows up as
// a value in another field or as a missing one.
TEST(SsmdRequest, RealRequestsDecodeToTheFieldsOfTheirLayout) {
  struct Case {
    const char* what;
    const char* packet;
    const char* fields;
  };
  // Numbers are big-endian: the port bytes 01 00 read as 256, and the decoder passes that on
  // without a range check. In the short requests the header's length says 0 although payload bytes
  // may follow, because the decoder goes by the bytes that arrived. A lone 01 is the high byte of
  // its field, so it also reads as 256.
  const Case cases[] = {
      {"value: ESMC rate", "00 03 00 01 00 00 00 02 0A 00",
       "id 3 action 1 length 2 value 10 port 0 portValue 0 role 0"},
      {"value: system mode", "00 08 00 01 00 00 00 02 04 00",
       "id 8 action 1 length 2 value 4 port 0 portValue 0 role 0"},
      {"port: QL mode of port 1", "00 0D 00 01 00 00 00 04 00 01 02 00",
       "id 13 action 1 length 4 value 0 port 1 portValue 2 role 0"},
      {"value: PQL get", "00 04 00 00 00 00 00 00", "id 4 action 0 length 0 value 0 port 0 portValue 0 role 0"},
      {"port: transmitted PQL get", "00 06 00 00 00 00 00 04 00 01 00 00",
       "id 6 action 0 length 4 value 0 port 1 portValue 0 role 0"},
      {"port: an index outside 0-1 as sent", "00 02 00 01 00 00 00 04 01 00 01 00",
       "id 2 action 1 length 4 value 0 port 256 portValue 1 role 0"},
      {"role: standby", "00 0E 00 01 00 00 00 04 00 00 00 01",
       "id 14 action 1 length 4 value 0 port 0 portValue 0 role 1"},
      {"daemon status: no payload", "00 01 00 00 00 00 00 00",
       "id 1 action 0 length 0 value 0 port 0 portValue 0 role 0"},
      {"unknown id: no payload", "00 0F 00 01 00 00 00 04 01 02 03 04",
       "id 15 action 1 length 4 value 0 port 0 portValue 0 role 0"},
      // Short requests: what arrived is kept, the rest reads 0.
      {"value missing", "00 04 00 01 00 00 00 00", "id 4 action 1 length 0 value 0 port 0 portValue 0 role 0"},
      {"port value missing", "00 0C 00 01 00 00 00 00 00 01",
       "id 12 action 1 length 0 value 0 port 1 portValue 0 role 0"},
      {"port index cut", "00 0C 00 01 00 00 00 00 01", "id 12 action 1 length 0 value 0 port 256 portValue 0 role 0"},
      {"role cut", "00 0E 00 01 00 00 00 00 00 00 01", "id 14 action 1 length 0 value 0 port 0 portValue 0 role 256"},
  };
  for (const Case& c : cases) {
    SsmdRequest q;
    // Stops the test at the first refusal, since the fields of q would then mean nothing.
    ASSERT_TRUE(decode_ssmd_request(kit::hex_bytes(c.packet), q)) << c.what;
    EXPECT_EQ(describe(q), c.fields) << c.what;
  }
}

// Tries 0, 2 and 7 bytes, the last being one short of a header.
TEST(SsmdRequest, FewerThanTheHeaderBytesIsRefusedAndLeavesTheRequestAlone) {
  for (const char* packet : {"", "00 0E", "00 0E 00 01 00 00 00"}) {
    SsmdRequest q;
    // Markers that none of the packets contain: the two longer ones carry id 14, so a partly
    // decoded header written to q would replace the 99.
    q.header.id = 99;
    q.role = 7;
    EXPECT_FALSE(decode_ssmd_request(kit::hex_bytes(packet), q)) << packet;
    EXPECT_EQ(q.header.id, 99);
    EXPECT_EQ(q.role, 7);
  }
}

}  // namespace
}  // namespace synce
