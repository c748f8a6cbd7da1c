// The ESMC port interface: one raw socket per packet port, the receiver thread that checks
// every incoming frame and hands its SSM code to the quality logic, and the transmission that
// the timer thread runs once a period. Traces carry the prefix "PORTITF: ".
#pragma once

#include <cstdint>
#include <span>

#include "synce/esmc_frame.h"
#include "synce/state.h"

namespace synce {

// Opens both ports' sockets and starts the receiver thread; 0, or -1 after closing every
// socket it opened.
int esmcPortInit(SsmdState& s);
// Stops and joins the receiver thread and closes both sockets.
void esmcPortStop(SsmdState& s);
int setPortReceiverActive(SsmdState& s, int port, std::int32_t flag);

void esmcReceiverThread(SsmdState& s);
// Reads and checks one frame of the port; what the check found.
EsmcCheck esmcReceive(SsmdState& s, int port);
// Sends one ESMC on every port that takes part and has an optical SFP; called with ssmLock
// held. 0, or -1 when a send failed.
int esmcTransmit(SsmdState& s, bool eventFlag);

}  // namespace synce
