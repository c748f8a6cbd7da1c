// The NTP daemon's management server: the request socket "/tmp/.ntpsrv4<N>" (N the request
// socket's number, 2, 3 or 255) that the NTP client library (libkorv_ntp) talks to, one request
// per connection, and the handlers of request ids 0 to 20.
//
// Request and reply (MgmtPacket, at most 14 bytes, big-endian):
//
//   offset  size  field
//        0     2  request id (0: the shutdown wake-up, never answered)
//        2     2  action: 1 set, any other value get
//        4     2  status of the reply: 1 ok, 2 failed, 3 not allowed
//        6     2  payload length of the reply
//        8     2  instance (ignored: any instance acts on this daemon)
//       10   1-4  the value: 8, 16 or 32 bits by request
//
// A get answers payload length 4 (the value in byte 10) or 6 (a 32-bit value in bytes 10-13),
// with the payload cleared first, except id 2, which keeps what the request held around its
// value; a set answers payload length 0.
//
// The socket is 0660 and serves only root and the daemon's own user (SO_PEERCRED). Each
// request runs under the state's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ntp/env.h"
#include "ntp/service_state.h"

namespace ntp {

inline constexpr std::size_t kMgmtPacketSize = 14;
inline constexpr int kMgmtBacklog = 5;
inline constexpr std::uint16_t kMgmtMaxId = 20;

using MgmtBuffer = std::array<std::uint8_t, kMgmtPacketSize>;

// "/tmp/.ntpsrv4" followed by the request socket's number.
std::string managementSocketPath(const NtpServiceState& s);

// Runs the handler of one request of `length` received bytes in `packet` (the rest of the buffer
// cleared) and turns the packet into its reply in place. True when the reply is to be sent
// (8 + its payload length bytes); false for the wake-up, an unknown id or a packet under 8 bytes.
// The caller holds the state's lock.
bool dispatchManagementPacket(NtpServiceState& s, NtpEnv& env, std::span<std::uint8_t, kMgmtPacketSize> packet,
                              std::size_t length);

// The management thread: serves the request socket until the stop flag is set and the loop sees
// it (at once after wakeManagementServer). Without a socket it logs and ends; the daemon runs on.
void managementThread(NtpServiceState& s, NtpEnv& env);

// Wakes the management thread so that it sees the stop flag: 0, or -1.
int wakeManagementServer(const NtpServiceState& s);

}  // namespace ntp
