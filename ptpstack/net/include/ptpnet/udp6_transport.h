// The UDP/IPv6 transport of the port interface (ptpnet/port_itf.h).
//
// One pair of UDP/IPv6 sockets per open slot (event port 319 and general port 320), bound to the
// address of the slot's interface-table entry with the interface's index as scope. General
// messages go to a client's address on the interface it was learnt on, with two zero trailer
// octets after the message; the multicast slot sends to its groups.
#pragma once

#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ptpnet/port_itf.h"

namespace ptp2::net {

class Udp6Transport : public PortTransport {
 public:
  // A transport of `slots` slots: the rows of the daemon's interface table. A transport that
  // serves multicast (the reflector build's) also opens slot 0 in reflector mode: a general and an
  // event socket bound to FF02::181 on row 0's interface, members of that group, whose datagrams
  // go to the multicast frame analysis; the grandmaster's own reflector mode opens slot 1 only.
  explicit Udp6Transport(std::uint16_t slots, bool servesMulticast = false);

  std::uint16_t slots() const override { return static_cast<std::uint16_t>(generalSocket_.size()); }
  void openSlots(PortItf& port) override;
  void closeSlot(PortItf& port, unsigned slot, bool leaveEpoll) override;
  std::uint16_t slotOf(int sock) const override;
  bool receive(PortItf& port, int sock, std::uint16_t slot, bool again) override;
  void send(PortItf& port, std::uint16_t portNumber, const PTP2_Message* msg, std::uint16_t ifIndex) override;
  int applyTrafficClass(PortItf& port, std::uint8_t value) override;
  int applyHopLimit(PortItf& port, std::uint8_t value) override;
  void forgetRoutes() override;

  // A slot's sockets, -1 when not open (tests).
  int generalSocket(unsigned slot) const { return generalSocket_[slot]; }
  int eventSocket(unsigned slot) const { return eventSocket_[slot]; }

 private:
  // The system's interface index of each open slot's interface, found when the slot's sockets
  // are opened, so a send need not ask the system every time. Only the dispatcher thread sends;
  // init and close empty it.
  struct SendRoute {
    char name[IFNAMSIZ];
    unsigned index;  // 0: not known
  };

  void openSlot(PortItf& port, unsigned slot, std::span<const std::uint8_t, 16> address, const char* name);
  void openMulticastSlot(PortItf& port);
  void rememberRoute(unsigned slot, const char* name, unsigned index);
  void sendMulticast(std::uint16_t portNumber, const PTP2_Message* msg);

  std::vector<int> generalSocket_;
  std::vector<int> eventSocket_;
  sockaddr_in6 multicastGeneralDest_{};
  sockaddr_in6 multicastEventDest_{};
  std::vector<SendRoute> routes_;
  bool servesMulticast_;
};

// What the receive thread does with one datagram read on a slot of the port: the sender's address
// as the stack's PortAddress (UDP/IPv6, 16 octets), then ptp2::net::deliverFrame.
void deliverDatagram(const PortItf& port, std::span<const std::uint8_t> datagram, const sockaddr_in6& from,
                     std::uint16_t slot);

}  // namespace ptp2::net

// A bound non-blocking UDP/IPv6 socket on the address and port, scope id = the index of the
// named interface (the bound port interface's lookup); -1 socket, -2 non-blocking,
// -3 SO_REUSEADDR, -4 bind. out, when given, receives the bound address.
int PTP2_PortItf_T_openSocket(std::span<const std::uint8_t, 16> address, const char* ifName, std::uint16_t port,
                              sockaddr_in6* out);
// Joins the group on the PTP interface (ptpIfaceName) with loopback off, the hop limit and that
// interface for sending; 0, -3 no such interface, -4 membership, -5 loopback, -6 hops,
// -7 interface.
int PTP2_PortItf_T_joinMulticast(int sock, const sockaddr_in6* group);
