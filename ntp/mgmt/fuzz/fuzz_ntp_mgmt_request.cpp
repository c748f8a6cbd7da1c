// The NTP management requests on arbitrary bytes: any id, action, instance and value, short or
// long, over a daemon state of the fake environment. What must hold: nothing is read past what
// arrived, and a reply never announces more payload than the 14-byte packet holds.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ntp/mgmt_server.h"
#include "ntp/testing/fake_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ntp::testing::FakeNtpEnv fake;
  static ntp::NtpServiceState state;
  ntp::MgmtBuffer packet{};
  const std::size_t length = size < packet.size() ? size : packet.size();
  std::memcpy(packet.data(), data, length);
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ntp::dispatchManagementPacket(state, fake.env, packet, length)) {
    const std::size_t payload = (std::size_t{packet[6]} << 8) | packet[7];
    if (8 + payload > packet.size()) {
      std::abort();
    }
  }
  return 0;
}
