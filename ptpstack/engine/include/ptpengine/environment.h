// What the packet-engine driver reads from the rest of the PTP stack: the port interface's
// VLAN mode, the clock's addressing mode and the daemon's domain number. The daemon wires them
// when it starts; until then the driver sees no VLAN, unicast addressing and domain 0.
#pragma once

#include <cstdint>
#include <functional>

namespace ptpengine {

inline constexpr std::uint8_t kAddressingUnicast = 0;
inline constexpr std::uint8_t kAddressingMulticast = 1;
inline constexpr std::uint8_t kAddressingHybrid = 2;

struct EngineSources {
  // The port interface's VLAN-mode flag.
  std::function<std::uint8_t()> vlanMode;
  // The clock's addressing mode: 0 unicast, 1 multicast, 2 hybrid.
  std::function<std::uint8_t()> addressingMode;
  // The daemon's domain number; writes nothing while its protocol environment is not running.
  std::function<void(std::uint8_t* out)> domain;
};

void setEngineSources(EngineSources sources);

// The current values (defaults where a source is not wired).
std::uint8_t engineVlanMode();
std::uint8_t engineAddressingMode();
std::uint8_t engineDomain();

}  // namespace ptpengine
