// A client's port address as the tests write one: an IPv4 address in dotted form.
#pragma once

#include <cstdint>
#include <cstring>

#include "korv_ptp_records.h"

inline PortAddress ipv4(const char* dotted) {
  PortAddress a{};
  a.networkProtocol = 1;
  a.addressLength = static_cast<uint16_t>(std::strlen(dotted));
  std::memcpy(a.address, dotted, a.addressLength);
  return a;
}
