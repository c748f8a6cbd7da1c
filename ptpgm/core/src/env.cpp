/*
 * Builds the set of services the daemon runs on: thin adapters pass the engine, alarm and stack
 * interfaces on to the driver, the alarm library and the PTP stack. RealEnv owns these objects and
 * gathers them, together with the platform's clock and runner, in one GmEnv. They are built from
 * the bottom up, with the transport under the port and the port under the stack services. The
 * check of unicast senders can be connected later, through a link that exists from the start.
 */
#include "ptpgm/env.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "korv_alarm.h"
#include "platform/fpga.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/control.h"
#include "ptpengine/fpga_access.h"
#include "ptpgm/stack_build.h"
#include "ptpnet/port_itf.h"
#include "ptpnet/timestamp_itf.h"
#include "ptpnet/udp4_transport.h"
#include "ptpnet/udp6_transport.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {
namespace {

// The two kinds of event take different routes: plain ones go through the service library's sink,
// those with data straight to the C function.
class LibraryAlarmSink : public AlarmSink {
 public:
  int sendEvent(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) override {
    return svc::libraryAlarmSink().sendEvent(id, instance, state, value);
  }
  int sendEventWithData(std::uint32_t id, std::uint32_t instance, std::uint32_t state,
                        std::span<const std::uint8_t> data) override {
    // The C function takes the length as an int, so the data must not be longer than an int can
    // hold.
    return send_event_with_data(id, instance, state, data.data(), static_cast<int>(data.size()));
  }
};

// Holds no data of its own; what an engine call changes is kept behind the driver's functions. Two
// instances, such as RealEnv's and the one from driverPacketEngine, therefore act on the same
// engine.
class DriverPacketEngine : public PacketEngine {
 public:
  // The reflector flag is not passed on as it is: engineBuild turns it into the build description
  // the driver expects.
  std::int32_t init(std::uint16_t engine, std::uint8_t extended, std::uint8_t reflector) override {
    return ptpengine::packetEngineInit(engine, extended, engineBuild(reflector));
  }
  std::int32_t start(std::uint8_t transmit, std::uint8_t vlan, std::uint8_t ntpTimebase,
                     std::uint8_t extAddress) override {
    return ptpengine::packetEngineStart(transmit, vlan, ntpTimebase, extAddress);
  }
  std::int32_t stop() override { return ptpengine::packetEngineStop(); }
  std::int32_t pause() override { return ptpengine::packetEnginePause(); }
  std::int32_t releasePause() override { return ptpengine::packetEngineReleasePause(); }
  std::int32_t setActiveEngine(std::uint16_t engine) override { return ptpengine::packetEngineSetActiveEngine(engine); }
  std::int32_t setDithering(std::uint8_t on) override { return ptpengine::packetEngineSetDithering(on); }
  std::int32_t getDithering(std::uint8_t* out) override { return ptpengine::packetEngineGetDithering(out); }
  std::int32_t clientProgram(ptpengine::PacketEngineClient& client, std::int32_t msgType,
                             std::uint8_t forceMac) override {
    return ptpengine::packetEngineClientProgram(client, msgType, forceMac);
  }
  std::int32_t clientMsgCancel(ptpengine::PacketEngineClient& client, std::int32_t msgType) override {
    return ptpengine::packetEngineClientMsgCancel(client, msgType);
  }
  std::int32_t clientRemove(ptpengine::PacketEngineClient& client) override {
    return ptpengine::packetEngineClientRemove(client);
  }
  std::int32_t updateTemplate(std::int32_t switchMode, const ptpengine::TemplateDaemonValues& values) override {
    return ptpengine::packetEngineUpdateTemplate(switchMode, values);
  }
  // This and engineReadReg end in different driver functions, so one cannot stand in for the
  // other.
  std::int32_t readReg(std::uint32_t address, std::uint32_t* out) override { return ptpengine::readReg(address, out); }
  std::int32_t engineReadReg(std::uint32_t address, std::uint32_t* out) override {
    return ptpengine::packetEngineReadReg(address, out);
  }
  std::int32_t engineWriteReg(std::uint32_t address, std::uint32_t value) override {
    return ptpengine::packetEngineWriteReg(address, value);
  }
  std::int32_t readClientSequences(std::uint32_t offset, std::uint8_t extended, std::uint32_t* out) override {
    return ptpengine::packetEngineReadClientSequences(offset, extended, out);
  }
  std::int32_t setResponseLimit(std::uint32_t limit) override { return ptpengine::packetEngineSetResponseLimit(limit); }
  // Takes the sync correction alone. The delay correction travels in the values given to
  // updateTemplate.
  std::int32_t setCorrection(std::int32_t syncCorrection) override {
    return ptpengine::packetEngineSetCorrection(syncCorrection);
  }
  std::int32_t printBases() override { return ptpengine::packetEnginePrintBases(); }
  std::int32_t dumpMemory() override { return ptpengine::packetEngineDumpMemory(); }
  std::uint32_t clientRecordSize() override { return ptpengine::getClientRecordSize(); }
  std::uint32_t started() override { return ptpengine::packetEngineStarted(); }
  std::uint32_t cancelCount() override { return ptpengine::packetEngineCancelCount(); }
  std::uint32_t removeCount() override { return ptpengine::packetEngineRemoveCount(); }
};

// Mixes two kinds of target: the clock and timestamp calls go to functions that take no object,
// while the port calls go to the PortItf given at construction. That port is borrowed and must
// outlive this object.
class RealStackServices : public StackServices {
 public:
  explicit RealStackServices(ptp2::net::PortItf& port) : port_(port) {}
  void clockInit() override { PTP2_ClockItf_T_init(); }
  void clockStart() override { PTP2_ClockItf_T_start(); }
  void clockReinit() override { PTP2_ClockItf_T_reinit(); }
  void clockDestroy() override { PTP2_ClockItf_T_destroy(); }
  void resetServo() override { PTP2_ClockItf_T_resetServo(); }
  void buildDescription() override { PTP2_ClockItf_T_buildDescription(); }
  void freeDescription() override { PTP2_ClockItf_T_freeDescription(); }
  int timestampStart() override { return PTP2_TimestampItf_T_start(); }
  void timestampInit() override { PTP2_TimestampItf_T_init(); }
  void timestampDestroy() override { PTP2_TimestampItf_T_destroy(); }
  void portInit() override { port_.init(); }
  // Does nothing on purpose of the sequence: a re-initialisation still makes this call between the
  // timestamp and servo steps, and the port keeps the state it had.
  void portReinit() override {}
  void portClose() override { port_.close(); }
  int clockEnablePort(std::uint8_t enable) override { return PTP2_ClockItf_T_enablePort(enable); }
  void clockHoldoverTick() override { PTP2_ClockItf_T_holdoverTick(); }
  void portSend(std::uint16_t port, const PTP2_Message* msg, std::uint16_t ifIndex) override {
    port_.send(port, msg, ifIndex);
  }
  int portSetDscp(std::uint8_t value) override { return port_.setDscp(value); }
  int portSetHopLimit(std::uint8_t value) override { return port_.setHopLimit(value); }
  // Writes the record and nothing more, whereas portSetHopLimit goes through the port's setter and
  // returns its result. portHopLimit reads this same record.
  void portStoreHopLimit(std::uint8_t value) override { port_.record().hopLimit = value; }
  std::uint8_t portHopLimit() override { return port_.record().hopLimit; }
  // Any non-zero flag is stored as 1, so 4 reads back as 1.
  void portSetVlanMode(std::uint8_t flag) override { port_.record().vlanMode = flag != 0 ? 1 : 0; }
  std::uint8_t portVlanMode() override { return port_.record().vlanMode; }
  ptp2::net::PortItf& portItf() override { return port_; }

 private:
  ptp2::net::PortItf& port_;
};

}  // namespace

// The engine is created on the first call, which the language makes safe between threads, and
// lives until the program ends. Callers may keep the reference and must not delete it.
PacketEngine& driverPacketEngine() {
  // Stateless: every call reaches the driver bound at that moment.
  static DriverPacketEngine engine;
  return engine;
}

// The learning's check of unicast senders, set once main has it.
class RealEnv::ReachabilityLink : public ptp2::net::ClientReachability {
 public:
  // Atomic because the target may be set while the transport is already asking from another
  // thread.
  std::atomic<ptp2::net::ClientReachability*> target{nullptr};
  int checkClientReachable(std::uint16_t slot, const char* address, int retries) override {
    // Loaded once into a local, so the null test and the call use the same pointer even if the
    // target changes in between. With no target the answer is 0.
    ptp2::net::ClientReachability* t = target.load();
    return t != nullptr ? t->checkClientReachable(slot, address, retries) : 0;
  }
};

namespace {

// The port's transport of the build's address family.
std::unique_ptr<ptp2::net::PortTransport> buildTransport(ptp2::net::ClientReachability& reachability) {
  // Outside a template, if constexpr still compiles both branches, so both transports must build
  // for either address family. Any version other than 4 takes the UDP over IPv6 branch, which has
  // no use for the reachability check.
  if constexpr (BuildTraits::kIpVersion == 4) {
    return std::make_unique<ptp2::net::Udp4Transport>(kPortSlots, reachability);
  } else {
    (void)reachability;
    // The reflector builds serve the PTP group on slot 0 when row 0 is enabled.
    return std::make_unique<ptp2::net::Udp6Transport>(kPortSlots, BuildTraits::kReflector);
  }
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list.
// Each argument that dereferences another member needs that member declared earlier: reachability_
// before transport_, then port_, then stack_, with env_ after everything it is made from. The
// clock and the runner belong to the platform and are not owned here.
RealEnv::RealEnv()
    : alarms_(std::make_unique<LibraryAlarmSink>()),
      engine_(std::make_unique<DriverPacketEngine>()),
      reachability_(std::make_unique<ReachabilityLink>()),
      transport_(buildTransport(*reachability_)),
      port_(std::make_unique<ptp2::net::PortItf>(*transport_, kReceivePacing)),
      stack_(std::make_unique<RealStackServices>(*port_)),
      fpga_(std::make_unique<svc::CardFpgaDevice>()),
      ticks_(std::make_unique<CardTickSource>()),
      identities_(std::make_unique<FileIdentityMemory>()),
      env_(std::make_unique<GmEnv>(
          GmEnv{*alarms_, *engine_, *stack_, *fpga_, *ticks_, plat::clock(), plat::runner(), *identities_})) {}

// Defined here because ReachabilityLink is complete only in this source file, and destroying a
// unique_ptr needs the complete type.
RealEnv::~RealEnv() = default;

// May be called after construction, with the transport already holding the link. The object is not
// owned and must stay alive while it is set; null brings back the answer 0. In builds for IPv6 the
// transport was not given the link, so the setting has no effect on it.
void RealEnv::setClientReachability(ptp2::net::ClientReachability* reachability) {
  reachability_->target.store(reachability);
}

}  // namespace ptpgm
