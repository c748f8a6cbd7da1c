// The probe daemon's shared state over test doubles: the parameter table, a start-up system that
// records the engine and redundancy calls, no network, the engine's fake environment, and the
// engine started for port 1. Console, management and fuzz tests build on it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "probe/daemon.h"
#include "probe/testing/fake_env.h"
#include "probe/testing/table_params.h"

namespace probe::testing {

class RecordingStartupSystem : public StartupSystem {
 public:
  int getPtpIfaceMac(const BuildIfaceTable&, bool, std::uint8_t* out) override {
    std::copy(mac.begin(), mac.end(), out);
    return 0;
  }
  void storeHopLimit(int hops) override { hopLimit = hops; }
  void setVlanMode(bool) override {}
  void clearAlarm(int id, int instance) override { cleared.emplace_back(id, instance); }
  int sendEvent(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override { return 0; }
  int packetEngineInit(std::uint16_t) override { return 0; }
  int packetEngineStart(bool, bool) override { return 0; }
  void packetEngineStop() override {}
  void packetEnginePause() override { calls.emplace_back("pause"); }
  void packetEngineReleasePause() override { calls.emplace_back("release"); }
  void packetEngineSetResponseLimit(std::uint32_t) override {}
  int ptpStateDataReady(int instance) override {
    calls.push_back("ready " + std::to_string(instance));
    return 0;
  }
  std::vector<std::string> calls;
  // The probe interface's MAC; the hop limit set; the alarms cleared (id, instance).
  std::array<std::uint8_t, 6> mac{};
  int hopLimit = 0;
  std::vector<std::pair<int, int>> cleared;
};

class NoNetSystem : public svc::Ipv4NetSystem {
 public:
  int arpLookup(const char*, std::uint32_t, std::uint8_t*, int) override { return -1; }
  int icmpEcho(const char* host) override {
    echoes.emplace_back(host);
    return 0;
  }
  // The hosts echoed.
  std::vector<std::string> echoes;
};

struct DaemonRig {
  DaemonRig() {
    env.params = &params;
    env.system = &system;
    env.net = &net;
    env.engine = &fake.engine;
    env.measurement = &fake.measurement;
    env.report = &fake.report;
    env.stack = &fake.stack;
    env.messaging = &messaging;
    state = std::make_unique<ProbeDaemonState>(env);
    PTP2_Api_start(&state->api, 1);
  }
  ~DaemonRig() { PTP2_Api_stop(&state->api); }
  DaemonRig(const DaemonRig&) = delete;
  DaemonRig& operator=(const DaemonRig&) = delete;

  TableParams params;
  RecordingStartupSystem system;
  NoNetSystem net;
  FakeProbeEnv fake;
  PortMessaging messaging;
  ProbeDaemonEnv env;
  std::unique_ptr<ProbeDaemonState> state;
};

}  // namespace probe::testing
