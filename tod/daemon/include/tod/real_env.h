// The real dependencies of todd: the FPGA device, the parameter daemon through the istate
// library, the alarm library, the NTP and PTP client libraries, the card-communication client
// library and the Linux time through the platform's clock helper.
#pragma once

#include "tod/env.h"

namespace tod {

// "/dev/fpga_pci", opened by open() and kept open.
using RealFpga = svc::CardFpgaDevice;

class RealParams : public ParamClient {
 public:
  int get(int id, std::string& value, std::uint8_t& status) override;
  int set(int id, const std::string& value, std::uint8_t& status) override;
};

class RealAlarms : public AlarmLib {
 public:
  int send_event(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) override;
};

class RealLeaps : public LeapClients {
 public:
  int ntp_set_leap_event(std::uint16_t instance, std::int32_t pending) override;
  int ptp_arm_leap_event(std::uint16_t instance, std::int32_t pending) override;
  int ptp_arm_leap_second_event(std::uint16_t instance, std::uint16_t utc_offset, std::uint8_t valid,
                                std::int8_t pending) override;
};

class RealImcLink : public ImcLink {
 public:
  int forward_ack(std::uint8_t card, std::uint8_t daemon_id, std::span<const std::uint8_t> msg,
                  std::uint8_t& flag) override;
};

class RealSystemTime : public SystemTime {
 public:
  int set(std::int64_t unix_seconds) override;
};

struct RealEnv {
  RealFpga fpga;
  RealParams params;
  RealAlarms alarms;
  RealLeaps leaps;
  RealImcLink imc;
  RealSystemTime system_time;
  TodEnv env() { return TodEnv{fpga, params, alarms, leaps, imc, system_time}; }
};

}  // namespace tod
