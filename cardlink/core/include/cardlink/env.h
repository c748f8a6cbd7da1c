// What cardlinkd needs from outside, gathered in one environment object that main builds
// (cardlink/real_env.h) and tests replace: the card's identity and FPGA status word, the link
// state of an interface, the parameter daemon, the alarm library and, for a management-card
// build, its own source of the other cards' presence. Commands go through the platform's command
// runner and time through its clock.
#pragma once

#include <cstdint>
#include <string>

#include "svc/alarm_sink.h"
#include "svc/param_source.h"

namespace cardlink {

class CardSource {
 public:
  virtual ~CardSource() = default;
  // The kind of card: "IOC" on an I/O card (istate_get_card_name), "IMC" on the management card.
  virtual std::string card_name() = 0;
  // The card status word (FPGA request 5); false when the device cannot be opened or read.
  virtual bool status_word(std::uint32_t& out) = 0;
  // Link state of an interface: 1 up, 0 down, -1 unknown.
  virtual int link_state(const char* ifname) = 0;
};

// The parameter daemon (svc/param_source.h); cardlinkd's reads are ordinary ones.
using ParamSource = svc::ParamSource;

// The alarm library (svc/alarm_sink.h).
using AlarmSink = svc::AlarmSink;

// The presence flags of the three cards.
struct Presence {
  int imc = 1;
  int ioc1 = 0;
  int ioc2 = 0;
};

// A build's own presence source (the management card has no FPGA presence bits): fills the
// flags and answers 0, or -1 when it could not read them.
class PresenceSource {
 public:
  virtual ~PresenceSource() = default;
  virtual int read(Presence& p) = 0;
};

struct CardLinkEnv {
  CardSource& card;
  ParamSource& params;
  AlarmSink& alarms;
  PresenceSource* presence = nullptr;  // nullptr: the FPGA status word and eth1's link
};

}  // namespace cardlink
