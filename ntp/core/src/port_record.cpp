/*
 * Copies single fields of a port's record into the caller's buffer, with the index checked first.
 * The array getters share copyField, so they refuse a bad index in the same way: -1, with the
 * output untouched.
 */
#include "ntp/port_record.h"

#include <algorithm>

namespace ntp {

namespace {

// The member pointer picks the field, and N ties its size to the output span, so a buffer of the
// wrong fixed size doesn't compile.
template <std::size_t N, typename T>
int copyField(const NtpPortTable& ports, std::size_t port, const std::array<T, N> NtpPortRecord::*field,
              std::span<T, N> out) {
  if (port >= kPortRecords) {
    return -1;
  }
  std::copy((ports[port].*field).begin(), (ports[port].*field).end(), out.begin());
  return 0;
}

}  // namespace

int getPortIfaceName(const NtpPortTable& ports, std::size_t port, std::span<char, kIfaceNameSize> out) {
  return copyField(ports, port, &NtpPortRecord::ifaceName, out);
}
int getPortIpv6Address(const NtpPortTable& ports, std::size_t port, std::span<std::uint8_t, kIpv6Bytes> out) {
  return copyField(ports, port, &NtpPortRecord::ipv6Address, out);
}
int getPortProbeServer(const NtpPortTable& ports, std::size_t port, std::span<std::uint8_t, kIpv6Bytes> out) {
  return copyField(ports, port, &NtpPortRecord::probeServer, out);
}
int getPortNetmask(const NtpPortTable& ports, std::size_t port, std::span<std::uint8_t, kIpv6Bytes> out) {
  return copyField(ports, port, &NtpPortRecord::netmask, out);
}
int getPortGateway(const NtpPortTable& ports, std::size_t port, std::span<std::uint8_t, kIpv6Bytes> out) {
  return copyField(ports, port, &NtpPortRecord::gateway, out);
}
int getPortMac(const NtpPortTable& ports, std::size_t port, std::span<std::uint8_t, kMacBytes> out) {
  return copyField(ports, port, &NtpPortRecord::mac, out);
}

// Priority goes in from bit 13 up and the id is cut to the 13 bits below it: priority 3 with id
// 100 gives 0x6064.
int getPortVlanTag(const NtpPortTable& ports, std::size_t port, std::uint16_t* out) {
  if (port >= kPortRecords) {
    return -1;
  }
  const NtpPortRecord& r = ports[port];
  *out = static_cast<std::uint16_t>((r.vlanPriority << 13) | (r.vlanId & 0x1FFF));
  return 0;
}

}  // namespace ntp
