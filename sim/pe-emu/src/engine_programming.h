// The engine as the grandmaster programs it, for the stand-in's tests: the driver's sources and
// the daemon's values of one card (MAC 02:00:00:00:00:02, interface 0 at fd00::1, or at
// 192.168.1.11 in the IPv4 build, domain 4, priorities 100 and 200, DSCP 0xB8, hop limit 64,
// clock identity 02 00 00 FF FE 00 00 02), engine 0 started, and one client (fd00::100 or
// 192.168.1.10, MAC 02:00:00:00:01:00, VLAN tag 0x2064 in VLAN mode) granted Sync every 62.5 ms,
// Announce every 2 s and Delay_Resp.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <vector>

#include "driver.h"
#include "kit/hex.h"
#include "platform/codec.h"
#include "ptpengine/build.h"
#include "ptpengine/client.h"
#include "ptpengine/control.h"
#include "ptpengine/environment.h"
#include "ptpengine/stack_sources.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace peemu::test {

// The grandmaster's build of one IP family with the card's and the client's addresses in it.
struct Family {
  const char* name;
  int af;  // AF_INET6 or AF_INET
  const char* card;
  const char* client;
  int prefix;  // of both addresses on their link
  const ptpengine::EngineBuild& (*build)();
};

inline constexpr Family kIpv6{
    .name = "Ipv6",
    .af = AF_INET6,
    .card = "fd00::1",
    .client = "fd00::100",
    .prefix = 64,
    .build = []() -> const ptpengine::EngineBuild& { return ptpengine::ipv6GmBuild(); },
};
inline constexpr Family kIpv4{
    .name = "Ipv4",
    .af = AF_INET,
    .card = "192.168.1.11",
    .client = "192.168.1.10",
    .prefix = 24,
    .build = []() -> const ptpengine::EngineBuild& { return ptpengine::ipv4GmBuild(); },
};

// An address as the driver takes it: an IPv4 address in the first four bytes.
inline std::array<std::uint8_t, 16> address(const char* text, int af = AF_INET6) {
  std::array<std::uint8_t, 16> a{};
  inet_pton(af, text, a.data());
  return a;
}

inline void configure_daemon(ptp2::testing::FakeDaemonApi& api, const Family& family = kIpv6) {
  api.domain = 4;
  api.priority1 = 100;
  api.priority2 = 200;
  api.ifaces[0].configured = true;
  api.ifaces[0].ipv6 = address(family.card, family.af);
}

// The card's values as the driver reads them (the reflector's intervals for a reflector layout).
inline void bind_sources(std::uint8_t vlan, std::uint8_t two_step, ptpengine::ReflectorIntervals reflector = {}) {
  ptpengine::detail::boundDriver().setSources({
      .vlanMode = [vlan] { return vlan; },
      .addressingMode = [] { return ptpengine::kAddressingUnicast; },
      .domain = [](std::uint8_t* out) { PTP2_Api_getDomain(out); },
      .macAddress = [](std::array<std::uint8_t, 6>& out) { out = {0x02, 0, 0, 0, 0, 0x02}; },
      .hopLimit = [] { return std::uint8_t{64}; },
      .twoStep = [two_step] { return two_step; },
      .clockValues =
          [] {
            ptpengine::TemplateClockValues v;
            v.dscp = 0xB8;
            v.flagField = 0x063C;
            v.clockIdentity = {0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00, 0x02};
            v.currentUtcOffset = 37;
            v.clockClass = 6;
            v.clockAccuracy = 0x21;
            v.offsetScaledLogVariance = 0x4E5D;
            v.timeSource = 0x20;
            return v;
          },
      .daemonValues = ptpengine::stackDaemonValues(),
      .reflectorIntervals = [reflector] { return reflector; },
  });
}

// The engine started by a build, and the client granted Sync, Announce and Delay_Resp; true when
// the driver took every step.
inline bool program_build(ptpengine::PacketEngineClient& client, const ptpengine::EngineBuild& build, std::uint8_t vlan,
                          std::int8_t delay_resp_interval, std::int8_t sync_interval, const Family& family) {
  if (ptpengine::packetEngineInit(0, 0, build) != 0 || ptpengine::packetEngineStart(1, vlan, 0, 0) != 0) {
    return false;
  }
  client.address = address(family.client, family.af);
  client.macAddress = {0x02, 0, 0, 0, 0x01, 0x00};
  client.ifIndex = 0;
  client.vlanTag = vlan != 0 ? 0x2064 : 0;
  client.logSyncInterval = sync_interval;
  client.logAnnounceInterval = 1;
  client.logDelayRespInterval = delay_resp_interval;
  client.announceSequenceId = 0x0100;
  client.syncSequenceId = 0x0200;
  for (std::int32_t type : {ptpengine::kMsgSync, ptpengine::kMsgAnnounce, ptpengine::kMsgDelayResp}) {
    if (ptpengine::packetEngineClientProgram(client, type, 0) != 0) {
      return false;
    }
  }
  return true;
}

// True when the driver took every step.
inline bool program_engine(ptpengine::PacketEngineClient& client, std::uint8_t vlan, std::uint8_t two_step = 1,
                           std::int8_t delay_resp_interval = -4, std::int8_t sync_interval = -4,
                           const Family& family = kIpv6) {
  bind_sources(vlan, two_step);
  return program_build(client, family.build(), vlan, delay_resp_interval, sync_interval, family);
}

// The IPv6 reflector's layout (a reflector set beside the grandmaster's tables) with its
// intervals, the PTP interface (interface 1) at fd00::7 on VLAN 7 priority 3, and the client as
// an ordinary node; true when the driver took every step.
inline bool program_reflector_engine(ptp2::testing::FakeDaemonApi& api, ptpengine::PacketEngineClient& client,
                                     std::uint8_t vlan, ptpengine::ReflectorIntervals intervals,
                                     std::uint8_t two_step = 1) {
  api.ifaces[1].configured = true;
  api.ifaces[1].ipv6 = address("fd00::7");
  api.ifaces[1].vlanId = 7;
  api.ifaces[1].vlanPriority = 3;
  bind_sources(vlan, two_step, intervals);
  return program_build(client, ptpengine::ipv6ReflectorSetBuild(), vlan, -4, -4, kIpv6);
}

// The IPv4 reflector's layout (20-byte records, two descriptor sets, the reflector set) with the
// IPv4 card and client, interface 1 at 192.168.1.11 on VLAN 100 priority 1 (the tag 0x2064 that
// the IPv4 requests carry), and the client as an ordinary node; true when the driver took every
// step.
inline bool program_ipv4_reflector_engine(ptp2::testing::FakeDaemonApi& api, ptpengine::PacketEngineClient& client,
                                          std::uint8_t vlan, std::uint8_t two_step = 1) {
  configure_daemon(api, kIpv4);
  api.ifaces[1].configured = true;
  api.ifaces[1].ipv6 = address(kIpv4.card, AF_INET);
  api.ifaces[1].vlanId = 100;
  api.ifaces[1].vlanPriority = 1;
  bind_sources(vlan, two_step);
  return program_build(client, ptpengine::ipv4ReflectorBuild(), vlan, -4, -4, kIpv4);
}

// A reflector node's Delay_Req (fd00::200, MAC 02:00:00:00:02:00, port identity AA BB CC FF FE
// DD EE FF 00 01) to the PTP interface, correctionField 1.5 ns, domain 4; and the client's
// (fd00::100). Untagged, sequenceId 0x0042 and 0x0007.
inline constexpr const char* kReflectorNodeRequest =
    "02 00 00 00 00 02  02 00 00 00 02 00  86 DD"
    "60 00 00 00  00 34 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00"
    "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07"
    "01 3F 01 3F 00 34 00 00"
    "01 02 00 2C 04 00 00 00  00 00 00 00 00 01 80 00  00 00 00 00"
    "AA BB CC FF FE DD EE FF 00 01  00 42 01 7F"
    "00 00 00 00 00 00 00 00 00 00";
inline constexpr const char* kClientRequest =
    "02 00 00 00 00 02  02 00 00 00 01 00  86 DD"
    "60 00 00 00  00 34 11 40  FD 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"
    "FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07"
    "01 3F 01 3F 00 34 00 00"
    "01 02 00 2C 04 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00"
    "AA BB CC FF FE DD EE 01 00 01  00 07 01 7F"
    "00 00 00 00 00 00 00 00 00 00";
// The PTP interface's tag (VLAN 7, priority 3) as it follows the source MAC.
inline constexpr std::array<std::uint8_t, 4> kPtpInterfaceTag = {0x81, 0x00, 0x60, 0x07};

// One of the requests above with a sequenceId, tagged in the VLAN mode.
inline std::vector<std::uint8_t> reflector_request(const char* text, bool vlan, std::uint16_t sequence) {
  std::vector<std::uint8_t> f = kit::hex_bytes(text);
  if (vlan) {
    f.insert(f.begin() + 12, kPtpInterfaceTag.begin(), kPtpInterfaceTag.end());
  }
  plat::put_be16(&f[92 + (vlan ? kPtpInterfaceTag.size() : 0)], sequence);
  return f;
}

}  // namespace peemu::test
