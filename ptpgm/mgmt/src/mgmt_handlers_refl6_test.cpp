// The management requests the reflector build answers its own way (64 the reflector client
// timeout, 41 dithering, 30 system mode, 52 PQL), its trace of each request, and the requests it
// leaves unanswered, on the request server over a running engine in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codec.h"
#include "ptpgm/client_list.h"
#include "ptpgm/mgmt_server.h"
#include "ptpgm/testing/running_engine.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

namespace ptpgm {
namespace {

constexpr std::uint16_t kGet = 0;
constexpr std::uint16_t kSet = 1;
// The clock class that no run of the system mode gives: it stays while the mode is not run.
constexpr std::uint8_t kPlantedClass = 7;

struct Answer {
  int result = 0;
  std::uint16_t status = 0;
  std::uint16_t length = 0;
  std::array<std::uint8_t, 2> payload{};
};

class ReflectorMgmtRequests : public ::testing::Test {
 protected:
  // A request of this id, action and payload, of which `sent` bytes arrive (0: all of them).
  Answer request(std::uint16_t id, std::uint16_t action, const std::vector<std::uint8_t>& payload,
                 std::size_t sent = 0) {
    std::array<std::uint8_t, kMgmtPacketMax> buf{};
    plat::BeWriter w(buf);
    (void)w.u16(id).u16(action).u16(0).u16(static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), buf.begin() + kMgmtHeader);
    Answer a;
    a.result = server.handle(buf, sent != 0 ? sent : kMgmtHeader + payload.size());
    plat::BeReader r(std::span<const std::uint8_t>(buf).subspan(4));
    (void)r.u16(a.status);
    (void)r.u16(a.length);
    std::copy_n(buf.begin() + kMgmtHeader, a.payload.size(), a.payload.begin());
    return a;
  }
  static std::uint8_t clockClass() {
    std::uint8_t cls = 0;
    std::uint8_t accuracy = 0;
    std::uint16_t variance = 0;
    PTP2_ClockItf_T_getClockQuality(&cls, &accuracy, &variance);
    return cls;
  }

  testing::RunningEngine<> engine;
  ClientList clients{*engine.api};
  MgmtServer server{*engine.api, clients};
};

TEST_F(ReflectorMgmtRequests, TheReflectorClientTimeoutIsStoredAsGiven) {
  const struct {
    const char* what;
    std::uint16_t action;
    std::vector<std::uint8_t> payload;
    std::uint16_t length;
    std::array<std::uint8_t, 2> answered;
    std::uint16_t timeoutAfter;
  } cases[] = {
      {"SET 300", kSet, {0x01, 0x2C}, 0, {0x01, 0x2C}, 300},
      {"GET", kGet, {}, 2, {0x01, 0x2C}, 300},
      {"SET 0, as given", kSet, {0x00, 0x00}, 0, {0x00, 0x00}, 0},
      {"SET 65535", kSet, {0xFF, 0xFF}, 0, {0xFF, 0xFF}, 65535},
      {"GET", kGet, {}, 2, {0xFF, 0xFF}, 65535},
  };
  PTP2_ClockItf_T_setReflectorTimeout(45);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = request(64, c.action, c.payload);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.length, c.length);
    EXPECT_EQ(a.payload, c.answered);
    EXPECT_EQ(PTP2_ClockItf_T_getReflectorTimeout(), c.timeoutAfter);
  }
}

// 30 and 52 run the system mode again only for a value that differs from the one held: the
// planted clock class shows whether it ran (system mode 2 with valid time gives class 58, 1 gives
// 248).
TEST_F(ReflectorMgmtRequests, SystemModeAndPqlRunTheSystemModeOnlyWhenTheyChange) {
  const struct {
    const char* what;
    std::uint16_t id;
    std::uint16_t action;
    std::uint8_t value;
    std::uint16_t status;
    std::uint16_t length;
    std::uint8_t classAfter;
  } cases[] = {
      {"30 with the mode held", 30, kSet, 2, 1, 0, kPlantedClass},
      {"30 with another mode", 30, kSet, 1, 1, 0, 248},
      {"30 as a GET", 30, kGet, 0, 3, 0, kPlantedClass},
      {"52 with the PQL held", 52, kSet, 4, 1, 0, kPlantedClass},
      {"52 with another PQL", 52, kSet, 5, 1, 0, 58},
      {"52 as a GET", 52, kGet, 0, 1, 2, kPlantedClass},
  };
  PTP2_ClockItf_T_setTimeValid(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PTP2_ClockItf_T_setSystemMode(2);
    PTP2_ClockItf_T_setPql(4);
    PTP2_ClockItf_T_setClockQuality(kPlantedClass, 0xFE);
    const Answer a = request(c.id, c.action, {c.value});
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.length, c.length);
    EXPECT_EQ(clockClass(), c.classAfter);
  }
  std::uint8_t pql = 0;
  PTP2_ClockItf_T_getPql(&pql);
  EXPECT_EQ(request(52, kGet, {}).payload[0], pql);
}

TEST_F(ReflectorMgmtRequests, DitheringIsTheEnginesBit) {
  engine.fake.engine.dithering = 1;
  const Answer get = request(41, kGet, {0xAA, 0xBB});
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.length, 2);
  EXPECT_EQ(get.payload, (std::array<std::uint8_t, 2>{1, 0}));
  const Answer set = request(41, kSet, {0});
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.length, 0);
}

TEST_F(ReflectorMgmtRequests, ShortAndUnknownRequestsGetNoReply) {
  const struct {
    const char* what;
    std::uint16_t id;
    std::size_t sent;
  } cases[] = {
      {"fewer bytes than the header", 64, 7}, {"id 0", 0, 0}, {"id 47", 47, 0}, {"id 67", 67, 0}, {"id 600", 600, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PTP2_ClockItf_T_setReflectorTimeout(45);
    EXPECT_EQ(request(c.id, kSet, {0x00, 0x01}, c.sent).result, 0);
    EXPECT_EQ(PTP2_ClockItf_T_getReflectorTimeout(), 45);
  }
}

TEST_F(ReflectorMgmtRequests, EachRequestButTheActiveTransferIsTraced) {
  const std::uint32_t savedMask = PTP2_Debug_getMask();
  PTP2_Debug_setMask(PTP2_DEBUG_INFO | PTP2_DEBUG_MANAGEMENT);
  const auto traced = [this](std::uint16_t id) {
    ::testing::internal::CaptureStdout();
    (void)request(id, kGet, {});
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  };
  const std::string request64 = traced(64);
  const std::string request34 = traced(34);
  PTP2_Debug_setMask(savedMask);
  EXPECT_NE(request64.find("MM INFO: Process incoming management packet with ID: 64 \n"), std::string::npos)
      << request64;
  EXPECT_EQ(request34.find("MM INFO"), std::string::npos) << request34;
}

}  // namespace
}  // namespace ptpgm
