// The grandmaster daemon's outside dependencies, gathered in one environment object that main
// builds (RealEnv) and passes in, and that tests replace (ptpgm/testing/fake_env.h): the alarm
// library, the packet-engine driver, the PTP stack's lifecycle hooks (clock, timestamp and port
// interfaces), the FPGA device, the process-times tick counter, the card clock, the command
// runner and the card's memory of earlier clock identities.
//
// Every dependency is an interface with one real implementation here. A module that needs a
// further dependency adds an interface and a member in a small commit; main and the fake build
// the whole object, so nothing else changes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/clock.h"
#include "platform/cmd.h"
#include "ptpgm/identity_memory.h"
#include "svc/alarm_sink.h"
#include "svc/fpga_device.h"
#include "svc/tick_source.h"

namespace ptpengine {
struct PacketEngineClient;
struct TemplateDaemonValues;
}  // namespace ptpengine
namespace ptp2::net {
class PortItf;
class PortTransport;
class ClientReachability;
}  // namespace ptp2::net
struct PTP2_Message;

namespace ptpgm {

// The alarm library (svc/alarm_sink.h) with the event that carries a block of data, which only
// the grandmaster sends (send_event_with_data).
class AlarmSink : public svc::AlarmSink {
 public:
  virtual int sendEventWithData(std::uint32_t id, std::uint32_t instance, std::uint32_t state,
                                std::span<const std::uint8_t> data) = 0;
};

// The packet-engine driver (ptpengine/control.h), one operation each, same results.
class PacketEngine {
 public:
  virtual ~PacketEngine() = default;
  virtual std::int32_t init(std::uint16_t engine, std::uint8_t extended, std::uint8_t reflector) = 0;
  virtual std::int32_t start(std::uint8_t transmit, std::uint8_t vlan, std::uint8_t ntpTimebase,
                             std::uint8_t extAddress) = 0;
  virtual std::int32_t stop() = 0;
  virtual std::int32_t pause() = 0;
  virtual std::int32_t releasePause() = 0;
  virtual std::int32_t setActiveEngine(std::uint16_t engine) = 0;
  virtual std::int32_t setDithering(std::uint8_t on) = 0;
  virtual std::int32_t getDithering(std::uint8_t* out) = 0;
  virtual std::int32_t clientProgram(ptpengine::PacketEngineClient& client, std::int32_t msgType,
                                     std::uint8_t forceMac) = 0;
  virtual std::int32_t clientMsgCancel(ptpengine::PacketEngineClient& client, std::int32_t msgType) = 0;
  virtual std::int32_t clientRemove(ptpengine::PacketEngineClient& client) = 0;
  // Rebuilds the templates with the daemon's values (priorities, domain, corrections) as the
  // caller holds them; 0 selects the other template page explicitly, non-zero pulses the page
  // toggle.
  virtual std::int32_t updateTemplate(std::int32_t switchMode, const ptpengine::TemplateDaemonValues& values) = 0;
  virtual std::int32_t readReg(std::uint32_t address, std::uint32_t* out) = 0;        // at once, started or not
  virtual std::int32_t engineReadReg(std::uint32_t address, std::uint32_t* out) = 0;  // once started
  virtual std::int32_t engineWriteReg(std::uint32_t address, std::uint32_t value) = 0;
  virtual std::int32_t readClientSequences(std::uint32_t offset, std::uint8_t extended, std::uint32_t* out) = 0;
  virtual std::int32_t setResponseLimit(std::uint32_t limit) = 0;
  virtual std::int32_t setCorrection(std::int32_t syncCorrection) = 0;
  virtual std::int32_t printBases() = 0;
  virtual std::int32_t dumpMemory() = 0;
  virtual std::uint32_t clientRecordSize() = 0;
  virtual std::uint32_t started() = 0;
  virtual std::uint32_t cancelCount() = 0;
  virtual std::uint32_t removeCount() = 0;
};

// The packet-engine driver bound to its request names (ptpengine/driver.h), as RealEnv hands it
// to GmEnv; for the modules whose callers carry no environment.
PacketEngine& driverPacketEngine();

// What the engine environment starts and stops of the PTP stack: the clock interface's hooks
// and description, the timestamp interface (its reader thread) and the port interface (its
// sockets and receive thread, over the build's transport), and the port settings the daemon
// keeps.
class StackServices {
 public:
  virtual ~StackServices() = default;
  virtual void clockInit() = 0;
  virtual void clockStart() = 0;
  virtual void clockReinit() = 0;
  virtual void clockDestroy() = 0;
  virtual void resetServo() = 0;
  virtual void buildDescription() = 0;
  virtual void freeDescription() = 0;
  virtual int timestampStart() = 0;
  virtual void timestampInit() = 0;
  virtual void timestampDestroy() = 0;
  virtual void portInit() = 0;
  virtual void portReinit() = 0;
  virtual void portClose() = 0;
  // Non-zero releases the packet engine's pause, zero pauses it (PTP2_ClockItf_T_enablePort).
  virtual int clockEnablePort(std::uint8_t enable) = 0;
  // The clock interface's once-a-second holdover tick (PTP2_ClockItf_T_holdoverTick).
  virtual void clockHoldoverTick() = 0;
  // Sends a general message to msg->address on that interface (PTP2_PortItf_T_send).
  virtual void portSend(std::uint16_t port, const PTP2_Message* msg, std::uint16_t ifIndex) = 0;
  // The port settings: traffic class and hop limit applied to the open sockets (0, or -1 when
  // refused), the hop limit stored for the next init, and the VLAN mode.
  virtual int portSetDscp(std::uint8_t value) = 0;
  virtual int portSetHopLimit(std::uint8_t value) = 0;
  virtual void portStoreHopLimit(std::uint8_t value) = 0;
  virtual std::uint8_t portHopLimit() = 0;
  virtual void portSetVlanMode(std::uint8_t flag) = 0;
  virtual std::uint8_t portVlanMode() = 0;
  // The port interface object, for the stack's binding (its plain operations work on it).
  virtual ptp2::net::PortItf& portItf() = 0;
};

// "/dev/fpga_pci" (svc/fpga_device.h): one request with its argument; the result of the request.
using FpgaDevice = svc::FpgaDevice;

// The process-times clock (svc/tick_source.h).
using TickSource = svc::TickSource;
using CardTickSource = svc::CardTickSource;

struct GmEnv {
  AlarmSink& alarms;
  PacketEngine& engine;
  StackServices& stack;
  FpgaDevice& fpga;
  TickSource& ticks;
  plat::Clock& clock;
  plat::CommandRunner& runner;
  IdentityMemory& identities;
};

// The real dependencies, for main.
class RealEnv {
 public:
  RealEnv();
  ~RealEnv();
  RealEnv(const RealEnv&) = delete;
  RealEnv& operator=(const RealEnv&) = delete;
  GmEnv& env() { return *env_; }
  // The IPv4 transport asks address learning about each unicast sender: main hands it the
  // learning's check once that exists (until then every sender is taken as reachable).
  void setClientReachability(ptp2::net::ClientReachability* reachability);

 private:
  class ReachabilityLink;
  std::unique_ptr<AlarmSink> alarms_;
  std::unique_ptr<PacketEngine> engine_;
  std::unique_ptr<ReachabilityLink> reachability_;
  std::unique_ptr<ptp2::net::PortTransport> transport_;
  std::unique_ptr<ptp2::net::PortItf> port_;
  std::unique_ptr<StackServices> stack_;
  std::unique_ptr<FpgaDevice> fpga_;
  std::unique_ptr<TickSource> ticks_;
  std::unique_ptr<IdentityMemory> identities_;
  std::unique_ptr<GmEnv> env_;
};

}  // namespace ptpgm
