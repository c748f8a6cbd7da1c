// What the daemon does with each datagram that arrives on an inter-card channel: answers
// keep-alives and queries, records the far card's answers for the requests that wait on them,
// takes link-up notices and hands forwarded data to the local daemons' delivery queues.
#pragma once

#include <cstdint>
#include <span>

#include "cardlink/context.h"

namespace cardlink {

// One frame received on the channel (0 eth0, any other value eth1) through its socket. Every
// answer goes to the channel's configured peer. Nothing is read past the frame.
void ccom_channel_dispatch(CardLink& cl, int channel, int sock, std::span<const std::uint8_t> frame);

// The 0xE7 result of a forward: 0 queued, 255 not queued (also for a length field that promises
// more than the datagram holds or more than 1024 data bytes), 0xEE no registry row.
std::uint8_t forward_result(CardLink& cl, std::span<const std::uint8_t> frame);

}  // namespace cardlink
