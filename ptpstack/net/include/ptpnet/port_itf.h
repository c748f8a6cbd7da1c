// The PTP stack's network access for general messages: the part every transport shares.
//
// One port interface per daemon (ptp2::net::PortItf), created by its main over the transport of
// its build (UDP/IPv6: ptpnet/udp6_transport.h) and bound with the stack's other objects
// (ptpstack/stack.h); the PTP2_PortItf_T_* operations work on the bound object. This part keeps
// one epoll set over every open slot's sockets and a receive thread (SCHED_FIFO 30) that turns
// every datagram into a droppable event of the daemon's queue (PTP2_Api_postEvent), paced by the
// received-frame count; it keeps the per-port settings the engine's templates need (the MAC
// address of the PTP interface, the hop limit, the traffic class and the VLAN mode). Event
// messages are timestamped and sent by the packet engine; the transport sends the general ones,
// to a client's address on the interface it was learnt on, with two zero trailer octets after
// the message.
//
// Slot i is entry i of the interface table; slot 0 is the multicast slot, which only a build
// that serves multicast opens. The number of slots is the daemon's (its transport is created with
// it), and so is the receive thread's pacing (ReceivePacing, handed to the port interface). Every failure of
// PTP2_PortItf_T_init ends the process with status 255 after closing what it had opened.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ptpstack/message.h"
#include "ptpstack/stack.h"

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

// The shared part's record. Written by init (before the receive thread starts) and close
// (after it has ended); the settings by the management path.
struct PTP2_PortItf_T {
  std::vector<std::uint8_t> slotOpen;  // one flag per slot of the transport, sized when created
  int epollSet;                        // -1 when not created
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

int PTP2_PortItf_T_epollCreate(int size);
int PTP2_PortItf_T_epollAdd(int set, int sock, std::uint32_t events);
int PTP2_PortItf_T_epollRemove(int set, int sock);
void PTP2_PortItf_T_receiveThread();

namespace ptp2::net {

class PortItf;

// How the port interface finds interfaces by name. The system's lookup is the default; tests
// hand their port interface another for interfaces the host cannot create (VLAN devices).
class IfaceLookup {
 public:
  virtual ~IfaceLookup() = default;
  // The interface index of the name, 0 when there is no such interface.
  virtual unsigned indexOf(const char* name);
  // The hardware address of the named interface, read through sock; false when refused.
  virtual bool hardwareAddress(int sock, const char* name, std::uint8_t (&mac)[6]);
};

// How often the receive thread pauses: pauseMs whenever its frame count is a multiple of frames
// (also in passes that received nothing while the count stands on such a value).
struct ReceivePacing {
  std::uint32_t frames;
  std::uint32_t pauseMs;
};

// What a build's transport does under the shared part: its sockets per slot, the datagrams it
// reads and sends, and the traffic class and hop limit it applies to them.
class PortTransport {
 public:
  virtual ~PortTransport() = default;
  // The number of slots, fixed when the transport is created: the rows of the daemon's
  // interface table.
  virtual std::uint16_t slots() const = 0;
  // Opens the slots of the configured interface-table entries, marks them in the record and adds
  // their sockets to its epoll set; a failure calls port.fatal().
  virtual void openSlots(PortItf& port) = 0;
  // Closes the sockets of one open slot, taking them out of the epoll set when asked.
  virtual void closeSlot(PortItf& port, unsigned slot, bool leaveEpoll) = 0;
  // The slot whose socket this is, slots() for none.
  virtual std::uint16_t slotOf(int sock) const = 0;
  // Reads one datagram from the socket and delivers it (deliverFrame); true when one was read.
  // `again`: a read without the socket reported ready, which must not block and which, finding
  // nothing, returns false without a word.
  virtual bool receive(PortItf& port, int sock, std::uint16_t slot, bool again) = 0;
  // Whether a message of its length may go to the slot, the refusal reported when not: by
  // default the bounds above (22 to 1536 octets) for every slot.
  virtual bool acceptsLength(const PTP2_Message& msg, std::uint16_t ifIndex);
  // Sends a general message that passed the shared checks.
  virtual void send(PortItf& port, std::uint16_t portNumber, const PTP2_Message* msg, std::uint16_t ifIndex) = 0;
  // Apply the value to every open slot's sockets: 0, or -1 at the first refusal.
  virtual int applyTrafficClass(PortItf& port, std::uint8_t value) = 0;
  virtual int applyHopLimit(PortItf& port, std::uint8_t value) = 0;
  // The interface lookup changed or the slots closed: forget what was learnt of interfaces.
  virtual void forgetRoutes() = 0;
};

// One daemon's port interface over its transport, with as many slots as the transport has. The
// transport and the lookup must outlive it.
class PortItf {
 public:
  PortItf(PortTransport& transport, const ReceivePacing& pacing);  // the system's interface lookup
  PortItf(PortTransport& transport, IfaceLookup& lookup, const ReceivePacing& pacing);
  PortItf(const PortItf&) = delete;
  PortItf& operator=(const PortItf&) = delete;

  // Opens the slots, applies the clock interface's DSCP (as configured before) and the stored
  // hop limit, and starts the receive thread.
  void init();
  void close();
  void receiveThread();
  void send(std::uint16_t port, const PTP2_Message* msg, std::uint16_t ifIndex);
  int setDscp(std::uint8_t value);
  int setHopLimit(std::uint8_t value);

  std::uint16_t slots() const { return static_cast<std::uint16_t>(itf_.slotOpen.size()); }
  PTP2_PortItf_T& record() { return itf_; }
  const PTP2_PortItf_T& record() const { return itf_; }
  IfaceLookup& lookup() { return *lookup_; }
  PortTransport& transport() { return *transport_; }

  // Marks the stop, closes every open slot's sockets and ends the process with status 255.
  [[noreturn]] void fatal();

 private:
  void readMacAddress();

  PTP2_PortItf_T itf_{};
  PortTransport* transport_;
  IfaceLookup* lookup_;
  ReceivePacing pacing_;
  std::array<epoll_event, PTP2_PORT_ITF_MAX_EVENTS> readyEvents_{};
  // The sockets the last pass read a datagram from, read again before the next wait.
  struct Ready {
    int sock;
    std::uint16_t slot;
  };
  std::array<Ready, PTP2_PORT_ITF_MAX_EVENTS> readAgain_{};
};

// What the receive thread does with one datagram read on a slot of the port: copies it into an
// allocation of its own length and posts it as a droppable event (type 0 on slot 0, 42 on the
// others) with the sender's address while the environment runs; releases the copy and backs off
// 50 ms when the queue refuses. A slot outside the port's is reported and dropped.
void deliverFrame(const PortItf& port, std::span<const std::uint8_t> datagram, const PortAddress& source,
                  std::uint16_t slot);

// Plain progress lines of the daemon's debug mode.
void progress(const char* line);

}  // namespace ptp2::net
