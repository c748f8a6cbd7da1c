// Engine links for tests: every call is recorded as a line of text ("setDomain 24"), results a
// test picks, a dispatcher semaphore that really blocks, and a table of the system's interfaces.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ptpgm/engine_links.h"

namespace ptpgm::testing {

// Calls may come from the daemon's threads while the test reads them, so mutex_ guards the log.
// The semaphore has a lock of its own: a thread blocked in waitDispatcher() never holds up
// recording.
class RecordingLinks : public EngineLinks {
 public:
  RecordingLinks() { interfaces["eth2"] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}; }

  // Results and answers.
  int packetEngineInitResult = 0;
  // The result fields are read without a lock, so a test sets them before another thread can make
  // the call.
  int packetEngineStartResult = 0;
  int reachableResult = 0;
  // Handed back unchanged by postCommand(); the default is 1 here, not 0 as for the three results
  // above.
  int postCommandResult = 1;
  int running = 1;
  // Compared as strings with addressText(), so entries need inet_ntop's short lower-case form:
  // "fe80::111", not "FE80:0::0111".
  std::vector<std::string> clientsInList;  // addresses (text) already in the client list
  std::map<std::string, std::array<std::uint8_t, 6>> interfaces;

  // Returns a copy, so a caller can walk it while other threads go on recording.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The recorded lines that start with prefix, in order.
  std::vector<std::string> callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    // calls() takes mutex_ itself; holding it here as well would deadlock, since the mutex is not
    // recursive.
    for (const std::string& c : calls()) {
      // Searching backwards from position 0 can match only at the start. "setDomain 2" also finds
      // "setDomain 24", and an empty prefix finds every line.
      if (c.rfind(prefix, 0) == 0) {
        out.push_back(c);
      }
    }
    return out;
  }
  bool called(const std::string& line) const {
    // One copy serves both iterators; two calls() would give begin and end of different vectors.
    const std::vector<std::string> all = calls();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  void record(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(line));
  }

  int apiStart(int flag) override { return rec("apiStart " + std::to_string(flag)); }
  int apiStop() override { return rec("apiStop"); }
  // Not recorded, so the dispatcher's loop does not fill the log.
  int processEvents() override { return 0; }
  void waitDispatcher() override {
    std::unique_lock<std::mutex> lock(semMutex_);
    // The condition is checked before sleeping, so an earlier post is not lost, and again after
    // each wake-up, as another waiter may have taken the count.
    semCv_.wait(lock, [this] { return sem_ > 0; });
    --sem_;
  }
  void postDispatcher() override {
    std::lock_guard<std::mutex> lock(semMutex_);
    // Posts add up: two posts before any wait let two waits through.
    ++sem_;
    semCv_.notify_all();
  }
  int isRunning() override { return running; }
  // to_string() takes the byte as an int, so 1 is recorded as "1" and not as a control character.
  int setTickEnable(std::uint8_t on) override { return rec("setTickEnable " + std::to_string(on)); }
  int enablePort(std::uint8_t on) override { return rec("enablePort " + std::to_string(on)); }
  int setAutoNegotiation(std::uint8_t on) override { return rec("setAutoNegotiation " + std::to_string(on)); }
  int setDomain(std::uint8_t v) override { return rec("setDomain " + std::to_string(v)); }
  int setPriority1(std::uint8_t v) override { return rec("setPriority1 " + std::to_string(v)); }
  int setPriority2(std::uint8_t v) override { return rec("setPriority2 " + std::to_string(v)); }
  int setMaxClients(std::uint32_t v) override { return rec("setMaxClients " + std::to_string(v)); }
  int setMaxPackets(std::uint32_t v) override { return rec("setMaxPackets " + std::to_string(v)); }
  int setIntervalLimit(std::uint8_t t, std::int8_t v) override {
    // The limit stays signed: type 1 with -3 gives "setIntervalLimit 1 -3".
    return rec("setIntervalLimit " + std::to_string(t) + " " + std::to_string(v));
  }
  int setDurationLimit(std::uint8_t t, std::uint32_t v) override {
    return rec("setDurationLimit " + std::to_string(t) + " " + std::to_string(v));
  }
  int setDurationExtension(std::uint32_t v) override { return rec("setDurationExtension " + std::to_string(v)); }
  int setMgmtAddrMode(std::uint8_t v) override { return rec("setMgmtAddrMode " + std::to_string(v)); }
  int refreshTimeProperties(std::int16_t f) override { return rec("refreshTimeProperties " + std::to_string(f)); }
  int refreshDataSets() override { return rec("refreshDataSets"); }
  int setDithering(std::uint8_t on) override { return rec("setDithering " + std::to_string(on)); }
  int setActiveEngine(std::uint16_t e) override { return rec("setActiveEngine " + std::to_string(e)); }
  int postCommand(std::string_view line) override {
    // Recorded whatever postCommandResult says, so a refused command shows in the log too.
    record("postCommand " + std::string(line));
    return postCommandResult;
  }
  void clearLoadAlarmFlags() override { record("clearLoadAlarmFlags"); }
  int packetEngineInit(std::uint16_t engine, std::uint8_t extended, std::uint8_t reflector) override {
    // Values follow the parameter order: engine 0, extended 1, reflector 0 gives "packetEngineInit
    // 0 1 0".
    record("packetEngineInit " + std::to_string(engine) + " " + std::to_string(extended) + " " +
           std::to_string(reflector));
    return packetEngineInitResult;
  }
  int packetEngineStart(std::uint8_t transmit, std::uint8_t vlan, std::uint8_t ntp, std::uint8_t ext) override {
    record("packetEngineStart " + std::to_string(transmit) + " " + std::to_string(vlan) + " " + std::to_string(ntp) +
           " " + std::to_string(ext));
    return packetEngineStartResult;
  }
  int packetEngineStop() override { return rec("packetEngineStop"); }
  int packetEnginePause() override { return rec("packetEnginePause"); }
  int packetEngineSetResponseLimit(std::uint32_t l) override {
    return rec("packetEngineSetResponseLimit " + std::to_string(l));
  }
  bool isAddressInClientList(std::span<const std::uint8_t, 16> address) override {
    // This query leaves no line in the log.
    const std::string text = addressText(address);
    return std::find(clientsInList.begin(), clientsInList.end(), text) != clientsInList.end();
  }
  int checkClientReachable(std::uint16_t ifIndex, std::span<const std::uint8_t, 16> address, int timeoutMs) override {
    record("checkClientReachable " + std::to_string(ifIndex) + " " + addressText(address) + " " +
           std::to_string(timeoutMs));
    return reachableResult;
  }
  // The line starts with "inject", not with the method's name; searches must use that word.
  int injectCommandLine(std::string_view line) override { return rec("inject " + std::string(line)); }
  void refreshClientList(int flag) override { record("refreshClientList " + std::to_string(flag)); }
  int interfaceMac(const char* name, std::array<std::uint8_t, 6>& mac) override {
    // Recorded before the lookup, so names that are not found appear as well. The name must not be
    // null.
    record(std::string("interfaceMac ") + name);
    auto it = interfaces.find(name);
    if (it == interfaces.end()) {
      // An unknown name leaves mac untouched.
      return -1;
    }
    mac = it->second;
    return 0;
  }

  static std::string addressText(std::span<const std::uint8_t, 16> a) {
    // Room for the longest IPv6 text and its terminating null.
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
    return buf;
  }

 private:
  // Records and answers 0, for the calls whose result no test picks.
  int rec(std::string line) {
    record(std::move(line));
    return 0;
  }
  // Mutable because the const calls() must lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::mutex semMutex_;
  std::condition_variable semCv_;
  // Posts not yet taken, guarded by semMutex_; it cannot go below 0, since a wait takes one only
  // when it is positive.
  int sem_ = 0;
};

}  // namespace ptpgm::testing
