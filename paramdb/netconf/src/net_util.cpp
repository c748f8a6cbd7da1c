/*
 * Configures addresses, routes and VLANs and announces addresses by ARP, along two paths: requests
 * through the NetIoctl the caller passes in, and the commands ip, ifconfig and netifcfg through
 * the command runner. Names and addresses meant for a command are checked first, and addresses are
 * rewritten in plain dotted form, so the command never sees the caller's raw address text. Failed
 * changes come back as -1, failed reads as a neutral value such as 0.0.0.0. The VLAN and ARP
 * functions sleep on the card's clock and so hold up their caller.
 */
#include <arpa/inet.h>
#include <net/if.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "paramdb/net_util.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/codec.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace paramdb {

namespace {

// Takes the address in network byte order. The preset text remains if the conversion fails.
std::string dotted(std::uint32_t addr) {
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  (void)::inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

void refused(const char* op, const std::string& what) {
  plat::log_msg(plat::kLogLocal4Debug, "istate_util: %s refused \"%s\"", op, what.c_str());
}

// A command of this layer: 0 when it exited with status 0, else -1.
int run(std::vector<std::string> argv) { return plat::run_command(std::move(argv)).ok() ? 0 : -1; }

int set_address(NetIoctl& net, unsigned long request, const char* op, const std::string& ifname,
                const std::string& text) {
  std::uint32_t addr = 0;
  if (!valid_iface_name(ifname) || ::inet_pton(AF_INET, text.c_str(), &addr) != 1) {
    refused(op, ifname + " " + text);
    return -1;
  }
  return net.set_ipv4(request, ifname, addr);
}

int route_command(const char* verb, const std::string& ifname, const std::string& gateway,
                  const std::string& destination) {
  const std::string gw = checked_ipv4(gateway);
  // No gateway means no route to add or delete, which counts as success. This is decided before
  // the name and the destination are checked, so bad values there still give 0.
  if (gw == "0.0.0.0") {
    return 0;
  }
  const std::string dst = checked_ipv4_destination(destination);
  if (!valid_iface_name(ifname) || gw.empty() || dst.empty()) {
    refused(verb, destination + " via " + gateway + " dev " + ifname);
    return -1;
  }
  // Each argument is an element of its own, and gw and dst are the rewritten forms rather than the
  // caller's text.
  return run({"ip", "route", verb, dst, "via", gw, "dev", ifname});
}

// The decimal VLAN id after the first "." of a name, or 0.
int vlan_id_of(const std::string& name) {
  // "eth2.100" gives 100 by way of 1 and 10; "eth2" and "eth2.x" give 0. Digits are read up to the
  // first other character, so "eth2.100a" also gives 100.
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) {
    return 0;
  }
  int id = 0;
  for (std::size_t i = dot + 1; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) != 0; ++i) {
    id = id * 10 + (name[i] - '0');
    // Checked after every digit so that a long run cannot overflow: id never gets past 4095 * 10 +
    // 9 = 40959.
    if (id > 4095) {
      return 0;
    }
  }
  return id;
}

}  // namespace

bool valid_iface_name(const std::string& name) {
  // The first character must be a letter or digit, so "-a" cannot reach a command as an option.
  // The length limit leaves room for the NUL that the kernel's name field needs.
  if (name.empty() || name.size() >= IFNAMSIZ || std::isalnum(static_cast<unsigned char>(name[0])) == 0) {
    return false;
  }
  for (char c : name) {
    // The cast matters because isalnum is undefined for negative char values. Slashes, blanks,
    // hyphens and underscores all fail here.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.') {
      return false;
    }
  }
  return true;
}

std::string checked_ipv4(const std::string& text) {
  std::uint32_t addr = 0;
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) {
    return "";
  }
  return dotted(addr);
}

std::string checked_ipv4_destination(const std::string& text) {
  const std::size_t slash = text.find('/');
  // Without a slash, substr takes the whole text and the address alone is the result.
  const std::string address = checked_ipv4(text.substr(0, slash));
  if (address.empty() || slash == std::string::npos) {
    return address;
  }
  const std::string prefix = text.substr(slash + 1);
  // Two digits at most keep n at 99 or below, so the sum needs no overflow check.
  if (prefix.empty() || prefix.size() > 2) {
    return "";
  }
  int n = 0;
  for (char c : prefix) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      return "";
    }
    n = n * 10 + (c - '0');
  }
  return n <= 32 ? address + "/" + std::to_string(n) : "";
}

std::uint32_t get_iface_addr(NetIoctl& net, const std::string& ifname) {
  std::uint32_t addr = 0;
  return net.get_ipv4(kSiocGifAddr, ifname, &addr) == 0 ? addr : 0;
}

std::uint32_t get_iface_mask(NetIoctl& net, const std::string& ifname) {
  std::uint32_t mask = 0;
  return net.get_ipv4(kSiocGifNetmask, ifname, &mask) == 0 ? mask : 0;
}

int get_iface_info(NetIoctl& net, const std::string& ifname, IfaceInfo& out) {
  // Each value falls back on its own, so one failed request does not spoil the other texts.
  const auto text = [&](unsigned long request) {
    std::uint32_t v = 0;
    return net.get_ipv4(request, ifname, &v) == 0 ? dotted(v) : std::string("0.0.0.0");
  };
  out.address = text(kSiocGifAddr);
  out.broadcast = text(kSiocGifBrdAddr);
  out.mask = text(kSiocGifNetmask);
  std::uint8_t mac[6] = {};
  // Only the hardware address decides the result. On -1 the three texts are already written and
  // out.hwaddr keeps its former value.
  if (net.get_hwaddr(ifname, mac) != 0) {
    return -1;
  }
  // Six pairs of digits and five colons make 17 characters, plus the NUL.
  char hw[18];
  std::snprintf(hw, sizeof hw, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  out.hwaddr = hw;
  return 0;
}

int iset_iface_addr(NetIoctl& net, const std::string& ifname, const std::string& text) {
  return set_address(net, kSiocSifAddr, "iset_iface_addr", ifname, text);
}

int set_iface_mask(NetIoctl& net, const std::string& ifname, const std::string& text) {
  return set_address(net, kSiocSifNetmask, "set_iface_mask", ifname, text);
}

int iface_down(NetIoctl& net, const std::string& ifname) {
  std::uint16_t flags = 0;
  if (net.get_flags(ifname, &flags) != 0) {
    return -1;
  }
  // Clears the up flag and keeps the others as read: 0x1043 becomes 0x1042. That is why the flags
  // must be read first.
  return net.set_flags(ifname, static_cast<std::uint16_t>(flags & ~IFF_UP));
}

int iface_up(const std::string& ifname) {
  if (!valid_iface_name(ifname)) {
    refused("iface_up", ifname);
    return -1;
  }
  return run({"ifconfig", ifname, "up"});
}

int set_iface_gate(const std::string& ifname, const std::string& gateway) {
  const std::string gw = checked_ipv4(gateway);
  if (!valid_iface_name(ifname) || gw.empty()) {
    refused("set_iface_gate", ifname + " " + gateway);
    return -1;
  }
  if (gw == "0.0.0.0") {
    return run({"netifcfg", "-s", ifname, "gateway"});
  }
  return run({"netifcfg", "-s", ifname, "gateway", gw});
}

int refresh_iface_routes(const std::string& ifname) {
  if (!valid_iface_name(ifname)) {
    refused("refresh_iface_routes", ifname);
    return -1;
  }
  const std::size_t dot = ifname.find('.');
  // A VLAN interface gets its routing table entry before the refresh: "eth2.100" passes "eth2" and
  // 100. The outcome is ignored, so the refresh runs either way.
  if (dot != std::string::npos && vlan_id_of(ifname) > 0) {
    (void)rt_tables_assign_vlan(ifname.substr(0, dot), vlan_id_of(ifname));
  }
  return run({"netifcfg", "-R", ifname});
}

int add_iface_route(const std::string& ifname, const std::string& gateway, const std::string& destination) {
  return route_command("add", ifname, gateway, destination);
}

int del_iface_route(const std::string& ifname, const std::string& gateway, const std::string& destination) {
  return route_command("del", ifname, gateway, destination);
}

int add_vlan(NetIoctl& net, const std::string& base, int vlan_id) {
  VlanRequest req;
  req.cmd = ADD_VLAN_CMD;
  req.device = base;
  req.arg = static_cast<std::uint32_t>(vlan_id);
  // The result is kept across the pause, which follows a failed request too.
  const int r = net.vlan(req);
  plat::sleep_us(100);
  return r;
}

int del_vlan(NetIoctl& net, const std::string& base, int vlan_id) {
  VlanRequest req;
  req.cmd = DEL_VLAN_CMD;
  // A delete names the VLAN interface itself, "eth2.100" for base "eth2" and id 100, while an add
  // names the base and passes the id separately.
  req.device = base + "." + std::to_string(vlan_id);
  const int r = net.vlan(req);
  plat::sleep_ms(2);
  return r;
}

int set_vlan_qos(NetIoctl& net, const std::string& vlan_ifname, int priority) {
  VlanRequest req;
  req.cmd = SET_VLAN_EGRESS_PRIORITY_CMD;
  req.device = vlan_ifname;
  // The mapping is set for packet priority 0 only; vlan_qos is the VLAN priority such packets
  // leave with.
  req.arg = 0;
  req.vlan_qos = static_cast<std::uint16_t>(priority);
  const int r = net.vlan(req);
  plat::sleep_us(100);
  return r;
}

std::string read_saved_gateway(const std::string& ifname) {
  // The name becomes part of a file path, so a slash must not get through. The check also holds it
  // to a length that suits the fixed buffer.
  if (!valid_iface_name(ifname)) {
    return "0.0.0.0";
  }
  char path[64];
  std::snprintf(path, sizeof path, kSavedGatewayFormat, ifname.c_str());
  std::ifstream in(plat::card_path(path));
  std::string line;
  // Only the first line counts; if it is blank, later lines are not tried. The word found is
  // returned without being checked as an address.
  if (!in || !std::getline(in, line)) {
    return "0.0.0.0";
  }
  std::istringstream words(line);
  std::string first;
  return words >> first ? first : std::string("0.0.0.0");
}

void parse_default_route(const std::string& output, const std::string& ifname, std::string& gateway,
                         std::string& destination) {
  // Set before parsing, so every way out without a match leaves neutral values.
  gateway = "0.0.0.0";
  destination = "0.0.0.0/0";
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("via") == std::string::npos || line.find(ifname) == std::string::npos) {
      continue;
    }
    // Only the first route via a gateway that mentions the name counts.
    std::istringstream words(line);
    std::string dst, via, gw, dev, device;
    if (words >> dst >> via >> gw >> dev >> device && via == "via" && dev == "dev" && device == ifname) {
      gateway = gw;
      destination = dst;
    }
    return;
  }
}

void get_iface_default_route(const std::string& ifname, std::string& gateway, std::string& destination) {
  gateway = "0.0.0.0";
  destination = "0.0.0.0/0";
  if (ifname.empty()) {
    return;
  }
  const plat::CommandResult r = plat::run_command({"ip", "route"});
  // Output of a failed command is not parsed, whatever it contains.
  if (r.ok()) {
    parse_default_route(r.output, ifname, gateway, destination);
  }
}

// Gratuitous ARP frame, 60 bytes, every field in network order:
//
//   untagged                         802.1Q-tagged
//   0   6  destination ff:..:ff       0   6  destination ff:..:ff
//   6   6  source (hardware address)  6   6  source
//   12  2  EtherType 0x0806           12  2  tag protocol 0x8100
//                                     14  2  tag control: VLAN id, priority 0
//                                     16  2  EtherType 0x0806
//   14 28  ARP body                   18 28  ARP body
//   42 18  zero fill                  46 14  zero fill
//
// ARP body: hardware type 1 (2), protocol type 0x0800 (2), lengths 6 and 4 (1 each), operation 2
// reply (2), sender hardware address (6), sender IPv4 address (4), target hardware address zero
// (6), target IPv4 address = the sender's (4).
namespace {
constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;
constexpr std::uint16_t kArpHwEthernet = 1;
constexpr std::uint16_t kArpProtoIpv4 = 0x0800;
constexpr std::uint16_t kArpReply = 2;
// Slept twice for each interface whose untagged frame went out, so 20 ms apiece.
constexpr int kArpPauseMs = 10;
}  // namespace

std::vector<std::uint8_t> gratuitous_arp_frame(const std::uint8_t mac[6], std::uint32_t addr, int vlan_id) {
  // The frame starts out zeroed at its full size, so the fill after the ARP body needs no writing.
  std::vector<std::uint8_t> frame(kArpFrameSize, 0);
  const std::span<const std::uint8_t> hw(mac, 6);
  // The address is kept in network order: its bytes go out as they lie in memory.
  std::uint8_t ip[4];
  std::memcpy(ip, &addr, sizeof ip);
  plat::BeWriter w(frame);
  w.bytes(std::vector<std::uint8_t>(6, 0xFF)).bytes(hw);
  if (vlan_id > 0) {
    // The mask keeps the 12 bits of the id and leaves the priority bits zero: id 100 goes out as
    // 00 64.
    w.u16(kEtherTypeVlan).u16(static_cast<std::uint16_t>(vlan_id & 0x0FFF));
  }
  w.u16(kEtherTypeArp).u16(kArpHwEthernet).u16(kArpProtoIpv4).u8(6).u8(4).u16(kArpReply);
  w.bytes(hw).bytes(ip).zeros(6).bytes(ip);
  return frame;
}

int send_gratuitous_arp(NetIoctl& net, const std::string& fragment) {
  // Opened once for all interfaces. Without it nothing is sent and nothing is logged.
  std::unique_ptr<FrameSocket> sock = net.open_frame_socket();
  if (!sock) {
    return -1;
  }
  int result = 0;
  for (const IfaceEntry& e : net.interfaces()) {
    // Any name containing the fragment matches, so "eth2" also reaches "eth2.100", and an empty
    // fragment reaches every interface.
    if (e.name.find(fragment) == std::string::npos) {
      continue;
    }
    std::uint8_t mac[6] = {};
    // One interface that fails does not stop the others; -1 is remembered and the loop goes on.
    if (net.get_hwaddr(e.name, mac) != 0) {
      result = -1;
      continue;
    }
    std::uint32_t addr = 0;
    if (net.get_ipv4(kSiocGifAddr, e.name, &addr) != 0) {
      continue;  // no IPv4 address, no ARP
    }
    const int vlan_id = vlan_id_of(e.name);
    // If the untagged frame fails, the tagged one is not tried and both pauses are skipped.
    if (sock->send_broadcast(e.index, gratuitous_arp_frame(mac, addr, 0)) != 0) {
      result = -1;
      continue;
    }
    plat::sleep_ms(kArpPauseMs);
    if (vlan_id > 0 && sock->send_broadcast(e.index, gratuitous_arp_frame(mac, addr, vlan_id)) != 0) {
      result = -1;
    }
    plat::sleep_ms(kArpPauseMs);
  }
  // Logged once per call with the fragment, also when no interface matched or a send failed.
  plat::log_msg(plat::kLogLocal4Debug, "Arp packet sent to %s\n", fragment.c_str());
  return result;
}

}  // namespace paramdb
