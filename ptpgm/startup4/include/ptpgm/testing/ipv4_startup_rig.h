// The IPv4 grandmaster's start-up for tests, with doubles of everything around it.
#pragma once

#include "platform/fpga.h"
#include "ptpgm/ipv4_startup.h"
#include "ptpgm/testing/startup_rig.h"

namespace ptpgm::testing {

// One IPv4 daemon's start-up with doubles of everything around it: port eth2 (engine 0) or eth3
// (engine 1) at 10.0.0.1/24 without VLANs, the clock identity from eth2's MAC
// (02:11:22:ff:fe:33:44:55).
struct Ipv4StartupRig : StartupRig<Ipv4IfaceTable, Ipv4StartupParams> {
  explicit Ipv4StartupRig(std::uint16_t engine = 0) {
    fake.fpga.handler = [](unsigned req, void* arg) {
      if (req == plat::fpga::kTimeStatus) {
        *static_cast<std::uint32_t*>(arg) = 0x20;
        return 0;
      }
      return -1;
    };
    shell.engine = engine;
    params.set(kParamPtpPort, engine == 0 ? "2" : "3");
    params.set(Ipv4IfaceTable::kParamIpConfig, "10.0.0.1,255.255.255.0,10.0.0.254");
    params.set(Ipv4IfaceTable::kParamVlanState, "0");
    params.set(Ipv4IfaceTable::kParamNonFixedVlanCount, "0");
    params.set(kParamMcastAnnounceIntv, "1");
    params.set(kParamMcastSyncIntv, "-2");
    params.set(kParamMcastDelayIntv, "-7");
    params.set(kParamPaddedFrame, "0");
    links.interfaces["eth3"] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  }
};

}  // namespace ptpgm::testing
