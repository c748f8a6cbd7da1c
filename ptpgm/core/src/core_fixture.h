// The core's test fixture: the fake environment, a shell state, engine modules that record what
// the event loop asks of them, and the control interface's state over them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ptpgm/api.h"
#include "ptpgm/engine_modules.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

namespace ptpgm::testing {

// Records each call as a line; frames and payloads handed over are freed as the real modules
// free them. A test may give a command line a reaction (onCommand).
class RecordingModules : public EngineModules {
 public:
  // Returns a copy made under the lock, so a test can walk through the lines while another thread
  // is still adding to the record.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Empties the record only; the two hooks and transportMode keep what the test gave them.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // Runs after the line is noted and with the mutex released, so a reaction may itself use calls()
  // or clear() without deadlock.
  std::function<void(PTP2_Env_T*, const std::string&)> onCommand;
  std::function<void()> onCancelGrants;
  // Holds the last mode set and is what getTransportMode answers; a test may preset it. The mutex
  // does not cover it.
  std::int32_t transportMode = 0;

  // The handle is the address of portToken_, cast to the opaque type and not dereferenced here. It
  // only has to be recognisable when the core hands it back.
  PTP2_UnicastPort_T* newUnicastPort(PTP2_Env_T*, std::uint16_t portNumber) override {
    note("newUnicastPort " + std::to_string(portNumber));
    return reinterpret_cast<PTP2_UnicastPort_T*>(&portToken_);
  }
  // A pointer other than the one newUnicastPort gave is recorded with " ?", so a comparison of
  // lines also checks the handle. The note comes before the hook, which can thus find this call
  // already in the record.
  void cancelGrants(PTP2_UnicastPort_T* port) override {
    note(port == reinterpret_cast<PTP2_UnicastPort_T*>(&portToken_) ? "cancelGrants" : "cancelGrants ?");
    if (onCancelGrants) {
      onCancelGrants();
    }
  }
  void freeUnicastPort(PTP2_UnicastPort_T* port) override {
    note(port == reinterpret_cast<PTP2_UnicastPort_T*>(&portToken_) ? "freeUnicastPort" : "freeUnicastPort ?");
  }
  void tick(PTP2_UnicastPort_T*) override { note("tick"); }
  void receiveMulticast(PTP2_UnicastPort_T*, PTP2_Message* msg, std::uint32_t ifIndex) override {
    // The bytes must be copied into the line before the free below, because text() reads the
    // message buffer.
    note("receiveMulticast " + text(msg) + " " + std::to_string(ifIndex));
    PTP2_Message_free(msg);
  }
  void receiveUnicast(PTP2_UnicastPort_T*, PTP2_Message* msg, std::uint32_t ifIndex) override {
    note("receiveUnicast " + text(msg) + " " + std::to_string(ifIndex));
    PTP2_Message_free(msg);
  }
  void setPortState(PTP2_UnicastPort_T*, std::uint8_t state) override { note("setPortState " + std::to_string(state)); }
  void setAnnounceReceiptTimer(PTP2_UnicastPort_T*, std::uint32_t seconds, bool start) override {
    // For example, 7 seconds with start true gives "setAnnounceReceiptTimer 7 start".
    note("setAnnounceReceiptTimer " + std::to_string(seconds) + (start ? " start" : " load"));
  }
  void setTransportMode(PTP2_UnicastPort_T*, std::int32_t mode) override {
    transportMode = mode;
    note("setTransportMode " + std::to_string(mode));
  }
  std::int32_t getTransportMode(PTP2_UnicastPort_T*) override { return transportMode; }
  void executeCommandLine(PTP2_Env_T* env, const char* t, std::uint32_t length) override {
    // Takes exactly length bytes, so the command needs no terminating zero; the redundancy file
    // names further down do need one.
    std::string line(t, length);
    note("executeCommandLine " + line);
    if (onCommand) {
      onCommand(env, line);
    }
  }
  void readRedundancyFile(PTP2_Env_T*, const char* file) override { note(std::string("readRedundancyFile ") + file); }
  void writeRedundancyFile(PTP2_Env_T*, std::uint16_t number, const char* file) override {
    note("writeRedundancyFile " + std::to_string(number) + " " + file);
  }
  void reprogramAllClients(PTP2_Env_T*) override { note("reprogramAllClients"); }
  void buildClientListSnapshot(PTP2_Env_T*, std::uint32_t request) override {
    note("buildClientListSnapshot " + std::to_string(request));
  }
  void fillClientMacSnapshot(PTP2_Env_T*) override { note("fillClientMacSnapshot"); }
  void clientAlarmSummary() override { note("clientAlarmSummary"); }
  void sendAccMasterTable(PTP2_UnicastPort_T*, PTP2_Message* msg, std::uint32_t ifIndex,
                          std::uint16_t managementId) override {
    // Byte 15 of the address stands for the whole target. Length 4, interface 2, id 8192 and a
    // byte of 9 give "sendAccMasterTable 4 2 8192 9".
    note("sendAccMasterTable " + std::to_string(msg->length) + " " + std::to_string(ifIndex) + " " +
         std::to_string(managementId) + " " + std::to_string(msg->address.address[15]));
    PTP2_Message_free(msg);
  }
  void sendManagementRequest(PTP2_UnicastPort_T*, const PortAddress* target, std::uint32_t ifIndex,
                             std::uint16_t managementId) override {
    note("sendManagementRequest " + std::to_string(ifIndex) + " " + std::to_string(managementId) + " " +
         std::to_string(target->address[15]));
  }
  void sendSlaveReset(PTP2_UnicastPort_T*, const PortAddress* target, std::uint32_t ifIndex) override {
    note("sendSlaveReset " + std::to_string(ifIndex) + " " + std::to_string(target->address[15]));
  }
  void sendSlaveUpgrade(PTP2_UnicastPort_T*, PTP2_Message* msg, std::uint32_t ifIndex) override {
    note("sendSlaveUpgrade " + text(msg) + " " + std::to_string(ifIndex));
    PTP2_Message_free(msg);
  }

 private:
  // Bounded by length, so zero bytes inside a frame are kept in the line.
  static std::string text(const PTP2_Message* msg) {
    return std::string(reinterpret_cast<const char*>(msg->buffer), msg->length);
  }
  void note(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(line);
  }
  // Mutable so that the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  // Only its address matters; the value is not read.
  int portToken_ = 0;
};

// Member order carries the lifetimes: api is declared after fake, shell and modules, which its
// constructor receives, and so is destroyed before them.
struct CoreFixture : ::testing::Test {
  ptp2::ClockItf clockItf{kClockItfBuild};
  // Takes the address of clockItf, which therefore has to be declared first and outlive the
  // binding.
  ptp2::StackBinding clockBound{{.clock = &clockItf}};
  CoreFixture() : api(std::make_unique<PTP2_ApiState>(fake.env, shell, modules)) { savedMask = PTP2_Debug_getMask(); }
  // The stop runs in the body, while every member still exists. The mask goes back afterwards
  // because PTP2_Env_T_init changes it, and the next test would otherwise inherit that.
  ~CoreFixture() override {
    PTP2_Api_stop(api.get());
    PTP2_Debug_setMask(savedMask);
  }

  // Started, and running or not.
  void start(bool running) {
    PTP2_Api_start(api.get(), 1);
    if (running) {
      PTP2_Api_enablePort(api.get(), 1);
    }
    // Drops what starting up recorded, so a test's expectations cover only what it does after
    // start().
    fake.alarms.clear();
    fake.engine.clear();
    fake.stack.clear();
    modules.clear();
  }
  PTP2_Env_T& env() { return api->env; }
  PTP2_EnvQueue& queue() { return api->env.queue; }

  // Every queued event, oldest first (taken out of the queue).
  std::vector<PTP2_EnvEvent_T> drainQueue() {
    std::vector<PTP2_EnvEvent_T> out;
    PTP2_EnvEvent_T e;
    // A result other than 1 ends the loop. Events leave without PTP2_EnvEvent_T_free, so any
    // message they carry is the caller's.
    while (PTP2_EnvQueue_get(&queue(), &e) == 1) {
      out.push_back(e);
    }
    return out;
  }
  void fillQueue(unsigned n) {
    PTP2_EnvEvent_T e;
    PTP2_EnvEvent_T_init(&e, PTP2_EV_TICK);
    for (unsigned i = 0; i < n; ++i) {
      // Needs n free places in the queue. A failed ASSERT leaves only this function, not the
      // calling test, and is allowed here because the function returns void.
      ASSERT_EQ(PTP2_EnvQueue_put(&queue(), &e, 0), 1);
    }
  }

  FakeEnv fake;
  GmShellState shell;
  RecordingModules modules;
  std::unique_ptr<PTP2_ApiState> api;
  std::uint32_t savedMask = 0;
};

}  // namespace ptpgm::testing
