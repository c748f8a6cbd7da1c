// What every build's probe path does with its probe socket, whatever the address family: the UDP
// socket on port 123 of port record 0's address where the server's answers arrive with the
// kernel's receive time, its receiver thread, the answers' check (ntp/probe_answers.h) and the
// lines' way to the management card. A build's path derives from it and adds what is its address
// family's own: the address the socket binds, the sender of a datagram, and the next hop with its
// echo requests.
//
// A failed set-up of the socket or of its receiver ends the process with status 255. The receiver
// calls the derived path (takeFrom), so a derived path closes the socket in its own destructor.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "ntp/env.h"
#include "ntp/probe_answers.h"
#include "ntp/service_state.h"
#include "platform/fd.h"
#include "platform/thread.h"

namespace ntp {

class ProbeSocketPath : public ProbePath {
 public:
  // The address family's socket.
  struct Family {
    int domain;            // socket()'s domain (AF_INET6, AF_INET)
    int protocol;          // socket()'s protocol
    socklen_t senderSize;  // the family's socket address size: a datagram's sender fills it
    bool nonBlocking;      // O_NONBLOCK on the socket (the receiver reads only after poll() in any case)
    bool traceAddresses;   // the own and the server's address printed when the socket opens
  };

  ProbeSocketPath(NtpServiceState& s, ProbeForward forward, const Family& family);
  ~ProbeSocketPath() override;
  ProbeSocketPath(const ProbeSocketPath&) = delete;
  ProbeSocketPath& operator=(const ProbeSocketPath&) = delete;

  // ProbePath: the socket in probe mode, opened after keepPortAddresses; nothing in server mode.
  int portItfInit() override;
  void portItfClose() override;
  int sendReportLine(std::string_view line) override;

  // Keeps the server's address and the lines' texts of it and of the own address (port record 0):
  // 0, or -1 when the record cannot be read.
  virtual int keepPortAddresses() = 0;

  // Reads one datagram from the probe socket and takes it when its sender is of the family.
  void portItfReceive();

 protected:
  NtpServiceState& state() const { return s_; }
  ProbeAnswers& answers() { return answers_; }

  // The address the socket binds to (port 123 of port record 0's address) and its size: false when
  // the port's address is none of the family.
  virtual bool localAddress(sockaddr_storage& local, socklen_t& size) const = 0;
  // One datagram as the receiver read it, from a sender of the family: true when it was an answer
  // and its line was produced.
  virtual bool takeFrom(std::span<const std::uint8_t> datagram, const sockaddr_storage& from,
                        const KernelRxTime& rx) = 0;
  // A family's socket address put into the storage the socket binds (true, for localAddress), and
  // taken out of the storage of a datagram's sender.
  template <typename SockAddr>
  static bool toStorage(const SockAddr& address, sockaddr_storage& storage, socklen_t& size) {
    static_assert(sizeof(SockAddr) <= sizeof(sockaddr_storage));
    std::memcpy(&storage, &address, sizeof address);
    size = sizeof address;
    return true;
  }
  template <typename SockAddr>
  static SockAddr fromStorage(const sockaddr_storage& storage) {
    SockAddr address{};
    std::memcpy(&address, &storage, sizeof address);
    return address;
  }
  // The answers' check of a datagram whose sender the family has told: true when its line was
  // produced (and handed on).
  bool takeChecked(std::span<const std::uint8_t> datagram, bool fromServer, std::uint16_t fromPort,
                   const KernelRxTime& rx);

 private:
  void receiveLoop();
  int openProbeSocket();
  void failSetup(const char* trace);

  NtpServiceState& s_;
  ProbeForward forward_;
  Family family_;
  plat::UniqueFd socket_;
  plat::JoinableThread receiver_;
  std::atomic<std::uint8_t> receiverStop_{0};
  bool opened_ = false;
  ProbeAnswers answers_;
};

}  // namespace ntp
