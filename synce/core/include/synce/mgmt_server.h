// The SyncE daemon's management server on the local stream socket "/tmp/.ssmd": one request
// (the 8-byte MgmtPacket header and at most 4 payload bytes) per connection, at most one reply,
// built in place in the request buffer.
//
// The socket is 0660 and serves root and the daemon's own user only (peer credentials); any
// other peer is closed unanswered.
//
// Payload layouts of the request table:
//   value layout:  8  u8  value            9  u8  0
//   port layout:   8  u16 port index (0/1) 10 u8  value     11 u8 spare
//   role layout:   8  u16 (not read)       10 u16 card role
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/fd.h"
#include "synce/state.h"

namespace synce {

inline constexpr char kSsmdSocket[] = "/tmp/.ssmd";
inline constexpr std::size_t kSsmdPacketSize = 12;
inline constexpr int kSsmdBacklog = 5;

using SsmdPacket = std::span<std::uint8_t, kSsmdPacketSize>;

// The server socket at the card path: unlinked, bound with mode 0660, listening; an invalid
// descriptor after the failed step's log line (and its copy on standard error).
plat::UniqueFd createManagementSocket(const char* path, int backlog);
// The accept loop; returns once stopRequested is seen (or at once when the socket cannot be
// made, after its log lines).
void managementThread(SsmdState& s);
// Runs the handler of a request of `length` bytes (8 to 12) held in `packet`; true when the
// reply (8 + payload length bytes of `packet`) is to be sent.
bool processManagementPacket(SsmdState& s, SsmdPacket packet, std::size_t length);

}  // namespace synce
