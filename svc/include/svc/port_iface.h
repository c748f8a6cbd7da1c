// The base interface of a packet port, by the port code the parameter daemon gives the service
// daemons (its packet-port number): 1 eth1, 2 eth2, 3 eth3, 255 the bonded pair bond0.
#pragma once

#include <cstdint>

namespace svc {

// The port code of the bonded pair: the PTP port parameter's value when the ports are bonded.
inline constexpr std::uint16_t kBondPortCode = 255;

// The interface name of a port code; nullptr for a code no port has.
constexpr const char* portIfaceName(std::uint16_t code) {
  switch (code) {
    case 1:
      return "eth1";
    case 2:
      return "eth2";
    case 3:
      return "eth3";
    case 255:
      return "bond0";
    default:
      return nullptr;
  }
}

}  // namespace svc
