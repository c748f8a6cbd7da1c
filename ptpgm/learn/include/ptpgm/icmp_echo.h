// ICMPv6 Echo Requests that make a silent neighbour answer (and so appear in the neighbour table
// and, through its Echo Reply, in the MAC cache).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "svc/inet_checksum.h"

namespace ptpgm {

// The Internet checksum is the one the service daemons share.
using svc::inetChecksum;

inline constexpr std::size_t kEchoRequestSize = 72;

// Type 128, code 0, checksum, identifier, sequence number, 64 zero bytes.
std::array<std::uint8_t, kEchoRequestSize> buildEchoRequest(std::uint16_t identifier, std::uint16_t sequence);

// Sends one Echo Request to address on the interface of this name through a non-blocking raw
// ICMPv6 socket: 0, or -1 (with the reason on standard output when debug).
int sendEchoRequest(const char* ifName, const std::uint8_t* address, std::uint16_t sequence, bool debug);

}  // namespace ptpgm
