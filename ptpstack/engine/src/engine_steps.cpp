/*
 * Sends the engine's commands in the orders that start, switch and stop traffic, each sequence
 * under one hold of the command lock so that no other holder's change falls in between. The &&
 * chains stop at the first failed command and give -1, with the earlier commands left in force.
 */
#include "ptpengine/engine_steps.h"

#include "ptpengine/filters.h"
#include "ptpengine/fpga_access.h"

namespace ptpengine {
namespace {

bool ok(std::int32_t result) { return result == 0; }

}  // namespace

std::int32_t engineRunSteps(const TrafficSteps& traffic, std::uint8_t transmit, std::uint8_t ntpTimebase,
                            std::uint8_t extAddress) {
  CommandRegisterLock lock;
  // Without receiveWithTransmit the receiver is turned on even when transmit is 0.
  const std::uint8_t receive = traffic.receiveWithTransmit ? transmit : 1;
  const bool done = ok(fpgaSwitchActivePageCommand(0)) && ok(fpgaTransmitCommand(transmit)) &&
                    ok(fpgaReceiveCommand(receive)) && ok(fpgaTransCapResetCommand(0)) && ok(fpgaResetCommand(0)) &&
                    ok(fpgaNtpTimebaseCommand(ntpTimebase)) && ok(fpgaExtAddressCommand(extAddress)) &&
                    (!traffic.latencyCompensation || ok(fpgaLoadLatencyCompensationCommand()));
  return done ? 0 : -1;
}

std::int32_t engineTrafficSteps(const TrafficSteps& traffic, std::uint8_t on) {
  CommandRegisterLock lock;
  const bool done = ok(fpgaTransmitCommand(on)) && (!traffic.receiveWithTransmit || ok(fpgaReceiveCommand(on)));
  return done ? 0 : -1;
}

std::int32_t engineStopSteps(const TrafficSteps& traffic) {
  // engineTrafficSteps takes the lock again, so it has to be recursive.
  CommandRegisterLock lock;
  if (engineTrafficSteps(traffic, 0) != 0) {
    return -1;
  }
  if (traffic.blockersOnStop) {
    setUdpBlockers(1);
  }
  return 0;
}

}  // namespace ptpengine
