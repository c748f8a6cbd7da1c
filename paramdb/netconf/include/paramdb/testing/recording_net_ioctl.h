// A NetIoctl of memory: interfaces a test declares, every request recorded as a line of text in
// order, frames kept with the index they went out on. A VLAN add creates the sub-interface
// "base.id" and a delete removes it, as the kernel does, so a second delete fails; a request
// named in `failing` fails.
//
// Lines: "SIOCGIFADDR eth2", "SIOCSIFADDR eth2 192.0.2.1", "SIOCSIFNETMASK eth2 255.255.255.0",
// "SIOCGIFFLAGS eth2", "SIOCSIFFLAGS eth2 0x1002", "SIOCSIFVLAN add eth2 100",
// "SIOCSIFVLAN del eth2.100", "SIOCSIFVLAN egress eth2.100 0 5", "PRIVATE 0x89f2 eth2 1".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "paramdb/net_ioctl.h"

namespace paramdb::testing {

class RecordingNetIoctl : public NetIoctl {
 public:
  struct Iface {
    unsigned index = 0;
    std::uint32_t addr = 0;  // network order; 0 = no IPv4 address (the get fails)
    std::uint32_t mask = 0;
    std::uint32_t broadcast = 0;
    std::array<std::uint8_t, 6> mac{};
    bool has_mac = true;
    std::uint16_t flags = 0;
  };
  struct Frame {
    unsigned ifindex;
    std::string ifname;
    std::vector<std::uint8_t> bytes;
    std::int64_t at_ns;  // card time of the send
  };

  // Declares an interface (appended to the interface list; a known one keeps its place and index)
  // with an IPv4 text ("" for none).
  Iface& add_iface(const std::string& name, const std::string& addr = "", std::array<std::uint8_t, 6> mac = {});
  bool has_iface(const std::string& name) const;
  Iface iface(const std::string& name) const;

  std::vector<std::string> lines() const;
  std::vector<Frame> frames() const;
  void clear();

  // Request names ("SIOCSIFVLAN", "SIOCGIFHWADDR", "socket", "sendto" ...) that fail from now on.
  void fail(const std::string& request);

  int get_ipv4(unsigned long request, const std::string& ifname, std::uint32_t* addr) override;
  int set_ipv4(unsigned long request, const std::string& ifname, std::uint32_t addr) override;
  int get_hwaddr(const std::string& ifname, std::uint8_t mac[6]) override;
  int get_flags(const std::string& ifname, std::uint16_t* flags) override;
  int set_flags(const std::string& ifname, std::uint16_t flags) override;
  int vlan(const VlanRequest& req) override;
  int write_private_byte(const std::string& ifname, unsigned long request, std::uint8_t value) override;
  std::vector<IfaceEntry> interfaces() override;
  std::unique_ptr<FrameSocket> open_frame_socket() override;

 private:
  friend class RecordingFrameSocket;
  int sent(unsigned ifindex, std::span<const std::uint8_t> frame);
  bool failing(const std::string& request) const;
  void record(std::string line);
  Iface* find(const std::string& name);

  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, Iface> ifaces_;
  unsigned next_index_ = 1;
  std::vector<std::string> lines_;
  std::vector<Frame> frames_;
  std::set<std::string> failing_;
};

}  // namespace paramdb::testing
