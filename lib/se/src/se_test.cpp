/*
 * Checks the SyncE_ calls byte for byte against a fake management server on "/tmp/.ssmd". The
 * table in se_cases pairs a call with the request it must send, the reply it is given and the
 * values it must decode, and a parameterised fixture runs one test per row through check. The
 * second fixture starts its own server with a default ok answer; its tests read back the recorded
 * requests to pin the port mapping, or replace the answer with a failing one to pin the printed
 * error text.
 */
#include "korv_se.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"
#include "golden.h"
#include "kit/card_root.h"
#include "kit/log_capture.h"

namespace {

using fakes::MgmtAnswer;
using golden::text;

using golden::get;
using golden::put;
using golden::sentinel;

// T follows from the getter's output pointer, so 8-bit and 32-bit getters fit the same table.
template <class T>
auto port_get(int (*f)(uint16_t, T*), uint16_t port) {
  return golden::get(f, port);
}

// System-wide requests: the value at 8. Per-port requests: the port index at 8 (instance 3 is
// index 1, 2 and 255 index 0), the value at 10.
std::vector<golden::Case> se_cases() {
  // A row holds name, call, request, reply and decoded text. The header is four big-endian words:
  // ID, action (0 get, 1 set), status (0 in requests, 1 in these replies) and payload length.
  // SyncE_enablePortESMC(3, 1) gives 00 02, 00 01, 00 00, 00 04, then index 00 01 and value 01
  // with a zero pad byte.
  return {
      {"SyncE_getDaemonStatus", get(SyncE_getDaemonStatus), "00 01 00 00 00 00 00 00", "00 01 00 00 00 01 00 02 00 00",
       "0"},
      {"SyncE_enablePortESMC", put(SyncE_enablePortESMC, 3, 1), "00 02 00 01 00 00 00 04 00 01 01 00",
       "00 02 00 01 00 01 00 00", ""},
      {"SyncE_isPortESMCEnabled", port_get(SyncE_isPortESMCEnabled, 2), "00 02 00 00 00 00 00 04 00 00 00 00",
       "00 02 00 00 00 01 00 04 00 00 01 00", "1"},
      {"SyncE_setESMCRate", put(SyncE_setESMCRate, 1), "00 03 00 01 00 00 00 02 01 00", "00 03 00 01 00 01 00 00", ""},
      {"SyncE_setPQLValue", put(SyncE_setPQLValue, 3), "00 04 00 01 00 00 00 02 03 00", "00 04 00 01 00 01 00 00", ""},
      {"SyncE_getPQLValue", get(SyncE_getPQLValue), "00 04 00 00 00 00 00 00", "00 04 00 00 00 01 00 02 04 00", "4"},
      {"SyncE_getPortReceivedPQL", port_get(SyncE_getPortReceivedPQL, 3), "00 05 00 00 00 00 00 04 00 01 00 00",
       "00 05 00 00 00 01 00 04 00 01 02 00", "2"},
      {"SyncE_getPortTransPQL",
       [](std::string& out) {
         // Two outputs do not fit port_get, so the call is written out. Both start from a
         // sentinel, and the reply bytes 03 and 0F at 10 and 11 must replace them to give "3 15".
         auto pql = sentinel<uint8_t>();
         auto ssm = sentinel<uint8_t>();
         int rc = SyncE_getPortTransPQL(255, &pql, &ssm);
         out = text(pql, ssm);
         return rc;
       },
       "00 06 00 00 00 00 00 04 00 00 00 00", "00 06 00 00 00 01 00 04 00 00 03 0F", "3 15"},
      {"SyncE_setTimesource", put(SyncE_setTimesource, 0x20), "00 07 00 01 00 00 00 02 20 00",
       "00 07 00 01 00 01 00 00", ""},
      // A reply byte widened to 32 bits is zero-extended.
      {"SyncE_getTimesource", get(SyncE_getTimesource), "00 07 00 00 00 00 00 00", "00 07 00 00 00 01 00 02 A0 00",
       "160"},
      {"SyncE_setSystemMode", put(SyncE_setSystemMode, 4), "00 08 00 01 00 00 00 02 04 00", "00 08 00 01 00 01 00 00",
       ""},
      {"SyncE_getSystemMode", get(SyncE_getSystemMode), "00 08 00 00 00 00 00 00", "00 08 00 00 00 01 00 02 05 00",
       "5"},
      {"SyncE_setSSMOption", put(SyncE_setSSMOption, 2), "00 09 00 01 00 00 00 02 02 00", "00 09 00 01 00 01 00 00",
       ""},
      {"SyncE_getSSMOption", get(SyncE_getSSMOption), "00 09 00 00 00 00 00 00", "00 09 00 00 00 01 00 02 01 00", "1"},
      // A 32-bit argument sent as one byte: its low bits.
      {"SyncE_setOscType", put(SyncE_setOscType, 0x202), "00 0A 00 01 00 00 00 02 02 00", "00 0A 00 01 00 01 00 00",
       ""},
      {"SyncE_getOscType", get(SyncE_getOscType), "00 0A 00 00 00 00 00 00", "00 0A 00 00 00 01 00 02 01 00", "1"},
      {"SyncE_setSfpType", put(SyncE_setSfpType, 3, 2), "00 0B 00 01 00 00 00 04 00 01 02 00",
       "00 0B 00 01 00 01 00 00", ""},
      {"SyncE_getSfpType", port_get(SyncE_getSfpType, 3), "00 0B 00 00 00 00 00 04 00 01 00 00",
       "00 0B 00 00 00 01 00 04 00 01 01 00", "1"},
      {"SyncE_setQLState", put(SyncE_setQLState, 2, 1), "00 0C 00 01 00 00 00 04 00 00 01 00",
       "00 0C 00 01 00 01 00 00", ""},
      {"SyncE_getQLState", port_get(SyncE_getQLState, 3), "00 0C 00 00 00 00 00 04 00 01 00 00",
       "00 0C 00 00 00 01 00 04 00 01 01 00", "1"},
      {"SyncE_setQLMode", put(SyncE_setQLMode, 3, 1), "00 0D 00 01 00 00 00 04 00 01 01 00", "00 0D 00 01 00 01 00 00",
       ""},
      {"SyncE_getQLMode", port_get(SyncE_getQLMode, 2), "00 0D 00 00 00 00 00 04 00 00 00 00",
       "00 0D 00 00 00 01 00 04 00 00 00 00", "0"},
      // The instance travels unmapped.
      {"SyncE_setCardRedundancy", put(SyncE_setCardRedundancy, 255, 1), "00 0E 00 01 00 00 00 04 00 FF 00 01",
       "00 0E 00 01 00 01 00 00", ""},
  };
}

class SyncEGoldenTest : public golden::Fixture, public ::testing::WithParamInterface<golden::Case> {
 protected:
  SyncEGoldenTest() : Fixture("/tmp/.ssmd") {}
  void SetUp() override {
    Fixture::SetUp();
    // GoogleTest allows one stdout capture at a time, so a row's call must not start another.
    testing::internal::CaptureStdout();  // every failure is printed too
  }
  // Ends the capture and drops its text; the printed lines are compared in SyncELibraryTest
  // instead.
  void TearDown() override { testing::internal::GetCapturedStdout(); }
};

TEST_P(SyncEGoldenTest, RequestBytesAndReplyValues) { check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(EveryCall, SyncEGoldenTest, ::testing::ValuesIn(se_cases()),
                         [](const ::testing::TestParamInfo<golden::Case>& info) {
                           // The row name becomes the test's suffix, so it must be unique and hold
                           // only letters, digits and underscores; a second row for the same call
                           // needs another name.
                           return std::string(info.param.name);
                         });

class SyncELibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test that wants another answer clears this rule first.
    server_.on_any(MgmtAnswer::ok());
    ASSERT_TRUE(server_.start());
  }
  // Members are built in this order and destroyed in reverse, so the card root and log capture
  // outlive the server.
  kit::ScopedCardRoot root_;
  kit::LogCapture logs_;
  fakes::MgmtServer server_{"/tmp/.ssmd"};
};

TEST_F(SyncELibraryTest, PortInstancesMapToTheDaemonsPortIndex) {
  struct Row {
    std::uint16_t instance;
    std::uint8_t index;
  };
  // Of these instances only 3 gives index 1; 0, 1 and 7 share index 0 with 2 and 255 instead of
  // being refused.
  for (Row r : {Row{2, 0}, Row{3, 1}, Row{255, 0}, Row{7, 0}, Row{0, 0}, Row{1, 0}}) {
    SCOPED_TRACE(r.instance);
    // Without this, requests()[0] would still be the first row's request and the size check would
    // fail from the second row on.
    server_.clear_requests();
    ASSERT_EQ(SyncE_enablePortESMC(r.instance, 1), 0);
    ASSERT_EQ(server_.requests().size(), 1u);
    std::vector<uint8_t> req = server_.requests()[0];
    EXPECT_EQ(req[8], 0);
    EXPECT_EQ(req[9], r.index);
  }
}

TEST_F(SyncELibraryTest, FailuresArePrintedOnStandardOutputToo) {
  struct Row {
    const char* name;
    std::function<int()> call;
    const char* printed;
  };
  uint8_t v = 0;
  uint32_t w = 0;
  const Row rows[] = {
      // The per-port sets print without a blank after "ERR:".
      {"set 2", [] { return SyncE_enablePortESMC(2, 1); }, "ERR:receive packet failed. ID: 2 Action: 1 Status: 2\n"},
      {"set 11", [] { return SyncE_setSfpType(2, 1); }, "ERR:receive packet failed. ID: 11 Action: 1 Status: 2\n"},
      {"set 12", [] { return SyncE_setQLState(3, 1); }, "ERR:receive packet failed. ID: 12 Action: 1 Status: 2\n"},
      {"set 13", [] { return SyncE_setQLMode(3, 1); }, "ERR:receive packet failed. ID: 13 Action: 1 Status: 2\n"},
      {"get 12", [&] { return SyncE_getQLState(3, &v); }, "ERR: receive packet failed. ID: 12 Action: 0 Status: 2\n"},
      {"get 11", [&] { return SyncE_getSfpType(3, &w); }, "ERR: receive packet failed. ID: 11 Action: 0 Status: 2\n"},
      {"set 4", [] { return SyncE_setPQLValue(3); }, "ERR: receive packet failed. ID: 4 Action: 1 Status: 2\n"},
      {"set 14", [] { return SyncE_setCardRedundancy(2, 1); },
       "ERR: receive packet failed. ID: 14 Action: 1 Status: 2\n"},
  };
  // Removes the ok rule from SetUp, leaving the failing answer as the only one. Its status 2 is
  // the "Status: 2" in the expected texts.
  server_.clear_rules();
  server_.on_any(MgmtAnswer::with_status(2, 12));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::internal::CaptureStdout();
    // EXPECT rather than ASSERT: an early return here would leave the capture open.
    EXPECT_EQ(r.call(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed);
  }
}

}  // namespace
