// The PTP stack's network access for general messages over UDP/IPv6.
//
// One pair of UDP/IPv6 sockets per configured entry of the daemon's interface table (event
// port 319 and general port 320), all of them in one epoll set, and a receive thread
// (SCHED_FIFO 30) that turns every datagram into a droppable event of the daemon's queue
// (PTP2_Api_postEvent). Event messages are timestamped and sent by the packet engine; this
// module sends the general ones, to a client's address on the interface it was learnt on, with
// two zero trailer octets after the message. It also keeps the per-port settings the engine's
// templates need: the MAC address of the PTP interface, the hop limit, the traffic class and
// the VLAN mode.
//
// Slot i is entry i of the interface table; slot 0 is the multicast slot, which only a build
// that serves multicast opens. Every failure of PTP2_PortItf_T_init ends the process with
// status 255 after closing what it had opened.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ptpstack/message.h"

inline constexpr unsigned PTP2_PORT_ITF_SLOTS = 18;
inline constexpr std::uint16_t PTP2_PORT_ITF_EVENT_PORT = 319;
inline constexpr std::uint16_t PTP2_PORT_ITF_GENERAL_PORT = 320;
// A message to send holds 22 to 1536 octets; the datagram adds two trailer octets.
inline constexpr std::uint32_t PTP2_PORT_ITF_MIN_LENGTH = 22;
inline constexpr std::uint32_t PTP2_PORT_ITF_MAX_LENGTH = 1536;
inline constexpr std::size_t PTP2_PORT_ITF_TRAILER = 2;
// Longest datagram the receive thread delivers; the rest of a longer one is discarded.
inline constexpr std::size_t PTP2_PORT_ITF_RX_BUFFER = 1000;
inline constexpr int PTP2_PORT_ITF_MAX_EVENTS = 1024;
inline constexpr int PTP2_PORT_ITF_PRIORITY = 30;

// The module's one record. Written by init (before the receive thread starts) and close
// (after it has ended); the settings by the management path.
struct PTP2_PortItf_T {
  std::uint8_t slotOpen[PTP2_PORT_ITF_SLOTS];
  int generalSocket[PTP2_PORT_ITF_SLOTS];  // -1 when not open
  int eventSocket[PTP2_PORT_ITF_SLOTS];    // -1 when not open
  int epollSet;                            // -1 when not created
  sockaddr_in6 multicastGeneralDest;
  sockaddr_in6 multicastEventDest;
  pthread_t receiveThread;
  bool threadStarted;
  std::atomic<std::uint8_t> stopRequest;
  std::uint8_t hopLimit;
  std::uint8_t trafficClass;
  std::uint8_t vlanMode;
  std::uint8_t macAddress[6];
  std::atomic<std::uint16_t> receivedFrames;  // wraps; reported and cleared by the daemon
};

void PTP2_PortItf_T_init();
void PTP2_PortItf_T_close();
void PTP2_PortItf_T_reinit();
void PTP2_PortItf_T_send(std::uint16_t port, const PTP2_Message* msg, std::uint16_t ifIndex);
int PTP2_PortItf_T_setDscp(std::uint8_t value);
int PTP2_PortItf_T_setHopLimit(std::uint8_t value);
void PTP2_PortItf_T_storeHopLimit(std::uint8_t value);
void PTP2_PortItf_T_getHopLimit(std::uint8_t* out);
void PTP2_PortItf_T_getMacAddress(std::uint8_t* out);  // 6 octets
void PTP2_PortItf_T_setVlanMode(std::uint8_t flag);
std::uint8_t PTP2_PortItf_T_isVlanMode();
// The datagrams handled by the receive thread, for the daemon's statistics request and its
// reset.
std::uint16_t PTP2_PortItf_T_getReceivedFrames();
void PTP2_PortItf_T_clearReceivedFrames();

// A bound non-blocking UDP/IPv6 socket on the address and port, scope id = the index of the
// named interface; -1 socket, -2 non-blocking, -3 SO_REUSEADDR, -4 bind. out, when given,
// receives the bound address.
int PTP2_PortItf_T_openSocket(std::span<const std::uint8_t, 16> address, const char* ifName, std::uint16_t port,
                              sockaddr_in6* out);
// Joins the group on the PTP interface (ptpIfaceName) with loopback off, the hop limit and that
// interface for sending; 0, -3 no such interface, -4 membership, -5 loopback, -6 hops,
// -7 interface.
int PTP2_PortItf_T_joinMulticast(int sock, const sockaddr_in6* group);
int PTP2_PortItf_T_epollCreate(int size);
int PTP2_PortItf_T_epollAdd(int set, int sock, std::uint32_t events);
int PTP2_PortItf_T_epollRemove(int set, int sock);
void PTP2_PortItf_T_receiveThread();

namespace ptp2::net {

// How the port interface finds interfaces by name. The system's lookup is the default; tests
// install another for interfaces the host cannot create (VLAN devices).
class IfaceLookup {
 public:
  virtual ~IfaceLookup() = default;
  // The interface index of the name, 0 when there is no such interface.
  virtual unsigned indexOf(const char* name);
  // The hardware address of the named interface, read through sock; false when refused.
  virtual bool hardwareAddress(int sock, const char* name, std::uint8_t (&mac)[6]);
};
// nullptr restores the system's lookup. Install before init.
void setIfaceLookup(IfaceLookup* lookup);

// Where init takes the traffic class it applies to the sockets. Without one installed, the
// clock interface's DSCP (PTP2_ClockItf_T_getDscp), as configured before init.
using DscpSource = std::uint8_t (*)();
void setDscpSource(DscpSource source);

// The module's record, for the clock description, the engine templates and tests.
const PTP2_PortItf_T& portItf();

// What the receive thread does with one datagram read on a slot: copies it into an allocation
// of its own length and posts it as a droppable event (type 0 on slot 0, 42 on slots 1 to 17)
// while the environment runs; releases the copy and backs off 50 ms when the queue refuses.
void deliverDatagram(std::span<const std::uint8_t> datagram, const sockaddr_in6& from, std::uint16_t slot);

}  // namespace ptp2::net
