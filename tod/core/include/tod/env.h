// What todd needs from outside, gathered in one environment object that main builds
// (tod/real_env.h) and tests replace: the FPGA device, the parameter daemon, the alarm library,
// the leap calls of the NTP and PTP daemons, the card-communication daemon that carries messages
// to the management card, and the system's time of day. Sleeps go through the platform's clock.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "svc/alarm_sink.h"
#include "svc/card_link.h"
#include "svc/fpga_device.h"

namespace tod {

// One request on "/dev/fpga_pci" with its argument (nullptr for 29, 45 and 55): 0, or -1.
using FpgaDevice = svc::FpgaDevice;

// The parameter daemon, indexes 0, 0, 0: the call's result (0 when answered) and the reply's
// status byte, as istate_get_param and istate_set_param give them.
class ParamClient {
 public:
  virtual ~ParamClient() = default;
  virtual int get(int id, std::string& value, std::uint8_t& status) = 0;
  virtual int set(int id, const std::string& value, std::uint8_t& status) = 0;
};

// The alarm library (svc/alarm_sink.h).
using AlarmSink = svc::AlarmSink;

// The leap calls of the protocol daemons' client libraries (results are ignored).
class LeapClients {
 public:
  virtual ~LeapClients() = default;
  virtual int ntp_set_leap_event(std::uint16_t instance, std::int32_t pending) = 0;
  virtual int ptp_arm_leap_event(std::uint16_t instance, std::int32_t pending) = 0;
  virtual int ptp_arm_leap_second_event(std::uint16_t instance, std::uint16_t utc_offset, std::uint8_t valid,
                                        std::int8_t pending) = 0;
};

// The management card's daemons through the card-communication daemon (svc/card_link.h).
using ImcLink = svc::CardLinkForwarder;

class SystemTime {
 public:
  virtual ~SystemTime() = default;
  // The Linux time of day, UTC seconds since 1970 and 0 microseconds: 0, or -1.
  virtual int set(std::int64_t unix_seconds) = 0;
};

struct TodEnv {
  FpgaDevice& fpga;
  ParamClient& params;
  AlarmSink& alarms;
  LeapClients& leaps;
  ImcLink& imc;
  SystemTime& system_time;
};

}  // namespace tod
