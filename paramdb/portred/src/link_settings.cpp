// Link settings and small network acts: the packet ports' link mode, the IGMP version of the IPv4
// stack, the inter-card address set and the one-echo reachability test.
#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstring>
#include <string>

#include "paramdb/detail/internal.h"
#include "paramdb/net_util.h"
#include "paramdb/port_redundancy.h"
#include "platform/cmd.h"
#include "platform/log.h"
#include "portred_rows.h"

namespace paramdb {

namespace {

// Link speed in Mb/s by its stored code.
constexpr std::array<int, 3> kLinkSpeeds = {10, 100, 1000};

int speed_of(std::uint8_t code) { return code < kLinkSpeeds.size() ? kLinkSpeeds[code] : -1; }

std::string dotted(std::uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = network_order;
  return ::inet_ntop(AF_INET, &a, text, sizeof text) != nullptr ? text : "";
}

bool ping_once(const char* tool, const std::string& via, const char* destination) {
  plat::CommandSpec cmd;
  cmd.argv = {tool, "-I", via, "-c", "1", destination};
  cmd.discard_output = true;
  return plat::run_command(cmd).ok();
}

}  // namespace

bool ping_destination_ok(const char* text) {
  if (text == nullptr || *text == '\0' || *text == '-') {
    return false;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (std::isalnum(ch) == 0 && ch != '.' && ch != ':' && ch != '-') {
      return false;
    }
  }
  return true;
}

// "ethtool -s ethN speed S autoneg on|off"; the failure is logged by the caller.
int PortRedundancy::link_command(std::uint16_t, std::uint16_t p, int speed, int auto_neg) {
  if (speed < 0 || p > 1) {
    return -1;
  }
  const plat::CommandResult r = plat::run_command({"ethtool", "-s", "eth" + std::to_string(p + 2), "speed",
                                                   std::to_string(speed), "autoneg", auto_neg == 1 ? "on" : "off"});
  return r.ok() ? 0 : -1;
}

int PortRedundancy::istate_act_link_auto_neg(std::uint16_t c, std::uint16_t p, std::uint16_t, const void* value) {
  // The slaves are set one by one, bonded or not.
  if (!card_acts(c)) {
    return 0;
  }
  const std::uint8_t state = *static_cast<const std::uint8_t*>(value);
  const int speed = speed_of(rows::u8(db_, rows::kLinkSpeed, c, p));
  if (link_command(c, p, speed, state) != 0) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_link_auto_neg, failed, ind=%d,%d, speed=%d, state=%d", c, p, speed,
                  state);
    return -1;
  }
  return 0;
}

int PortRedundancy::istate_act_link_speed(std::uint16_t c, std::uint16_t p, std::uint16_t, const void* value) {
  if (!card_acts(c)) {
    return 0;
  }
  const int speed = speed_of(*static_cast<const std::uint8_t*>(value));
  const std::uint8_t auto_neg = rows::u8(db_, rows::kLinkAutoNeg, c, p);
  if (link_command(c, p, speed, auto_neg) != 0) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_link_speed, failed, ind=%d,%d, speed=%d, state=%d", c, p, speed,
                  auto_neg);
    return -1;
  }
  return 0;
}

// The forced IGMP version of every interface, through sysctl (no shell, no redirection).
int PortRedundancy::istate_act_igmp_rev(std::uint16_t, std::uint16_t, std::uint16_t, const void* value) {
  const int version = *static_cast<const std::uint8_t*>(value);
  const plat::CommandResult r =
      plat::run_command({"sysctl", "-w", "net.ipv4.conf.all.force_igmp_version=" + std::to_string(version)});
  return r.ok() ? 0 : -1;
}

int PortRedundancy::istate_act_intra_comm(std::uint16_t, std::uint16_t, std::uint16_t, const void* value) {
  const std::uint8_t set = *static_cast<const std::uint8_t*>(value);
  std::uint8_t flag = 0xFF;
  const int status = env_.ccom_set_ipaddr_set(set, &flag);
  debug_print(db_, "istate_act_intra_comm: val= %d status= %d flag= %d\n", set, status, flag);
  return status == 0 && flag == 0 ? 0 : -1;
}

int PortRedundancy::istate_act_ping(std::uint16_t c, std::uint16_t p, std::uint16_t vlan_id, const void* value) {
  if (!card_acts(c)) {
    return 0;
  }
  if (rows::u8(db_, rows::kVlanMode, c, p) == 1 && vlan_id == 0) {
    return -1;  // a port in VLAN mode is tested through one of its VLANs only
  }
  std::string iface = rows::u8(db_, rows::kBonded, c, 0) != 0 ? "bond0" : "eth" + std::to_string(p + 2);
  if (vlan_id != 0) {
    iface += "." + std::to_string(vlan_id);
  }
  const char* destination = static_cast<const char*>(value);
  if (!ping_destination_ok(destination)) {
    return -1;
  }
  if (rows::u8(db_, rows::kIpVersion, c, p) == 1) {
    return ping_once("ping6", iface, destination) ? 0 : -1;
  }
  const std::uint32_t addr = get_iface_addr(*env_.net, iface);
  if (addr != 0 && ping_once("ping", dotted(addr), destination)) {
    return 0;
  }
  return ping_once("ping", iface, destination) ? 0 : -1;
}

}  // namespace paramdb
