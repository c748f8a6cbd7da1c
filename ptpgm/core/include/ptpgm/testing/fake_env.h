// Test doubles of the grandmaster's outside dependencies: every call recorded, every result
// settable. FakeEnv builds the whole environment object over them, with a virtual clock that
// it installs as the card clock for its lifetime (the stack's semaphores and sleeps use it).
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/cmd.h"
#include "ptpengine/sources.h"
#include "ptpgm/env.h"
#include "ptpgm/stack_build.h"
#include "ptpnet/port_itf.h"
#include "ptpnet/udp6_transport.h"
#include "ptpstack/message.h"
#include "svc/testing/fake_tick_source.h"

namespace ptpgm::testing {

// Both send methods append to the one list calls_, so a test sees plain events and data events in
// the order they arrived, whichever thread sent them.
class FakeAlarms : public AlarmSink {
 public:
  // A plain event leaves data empty and a data event leaves value at 0. A plain event with value 0
  // therefore compares equal to a data event with an empty block and the same three numbers.
  struct Call {
    std::uint32_t id;
    std::uint32_t instance;
    std::uint32_t state;
    std::uint32_t value;
    std::vector<std::uint8_t> data;
    bool operator==(const Call&) const = default;
  };
  int result = 0;

  int sendEvent(std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({id, instance, state, value, {}});
    return result;
  }
  int sendEventWithData(std::uint32_t id, std::uint32_t instance, std::uint32_t state,
                        std::span<const std::uint8_t> data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({id, instance, state, 0, {data.begin(), data.end()}});
    return result;
  }
  // Returns a copy taken under the lock, so a test can walk through it while daemon threads go on
  // sending.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// Records each driver call as a line ("updateTemplate 0", "setActiveEngine 1", ...).
class FakePacketEngine : public PacketEngine {
 public:
  // What each call that goes through note() returns. A non-zero value does not hold back output
  // arguments: getDithering and the register reads fill *out first and return this afterwards.
  std::int32_t result = 0;
  // Handed out by getDithering. setDithering only records its argument and does not change this
  // field, so a test that expects the bit to read back sets it here.
  std::uint8_t dithering = 0;
  // Handed out by started(). The fake's start() and stop() leave it alone, so a test that needs a
  // started engine sets it to non-zero itself.
  std::uint32_t isStarted = 0;
  // The sequence word every client record reads (Sync id above, Announce id below).
  std::uint32_t sequences = 0;

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // The daemon's values the last template update was handed.
  ptpengine::TemplateDaemonValues templateValues() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return templateValues_;
  }

  std::int32_t init(std::uint16_t engine, std::uint8_t extended, std::uint8_t reflector) override {
    return note("init", engine, extended, reflector);
  }
  std::int32_t start(std::uint8_t transmit, std::uint8_t vlan, std::uint8_t ntpTimebase,
                     std::uint8_t extAddress) override {
    return note("start", transmit, vlan, ntpTimebase, extAddress);
  }
  std::int32_t stop() override { return note("stop"); }
  std::int32_t pause() override { return note("pause"); }
  std::int32_t releasePause() override { return note("releasePause"); }
  std::int32_t setActiveEngine(std::uint16_t engine) override { return note("setActiveEngine", engine); }
  std::int32_t setDithering(std::uint8_t on) override { return note("setDithering", on); }
  std::int32_t getDithering(std::uint8_t* out) override {
    *out = dithering;
    return note("getDithering");
  }
  // The client record is ignored and leaves no trace in the line. Programming message type 11 with
  // forceMac 0 records "clientProgram 11 0" for whichever client was passed.
  std::int32_t clientProgram(ptpengine::PacketEngineClient&, std::int32_t msgType, std::uint8_t forceMac) override {
    return note("clientProgram", msgType, forceMac);
  }
  std::int32_t clientMsgCancel(ptpengine::PacketEngineClient&, std::int32_t msgType) override {
    return note("clientMsgCancel", msgType);
  }
  std::int32_t clientRemove(ptpengine::PacketEngineClient&) override { return note("clientRemove"); }
  std::int32_t updateTemplate(std::int32_t switchMode, const ptpengine::TemplateDaemonValues& values) override {
    {
      // The inner block releases mutex_ before note() locks it again. std::mutex is not recursive,
      // so holding it across the call would hang the test.
      std::lock_guard<std::mutex> lock(mutex_);
      templateValues_ = values;
    }
    return note("updateTemplate", switchMode);
  }
  std::int32_t readReg(std::uint32_t address, std::uint32_t* out) override {
    *out = 0;
    return note("readReg", address);
  }
  std::int32_t engineReadReg(std::uint32_t address, std::uint32_t* out) override {
    *out = 0;
    return note("engineReadReg", address);
  }
  std::int32_t engineWriteReg(std::uint32_t address, std::uint32_t value) override {
    return note("engineWriteReg", address, value);
  }
  std::int32_t readClientSequences(std::uint32_t offset, std::uint8_t extended, std::uint32_t* out) override {
    *out = sequences;
    return note("readClientSequences", offset, extended);
  }
  std::int32_t setResponseLimit(std::uint32_t limit) override { return note("setResponseLimit", limit); }
  std::int32_t setCorrection(std::int32_t syncCorrection) override { return note("setCorrection", syncCorrection); }
  std::int32_t printBases() override { return note("printBases"); }
  std::int32_t dumpMemory() override { return note("dumpMemory"); }
  // These last four answer without adding a line to calls_, so code that polls them does not
  // disturb the recorded sequence a test compares.
  std::uint32_t clientRecordSize() override { return 56; }
  std::uint32_t started() override { return isStarted; }
  std::uint32_t cancelCount() override { return 0; }
  std::uint32_t removeCount() override { return 0; }

 private:
  // The fold appends a space and the number for each argument from left to right, so start(1, 0,
  // 0, 1) becomes "start 1 0 0 1" and a call without arguments is just its name. The cast to long
  // long keeps the sign and prints in decimal: setCorrection(-5) gives "setCorrection -5", and a
  // register address 0x10 appears as 16.
  template <class... A>
  std::int32_t note(const char* name, A... args) {
    std::string line = name;
    ((line += " " + std::to_string(static_cast<long long>(args))), ...);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(line);
    return result;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  ptpengine::TemplateDaemonValues templateValues_;
};

// The lifecycle hooks only record their names, while the port settings work on a real PortItf, so
// a value stored through them can be read back. Settings calls are not recorded in calls_; a test
// checks them through the getters or portItf().
class FakeStack : public StackServices {
 public:
  int enablePortResult = 0;

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  void clockInit() override { note("clockInit"); }
  void clockStart() override { note("clockStart"); }
  void clockReinit() override { note("clockReinit"); }
  void clockDestroy() override { note("clockDestroy"); }
  void resetServo() override { note("resetServo"); }
  void buildDescription() override { note("buildDescription"); }
  void freeDescription() override { note("freeDescription"); }
  int timestampStart() override {
    note("timestampStart");
    return 0;
  }
  void timestampInit() override { note("timestampInit"); }
  void timestampDestroy() override { note("timestampDestroy"); }
  void portInit() override { note("portInit"); }
  void portReinit() override { note("portReinit"); }
  void portClose() override { note("portClose"); }
  int clockEnablePort(std::uint8_t enable) override {
    note(std::string("clockEnablePort ") + std::to_string(enable));
    return enablePortResult;
  }
  void clockHoldoverTick() override { note("clockHoldoverTick"); }
  // Records "portSend <port> <ifIndex> <length>" and keeps a copy of the message octets.
  void portSend(std::uint16_t port, const PTP2_Message* msg, std::uint16_t ifIndex) override {
    // note() takes and releases mutex_ itself, so it has to come before the lock below. With
    // several threads sending at once, the order of the lines in calls_ can therefore differ from
    // the order in sent_.
    note("portSend " + std::to_string(port) + " " + std::to_string(ifIndex) + " " + std::to_string(msg->dataLength));
    std::lock_guard<std::mutex> lock(mutex_);
    // The octets and the address are pushed under one lock, so entry i of sent_ and entry i of
    // destinations_ belong to the same message.
    sent_.emplace_back(msg->data, msg->data + msg->dataLength);
    destinations_.push_back(msg->address);
  }
  std::vector<std::vector<std::uint8_t>> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // The address each sent message was handed over with, in the same order.
  std::vector<PortAddress> destinations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return destinations_;
  }
  // The port settings live in a port interface of the fake's own that never opens a socket.
  int portSetDscp(std::uint8_t value) override { return port_.setDscp(value); }
  int portSetHopLimit(std::uint8_t value) override { return port_.setHopLimit(value); }
  // Writes only the stored record, whereas portSetHopLimit goes through the port interface's own
  // setter. portHopLimit reads this same record.
  void portStoreHopLimit(std::uint8_t value) override { port_.record().hopLimit = value; }
  std::uint8_t portHopLimit() override { return port_.record().hopLimit; }
  // Any non-zero flag is stored as 1, so setting 5 reads back as 1.
  void portSetVlanMode(std::uint8_t flag) override { port_.record().vlanMode = flag != 0 ? 1 : 0; }
  std::uint8_t portVlanMode() override { return port_.record().vlanMode; }
  ptp2::net::PortItf& portItf() override { return port_; }

 private:
  void note(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::vector<PortAddress> destinations_;
  // Declared before port_, which is constructed with it: members are built in declaration order
  // and destroyed in reverse, so the transport outlives the port interface.
  ptp2::net::Udp6Transport transport_{kPortSlots};
  ptp2::net::PortItf port_{transport_, kReceivePacing};
};

using FakeTicks = svc::testing::FakeTicks;

// Fails every request unless a test installs a handler.
class FakeFpga : public FpgaDevice {
 public:
  // Runs on the calling thread with no lock held. A handler used from several threads has to guard
  // its own state.
  std::function<int(unsigned req, void* arg)> handler;
  int request(unsigned req, void* arg) override { return handler ? handler(req, arg) : -1; }
};

// The identity records of each packet engine, in memory.
class MemoryIdentities : public IdentityMemory {
 public:
  // Public so that a test can plant the record of an earlier instance before start-up, or inspect
  // what start-up stored.
  std::map<std::uint16_t, IdentityRecord> records;
  // A missing record gives nullopt, the same answer that identityTurn takes for "none or
  // unreadable".
  std::optional<IdentityRecord> load(std::uint16_t engine) override {
    auto it = records.find(engine);
    return it != records.end() ? std::optional<IdentityRecord>(it->second) : std::nullopt;
  }
  bool store(std::uint16_t engine, const IdentityRecord& record) override {
    records[engine] = record;
    return true;
  }
};

// Tests change results through the public doubles, and the code under test reaches the same
// objects through env. Member order matters here: the doubles come first, then scoped_, then env.
class FakeEnv {
 public:
  explicit FakeEnv(bool autoAdvance = true)
      : clock(autoAdvance), scoped_(clock), env{alarms, engine, stack, fpga, ticks, clock, runner, identities} {}
  // env holds references to this object's own doubles. A copied env would still refer to the
  // doubles of the object it was copied from.
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;

  FakeAlarms alarms;
  FakePacketEngine engine;
  FakeStack stack;
  FakeFpga fpga;
  FakeTicks ticks;
  plat::VirtualClock clock;
  plat::RecordingRunner runner;
  MemoryIdentities identities;

 private:
  // Declared after clock, so the virtual clock exists before it is installed and is still alive
  // when the installation ends.
  plat::ScopedClock scoped_;

 public:
  // Last, so that each double it refers to is already built when the references are bound.
  GmEnv env;
};

}  // namespace ptpgm::testing
