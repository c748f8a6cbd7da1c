// The real dependencies of cardlinkd: the card name of the parameter client library, the FPGA
// device and the interface link state through SIOCETHTOOL. The parameter daemon and the alarm
// library are the service daemons' shared ones (svc::istateParamSource, svc::libraryAlarmSink).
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

}  // namespace cardlink
