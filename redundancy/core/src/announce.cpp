/*
 * Announces the card's addresses to its neighbours, so that they learn which MAC address now
 * answers for them. hsbd_send_arp is the way in: it has get_interface_ip_mode work out the IP
 * version of the port behind the name, then either broadcasts ARP replies itself or hands over to
 * ipv6_send_una for neighbour advertisements. Both walk the kernel's own list of interfaces or
 * addresses, build each message with the pure builders here, pause after each one and renew the
 * FPGA's healthy signal as they go. They return the number of interfaces counted, or -1 when the
 * announcement could not begin.
 */
#include "redundancy/announce.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "redundancy/hsbd.h"

namespace hsbd {
namespace {

constexpr int kPauseMs = 10;
// Counted in interfaces, not in time: with the 10 ms pause, 100 interfaces put at least a second
// between two signals.
constexpr int kHealthyEvery = 100;
constexpr std::uint16_t kEtherArp = 0x0806;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kArpReply = 2;
constexpr std::uint8_t kNeighbourAdvertisement = 136;
// The third highest bit of the word after the checksum. It tells receivers to replace a link-layer
// address they already hold; the router and solicited bits above it stay 0.
constexpr std::uint32_t kOverride = 0x20000000;
constexpr std::uint8_t kTargetLinkLayerOption = 2;
// Receivers drop a neighbour advertisement that arrives with any other hop limit, as 255 proves
// that no router forwarded it.
constexpr int kHopLimit = 255;

// Owns the list, so that each return after its creation frees it. A copy would free the same list
// twice.
struct IfNameIndex {
  struct if_nameindex* list = ::if_nameindex();
  ~IfNameIndex() {
    if (list != nullptr) {
      ::if_freenameindex(list);
    }
  }
};

// The socket serves only as a handle for the ioctl, so its family does not matter: the callers
// pass a datagram socket in one case and the raw ICMPv6 socket in the other.
bool hardware_address(int fd, const char* name, std::array<std::uint8_t, 6>& mac) {
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
  if (::ioctl(fd, SIOCGIFHWADDR, &req) != 0) {
    return false;
  }
  std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, mac.size());
  return true;
}

// The four bytes stay in network order, ready to go into a frame. False also covers an interface
// that exists but has no IPv4 address.
bool ipv4_of(int fd, const char* name, std::array<std::uint8_t, 4>& address) {
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
  if (::ioctl(fd, SIOCGIFADDR, &req) != 0 || req.ifr_addr.sa_family != AF_INET) {
    return false;
  }
  sockaddr_in in{};
  std::memcpy(&in, &req.ifr_addr, sizeof in);
  std::memcpy(address.data(), &in.sin_addr, address.size());
  return true;
}

void healthy(FpgaDevice& fpga) {
  std::uint32_t on = 1;
  (void)fpga.request(kReqHealthy, &on);
}

// The port behind a name for the IP version: 0, 1, or -1 (logged).
int port_of(ParamSource& params, int card, const char* name) {
  // These are whole-name comparisons: "eth3" gives port 1, while "eth3.25" is refused as a bad
  // name. Callers pass the base name and find the VLAN interfaces by themselves.
  if (std::strcmp(name, "eth2") == 0) {
    return 0;
  }
  if (std::strcmp(name, "eth3") == 0) {
    return 1;
  }
  if (std::strcmp(name, "bond0") != 0) {
    log_line("get_interface_ip_mode: bad interface string %s", name);
    return -1;
  }
  // The bond has no IP version of its own; it takes that of the card's active port, which is read
  // anew on each call.
  std::string text;
  if (params.get(1051, card, 0, 0, text, svc::kNormalPriority) != 0) {
    log_line("get_interface_ip_mode: Istate call ISTATE_REDUNDANCY_ACT_PORT failed");
    return -1;
  }
  const int port = std::atoi(text.c_str());
  if (port != 0 && port != 1) {
    log_line("get_interface_ip_mode: Istate call ISTATE_REDUNDANCY_ACT_PORT returns bad value %d", port);
    return -1;
  }
  return port;
}

}  // namespace

// Both forms fill the same 60 bytes: 14 of Ethernet header and 28 of ARP leave 18 of padding, and
// the 4 bytes of a VLAN tag cut that to 14.
std::array<std::uint8_t, kArpFrameBytes> build_gratuitous_arp(const std::array<std::uint8_t, 6>& mac,
                                                              const std::array<std::uint8_t, 4>& address,
                                                              std::uint16_t vlan) {
  std::array<std::uint8_t, kArpFrameBytes> frame{};
  plat::BeWriter w(frame);
  w.bytes(std::array<std::uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).bytes(mac);
  // VLAN 0 means untagged. The mask keeps the 12-bit ID and leaves the priority bits 0, so VLAN 25
  // is written as 81 00 00 19.
  if (vlan != 0) {
    w.u16(kEtherVlan).u16(vlan & 0x0FFF);
  }
  w.u16(kEtherArp).u16(1).u16(kEtherIpv4).u8(6).u8(4).u16(kArpReply);
  // Sender and target IP are the same address, which is what makes the reply gratuitous; the
  // target MAC stays zero.
  w.bytes(mac).bytes(address).zeros(6).bytes(address);
  // The rest stays zero: the padding to 60 bytes.
  return frame;
}

// The checksum is left 0 because the kernel fills it in on a raw ICMPv6 socket. The option's
// length of 1 counts units of 8 bytes: type, length and the 6 bytes of the MAC.
std::array<std::uint8_t, kAdvertisementBytes> build_neighbour_advertisement(const std::array<std::uint8_t, 16>& target,
                                                                            const std::array<std::uint8_t, 6>& mac) {
  std::array<std::uint8_t, kAdvertisementBytes> msg{};
  plat::BeWriter w(msg);
  w.u8(kNeighbourAdvertisement).u8(0).u16(0).u32(kOverride).bytes(target);
  w.u8(kTargetLinkLayerOption).u8(1).bytes(mac);
  return msg;
}

// The ID is taken from the name alone: "eth3.25" gives 25, and a name without a dot gives 0, which
// the frame builder takes as untagged.
std::uint16_t interface_vlan(const char* name) {
  const char* dot = std::strchr(name, '.');
  if (dot == nullptr) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::strtoul(dot + 1, nullptr, 10));
}

// A full line yields 18 conversions: 16 address bytes, the index and the name; the three starred
// fields are read but not counted. The index is hexadecimal, so "0c" is 12. The output is touched
// only on success.
bool parse_address_line(const char* line, AddressLine& out) {
  std::array<unsigned char, 16> a{};
  unsigned index = 0;
  char name[IFNAMSIZ] = {};
  const int n = std::sscanf(line,
                            "%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx %x "
                            "%*x %*x %*x %15s",
                            &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10], &a[11],
                            &a[12], &a[13], &a[14], &a[15], &index, name);
  if (n != 18) {
    return false;
  }
  std::memcpy(out.address.data(), a.data(), a.size());
  out.index = index;
  out.name = name;
  return true;
}

int read_ipv4_address(const char* ifname, std::uint32_t& address) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::array<std::uint8_t, 4> a{};
  if (!fd || !ipv4_of(fd.get(), ifname, a)) {
    return -1;
  }
  address = plat::get_be32(a.data());
  return 0;
}

// Each read depends on the one before: the card number selects the active port, and card and port
// together select the IP version. The version is returned as read, so the caller must reject
// values other than 0 and 1.
int get_interface_ip_mode(ParamSource& params, const char* name) {
  std::string text;
  if (params.get(1057, 0, 0, 0, text, svc::kNormalPriority) != 0) {
    log_line("get_interface_ip_mode: Istate call ISTATE_EFFECTIVE_CARD_ID failed");
    return -1;
  }
  const int card = std::atoi(text.c_str());
  const int port = port_of(params, card, name);
  if (port < 0) {
    return -1;
  }
  if (params.get(1177, card, port, 0, text, svc::kNormalPriority) != 0) {
    log_line("get_interface_ip_mode: Istate call ISTATE_IOC_IP_VER failed");
    return -1;
  }
  const int mode = std::atoi(text.c_str());
  log_line("get_interface_ip_mode: interface %s ip mode is %d", name, mode);
  return mode;
}

// The IP version is settled before a socket or the FPGA device is opened, so an unusable setting
// ends the call with nothing sent.
int hsbd_send_arp(AnnounceEnv& env, const char* name) {
  const int mode = get_interface_ip_mode(env.params, name);
  if (mode == 1) {
    return ipv6_send_una(env, name);
  }
  if (mode == -1) {
    return -1;
  }
  if (mode != 0) {
    log_line("hsbd_send_arp: wrong IP mode %d", mode);
    return -1;
  }
  // The datagram socket only answers the address queries; the packet socket takes whole Ethernet
  // frames, header included.
  plat::UniqueFd dgram(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  plat::UniqueFd packet(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  const int on = 1;
  if (!dgram || !packet || ::setsockopt(packet.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return -1;
  }
  std::unique_ptr<FpgaDevice> fpga = env.open_fpga();
  if (fpga == nullptr) {
    return -1;
  }
  IfNameIndex interfaces;
  if (interfaces.list == nullptr) {
    log_line("hsbd_send_arp: if_nameindex failed");
    return -1;
  }
  log_line("hsbd_send_arp sending to %s ...", name);
  int count = 0;
  // The list ends with an entry whose index is 0 and whose name is null.
  for (const struct if_nameindex* i = interfaces.list; i->if_index != 0 && i->if_name != nullptr; ++i) {
    // A name that merely contains the wanted one matches, so "eth3" also brings in "eth3.25".
    if (std::strstr(i->if_name, name) == nullptr) {
      continue;
    }
    std::array<std::uint8_t, 6> mac{};
    std::array<std::uint8_t, 4> address{};
    if (!hardware_address(dgram.get(), i->if_name, mac) || !ipv4_of(dgram.get(), i->if_name, address)) {
      continue;  // no address to announce
    }
    const auto frame = build_gratuitous_arp(mac, address, interface_vlan(i->if_name));
    // The frame already carries its Ethernet header; the interface index here decides where it
    // leaves.
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(i->if_index);
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xFF, 6);
    (void)::sendto(packet.get(), frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    log_line("hsbd_send_arp sent gratuitous ARP to %s", i->if_name);
    ++count;
    plat::sleep_ms(kPauseMs);
    // The count is at least 1 here, so the first signal follows the 100th interface; 201
    // interfaces give two.
    if (count % kHealthyEvery == 0) {
      healthy(*fpga);
    }
  }
  log_line("hsbd_send_arp complete num_if= %d", count);
  return count;
}

// Sends one advertisement per address but counts interfaces, so a bond0 with two addresses listed
// one after the other returns 1.
int ipv6_send_una(AnnounceEnv& env, const char* name) {
  std::unique_ptr<FpgaDevice> fpga = env.open_fpga();
  if (fpga == nullptr) {
    log_line("ipv6_send_una: failed to open HSBD_HW_DEVNODE");
    return -1;
  }
  plat::UniqueFd raw(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  if (!raw) {
    log_line("ipv6_send_una: failed to open raw socket");
    return -1;
  }
  // The kernel's list itself: a line at a time, never copied anywhere.
  std::unique_ptr<FILE, int (*)(FILE*)> list(std::fopen(env.address_list.c_str(), "re"), &std::fclose);
  if (list == nullptr) {
    log_line("ipv6_send_una: fopen call failed");
    return -1;
  }
  int count = 0;
  unsigned last_counted = 0;
  bool counted_any = false;
  char line[256];
  AddressLine entry;
  // The first line that does not parse ends the walk, just as the end of the list does.
  while (std::fgets(line, sizeof line, list.get()) != nullptr && parse_address_line(line, entry)) {
    if (entry.name.find(name) == std::string::npos) {
      continue;
    }
    const char* ifname = entry.name.c_str();
    std::array<std::uint8_t, 6> mac{};
    if (!hardware_address(raw.get(), ifname, mac)) {
      log_line("ipv6_send_una: failed to get MAC address for interface %s with index %u", ifname, entry.index);
      continue;
    }
    // The text form is used only in the log lines; the message carries the binary address.
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, entry.address.data(), text, sizeof text) == nullptr) {
      log_line("ipv6_send_una: failed to inet_ntop call for interface %s with index %u", ifname, entry.index);
      continue;
    }
    const auto msg = build_neighbour_advertisement(entry.address, mac);
    (void)::setsockopt(raw.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &kHopLimit, sizeof kHopLimit);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    (void)::inet_pton(AF_INET6, "ff02::1", &to.sin6_addr);
    // ff02::1 exists on every link, so the scope must name the interface to send from.
    to.sin6_scope_id = entry.index;
    if (::sendto(raw.get(), msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(msg.size())) {
      log_line(
          "ipv6_send_una: failed to send NA from interface %s with src IP address %s and MAC "
          "%02x-%02x-%02x-%02x-%02x-%02x",
          ifname, text, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
      continue;
    }
    log_line("ipv6_send_una: sent NA from %s src MAC %02x-%02x-%02x-%02x-%02x-%02x, IP %s", ifname, mac[0], mac[1],
             mac[2], mac[3], mac[4], mac[5], text);
    // Only a change from the last counted index adds to the count. The flag lets the first
    // interface count whatever its index.
    if (!counted_any || entry.index != last_counted) {
      ++count;
      last_counted = entry.index;
      counted_any = true;
    }
    plat::sleep_ms(kPauseMs);
    // The count stands still over further addresses of one interface, so a 100th interface with
    // two addresses signals twice.
    if (count % kHealthyEvery == 0) {
      healthy(*fpga);
    }
  }
  log_line("ipv6_send_una: total number of interfaces is %d", count);
  return count;
}

}  // namespace hsbd
