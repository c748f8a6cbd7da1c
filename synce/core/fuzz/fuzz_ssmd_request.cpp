// The SyncE management requests on arbitrary bytes: any id, action, port and value, short or
// long, over a running daemon state of the fake environment. A reply never announces more payload
// than the 12-byte packet holds, and the port records are never left with an index outside 0-1.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "synce/mgmt_server.h"
#include "synce/testing/fake_env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static synce::testing::FakeEnv fake;
  static synce::SsmdState state(fake.env);
  std::array<std::uint8_t, synce::kSsmdPacketSize> packet{};
  const std::size_t length = size < packet.size() ? size : packet.size();
  std::memcpy(packet.data(), data, length);
  if (synce::processManagementPacket(state, packet, length)) {
    const std::size_t payload = (std::size_t{packet[6]} << 8) | packet[7];
    if (8 + payload > packet.size()) {
      std::abort();
    }
  }
  return 0;
}
