/*
 * Fills TemplateValues from the running stack: stackDaemonValues reads priorities, domain and
 * corrections, then runs stackInterfaceValues on the same object for addresses and VLAN tags. A
 * getter that fails leaves its field as the caller had it.
 */
#include <array>

#include "ptpengine/stack_sources.h"
#include "ptpstack/daemon_api.h"

namespace ptpengine {

std::function<void(TemplateValues& values)> stackInterfaceValues() {
  return [](TemplateValues& v) {
    std::array<std::uint8_t, 16> address{};
    // The interface getters report success as 0, the opposite of the PTP2_Api getters below, where
    // non-zero means a value was read.
    if (getIfaceIpAddr(0, address) == 0) {
      v.ownAddress = address;
    }
    TemplateVlan vlan;
    if (getIfaceVlan(0, &vlan.id, &vlan.priority) == 0) {
      v.ownVlan = vlan;
    }
    if (getIfaceIpAddr(1, address) == 0) {
      v.ptpAddress = address;
    }
    if (getIfaceVlan(1, &vlan.id, &vlan.priority) == 0) {
      v.ptpVlan = vlan;
    }
  };
}

std::function<void(TemplateValues& values)> stackDaemonValues() {
  return [](TemplateValues& v) {
    std::uint8_t byte = 0;
    if (PTP2_Api_getPriority1(&byte) != 0) {
      v.priority1 = byte;
    }
    if (PTP2_Api_getPriority2(&byte) != 0) {
      v.priority2 = byte;
    }
    if (PTP2_Api_getDomain(&byte) != 0) {
      v.domain = byte;
    }
    v.syncCorrection = PTP2_Api_getSyncCorrectionValue();
    v.delayCorrection = PTP2_Api_getDelayCorrectionValue();
    stackInterfaceValues()(v);
  };
}

}  // namespace ptpengine
