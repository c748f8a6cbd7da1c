/*
 * Checks the exact bytes the NTP calls send and the values they return, against a fake daemon on
 * the instance's socket. A table pairs each call with its expected request, a canned reply and the
 * expected result as text, and one parameterised test runs per row. The get and put helpers bind a
 * library function to the common instance so that functions of different types fit one table. A
 * second fixture starts its own servers for what the table cannot show: an argument refused before
 * sending, the bonded instance and a missing daemon.
 */
#include "korv_ntp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"
#include "golden.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"

namespace {

using fakes::MgmtAnswer;
using golden::text;

// Tied to two other places: the socket path given to NtpGoldenTest ends in this number, and the
// table's requests hold it as 00 02.
constexpr std::uint16_t kInstance = 2;

// T is deduced from the getter's out-parameter, so 8-bit and 32-bit getters share this helper.
template <class T>
auto get(int (*f)(uint16_t, T*)) {
  return golden::get(f, kInstance);
}

// A and V are separate because the rows pass int literals: for NTP_enablePort A is uint8_t and V
// is int, and a single type parameter would fail to deduce.
template <class A, class V>
auto put(int (*f)(uint16_t, A), V value) {
  return golden::put(f, kInstance, value);
}

// Every request carries the instance (00 02) at 8 and its value at 10.
std::vector<golden::Case> ntp_cases() {
  // In the packets, bytes 0-1 are the id, 2-3 are 0 for a get and 1 for a set, 4-5 are the status
  // (0 in a request, 1 in these replies) and 6-7 the payload length. A 32-bit get has length 6: 2
  // for the instance and 4 for the value. A set's reply has length 0.
  return {
      {"NTP_getDaemonStatus", get(NTP_getDaemonStatus), "00 01 00 00 00 00 00 04 00 02 00 00",
       "00 01 00 00 00 01 00 04 00 02 00 00", "0"},
      {"NTP_enablePort", put(NTP_enablePort, 1), "00 02 00 01 00 00 00 04 00 02 01 00", "00 02 00 01 00 01 00 00", ""},
      {"NTP_isPortEnabled", get(NTP_isPortEnabled), "00 02 00 00 00 00 00 04 00 02 00 00",
       "00 02 00 00 00 01 00 04 00 02 01 00", "1"},
      {"NTP_getNTPMode", get(NTP_getNTPMode), "00 03 00 00 00 00 00 04 00 02 00 00",
       "00 03 00 00 00 01 00 04 00 02 04 00", "4"},
      {"NTP_getStratum", get(NTP_getStratum), "00 04 00 00 00 00 00 04 00 02 00 00",
       "00 04 00 00 00 01 00 04 00 02 01 00", "1"},
      {"NTP_setRefMode", put(NTP_setRefMode, 1), "00 05 00 01 00 00 00 04 00 02 01 00", "00 05 00 01 00 01 00 00", ""},
      {"NTP_getRefMode", get(NTP_getRefMode), "00 05 00 00 00 00 00 04 00 02 00 00",
       "00 05 00 00 00 01 00 04 00 02 01 00", "1"},
      // A 32-bit argument sent as one byte: its low bits.
      {"NTP_setTimeSource", put(NTP_setTimeSource, 0x102), "00 06 00 01 00 00 00 04 00 02 02 00",
       "00 06 00 01 00 01 00 00", ""},
      {"NTP_getTimeSource", get(NTP_getTimeSource), "00 06 00 00 00 00 00 04 00 02 00 00",
       "00 06 00 00 00 01 00 04 00 02 06 00", "6"},
      {"NTP_setSystemMode", put(NTP_setSystemMode, 4), "00 07 00 01 00 00 00 04 00 02 04 00", "00 07 00 01 00 01 00 00",
       ""},
      {"NTP_getSystemMode", get(NTP_getSystemMode), "00 07 00 00 00 00 00 04 00 02 00 00",
       "00 07 00 00 00 01 00 04 00 02 05 00", "5"},
      {"NTP_setTimeValid", put(NTP_setTimeValid, 1), "00 08 00 01 00 00 00 04 00 02 01 00", "00 08 00 01 00 01 00 00",
       ""},
      {"NTP_getTimeValid", get(NTP_getTimeValid), "00 08 00 00 00 00 00 04 00 02 00 00",
       "00 08 00 00 00 01 00 04 00 02 01 00", "1"},
      {"NTP_getOscType", get(NTP_getOscType), "00 09 00 00 00 00 00 04 00 02 00 00",
       "00 09 00 00 00 01 00 04 00 02 02 00", "2"},
      {"NTP_setDiffServCodePoint", put(NTP_setDiffServCodePoint, 0xB8), "00 0A 00 01 00 00 00 04 00 02 B8 00",
       "00 0A 00 01 00 01 00 00", ""},
      {"NTP_getDiffServCodePoint", get(NTP_getDiffServCodePoint), "00 0A 00 00 00 00 00 04 00 02 00 00",
       "00 0A 00 00 00 01 00 04 00 02 B8 00", "184"},
      {"NTP_setTTLValue", put(NTP_setTTLValue, 64), "00 0B 00 01 00 00 00 04 00 02 40 00", "00 0B 00 01 00 01 00 00",
       ""},
      {"NTP_getTTLValue", get(NTP_getTTLValue), "00 0B 00 00 00 00 00 04 00 02 00 00",
       "00 0B 00 00 00 01 00 04 00 02 40 00", "64"},
      {"NTP_getRootDispersion", get(NTP_getRootDispersion), "00 0C 00 00 00 00 00 06 00 02 00 00 00 00",
       "00 0C 00 00 00 01 00 06 00 02 00 01 80 00", "98304"},
      // A reply byte widened to 32 bits is zero-extended.
      {"NTP_getLeapStatus", get(NTP_getLeapStatus), "00 0D 00 00 00 00 00 04 00 02 00 00",
       "00 0D 00 00 00 01 00 04 00 02 C0 00", "192"},
      {"NTP_setLeapEvent", put(NTP_setLeapEvent, -1), "00 0E 00 01 00 00 00 06 00 02 FF FF FF FF",
       "00 0E 00 01 00 01 00 00", ""},
      {"NTP_setMaxRequestsLimit", put(NTP_setMaxRequestsLimit, 120000), "00 0F 00 01 00 00 00 06 00 02 00 01 D4 C0",
       "00 0F 00 01 00 01 00 00", ""},
      {"NTP_getMaxRequestsLimit", get(NTP_getMaxRequestsLimit), "00 0F 00 00 00 00 00 06 00 02 00 00 00 00",
       "00 0F 00 00 00 01 00 06 00 02 00 00 EA 60", "60000"},
      {"NTP_getRequestsLoad", get(NTP_getRequestsLoad), "00 10 00 00 00 00 00 04 00 02 00 00",
       "00 10 00 00 00 01 00 04 00 02 0C 00", "12"},
      {"NTP_setActivePort", put(NTP_setActivePort, 1), "00 11 00 01 00 00 00 04 00 02 00 01", "00 11 00 01 00 01 00 00",
       ""},
      // The card role travels as a 16-bit value.
      {"NTP_setCardRedundancy", put(NTP_setCardRedundancy, 0x10001), "00 12 00 01 00 00 00 04 00 02 00 01",
       "00 12 00 01 00 01 00 00", ""},
      {"NTP_setLoadAlarmThreashold", put(NTP_setLoadAlarmThreashold, 80), "00 13 00 01 00 00 00 06 00 02 50 00 00 00",
       "00 13 00 01 00 01 00 00", ""},
      {"NTP_printFpgaMemory",
       [](std::string& out) {
         // Neither get nor put fits a call that takes the instance alone, so this lambda does
         // their work: it empties the text, as there is no value, and passes on the return code.
         out.clear();
         return NTP_printFpgaMemory(kInstance);
       },
       "00 14 00 01 00 00 00 04 00 02 00 00", "00 14 00 01 00 01 00 00", ""},
  };
}

class NtpGoldenTest : public golden::Fixture, public ::testing::WithParamInterface<golden::Case> {
 protected:
  // The path is the prefix /tmp/.ntpsrv4 followed by instance 2, not an instance 42.
  NtpGoldenTest() : Fixture("/tmp/.ntpsrv42") {}
};

TEST_P(NtpGoldenTest, RequestBytesAndReplyValues) { check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(EveryCall, NtpGoldenTest, ::testing::ValuesIn(ntp_cases()),
                         [](const ::testing::TestParamInfo<golden::Case>& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // rejects duplicates, so a second row for the same function needs a
                           // name of its own.
                           return std::string(info.param.name);
                         });

class NtpLibraryTest : public ::testing::Test {
 protected:
  // Declared before logs_, so it is set up first and torn down last.
  kit::ScopedCardRoot root_;
  kit::LogCapture logs_;
};

TEST_F(NtpLibraryTest, ActiveEngineAboveOneIsRefusedUnsent) {
  fakes::MgmtServer server("/tmp/.ntpsrv42");
  // The server would accept any engine number, so a -1 below can come only from the library's own
  // check.
  server.on_any(MgmtAnswer::ok());
  ASSERT_TRUE(server.start());
  struct Row {
    std::uint16_t engine;
    int rc;
  };
  // Covers both accepted values, the first refused one and the largest 16-bit one.
  for (Row r : {Row{0, 0}, Row{1, 0}, Row{2, -1}, Row{0xFFFF, -1}}) {
    SCOPED_TRACE(r.engine);
    // Without this, requests from earlier rows would be counted in the size check below.
    server.clear_requests();
    EXPECT_EQ(NTP_setActivePort(2, r.engine), r.rc);
    EXPECT_EQ(server.requests().size(), r.rc == 0 ? 1u : 0u);
  }
  // A refused argument is not logged, unlike the failed connection in the next test.
  EXPECT_TRUE(logs_.texts().empty());
}

TEST_F(NtpLibraryTest, TheBondedInstanceHasItsOwnSocketAndField) {
  // Instance 255 is appended in decimal to the same prefix, giving a path distinct from those of
  // instances 2 and 3.
  fakes::MgmtServer bonded("/tmp/.ntpsrv4255");
  bonded.on_any(MgmtAnswer::ok());
  ASSERT_TRUE(bonded.start());
  EXPECT_EQ(NTP_setTTLValue(255, 32), 0);
  ASSERT_EQ(bonded.requests().size(), 1u);
  // 00 FF is instance 255 and 20 is the TTL of 32.
  EXPECT_EQ(kit::hex_text(bonded.requests()[0]), "00 0B 00 01 00 00 00 04 00 FF 20 00");
  // Instance 3 uses /tmp/.ntpsrv43, where this test starts no server; the call must fail rather
  // than fall back to the bonded socket.
  EXPECT_EQ(NTP_setTTLValue(3, 32), -1);
  // Exactly one message: the successful call logged nothing, and the failed one logged a single
  // line.
  EXPECT_EQ(logs_.texts(), std::vector<std::string>{"NTP: Failed to connect to socket"});
}

}  // namespace
