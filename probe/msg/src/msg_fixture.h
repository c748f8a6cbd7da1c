// The message layer's test fixture: the probe's engine over a recording environment with the real
// port messaging, and a writer of the PTP frames a grandmaster sends (written here field by field,
// apart from the code under test).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/hex.h"
#include "platform/codec.h"
#include "probe/api.h"
#include "probe/frame_analyser.h"
#include "probe/port.h"
#include "probe/testing/fake_env.h"
#include "ptpstack/debug.h"

namespace probe::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kOwnIdentity[8] = {0x00, 0xA0, 0x12, 0xFF, 0xFE, 0x34, 0x56, 0x78};
inline constexpr std::uint8_t kMaster[8] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
inline constexpr std::uint8_t kOtherMaster[8] = {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};

// A received PTP message as a master writes it.
struct Frame {
  std::uint8_t type = 0;
  std::uint8_t transportSpecific = 0;
  std::uint8_t version = 2;
  std::size_t length = 44;
  std::uint8_t domain = 0;
  std::uint8_t flags0 = 0;
  std::int64_t correction = 0;
  const std::uint8_t* source = kMaster;
  std::uint16_t sourcePort = 1;
  std::uint16_t sequenceId = 1;
  std::int8_t logInterval = 0;
  std::uint64_t seconds = 0;  // the timestamp at 34
  std::uint32_t nanoseconds = 0;
  const std::uint8_t* requesting = kOwnIdentity;  // 44-53 of 54-octet messages
  std::uint16_t requestingPort = 1;
  std::uint16_t stepsRemoved = 0;  // Announce
};

inline Bytes frameBytes(const Frame& f) {
  Bytes b(f.length < 64 ? 64 : f.length);
  plat::BeWriter w(b);
  w.u8(static_cast<std::uint8_t>((f.transportSpecific << 4) | f.type)).u8(f.version);
  w.u16(static_cast<std::uint16_t>(f.length)).u8(f.domain).u8(0).u8(f.flags0).u8(0).i64(f.correction).zeros(4);
  w.bytes({f.source, 8}).u16(f.sourcePort).u16(f.sequenceId).u8(5).i8(f.logInterval);
  w.u16(static_cast<std::uint16_t>(f.seconds >> 32)).u32(static_cast<std::uint32_t>(f.seconds)).u32(f.nanoseconds);
  if (f.type == 11) {
    // Announce body: offset 37, priorities 128, class 6, accuracy 0x21, variance 0x4E5D, GM = source.
    w.i16(37).u8(0).u8(128).u8(6).u8(0x21).u16(0x4E5D).u8(128).bytes({f.source, 8}).u16(f.stepsRemoved).u8(0x20);
  } else {
    w.bytes({f.requesting, 8}).u16(f.requestingPort);
  }
  EXPECT_TRUE(w.ok());
  b.resize(f.length);
  return b;
}

// A descriptor owning an allocation of exactly the frame's size.
inline PTP2_Message messageOf(const Bytes& b, std::uint16_t networkProtocol = 1) {
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(b.empty() ? 1 : b.size()));
  if (!b.empty()) {
    std::memcpy(buffer, b.data(), b.size());
  }
  PTP2_Message m{};
  PTP2_Message_set(&m, buffer, static_cast<std::uint32_t>(b.size()), b.empty() ? 0 : b[0] & 0x0F, networkProtocol, 0);
  return m;
}

struct MsgFixture : ::testing::Test {
  MsgFixture() {
    std::memcpy(fake.clock.clockIdentity, kOwnIdentity, 8);
    PTP2_Api_start(api.get(), 1);
    PTP2_Api_enablePort(api.get(), 1);
    PTP2_Api_setPortEnabled(api.get(), 1, 1);
    PTP2_Api_setLinkState(api.get(), 1, 1);
    PTP2_Api_setSlaveOnly(api.get(), 1);
    PTP2_Api_processEvents(api.get());
    PTP2_Debug_setMask(0);
  }
  ~MsgFixture() override { PTP2_Debug_setMask(0); }

  PTP2_Env_T& env() { return api->env; }
  PTP2_Port_T& port() { return *PTP2_Env_T_getPort(&env(), 1); }
  PTP2_PTPMessages_T* layer() { return &messaging.analyser(port()).messages; }
  PTP2_GmSignalingDS_T& gm() { return port().gm; }

  // The port follows kMaster (port 1) in the state given.
  void follow(std::uint8_t state = PTP2_STATE_SLAVE) {
    port().portDS.portState = state;
    std::memcpy(env().parentDS.parentPortIdentity.clockIdentity, kMaster, 8);
    env().parentDS.parentPortIdentity.portNumber = 1;
  }
  // The frame through the port's analyser, as the event loop hands it over; its result.
  int receive(const Bytes& b, std::uint16_t networkProtocol = 1) {
    PTP2_Message m = messageOf(b, networkProtocol);
    const int r = messaging.receiveFrame(port(), m);
    PTP2_Message_free(&m);
    return r;
  }
  int receive(const Frame& f) { return receive(frameBytes(f)); }
  // The receive time the layer-2 port interface stored for a frame of kMaster.
  void storeRx(std::uint16_t sequenceId, std::uint64_t seconds, std::uint32_t ns, const std::uint8_t* source = kMaster,
               std::uint16_t sourcePort = 1) {
    std::uint8_t c[8];
    std::memcpy(c, source, 8);
    fake.stack.storeTime(c, sourcePort, sequenceId, PTP2_Time_T{seconds, ns, 1});
  }

  FakeProbeEnv fake;
  ProbeMessaging messaging;
  std::unique_ptr<ProbeApi> api = std::make_unique<ProbeApi>(fake.env, messaging);
};

}  // namespace probe::testing
