/*
 * Connects the engine to the PTP stack. The lambdas query the stack's accessors when they are
 * called, so a later change in the stack is seen without wiring again. Values that belong together
 * are read under one ClockItfLock.
 */
#include "ptpengine/stack_sources.h"

#include "ptpnet/port_itf.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/daemon_api.h"

namespace ptpengine {

EngineSources stackEngineSources() {
  return EngineSources{
      .vlanMode = [] { return PTP2_PortItf_T_isVlanMode(); },
      .addressingMode = [] { return PTP2_ClockItf_T_getAddressingMode(); },
      .domain = [](std::uint8_t* out) { PTP2_Api_getDomain(out); },
      .macAddress = [](std::array<std::uint8_t, 6>& out) { PTP2_PortItf_T_getMacAddress(out.data()); },
      .hopLimit =
          [] {
            // Zero is returned if the getter stores nothing.
            std::uint8_t hops = 0;
            PTP2_PortItf_T_getHopLimit(&hops);
            return hops;
          },
      .twoStep = [] { return PTP2_ClockItf_T_isTwoStep(); },
      .clockValues =
          [] {
            // Held across all the getters, so that clock class, accuracy, flags and the rest
            // describe one state of the clock.
            ptp2::ClockItfLock lock;
            TemplateClockValues v;
            v.dscp = PTP2_ClockItf_T_getDscp();
            v.flagField = PTP2_ClockItf_T_getFlagField();
            PTP2_ClockItf_T_getClockIdentity(v.clockIdentity.data());
            v.currentUtcOffset = PTP2_ClockItf_T_getUtcOffset();
            PTP2_ClockItf_T_getClockQuality(&v.clockClass, &v.clockAccuracy, &v.offsetScaledLogVariance);
            v.timeSource = PTP2_ClockItf_T_getTimeSource();
            return v;
          },
      .daemonValues = stackDaemonValues(),
      .interfaceValues = stackInterfaceValues(),
      .reflectorIntervals =
          [] {
            // The two intervals are used as a ratio, so they are read as a pair under the lock.
            ptp2::ClockItfLock lock;
            return ReflectorIntervals{PTP2_ClockItf_T_getReflectorAnnounceInterval(),
                                      PTP2_ClockItf_T_getReflectorSyncDelayInterval()};
          },
  };
}

}  // namespace ptpengine
