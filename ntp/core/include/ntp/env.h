// The NTP daemon's outside dependencies, gathered in one environment object that main builds
// (RealNtpEnv) and passes in, and that tests replace (ntp/testing/fake_env.h): the parameter
// daemon, the alarm library, the packet engine's control, the NTP programming of the engine
// (templates and the own client), the probe's network path, the FPGA device, the system's
// interfaces, the process-times tick counter and the wall clock.
//
// Every dependency is an interface with one real implementation. A module that needs a further
// dependency adds an interface and a member in a small commit; main and the fake build the whole
// object, so nothing else changes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "svc/alarm_sink.h"
#include "svc/fpga_device.h"
#include "svc/param_source.h"
#include "svc/tick_source.h"

namespace ntp {

// The parameter daemon (svc/param_source.h); the NTP daemon's reads are all high-priority ones.
using ParamSource = svc::ParamSource;

// 0 with the value text read as "%d" (0 when it holds no number), or -1.
inline int readParamInt(ParamSource& source, int id, int ind1, int ind2, int ind3, long* value) {
  return svc::readParamNumber(source, id, ind1, ind2, ind3, value, svc::kHighPriority);
}

// The alarm library (svc/alarm_sink.h).
using AlarmSink = svc::AlarmSink;

// The packet engine's control, NTP variant (the probe family's driver): each operation with the
// driver's result (0, or -1). Before start the guarded operations do nothing and answer 0.
class PacketEngine {
 public:
  virtual ~PacketEngine() = default;
  virtual std::int32_t init(std::uint16_t engine, std::uint8_t extended) = 0;
  virtual std::int32_t start(std::uint8_t transmit, std::uint8_t vlan, std::uint8_t ntpTimebase,
                             std::uint8_t extAddress) = 0;
  virtual std::int32_t stop() = 0;
  virtual std::int32_t pause() = 0;
  virtual std::int32_t releasePause() = 0;
  virtual std::int32_t setActiveEngine(std::uint16_t engine) = 0;
  virtual std::int32_t setResponseLimit(std::uint32_t limit) = 0;
  // The answers of the current second (low 20 bits of the count register); 0 before start.
  virtual std::int32_t getResponseCount(std::uint32_t* count) = 0;
  // Rebuilds the templates on the inactive page: 0 selects that page, 1 pulses the page toggle.
  virtual std::int32_t updateTemplate(std::int32_t kind) = 0;
  // Writes the engine's areas to "/tmp/fpga_mem.txt".
  virtual std::int32_t dumpMemory() = 0;
};

// The NTP daemon's own client of the packet engine (server: its inbound record; probe: the
// remote server it sends requests to).
class NtpClientOps {
 public:
  virtual ~NtpClientOps() = default;
  // Enables (programs) or disables the own client: 0, or -1.
  virtual std::int32_t enableOwnClient(std::uint8_t enable) = 0;
  // Marks the own client as not enabled (start of the service, before enableOwnClient).
  virtual void resetOwnClient() = 0;
  // The own client has a client record in the packet engine.
  virtual bool ownClientProgrammed() = 0;
  // The own client's destination MAC.
  virtual void ownClientMac(std::span<std::uint8_t, 6> mac) = 0;
  // Stores a new destination MAC and reprograms the client: 0, or -1.
  virtual std::int32_t updateOwnClientMac(std::span<const std::uint8_t, 6> mac) = 0;
};

// The probe's network path: the UDP socket for the server's answers and its receiver, the next
// hop's MAC (the neighbour table over IPv6, the ARP cache over IPv4), echo requests, and the
// result lines to the management card. Addresses are in the port records' form (port_record.h:
// the build's address in network order, an IPv4 one in the first four bytes).
class ProbePath {
 public:
  virtual ~ProbePath() = default;
  // Server mode: 0 and nothing. Probe mode: opens the socket and starts the receiver; 0 or -1.
  virtual int portItfInit() = 0;
  virtual void portItfClose() = 0;
  // The next-hop MAC towards an address on port record 0: 0, or -1.
  virtual int getNextHopMac(std::span<const std::uint8_t, 16> destination, std::span<std::uint8_t, 6> mac) = 0;
  // Like getNextHopMac, sending an echo request and looking again on a miss; the MAC is not kept.
  virtual int resolveServerMac(std::span<const std::uint8_t, 16> destination) = 0;
  // One echo request (ICMPv6 or ICMP) through the port's interface, no answer awaited: 0, or -1.
  virtual int pingAddress(std::span<const std::uint8_t, 16> address) = 0;
  // One result line to the management card (printed instead in debug mode): 0, or -1.
  virtual int sendReportLine(std::string_view line) = 0;
};

// "/dev/fpga_pci" (svc/fpga_device.h), opened for one request and closed again: 0, -1 when the
// request failed, or kFpgaUnavailable when the device could not be opened.
inline constexpr int kFpgaUnavailable = -2;
using FpgaDevice = svc::FpgaDevice;

// The system's network interfaces as the start-up reads them.
class NetInterfaces {
 public:
  virtual ~NetInterfaces() = default;
  // The datagram socket of the interface requests (invalid on failure).
  virtual plat::UniqueFd openSocket() = 0;
  // The hardware address of the interface of this name: 0, or -1 when no interface has it.
  virtual int getIfaceMac(int sock, const char* name, std::span<std::uint8_t, 6> mac) = 0;
};

// The process-times clock (svc/tick_source.h).
using TickSource = svc::TickSource;

// The system's time of day.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // Seconds since 1970, or -1 when the time cannot be read.
  virtual std::int64_t unixSeconds() = 0;
};

struct NtpEnv {
  ParamSource& params;
  AlarmSink& alarms;
  PacketEngine& engine;
  NtpClientOps& client;
  ProbePath& probe;
  FpgaDevice& fpga;
  NetInterfaces& net;
  TickSource& ticks;
  WallClock& wall;
};

// The real dependencies, for main. The engine's control and the NTP programming come from the
// parts that build them and are handed in; a null pointer stands for a part not in this program
// yet, whose stand-in answers 0 and does nothing. The probe path's stand-in (for a program without
// the probe) answers as in server mode (nothing to open) and resolves no address.
class RealNtpEnv {
 public:
  RealNtpEnv(PacketEngine* engine, NtpClientOps* client, ProbePath* probe = nullptr);
  ~RealNtpEnv();
  RealNtpEnv(const RealNtpEnv&) = delete;
  RealNtpEnv& operator=(const RealNtpEnv&) = delete;
  NtpEnv& env() { return *env_; }

 private:
  std::unique_ptr<PacketEngine> idleEngine_;
  std::unique_ptr<NtpClientOps> idleClient_;
  std::unique_ptr<ProbePath> idleProbe_;
  std::unique_ptr<FpgaDevice> fpga_;
  std::unique_ptr<NetInterfaces> net_;
  std::unique_ptr<TickSource> ticks_;
  std::unique_ptr<WallClock> wall_;
  std::unique_ptr<NtpEnv> env_;
};

}  // namespace ntp
