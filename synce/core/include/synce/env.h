// The SyncE daemon's outside dependencies, gathered in one environment object that main builds
// (synce/real_env.h) and passes in, and that tests replace (synce/testing/fake_env.h): the
// parameter daemon, the process-times tick counter and the packet ports' raw ESMC sockets.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "svc/param_source.h"
#include "svc/tick_source.h"

namespace synce {

// The parameter daemon (svc/param_source.h); the SyncE daemon's reads are ordinary ones.
using ParamSource = svc::ParamSource;

// The process-times clock (svc/tick_source.h).
using TickSource = svc::TickSource;
using CardTickSource = svc::CardTickSource;

// The packet ports' link layer: one raw socket per port for EtherType 0x8809, bound to the
// port's interface and joined to the slow-protocols multicast address.
class EsmcLink {
 public:
  virtual ~EsmcLink() = default;
  // The interface's hardware address; false when no interface has that name.
  virtual bool macAddress(const std::string& ifaceName, std::array<std::uint8_t, 6>& mac) = 0;
  // Opens port's socket on the interface; 0, or -1 after writing the failed step's text on
  // standard error (the socket is then closed).
  virtual int open(int port, const std::string& ifaceName) = 0;
  virtual void close(int port) = 0;
  // Sends one frame on the port; the bytes sent or -1.
  virtual ssize_t send(int port, std::span<const std::uint8_t> frame) = 0;
  // Waits at most timeoutMs (card time) until a frame is readable on a watched port; which
  // ports are readable. Returns the number of readable ports, 0 on time-out, -1 on error.
  virtual int wait(const std::array<bool, 2>& watch, int timeoutMs, std::array<bool, 2>& readable) = 0;
  // Reads one frame of the port (at most out.size() bytes); its length or -1.
  virtual ssize_t receive(int port, std::span<std::uint8_t> out) = 0;
};

struct SsmdEnv {
  ParamSource& params;
  TickSource& ticks;
  EsmcLink& link;
};

}  // namespace synce
