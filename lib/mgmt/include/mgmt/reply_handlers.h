// Request handlers that several daemons' management servers share. A handler gets the request
// packet (header and payload, as received) and turns it into the reply in place: it writes the
// status and the payload length, and the payload bytes the reply carries; the id and the action
// stay as sent. It returns 1 when the reply is to be sent.
#pragma once

#include <cstdint>
#include <span>

namespace mgmt {

// A value that reads as zero and cannot be set: a GET answers status 1 with two zero payload
// bytes, a SET (action 1; any other action is a GET) answers status 3 without payload. The
// packet must hold at least 10 bytes; a shorter one is left alone and gets no reply (0).
int mgmtReplyZero(std::span<std::uint8_t> packet);
// A value that reads as zero and whose SET is accepted without effect: a GET as mgmtReplyZero, a
// SET answers status 1 without payload.
int mgmtReplyZeroAcceptSet(std::span<std::uint8_t> packet);
// A request that only a SET may make: a SET answers status 1, a GET status 3, neither with
// payload. The packet must hold the 8-byte header.
int mgmtAcceptSetOnly(std::span<std::uint8_t> packet);

}  // namespace mgmt
