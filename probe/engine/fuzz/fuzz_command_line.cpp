// The probe's command interpreter fed arbitrary lines: a console line, or a line the probe
// builds from parameter texts, must never read past what it was given nor leak what it queues.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "probe/api.h"
#include "probe/console.h"
#include "probe/testing/fake_env.h"
#include "ptpstack/debug.h"

namespace {

struct Engine {
  Engine() {
    std::freopen("/dev/null", "w", stdout);
    PTP2_Api_start(api.get(), 1);
    PTP2_Api_enablePort(api.get(), 1);
    PTP2_Api_setLinkState(api.get(), 1, 1);
    PTP2_Api_processEvents(api.get());
  }
  probe::testing::FakeProbeEnv fake;
  probe::PortMessaging messaging;
  std::unique_ptr<probe::ProbeApi> api = std::make_unique<probe::ProbeApi>(fake.env, messaging);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Engine engine;
  PTP2_Debug_setMask(0);
  // The line is not terminated: the interpreter must stop at its length.
  std::unique_ptr<char[]> line(new char[size == 0 ? 1 : size]);
  for (std::size_t i = 0; i < size; ++i) {
    line[i] = static_cast<char>(data[i]);
  }
  probe::executeCommandLine(*engine.api, line.get(), static_cast<std::uint32_t>(size));
  PTP2_Api_processEvents(engine.api.get());
  return 0;
}
