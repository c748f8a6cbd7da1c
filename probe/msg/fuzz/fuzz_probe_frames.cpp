// The probe's frame analyser with every message handler and the signalling receive, on
// arbitrary received frames.
//
// Input: a state byte (low nibble the port state, bit 4 P2P, bit 5 two-step clock, bit 6 the
// v1 compatibility mode auto, bit 7 the received frame's network protocol 2), then frames, each a
// length byte and that many octets (the last frame takes what is left). Before each frame the
// receive and transmit times of its sequenceId are stored, so the sample paths run too.
//
// What must hold: the frame is released or kept by the layer on every path, nothing is read past
// it (each frame is an allocation of exactly its size), and every message the probe sends in
// answer has its messageLength as its length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/codec.h"
#include "probe/api.h"
#include "probe/frame_analyser.h"
#include "probe/testing/fake_env.h"
#include "ptpstack/debug.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  // Error traces print whatever the mask; the run is judged by its checks, not its output.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  PTP2_Debug_setMask(0);
  probe::testing::FakeProbeEnv fake;
  probe::ProbeMessaging messaging;
  auto api = std::make_unique<probe::ProbeApi>(fake.env, messaging);
  probe::PTP2_Api_start(api.get(), 1);
  probe::PTP2_Env_T_setLinkState(&api->env, 1, 1);
  probe::PTP2_Port_T* port = probe::PTP2_Env_T_getPort(&api->env, 1);
  if (port == nullptr) {
    return 0;
  }
  const std::uint8_t mode = data[0];
  port->portDS.portState = static_cast<std::uint8_t>(mode & 0x0F);
  port->portDS.delayMechanism = (mode & 0x10) != 0 ? probe::PTP2_DELAY_P2P : probe::PTP2_DELAY_E2E;
  api->env.defaultDS.twoStepFlag = (mode & 0x20) != 0 ? 1 : 0;
  port->v1HwCompatMode = (mode & 0x40) != 0 ? 2 : 1;
  const std::uint16_t protocol = (mode & 0x80) != 0 ? 2 : 1;

  std::size_t pos = 1;
  while (pos < size) {
    std::size_t n = data[pos++];
    if (n == 0xFF || pos + n > size) {
      n = size - pos;
    }
    if (n >= 32) {
      // The receive time of the frame, and the transmit time of a Delay_Req of its sequenceId.
      PTP2_Timestamp_T t{};
      std::memcpy(t.sourceClockIdentity, data + pos + 20, 8);
      t.sourcePortNumber = plat::get_be16(data + pos + 28);
      t.sequenceId = plat::get_be16(data + pos + 30);
      t.localPort = 1;
      t.time = PTP2_Time_T{100, 5, 1};
      fake.stack.times.push_back(t);
      fake.engine.txTimes.push_back({t.sequenceId, 100, 1});
    }
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(n == 0 ? 1 : n));
    if (n > 0) {
      std::memcpy(buffer, data + pos, n);
    }
    pos += n;
    PTP2_Message m{};
    PTP2_Message_set(&m, buffer, static_cast<std::uint32_t>(n), 0, protocol, 0);
    messaging.receiveFrame(*port, m);
    PTP2_Message_free(&m);
    probe::PTP2_Port_T_processEvents(port);
  }
  for (const auto& s : fake.stack.sent) {
    if (s.bytes.size() < 34 || plat::get_be16(&s.bytes[2]) != s.bytes.size()) {
      std::abort();
    }
  }
  return 0;
}
