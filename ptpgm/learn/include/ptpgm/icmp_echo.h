// ICMPv6 Echo Requests that make a silent neighbour answer (and so appear in the neighbour table
// and, through its Echo Reply, in the MAC cache): svc's sender (svc/icmp_echo.h).
#pragma once

#include <cstdint>

#include "svc/icmp_echo.h"

namespace ptpgm {

// Sends one Echo Request to address on the interface of this name: 0, or -1 (with the reason on
// standard output when debug).
inline int sendEchoRequest(const char* ifName, const std::uint8_t* address, std::uint16_t sequence, bool debug) {
  return svc::sendIcmpv6Echo(ifName, address, sequence, debug);
}

}  // namespace ptpgm
