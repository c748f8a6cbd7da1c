// Recording doubles of the probe's environment for tests: every outside call is noted, results
// are set per test.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "probe/env.h"

namespace probe::testing {

// Control calls go through note(), which keeps them as text in call order, so a test can compare
// whole sequences. getDithering and getTxTimestamp leave no entry in calls; they answer from the
// fields a test sets.
class FakePacketEngine : public PacketEngine {
 public:
  std::int32_t setDithering(std::uint8_t on) override { return note("setDithering " + std::to_string(on)); }
  // The value is written even when getDitheringResult is set to a failure.
  std::int32_t getDithering(std::uint8_t* out) override {
    *out = dithering;
    return getDitheringResult;
  }
  std::int32_t setActiveEngine(std::uint16_t engine) override {
    return note("setActiveEngine " + std::to_string(engine));
  }
  std::int32_t dumpMemory() override { return note("dumpMemory"); }
  std::int32_t collectTxTimestamps() override { return note("collectTxTimestamps"); }
  void resetTxTimestampCache() override { note("resetTxTimestampCache"); }
  // The transmit times the engine captured, by sequenceId; a lookup takes its row.
  std::int32_t getTxTimestamp(std::int32_t sequenceId, std::uint32_t* seconds, std::uint32_t* nanoseconds) override {
    // The first row with the sequenceId wins, so of two rows with the same id the earlier one is
    // taken first and the other stays for the next lookup.
    for (auto it = txTimes.begin(); it != txTimes.end(); ++it) {
      if (it->sequenceId == sequenceId) {
        *seconds = it->seconds;
        *nanoseconds = it->nanoseconds;
        // The erase invalidates the iterator, so the times are copied out before it and the loop
        // is left right after it.
        txTimes.erase(it);
        return 0;
      }
    }
    // The outputs keep what the caller had in them when no row matches.
    return -1;
  }
  std::int32_t clientProgram(PTP2_GmSignalingDS_T& gm, std::int32_t msgType, std::uint8_t force) override {
    // An offset of 0 in the record means that the engine holds no client, so a non-zero value
    // makes the record look programmed until clientRemove clears it. The other offsets are not
    // touched.
    gm.clientRamOffset = 64;
    return note("clientProgram " + std::to_string(msgType) + " " + std::to_string(force));
  }
  // Only noted: the record keeps its clientRamOffset, unlike after clientRemove.
  std::int32_t clientMsgCancel(PTP2_GmSignalingDS_T&, std::int32_t msgType) override {
    return note("clientMsgCancel " + std::to_string(msgType));
  }
  std::int32_t clientRemove(PTP2_GmSignalingDS_T& gm) override {
    gm.clientRamOffset = 0;
    return note("clientRemove");
  }

  // Returns 0 so that an override can record and report success in one statement; for example,
  // clientProgram with type 1 and force 0 adds "clientProgram 1 0".
  std::int32_t note(std::string call) {
    calls.push_back(std::move(call));
    return 0;
  }
  struct TxTime {
    std::int32_t sequenceId;
    std::uint32_t seconds;
    std::uint32_t nanoseconds;
  };
  std::vector<TxTime> txTimes;
  std::vector<std::string> calls;
  std::uint8_t dithering = 0;
  std::int32_t getDitheringResult = 0;
};

// Counts resets and summaries and keeps samples in arrival order. resetSampleLists only counts:
// the two vectors keep their samples, so a test can still inspect them afterwards.
class FakeMeasurement : public Measurement {
 public:
  void resetSampleLists() override { ++resets; }
  void togglePerPacketOutput() override { perPacket = !perPacket; }
  void toggleRecordFormat() override { format = !format; }
  bool perPacketOutput() override { return perPacket; }
  bool recordFormat() override { return format; }
  void addSyncSample(std::uint32_t aS, std::uint32_t aNs, std::uint32_t bS, std::uint32_t bNs,
                     std::int32_t correction) override {
    syncSamples.push_back({aS, aNs, bS, bNs, correction});
  }
  void addDelaySample(std::uint32_t aS, std::uint32_t aNs, std::uint32_t bS, std::uint32_t bNs,
                      std::int32_t correction) override {
    // Same member order as a Sync sample, but by the interface's rule the a pair is t4 and the b
    // pair t3.
    delaySamples.push_back({aS, aNs, bS, bNs, correction});
  }
  void probeSecondReport() override { ++summaries; }
  struct Sample {
    std::uint32_t aSeconds;
    std::uint32_t aNanoseconds;
    std::uint32_t bSeconds;
    std::uint32_t bNanoseconds;
    std::int32_t correction;
    // Lets a test compare a sample, or a whole vector of them, in one expectation.
    bool operator==(const Sample&) const = default;
  };
  int resets = 0;
  int summaries = 0;
  bool perPacket = true;  // both switches are on at start
  bool format = true;
  std::vector<Sample> syncSamples;
  std::vector<Sample> delaySamples;
};

class FakeReportSink : public ReportSink {
 public:
  // Copies the text, because the view need not outlive the call.
  void sendReportLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Answers from fields set by the test and ignores the interface index it is given.
// echoUnresolvedGrandmaster is not overridden, so its echo also arrives in echoes through
// sendIcmpEcho.
class FakeGrandmasterNet : public GrandmasterNet {
 public:
  int getIfaceIndex() override { return iface; }
  int checkGrandmasterReachable(int, const char* address) override {
    checked.emplace_back(address);
    return reachable;
  }
  int grandmasterMacResolver(int, const char*, std::uint8_t* out, std::uint8_t* sameSubnet) override {
    // Counts failed attempts too, so a test can see retries.
    ++resolves;
    // A negative resolveResult leaves the MAC and the subnet flag untouched; with 0 or more the
    // six bytes of mac are copied and the grandmaster is reported as on the same subnet.
    if (resolveResult >= 0) {
      for (int i = 0; i < 6; ++i) {
        out[i] = mac[i];
      }
      *sameSubnet = 1;
    }
    return resolveResult;
  }
  int getIfaceVlan(int, std::uint16_t* id, std::uint16_t* priority) override {
    *id = vlanId;
    *priority = vlanPriority;
    // Both outputs are already written here, even when vlanResult reports a failure.
    return vlanResult;
  }
  void sendIcmpEcho(const char* address) override { echoes.emplace_back(address); }

  int iface = 0;
  int reachable = 0;
  int resolveResult = 0;
  std::array<std::uint8_t, 6> mac{0x00, 0xA0, 0x12, 0x34, 0x56, 0x78};
  std::uint16_t vlanId = 0;
  std::uint16_t vlanPriority = 0;
  int vlanResult = 0;
  int resolves = 0;
  std::vector<std::string> echoes;
  // The addresses whose reachability was asked.
  std::vector<std::string> checked;
};

// Counts the lifecycle calls and keeps timestamps and sent messages in vectors. timestampItfInit
// only counts here and does not empty times, so times stored before it remain available.
class FakeStackLinks : public StackLinks {
 public:
  void portItfInit() override { ++portItfInits; }
  void portItfClose() override { ++portItfCloses; }
  void timestampItfStart() override { ++timestampStarts; }
  void timestampItfInit() override { ++timestampInits; }
  void timestampItfDestroy() override { ++timestampDestroys; }
  // The stored receive and transmit times; a request takes the one that matches it.
  int popTimestamp(PTP2_Timestamp_T* request) override {
    for (auto it = times.begin(); it != times.end(); ++it) {
      // The stack's own match function decides, so a request is matched by the same rule as in the
      // program; the first matching entry is used.
      if (PTP2_Timestamp_T_match(&*it, request) != 0) {
        // Only the time is filled in; the entry is then removed, so a second identical request
        // gets 0 unless the time was stored twice.
        request->time = it->time;
        times.erase(it);
        return 1;
      }
    }
    return 0;
  }
  // Stores the time of a message: its source identity, sequenceId and the local port.
  void storeTime(const std::uint8_t (&clock)[8], std::uint16_t portNumber, std::uint16_t sequenceId, PTP2_Time_T time,
                 std::uint16_t localPort = 1) {
    PTP2_Timestamp_T t{};
    std::copy(std::begin(clock), std::end(clock), t.sourceClockIdentity);
    t.sourcePortNumber = portNumber;
    t.sequenceId = sequenceId;
    t.localPort = localPort;
    t.time = time;
    times.push_back(t);
  }
  void portItfSend(std::uint16_t portNumber, const PTP2_Message& message) override {
    // Copies dataLength bytes out of the message, so the record stays valid when the sender reuses
    // its buffer.
    sent.push_back({portNumber, std::vector<std::uint8_t>(message.data, message.data + message.dataLength),
                    message.messageType, message.flag, message.address});
  }
  struct Sent {
    std::uint16_t portNumber;
    std::vector<std::uint8_t> bytes;
    std::uint8_t messageType;
    std::uint8_t flag;
    PortAddress address;
  };
  std::vector<PTP2_Timestamp_T> times;
  std::vector<Sent> sent;
  int portItfInits = 0;
  int portItfCloses = 0;
  int timestampStarts = 0;
  int timestampInits = 0;
  int timestampDestroys = 0;
};

// The defaults describe a running daemon past its warm-up: not on standby, records configured,
// forwarding and monitoring started. Wake-ups are counted and do not wake anything.
class FakeDaemonFlags : public DaemonFlags {
 public:
  bool standby() override { return isStandby; }
  bool recordsConfigured() override { return records; }
  bool debugMode() override { return debug; }
  void wakeDispatcher() override { ++wakes; }
  bool forwardStarted() override { return forwarding; }
  bool monitorStarted() override { return monitoring; }
  // Keeps the tries argument of each call; no request is queued.
  void requestUnicastFromMaster(int tries) override { masterRequests.push_back(tries); }
  bool forwarding = true;
  bool monitoring = true;
  std::vector<int> masterRequests;
  bool isStandby = false;
  bool records = true;
  bool debug = false;
  int wakes = 0;
};

// The clock interface with the hardware-drift hook recorded.
class RecordingClock : public ProbeClockItf {
 public:
  int PTP2_ClockItf_T_setHardwareDrift(std::uint32_t magnitude, std::uint8_t sign) override {
    drifts.push_back({magnitude, sign});
    // The drift is recorded whatever result the test has chosen for the hook.
    return hookResult;
  }
  struct Drift {
    std::uint32_t magnitude;
    std::uint8_t sign;
    bool operator==(const Drift&) const = default;
  };
  // Replaces the hardware read with now, which stands still until the test changes it.
  int PTP2_ClockItf_T_getTime(PTP2_Time_T* out) override {
    *out = now;
    return 0;
  }
  std::vector<Drift> drifts;
  int hookResult = 1;
  PTP2_Time_T now{1000, 5, 1};
};

// Owns one of each double and the ProbeEnv that refers to them. Code under test gets env, while
// the test sets and inspects the doubles directly. Pass this object by reference: the env in a
// copy would still refer to the doubles of the original.
struct FakeProbeEnv {
  FakePacketEngine engine;
  FakeMeasurement measurement;
  FakeReportSink report;
  FakeGrandmasterNet net;
  FakeStackLinks stack;
  FakeDaemonFlags flags;
  RecordingClock clock;
  // Declared last so that the doubles exist before the references bind; the order in the braces
  // must follow the member order of ProbeEnv.
  ProbeEnv env{engine, measurement, report, net, stack, flags, clock};
};

}  // namespace probe::testing
