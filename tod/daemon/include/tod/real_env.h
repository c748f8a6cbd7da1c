// The real dependencies of todd: the FPGA device, the parameter daemon through the istate
// library (svc::istateParamSource), the alarm library (svc::libraryAlarmSink), the NTP and PTP
// client libraries, the card-communication client library and the Linux time through the
// platform's clock helper.
#pragma once

#include "tod/env.h"

namespace tod {

// "/dev/fpga_pci", opened by open() and kept open.
using RealFpga = svc::CardFpgaDevice;

class RealLeaps : public LeapClients {
 public:
  int ntp_set_leap_event(std::uint16_t instance, std::int32_t pending) override;
  int ptp_arm_leap_event(std::uint16_t instance, std::int32_t pending) override;
  int ptp_arm_leap_second_event(std::uint16_t instance, std::uint16_t utc_offset, std::uint8_t valid,
                                std::int8_t pending) override;
};

class RealSystemTime : public SystemTime {
 public:
  int set(std::int64_t unix_seconds) override;
};

struct RealEnv {
  RealFpga fpga;
  RealLeaps leaps;
  RealSystemTime system_time;
  TodEnv env() {
    return TodEnv{fpga,  svc::istateParamSource(),     svc::libraryAlarmSink(),
                  leaps, svc::ccomCardLinkForwarder(), system_time};
  }
};

}  // namespace tod
