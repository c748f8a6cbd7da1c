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
#include "svc/param_source.h"

namespace tod {

// One request on "/dev/fpga_pci" with its argument (nullptr for 29, 45 and 55): 0, or -1.
using FpgaDevice = svc::FpgaDevice;

// The parameter daemon (svc/param_source.h). todd reads and writes at indexes 0, 0, 0 through the
// forms with the reply's status byte: it tells a call that failed from a refused read, and some
// writes succeed with a status other than 0.
using ParamSource = svc::ParamSource;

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
  ParamSource& params;
  AlarmSink& alarms;
  LeapClients& leaps;
  ImcLink& imc;
  SystemTime& system_time;
};

}  // namespace tod
