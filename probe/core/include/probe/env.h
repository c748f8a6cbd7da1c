// The probe daemon's environment: everything the PTP engine needs from outside it, gathered in
// one object that main builds and passes in and tests replace: the packet engine, the
// measurement and its report lines to the management card, the grandmaster's address
// resolution, the port and timestamp interfaces, the daemon's flags and the clock interface.
#pragma once

#include <cstdint>
#include <string_view>

#include "probe/clock_itf.h"
#include "probe/gm_record.h"
#include "ptpstack/message.h"
#include "ptpstack/timestamp.h"

namespace probe {

// The probe's packet engine (control, grandmaster client, transmit timestamps). Results 0 or -1.
class PacketEngine {
 public:
  virtual ~PacketEngine() = default;
  virtual std::int32_t setDithering(std::uint8_t on) = 0;
  virtual std::int32_t getDithering(std::uint8_t* out) = 0;
  virtual std::int32_t setActiveEngine(std::uint16_t engine) = 0;
  virtual std::int32_t dumpMemory() = 0;
  virtual std::int32_t collectTxTimestamps() = 0;
  virtual void resetTxTimestampCache() = 0;
  // The engine's transmit time of the Delay_Req with this sequenceId: 0 (and the cache row freed)
  // when found, -1 when not.
  virtual std::int32_t getTxTimestamp(std::int32_t sequenceId, std::uint32_t* seconds, std::uint32_t* nanoseconds) = 0;
  // The grandmaster's client record and Delay_Req scheduling; the offsets live in the record.
  virtual std::int32_t clientProgram(PTP2_GmSignalingDS_T& gm, std::int32_t msgType, std::uint8_t forceMacUpdate) = 0;
  virtual std::int32_t clientMsgCancel(PTP2_GmSignalingDS_T& gm, std::int32_t msgType) = 0;
  virtual std::int32_t clientRemove(PTP2_GmSignalingDS_T& gm) = 0;
};

// The measurement: its sample lists and the two console switches of its record lines.
class Measurement {
 public:
  virtual ~Measurement() = default;
  virtual void resetSampleLists() = 0;
  virtual void togglePerPacketOutput() = 0;
  virtual void toggleRecordFormat() = 0;
  // Per-packet lines at all (on at start), and as records (on at start) or debug lines.
  virtual bool perPacketOutput() = 0;
  virtual bool recordFormat() = 0;
  // One sample of the second: t1, t2 (Sync) or t4, t3 (Delay), and the correction in ns.
  virtual void addSyncSample(std::uint32_t aSeconds, std::uint32_t aNanoseconds, std::uint32_t bSeconds,
                             std::uint32_t bNanoseconds, std::int32_t correction) = 0;
  virtual void addDelaySample(std::uint32_t aSeconds, std::uint32_t aNanoseconds, std::uint32_t bSeconds,
                              std::uint32_t bNanoseconds, std::int32_t correction) = 0;
  // The summary of the second (the timer thread, once a second while samples are collected).
  virtual void probeSecondReport() = 0;
};

// Probe report lines to the management card (the text; the NUL goes with it).
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void sendReportLine(std::string_view line) = 0;
};

// The probe interface and the grandmaster's address.
class GrandmasterNet {
 public:
  virtual ~GrandmasterNet() = default;
  // The probe interface row, or -1 when there is none.
  virtual int getIfaceIndex() = 0;
  // Below 0 when the grandmaster cannot be reached from the interface.
  virtual int checkGrandmasterReachable(int iface, const char* address) = 0;
  virtual int grandmasterMacResolver(int iface, const char* address, std::uint8_t* mac, std::uint8_t* sameSubnet) = 0;
  virtual int getIfaceVlan(int iface, std::uint16_t* vlanId, std::uint16_t* priority) = 0;
  virtual void sendIcmpEcho(const char* address) = 0;
  // The echoes that make the kernel resolve a grandmaster whose MAC was not found: by default
  // the one to the grandmaster.
  virtual void echoUnresolvedGrandmaster(const char* address) { sendIcmpEcho(address); }
};

// The stack's port interface (raw socket and receiver) and timestamp interface.
class StackLinks {
 public:
  virtual ~StackLinks() = default;
  virtual void portItfInit() = 0;
  virtual void portItfClose() = 0;
  virtual void timestampItfStart() = 0;
  // Empties the receive-timestamp list.
  virtual void timestampItfInit() = 0;
  virtual void timestampItfDestroy() = 0;
  // The stored time of the message the request names (taken from the store): 1, or 0 when none.
  virtual int popTimestamp(PTP2_Timestamp_T* request) = 0;
  // The port interface's send entry for a built message (the layer-2 build sends nothing).
  virtual void portItfSend(std::uint16_t portNumber, const PTP2_Message& message) = 0;
};

// What the engine reads of the daemon's process-wide flags, the dispatcher's wake-up and the
// daemon's grandmaster set-up, which the engine repeats when its grandmaster is gone.
class DaemonFlags {
 public:
  virtual ~DaemonFlags() = default;
  virtual bool standby() = 0;
  // Forward or backward per-packet records are configured.
  virtual bool recordsConfigured() = 0;
  virtual bool debugMode() = 0;
  virtual void wakeDispatcher() = 0;
  // The per-packet records are sent / samples are collected (armed after the warm-up).
  virtual bool forwardStarted() = 0;
  virtual bool monitorStarted() = 0;
  // Queues the grandmaster and unicast requests of the start-up again.
  virtual void requestUnicastFromMaster(int tries) = 0;
};

struct ProbeEnv {
  PacketEngine& engine;
  Measurement& measurement;
  ReportSink& report;
  GrandmasterNet& net;
  StackLinks& stack;
  DaemonFlags& flags;
  ProbeClockItf& clock;
};

}  // namespace probe
