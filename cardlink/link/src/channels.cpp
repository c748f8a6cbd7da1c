/*
 * Turns a card role, an interface and an IP set into addresses, ports and bound sockets. Constant
 * tables feed the endpoint lookups, and udp_socket makes the sockets of data channels and probe
 * slots alike. channel_init ties them together: it closes the old socket, restarts the interface
 * with its address, binds the data socket and then re-creates the probe slots. The order matters,
 * since a bind needs the address to be on the interface already. Data handles are returned for the
 * caller to store, while probe_init stores its own under the slot's mutex.
 */
#include "cardlink/channels.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

#include "link_internal.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace cardlink {
namespace {

using detail::log_line;

// Indexed by IP set; the closing dot lets a host number be appended directly. With the netmask's
// blocks of eight addresses, hosts 10 and 11 fall in 8-15, 20 and 22 in 16-23, and 41 and 42 in
// 40-47, so the three links stay in separate subnets.
constexpr std::array<const char*, 3> kPrefixes = {"10.0.250.", "172.16.250.", "192.168.250."};

// clang-format off
constexpr int kHosts[3][2] = {
    {10, 20},  // IMC
    {11, 41},  // IOC1
    {22, 42},  // IOC2
};
constexpr const char* kMacs[3][2] = {
    {"0A:7C:3E:01:32:84", "0A:7C:3E:01:32:83"},
    {"0A:7C:3E:01:32:82", "0A:7C:3E:01:32:81"},
    {"0A:7C:3E:01:32:80", "0A:7C:3E:01:32:7F"},
};

// One end of a link as the card with this role sees it. peer_iface can differ from channel: IOC2
// reaches the management card from its eth0, but the far end is that card's eth1.
struct EndRow {
  int role;
  int channel;
  bool server;
  std::uint16_t own_port;
  int peer_role;
  int peer_iface;
  std::uint16_t peer_port;
};
// The rows form mirrored pairs: the own port of one end is the peer port of the other, as with
// 60000 and 60003 between roles 0 and 1. Change both rows together, because from_peer drops
// datagrams from an unexpected source port.
constexpr std::array<EndRow, 6> kDataChannels = {{
    {0, 0, true,  60000, 1, 0, 60003},
    {0, 1, true,  60001, 2, 0, 60003},
    {1, 0, false, 60003, 0, 0, 60000},
    {1, 1, true,  60001, 2, 1, 60004},
    {2, 0, false, 60003, 0, 1, 60001},
    {2, 1, false, 60004, 1, 1, 60001},
}};
// Like EndRow, but with two ports per end, indexed by probe - 1.
struct ProbeRow {
  int role;
  int channel;
  bool server;
  std::uint16_t own_port[2];
  int peer_role;
  int peer_iface;
  std::uint16_t peer_port[2];
};
// Mirrored in pairs like the data channels. Roles 1 and 2 have no row for channel 1, so
// probe_slot_end finds nothing there and probe_init handles that case before the lookup.
constexpr std::array<ProbeRow, 4> kProbeSlots = {{
    {0, 0, true,  {60010, 60011}, 1, 0, {60020, 60021}},
    {0, 1, true,  {60012, 60013}, 2, 0, {60030, 60031}},
    {1, 0, false, {60020, 60021}, 0, 0, {60010, 60011}},
    {2, 0, false, {60030, 60031}, 0, 1, {60012, 60013}},
}};
// clang-format on

bool valid_role(int role) { return role >= 0 && role <= 2; }

// A system command: failed only when it could not be run. One that runs and reports an error
// counts as done; its exit status is logged.
bool run(std::vector<std::string> argv) {
  const plat::CommandResult r = plat::run_command(argv);
  if (r.wait_status == -1) {
    return false;
  }
  if (r.exit_code != 0) {
    plat::log_msg(plat::kLogLocal4Debug, "CCOM: \"%s\" ended with status %d", plat::command_text(argv).c_str(),
                  r.exit_code);
  }
  return true;
}

// The exchange puts -1 in place before the close, so other threads stop seeing the descriptor
// first, and two callers at once cannot both close it.
void close_handle(std::atomic<int>& handle) {
  const int fd = handle.exchange(-1);
  if (fd >= 0) {
    ::close(fd);
  }
}

// The log texts of one kind of socket. create_failed also covers a refused SO_BINDTODEVICE or
// SO_DONTROUTE.
struct SockTexts {
  const char* create_failed;
  const char* bind_failed;  // nullptr: the probe server's own text with port and result
};
constexpr SockTexts kServerTexts{"CCOM::Socket creating failed in create_ch_server_sock in server side\n",
                                 "CCOM::Socket binding failed in create_ch_server_sock in server side\n"};
constexpr SockTexts kClientTexts{"CCOM::Socket failed in create_channel_client_sock in client side\n",
                                 "CCOM::Socket failed in create_channel_client_sock in client side\n"};
constexpr SockTexts kProbeServerTexts{"CCOM::Socket creating failed in create_ch_server_sock in server side\n",
                                      nullptr};

// A UDP socket bound to the address and port and to the interface; SO_DONTROUTE for data
// channels. Probe slots are bound to their interface as well, so that only their link reaches
// them.
int udp_socket(const std::string& addr, std::uint16_t port, const char* ifname, bool dont_route,
               const SockTexts& texts) {
  // Owned here until release() at the end, so the early returns below close the socket by
  // themselves.
  plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    log_line(texts.create_failed);
    return -1;
  }
  const sockaddr_in local = set_channel_addr(addr, port);
  std::array<char, 32> dev{};
  // At most 16 bytes go into a zeroed array of 32, so the name stays terminated even when it fills
  // all 16.
  std::strncpy(dev.data(), ifname, 16);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, dev.data(), static_cast<socklen_t>(dev.size())) != 0) {
    log_line(texts.create_failed);
    return -1;
  }
  // SO_DONTROUTE keeps data traffic to directly connected hosts and off any gateway.
  if (dont_route) {
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_DONTROUTE, &one, sizeof one) != 0) {
      log_line(texts.create_failed);
      return -1;
    }
  }
  // The time-out is split into seconds and microseconds: 300 ms unscaled gives 0 s and 300000 us.
  // It lets a receive thread come back from a silent link.
  const int ms = plat::scaled_ms(kChannelReceiveTimeoutMs);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // No address reuse is requested, so the bind fails while another socket still holds the same
  // address and port. The set-ups therefore close the old socket first.
  const int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
  if (rc != 0) {
    if (texts.bind_failed != nullptr) {
      log_line(texts.bind_failed);
    } else {
      plat::log_msg(plat::kLogLocal4Debug,
                    "CCOM::Socket binding failed in create_ch_server_sock in server side in PROBE channel:%d, "
                    "error:%d\n",
                    port, rc);
    }
    return -1;
  }
  return fd.release();
}

}  // namespace

std::optional<std::string> channel_ip_addr(int role, int iface, int ip_set) {
  if (!valid_role(role) || (iface != 0 && iface != 1) || ip_set < 0 || ip_set > 2) {
    return std::nullopt;
  }
  return std::string(kPrefixes[static_cast<std::size_t>(ip_set)]) + std::to_string(kHosts[role][iface]);
}

const char* channel_mac_addr(int role, int iface) {
  if (!valid_role(role) || (iface != 0 && iface != 1)) {
    return nullptr;
  }
  return kMacs[role][iface];
}

std::optional<Endpoint> data_channel_end(int role, int channel, int ip_set) {
  for (const EndRow& r : kDataChannels) {
    if (r.role == role && r.channel == channel) {
      auto own = channel_ip_addr(role, channel, ip_set);
      auto peer = channel_ip_addr(r.peer_role, r.peer_iface, ip_set);
      if (!own || !peer) {
        return std::nullopt;
      }
      return Endpoint{r.server, *own, r.own_port, *peer, r.peer_port};
    }
  }
  return std::nullopt;
}

std::optional<Endpoint> probe_slot_end(int role, int channel, int probe, int ip_set) {
  if (probe != 1 && probe != 2) {
    return std::nullopt;
  }
  for (const ProbeRow& r : kProbeSlots) {
    if (r.role == role && r.channel == channel) {
      auto own = channel_ip_addr(role, channel, ip_set);
      auto peer = channel_ip_addr(r.peer_role, r.peer_iface, ip_set);
      if (!own || !peer) {
        return std::nullopt;
      }
      const auto i = static_cast<std::size_t>(probe - 1);
      return Endpoint{r.server, *own, r.own_port[i], *peer, r.peer_port[i]};
    }
  }
  return std::nullopt;
}

// The port is given in host order and converted here; from_peer converts the sender's port back
// before comparing.
sockaddr_in set_channel_addr(const std::string& addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  (void)::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return a;
}

int create_service_socket(const char* path, int backlog) {
  // Made with the mode its callers need: the service and probe sockets serve root and the
  // daemon's own user only (each connection's credentials are checked as well).
  plat::UniqueFd fd = plat::unix_listen(path, backlog, kLocalSocketMode);
  if (!fd) {
    log_line("CCOM: Bind failed in create_service_socket in server side");
    return -1;
  }
  // The buffer sizes are a request only: the socket is used even if the system refuses them.
  const int size = kSocketBufferBytes;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd.release();
}

// Server and client data sockets are made alike, both bound and neither connected; the two
// functions differ in their log texts.
int create_ch_server_sock(const std::string& addr, std::uint16_t port, const char* ifname) {
  return udp_socket(addr, port, ifname, true, kServerTexts);
}

int create_channel_client_sock(const std::string& addr, std::uint16_t port, const char* ifname) {
  return udp_socket(addr, port, ifname, true, kClientTexts);
}

// Probe sockets leave out SO_DONTROUTE, and a failed bind is logged with its port number.
int create_probe_server_sock(const std::string& addr, std::uint16_t port, const char* ifname) {
  return udp_socket(addr, port, ifname, false, kProbeServerTexts);
}

int create_probe_client_sock(const std::string& addr, std::uint16_t port, const char* ifname) {
  return udp_socket(addr, port, ifname, false, kClientTexts);
}

// The socket is not connected, so the target goes with each call. A closed handle of -1 makes
// sendto fail and gives -1 like any other send error.
int channel_send(int handle, const sockaddr_in& to, std::span<const std::uint8_t> bytes) {
  const ssize_t n =
      ::sendto(handle, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n < 0) {
    log_line("CCOM::UDP packet send failed");
    return -1;
  }
  return static_cast<int>(n);
}

sockaddr_in channel_recv(int handle, std::span<std::uint8_t, kDatagramMax> buf, std::size_t& length) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(handle, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  // A time-out, an error and an empty datagram all end here and look the same to the caller. The
  // zeroed sender has no address family, so from_peer rejects it.
  if (n <= 0) {
    length = 0;
    return sockaddr_in{};
  }
  length = static_cast<std::size_t>(n);
  return from;
}

// The family test matters while no peer is set: peer address and port are then 0 and would match
// the zeroed sender of channel_recv. The address is compared in network order, the port in host
// order.
bool from_peer(const sockaddr_in& sender, const CardLinkChannel& c) {
  return sender.sin_family == AF_INET && sender.sin_addr.s_addr == c.peer_ip.load() &&
         ntohs(sender.sin_port) == c.peer_port.load();
}

int channel_interface_down(int /*iface*/, const char* name) { return run({"netifcfg", "-d", name}) ? 0 : -1; }

int channel_interface_restart(int iface, int ip_set, int role) {
  const auto addr = channel_ip_addr(role, iface, ip_set);
  const char* name = interface_name(iface);
  if (!addr) {
    // No address for this set: nothing is touched.
    return -1;
  }
  // The interface goes down, gets its address and netmask, and comes up last. A command that
  // cannot be run ends the sequence at once and leaves the interface as the earlier steps made it.
  if (channel_interface_down(iface, name) != 0) {
    return -1;
  }
  if (!run({"netifcfg", "-s", name, "address", *addr})) {
    plat::log_msg(plat::kLogLocal4Debug, "channel_interface_restart, interface=%d, failed, ip\n", iface);
    return -1;
  }
  if (!run({"netifcfg", "-s", name, "netmask", kInterCardNetmask})) {
    plat::log_msg(plat::kLogLocal4Debug, "channel_interface_restart, interface=%d, failed, netmask\n", iface);
    return -1;
  }
  if (!run({"netifcfg", "-u", name})) {
    plat::log_msg(plat::kLogLocal4Debug, "channel_interface_restart, interface=%d, failed, up\n", iface);
    return -1;
  }
  plat::log_msg(plat::kLogLocal4Debug, "!!!!! Interface ETH%d Restart \n", iface);
  return 0;
}

// Sets the hardware addresses and brings both interfaces up; IP addresses come later from
// channel_interface_restart. Both MACs are looked up first, so an unknown role changes nothing.
int channel_interface_init(int role) {
  const char* mac0 = channel_mac_addr(role, 0);
  const char* mac1 = channel_mac_addr(role, 1);
  if (mac0 == nullptr || mac1 == nullptr) {
    return -1;
  }
  // Both interfaces go down before the addresses change, as many network drivers refuse a new
  // hardware address on a running interface.
  if (channel_interface_down(0, "eth0") != 0 || channel_interface_down(1, "eth1") != 0) {
    return -1;
  }
  if (!run({"ifconfig", "eth0", "hw", "ether", mac0})) {
    return -1;
  }
  plat::sleep_ms(1000);
  if (!run({"ifconfig", "eth1", "hw", "ether", mac1})) {
    return -1;
  }
  plat::sleep_ms(1000);
  if (!run({"ifconfig", "eth0", "up"})) {
    return -1;
  }
  plat::sleep_ms(1000);
  if (!run({"ifconfig", "eth1", "up"})) {
    return -1;
  }
  return 0;
}

namespace {

int channel_init(CardLink& cl, int channel, int ip_set) {
  // Any role other than 1 or 2 reads as 0 here, so it is set up as the management card, and role
  // is a valid index for kRoleText.
  const int role = cl.ccom_get_card_id();
  CardLinkChannel& ch = cl.channels[channel];
  // The old socket must go first, since a new one for the same IP set binds the same address and
  // port. Other threads see -1 from here until the caller stores the new handle.
  if (ch.handle.load() >= 0) {
    close_handle(ch.handle);
    plat::sleep_ms(400);
  }
  // Must come before the sockets are made: they bind to the address this puts on the interface. An
  // IP set outside 0 to 2 already fails here, before any command runs.
  if (channel_interface_restart(channel, ip_set, role) != 0) {
    if (channel == 0) {
      log_line("ccom_eth0_channel_init, channel_interface_restart failed\n");
    }
    return -1;
  }
  const std::optional<Endpoint> end = data_channel_end(role, channel, ip_set);
  if (!end) {
    if (channel == 0) {
      static constexpr const char* kRoleText[3] = {"imc", "ioc1", "ioc2"};
      plat::log_msg(plat::kLogLocal4Debug, "ccom_eth0_channel_init, %s, unknown ip_set=%d", kRoleText[role], ip_set);
    } else {
      log_line("CCOM::Eth1 Channel::Failed to create service client socket\n");
    }
    return -1;
  }
  const char* ifname = interface_name(channel);
  const int fd = end->server ? create_ch_server_sock(end->own_addr, end->own_port, ifname)
                             : create_channel_client_sock(end->own_addr, end->own_port, ifname);
  ch.set_peer(set_channel_addr(end->peer_addr, end->peer_port));
  // The interface may have a new address now, so the probe sockets bound to the old one are
  // replaced too. A failure on probe 1 returns before probe 2 is tried.
  for (int probe = 1; probe <= 2; ++probe) {
    const int rc =
        channel == 0 ? probe_eth0_channel_init(cl, ip_set, probe) : probe_eth1_channel_init(cl, ip_set, probe);
    if (rc != 0) {
      static constexpr const char* kTexts[2][2] = {
          {"ccom_eth0_channel_init, probe_eth0_channel_init, CCOM_PROBE1, failed\n",
           "ccom_eth0_channel_init, probe_eth0_channel_init, CCOM_PROBE2, failed\n"},
          {"CCOM::Eth1 Channel::Failed to create channel server socket for probe1\n",
           "CCOM::Eth1 Channel::Failed to create channel server socket for probe2\n"}};
      log_line(kTexts[channel][probe - 1]);
      // The caller receives -1 and never learns of this descriptor, so it is closed here.
      if (fd >= 0) {
        ::close(fd);
      }
      return -1;
    }
  }
  // Still -1 when the data socket could not be made, although the peer and the probe slots are set
  // up by then.
  return fd;
}

int probe_init(CardLink& cl, int channel, int ip_set, int probe) {
  const int role = cl.ccom_get_card_id();
  // Checked before the index is formed: channel 1 with probe 2 gives slot 3, the last of four, and
  // probe 3 would run past the array.
  if (probe != 1 && probe != 2) {
    return -1;
  }
  const int index = probe_slot_index(channel, probe);
  CardLinkProbeSlot& slot = cl.probes[index];
  // Held through the 400 ms pause as well, so a second set-up of the same slot waits and then
  // replaces the finished socket.
  std::lock_guard<std::mutex> setup(cl.probe_setup[index]);
  if (slot.handle.load() > 0) {
    close_handle(slot.handle);
    plat::sleep_ms(400);
  }
  // An I/O card has no probe slot on eth1. Returning 0 rather than -1 lets channel_init go on and
  // keep that card's eth1 data channel.
  if (channel == 1 && role != 0) {
    log_line("CCOM::Eth1 Probe Channel::Can not setup the socket for eth1 between IOC1 and IOC2\n");
    return 0;
  }
  const std::optional<Endpoint> end = probe_slot_end(role, channel, probe, ip_set);
  if (!end) {
    log_line(channel == 1 ? "CCOM::Eth1 Probe Channel::Failed to create service server probe socket\n"
             : role == 0  ? "CCOM::Eth0 Probe Channel::Failed to create service server probe socket\n"
                          : "CCOM::Eth0 Probe Channel::Failed to create service client probe socket\n");
    return -1;
  }
  const char* ifname = interface_name(channel);
  const int fd = end->server ? create_probe_server_sock(end->own_addr, end->own_port, ifname)
                             : create_probe_client_sock(end->own_addr, end->own_port, ifname);
  // Stored before the handle, so a thread that picks up the new socket checks senders against the
  // new peer.
  slot.set_peer(set_channel_addr(end->peer_addr, end->peer_port));
  if (fd > 0) {
    const int size = kSocketBufferBytes;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // fd may be -1 here: the slot then stays closed and the result is still 0, so a failed probe
  // socket does not cost the data channel.
  slot.handle.store(fd);
  return 0;
}

}  // namespace

// With the data socket and both probe slots open, a set-up pauses 3 x 400 = 1200 ms in the
// caller's thread, besides the time of the netifcfg commands.
int ccom_eth0_channel_init(CardLink& cl, int ip_set) { return channel_init(cl, 0, ip_set); }
int ccom_eth1_channel_init(CardLink& cl, int ip_set) { return channel_init(cl, 1, ip_set); }
// Called alone, the probe set-ups do not touch the interface; they rely on an earlier channel
// set-up having given it the address of this IP set.
int probe_eth0_channel_init(CardLink& cl, int ip_set, int probe) { return probe_init(cl, 0, ip_set, probe); }
int probe_eth1_channel_init(CardLink& cl, int ip_set, int probe) { return probe_init(cl, 1, ip_set, probe); }

}  // namespace cardlink
