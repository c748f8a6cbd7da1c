// The real dependencies of cardlinkd: the card name of the parameter client library, the FPGA
// device, the interface link state through SIOCETHTOOL, the parameter daemon and the alarm
// library.
#pragma once

#include "cardlink/env.h"

namespace cardlink {

class RealCardSource : public CardSource {
 public:
  std::string card_name() override;
  bool status_word(std::uint32_t& out) override;
  int link_state(const char* ifname) override;
};

// ccom_get_link_state: 1 up, 0 down, -1 when the socket or the request fails.
int ccom_get_link_state(const char* ifname);

class RealParamSource : public ParamSource {
 public:
  bool get(int id, int ind1, int ind2, int ind3, std::string& value) override;
};

class RealAlarmSink : public AlarmSink {
 public:
  int send_event(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) override;
};

}  // namespace cardlink
