// Probe record channels. An I/O card sends each probe record (a 0xB6 request with daemon id 8)
// as one bare UDP datagram on its eth0 probe slot; the management card receives it on the
// matching slot and writes it to the one reader connected to "/tmp/.ccom_eth0_probe1" or
// "/tmp/.ccom_eth0_probe2". Records are never stored: no link, slot or reader drops them.
#pragma once

#include <cstdint>
#include <span>

#include "cardlink/context.h"
#include "platform/fd.h"

namespace cardlink {

inline constexpr const char* kProbePaths[2] = {"/tmp/.ccom_eth0_probe1", "/tmp/.ccom_eth0_probe2"};
inline constexpr int kReaderWaits = 3;
inline constexpr int kReaderWaitMs = 800;

// ccom_probe_send (I/O card): 0 sent or nothing to send, 255 refused or failed.
std::uint8_t ccom_probe_send(CardLink& cl, std::span<const std::uint8_t> req, int probe);

// Closes the reader of probe 1 or 2 (0xB9, a failed write).
void close_probe_connection(CardLink& cl, int probe);

// Management card. The listening socket of a probe (mode 0660); -1 when it cannot be made.
int open_probe_socket(int probe);
// One pass of a probe's accept thread over its listening socket: a waiting reader of an allowed
// user becomes the probe connection when there is none.
void probe_accept_pass(CardLink& cl, int probe, plat::UniqueFd& listener);
// One pass of a probe slot's receive thread (slot index 0-3): creates the slot while it has no
// socket, else receives one datagram from the slot's peer and passes it to the reader.
void probe_rx_pass(CardLink& cl, int slot);

}  // namespace cardlink
