// ICMPv6 Echo Requests (svc/icmp_echo.h) that make a silent neighbour answer (and so appear in
// the neighbour table and, through its Echo Reply, in the MAC cache).
#pragma once

#include <cstdint>

namespace ptpgm {

// Sends one Echo Request to address on the interface of this name through a non-blocking raw
// ICMPv6 socket: 0, or -1 (with the reason on standard output when debug).
int sendEchoRequest(const char* ifName, const std::uint8_t* address, std::uint16_t sequence, bool debug);

}  // namespace ptpgm
