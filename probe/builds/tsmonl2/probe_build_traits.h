// Build traits of tsmonl2, the layer-2 PTP probe: what the family's parts are compiled against.
// The IPv4 and IPv6 probes bring a header of the same name and shape.
#pragma once

#include <cstddef>
#include <cstdint>

namespace probe {

struct BuildTraits {
  // The program; the second packet port's instance runs under this name followed by "1".
  static constexpr const char* kProgramName = "tsmonl2";
  static constexpr const char* kSecondInstanceName = "tsmonl21";
  // The grandmaster address the probe asks for: the PTP multicast group, as text.
  static constexpr const char* kGrandmasterAddress = "224.0.1.129";
  // Network protocol of a grandmaster address set from the console (1: the address as text).
  static constexpr std::uint16_t kGrandmasterNetworkProtocol = 1;
  // Pending events of the environment queue and of each port's event ring.
  static constexpr std::uint32_t kEnvQueueSize = 4096;
  static constexpr std::uint32_t kPortEventRingSize = 4096;
  // Port ticks come every other 1 ms tick event.
  static constexpr std::uint32_t kPortTickMs = 2;
  static constexpr std::size_t kForeignMasterMax = 10;
};

}  // namespace probe
