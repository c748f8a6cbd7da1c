// The kernel's interface requests that paramd's network configuration makes: the IPv4 address,
// mask, broadcast address, hardware address and flags of an interface, the 802.1Q VLAN request,
// the Ethernet driver's private words, the interface list, and link-level frames sent to the
// broadcast address through a packet socket.
//
// One object gives them all. On the card (and in the namespace tests) it is SystemNetIoctl, which
// makes the real requests on a datagram socket of its own; elsewhere a test passes the recording
// double of paramdb/testing/recording_net_ioctl.h, which keeps interfaces in memory and records
// every request in order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace paramdb {

// The interface requests, by their kernel numbers.
inline constexpr unsigned long kSiocGifAddr = 0x8915;
inline constexpr unsigned long kSiocSifAddr = 0x8916;
inline constexpr unsigned long kSiocGifBrdAddr = 0x8919;
inline constexpr unsigned long kSiocGifNetmask = 0x891b;
inline constexpr unsigned long kSiocSifNetmask = 0x891c;
// The Ethernet driver's class of service of a packet port: one byte, 1 NTP, 0 PTP.
inline constexpr unsigned long KORVSIOCSCPT = 0x89F2;

// The VLAN request's commands (vlan_ioctl_args.cmd).
inline constexpr int ADD_VLAN_CMD = 0;
inline constexpr int DEL_VLAN_CMD = 1;
inline constexpr int SET_VLAN_EGRESS_PRIORITY_CMD = 3;

// One SIOCSIFVLAN request: the command, the device (up to 23 characters), the 32-bit argument
// (the VLAN id of an add, the socket priority of an egress map) and the 802.1p priority of an
// egress map.
struct VlanRequest {
  int cmd = 0;
  std::string device;
  std::uint32_t arg = 0;
  std::uint16_t vlan_qos = 0;
};

// An entry of the system's interface list, in the list's order.
struct IfaceEntry {
  unsigned index = 0;
  std::string name;
};

// A packet socket that sends whole link-level frames to ff:ff:ff:ff:ff:ff on an interface.
class FrameSocket {
 public:
  virtual ~FrameSocket() = default;
  // 0 when the frame went out on the interface of that index; -1.
  virtual int send_broadcast(unsigned ifindex, std::span<const std::uint8_t> frame) = 0;
};

class NetIoctl {
 public:
  virtual ~NetIoctl() = default;

  // SIOCGIFADDR, SIOCGIFNETMASK or SIOCGIFBRDADDR (family AF_INET): 0 with the address in
  // network order (first octet first in memory); -1.
  virtual int get_ipv4(unsigned long request, const std::string& ifname, std::uint32_t* addr) = 0;
  // SIOCSIFADDR or SIOCSIFNETMASK with an address in network order; 0 or -1.
  virtual int set_ipv4(unsigned long request, const std::string& ifname, std::uint32_t addr) = 0;
  // SIOCGIFHWADDR: 0 with the six bytes; -1.
  virtual int get_hwaddr(const std::string& ifname, std::uint8_t mac[6]) = 0;
  // SIOCGIFFLAGS and SIOCSIFFLAGS.
  virtual int get_flags(const std::string& ifname, std::uint16_t* flags) = 0;
  virtual int set_flags(const std::string& ifname, std::uint16_t flags) = 0;
  // SIOCSIFVLAN; 0 or -1.
  virtual int vlan(const VlanRequest& req) = 0;
  // The Ethernet driver's private request (SIOCDEVPRIVATE + n) whose argument is one byte; 0 or -1.
  virtual int write_private_byte(const std::string& ifname, unsigned long request, std::uint8_t value) = 0;
  // The system's interface list (if_nameindex); empty when it cannot be read.
  virtual std::vector<IfaceEntry> interfaces() = 0;
  // A packet socket for all protocols with SO_BROADCAST set; nullptr when it cannot be opened.
  virtual std::unique_ptr<FrameSocket> open_frame_socket() = 0;
};

// The kernel's requests. A private request goes to the driver on a card, and to the driver's model
// of files (plat::ethdrv) on a simulated one.
class SystemNetIoctl : public NetIoctl {
 public:
  int get_ipv4(unsigned long request, const std::string& ifname, std::uint32_t* addr) override;
  int set_ipv4(unsigned long request, const std::string& ifname, std::uint32_t addr) override;
  int get_hwaddr(const std::string& ifname, std::uint8_t mac[6]) override;
  int get_flags(const std::string& ifname, std::uint16_t* flags) override;
  int set_flags(const std::string& ifname, std::uint16_t flags) override;
  int vlan(const VlanRequest& req) override;
  int write_private_byte(const std::string& ifname, unsigned long request, std::uint8_t value) override;
  std::vector<IfaceEntry> interfaces() override;
  std::unique_ptr<FrameSocket> open_frame_socket() override;
};

}  // namespace paramdb
