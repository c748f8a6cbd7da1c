// The probe daemon's start-up: the settings read from the parameter daemon before the threads
// start (PreParam), the packet engine's start and the unicast request to the grandmaster after
// they run (PostParam), and the request and cancel of the unicast session that the daemon
// repeats later.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>

#include "probe/api.h"
#include "probe/clock_itf.h"
#include "probe/env.h"
#include "probe/iface_select.h"
#include "probe/iface_select6.h"
#include "probe/param_source.h"
#include "probe_build_traits.h"
#include "svc/alarm_sink.h"

namespace probe {

// The build's interface table: IPv6 addressing with the grandmaster's address, or IPv4 texts.
using BuildIfaceTable = std::conditional_t<BuildTraits::kIpv6Interfaces, ProbeIfaceTable6, ProbeIfaceTable>;

// The process-wide flags and settings the daemon's threads share.
struct ProbeDaemonContext {
  std::atomic<std::uint8_t> stop{0};
  bool debug = false;
  bool foreground = false;
  std::uint16_t instance = 0;
  std::uint16_t socketPort = 2;
  bool forwardRecords = false;
  bool backwardRecords = false;
  bool monitorOn = false;
  std::atomic<std::uint8_t> forwardStarted{0};
  std::atomic<std::uint8_t> backwardStarted{0};
  std::atomic<std::uint8_t> monitorStarted{0};
  std::uint32_t runSeconds = 0;
  // The IP builds' padded Delay_Req frames (parameter 1158).
  bool paddedFrames = false;
  std::uint32_t packetRate = 0;
  std::atomic<std::uint8_t> standby{0};
  std::uint8_t alarmInstance = 0;
  std::uint16_t cardSlot = 0;
  std::int32_t roleCheckCounter = -30;
  bool bonded = false;
  bool ptpEnabled = false;
  bool vlanMode = false;
  std::uint16_t activeEngine = 0;
  bool unicastRequestArmed = false;
  bool masterInfoPending = true;
};

// The alarm library (svc/alarm_sink.h): state 1 raises, 0 clears.
using AlarmSink = svc::AlarmSink;

// What the start-up asks of the card besides its parameters.
class StartupSystem : public AlarmSink {
 public:
  virtual ~StartupSystem() = default;
  // The probe interface's MAC (the VLAN sub-interface's, else the base interface's): 0 or -1.
  virtual int getPtpIfaceMac(const BuildIfaceTable& table, bool vlanMode, std::uint8_t* mac) = 0;
  // The layer-2 port interface's settings.
  virtual void storeHopLimit(int hops) = 0;
  virtual void setVlanMode(bool on) = 0;
  // The alarm library: the alarm of this id and instance cleared.
  virtual void clearAlarm(int id, int instance) = 0;
  // The packet engine: 0 or -1.
  virtual int packetEngineInit(std::uint16_t instance) = 0;
  virtual int packetEngineStart(bool ptpEnabled, bool vlanMode) = 0;
  virtual void packetEngineStop() = 0;
  virtual void packetEnginePause() = 0;
  virtual void packetEngineReleasePause() = 0;
  virtual void packetEngineSetResponseLimit(std::uint32_t limit) = 0;
  // The redundancy daemon's flag that this instance's PTP state is ready to move: 0 or below 0.
  virtual int ptpStateDataReady(int instance) = 0;
};

// Messages per second of a log interval: -7 gives 128 ... -1 gives 2, every other value 1.
std::uint32_t logIntervalToPacketRate(int logInterval);
// The eight bytes of a clock identity text ("00:A0:12:FF:..." in hexadecimal fields; more than
// eight fields: the first eight); false with fewer than eight.
bool parseClockIdentity(const std::string& text, std::uint8_t (&out)[8]);

class ProbeStartup {
 public:
  ProbeStartup(ProbeDaemonContext& ctx, ParamSource& params, ProbeClockItf& clock, BuildIfaceTable& table,
               StartupSystem& system, ReportSink& report, ProbeApi& api, Measurement& measurement, PacketEngine& engine)
      : ctx_(ctx),
        params_(params),
        clock_(clock),
        table_(table),
        system_(system),
        report_(report),
        api_(api),
        measurement_(measurement),
        engine_(engine) {
    injectLine = [this](const std::string& line) {
      injectCommandLine(&api_, line.c_str(), static_cast<std::uint32_t>(line.size()), 0);
    };
  }

  // 0, or -1 on any failure (the caller exits).
  int PreParam();
  // 0, or -1 when the packet engine cannot start or the dither setting cannot be read.
  int PostParam();
  // 0 done or nothing to do, -1 when a read failed or the grandmaster's identity text is not a
  // clock identity.
  int requestUnicastFromMaster(int tries);
  int cancelUnicastProbeSession();

  // The command lines go to the engine's interpreter (tests record them).
  std::function<void(const std::string&)> injectLine;
  // Whether the grandmaster can be reached, and the echo that makes the kernel resolve it.
  std::function<int(int iface, const char* address)> reachable;
  std::function<void(const char* address)> sendEcho;
  // The pause between reachability checks and between the two queued lines.
  std::function<void(int ms)> sleepMs;
  // A line that says why the grandmaster's session was refused (standard output by default).
  std::function<void(const std::string&)> errorLine = [](const std::string& line) { std::fputs(line.c_str(), stdout); };

 private:
  // The grandmaster's session as the two command lines carry it.
  struct SessionCommands {
    std::string address;
    std::string clockId;
    long interval = 0;
    std::uint32_t duration = 0;
  };
  // The session's values of the layer-2 probe (always the PTP group) and of the IP probes (the
  // configured grandmaster, or the group in multicast mode): 0, or -1 when a read or a value failed.
  int readLayer2Session(SessionCommands& session);
  // The IPv4 probe takes the grandmaster's address from its parameter, the IPv6 probe from its
  // interface table.
  int readIpSession(SessionCommands& session);
  int read(int id, int i1, int i2, long* value, bool highPriority = false);
  void sendInfoLine(const std::string& line, bool gate);

  ProbeDaemonContext& ctx_;
  ParamSource& params_;
  ProbeClockItf& clock_;
  BuildIfaceTable& table_;
  StartupSystem& system_;
  ReportSink& report_;
  ProbeApi& api_;
  Measurement& measurement_;
  PacketEngine& engine_;
  // A request to the grandmaster is under way.
  std::atomic<bool> requesting_{false};
};

}  // namespace probe
