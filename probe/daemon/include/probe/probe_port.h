// Where the probe's builds differ below the engine: the packet port through which the probe
// meets the network (the layer-2 probe's raw Ethernet socket, the IPv4 probe's UDP sockets or
// its multicast capture) and the build of the packet engine that sends its Delay_Req. A program
// hands its build's pair to the daemon's real parts (real_env.h) once; the parts open, close and
// send through the port and drive the engine through the build, never asking which it is.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "probeengine/probe_build.h"
#include "ptpstack/message.h"
#include "ptpstack/ptp_time.h"

namespace probe {

// The probe interface and clock settings the port opens with, read when the engine starts.
struct ProbePortSetup {
  std::string ifName;     // the active probe interface ("eth2", "eth2.100")
  std::string ifAddress;  // its address text (IPv4, or IPv6 for the IPv6 probe)
  std::uint8_t mcastAddrIndex = 0;
  bool vlanMode = false;
  std::uint16_t vlanId = 0;
  std::uint16_t vlanPriority = 0;
  std::uint8_t dscp = 0;     // the type-of-service byte of what the port sends
  std::uint8_t profile = 0;  // the clock interface's profile byte
  std::array<std::uint8_t, 6> ownMac{};
};

class ProbePort {
 public:
  // One received PTP message, its kernel receive time (nullptr: the message has none) and its
  // sender, on the port's receiver thread.
  using Deliver =
      std::function<void(std::span<const std::uint8_t> message, const PTP2_Time_T* rxTime, const PortAddress& sender)>;

  virtual ~ProbePort() = default;
  // Opens the port's sockets and starts its receiver: 0, or -1 after the failed step's message
  // with nothing left open.
  virtual int open(const ProbePortSetup& setup, Deliver deliver) = 0;
  // Stops the receiver and closes every socket; a second close does nothing.
  virtual void close() = 0;
  // The send entry of every message the engine builds.
  virtual int send(const PTP2_Message& message) = 0;
};

// What a build reads from the running daemon for its engine programming.
class ProbeDaemonView {
 public:
  virtual ~ProbeDaemonView() = default;
  virtual std::uint8_t vlanMode() const = 0;
  virtual std::array<std::uint8_t, 6> macAddress() const = 0;
  virtual std::array<std::uint8_t, 8> clockIdentity() const = 0;
  virtual std::uint8_t domainNumber() const = 0;
  virtual std::uint8_t dscp() const = 0;
  virtual std::uint8_t profile() const = 0;
  // The active probe interface's address text (empty: none).
  virtual std::string ownAddress() const = 0;
  // The engine fills the Delay_Req frame to full size (unicast mode of the IP builds).
  virtual bool paddedFrames() const = 0;
};

// A build's port and packet-engine build, made once for the program's life.
class ProbeBuildParts {
 public:
  virtual ~ProbeBuildParts() = default;
  virtual ProbePort& port() = 0;
  virtual probeengine::ProbeEngineBuild& engineBuild() = 0;
};

using MakeProbeBuild = std::function<std::unique_ptr<ProbeBuildParts>(const ProbeDaemonView& daemon)>;

// The layer-2 probe's pair: the raw Ethernet port (l2_port.h) and the layer-2 engine build.
std::unique_ptr<ProbeBuildParts> makeL2ProbeBuild(const ProbeDaemonView& daemon);

}  // namespace probe
