// The requests the probe acts on, as libkorv_ptp writes them, decoded into their fields; a value
// that did not arrive reads 0, a state file counts only with its NUL, and a packet under the
// header is refused.
#include "probe/mgmt_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/hex.h"

namespace probe {
namespace {

// Puts every decoded field into one text, so that a single comparison also shows that the fields a
// request does not use kept their defaults.
std::string describe(const ProbeMgmtRequest& q) {
  return "id " + std::to_string(q.header.id) + " action " + std::to_string(q.header.action) + " value " +
         std::to_string(q.value) + " engine " + std::to_string(q.engine) +
         (q.hasStateFile ? " file " + q.stateFile : " no file");
}

// The field size counts the name and its zero padding and must not be below the name's length. The
// header's last two octets, 00 81, stand for 129: the two-octet word before the name plus a
// 127-octet field. They stay the same for other field sizes.
std::vector<std::uint8_t> stateFileRequest(std::string_view name, std::size_t field) {
  std::vector<std::uint8_t> b = kit::hex_bytes("00 22 00 01 00 00 00 81 00 00");
  b.insert(b.end(), name.begin(), name.end());
  b.resize(b.size() + field - name.size(), 0);
  return b;
}

TEST(ProbeMgmtRequest, RealRequestsDecodeToTheirFields) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    std::string fields;
  };
  // The payload starts after the 8 header octets. In the cut engine request only the high octet 01
  // arrives and the low one reads 0, giving 0x0100 = 256. The 21-octet field is filled completely
  // by the name, which leaves no room for a NUL, so the file is not accepted.
  const Case cases[] = {
      {"message limits get", kit::hex_bytes("00 0E 00 00 00 00 00 01 0B"), "id 14 action 0 value 11 engine 0 no file"},
      {"port redundancy", kit::hex_bytes("00 1F 00 01 00 00 00 02 00 01"), "id 31 action 1 value 0 engine 1 no file"},
      {"card role standby", kit::hex_bytes("00 20 00 01 00 00 00 01 01"), "id 32 action 1 value 1 engine 0 no file"},
      {"dithering on", kit::hex_bytes("00 29 00 01 00 00 00 01 01"), "id 41 action 1 value 1 engine 0 no file"},
      // The library writes the name NUL-padded in a 127-byte field.
      {"state file", stateFileRequest("/tmp/.ptp0_state_xfer", 127),
       "id 34 action 1 value 0 engine 0 file /tmp/.ptp0_state_xfer"},
      {"state file: 127 bytes, then the NUL", stateFileRequest(std::string(127, 'a'), 128),
       "id 34 action 1 value 0 engine 0 file " + std::string(127, 'a')},
      {"other ids read no fields", kit::hex_bytes("00 07 00 01 00 00 00 01 05"),
       "id 7 action 1 value 0 engine 0 no file"},
      // Short and malformed requests.
      {"role missing", kit::hex_bytes("00 20 00 01 00 00 00 00"), "id 32 action 1 value 0 engine 0 no file"},
      {"engine cut", kit::hex_bytes("00 1F 00 01 00 00 00 00 01"), "id 31 action 1 value 0 engine 256 no file"},
      {"state file without its NUL", stateFileRequest("/tmp/.ptp0_state_xfer", 21),
       "id 34 action 1 value 0 engine 0 no file"},
      {"state file over 127 bytes", stateFileRequest(std::string(128, 'a'), 129),
       "id 34 action 1 value 0 engine 0 no file"},
      {"state file: the word only", kit::hex_bytes("00 22 00 01 00 00 00 02 00 00"),
       "id 34 action 1 value 0 engine 0 no file"},
  };
  for (const Case& c : cases) {
    ProbeMgmtRequest q;
    // Stops at a refused packet, as the fields would then hold only defaults.
    ASSERT_TRUE(decode_probe_mgmt_request(c.packet, q)) << c.what;
    EXPECT_EQ(describe(q), c.fields) << c.what;
  }
}

TEST(ProbeMgmtRequest, FewerThanTheHeaderBytesIsRefusedAndLeavesTheRequestAlone) {
  // Lengths of 0, 2 and 7 octets; the last is one short of the header.
  for (const char* packet : {"", "00 20", "00 20 00 01 00 00 00"}) {
    ProbeMgmtRequest q;
    // Values that differ from the defaults show that a refused packet writes nothing: the decoder
    // fills a local request and moves it out only on success.
    q.header.id = 99;
    q.value = 7;
    EXPECT_FALSE(decode_probe_mgmt_request(kit::hex_bytes(packet), q)) << packet;
    EXPECT_EQ(q.header.id, 99);
    EXPECT_EQ(q.value, 7);
  }
}

}  // namespace
}  // namespace probe
