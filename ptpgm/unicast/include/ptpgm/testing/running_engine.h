// A started, running engine in this process for tests of the modules around the unicast port:
// the real unicast port and command language over the fake environment, one interface row (1,
// eth2, fd00::111 or 10.0.0.111 by the build's address family, VLAN 0), up to 1005 clients, the dispatcher's work done
// by draining the event queue. One engine at a time: the stack's daemon hooks and clock interface are process-wide.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ptpgm/api.h"
#include "ptpgm/engine_env.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpgm/unicast_modules.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm::testing {

// One interface row (1) on VLAN 0, as the interface table shows the stack.
class OneRowFacts : public DaemonFacts {
 public:
  int getIfaceCount(std::uint16_t* count) override {
    *count = 2;
    return 0;
  }
  int getIfaceName(std::uint16_t index, std::span<char> name) override {
    std::snprintf(name.data(), name.size(), "eth2");
    return index <= 1 ? 0 : -1;
  }
  static constexpr const char* kOwnAddress = BuildTraits::kIpVersion == 4 ? "10.0.0.111" : "fd00::111";
  int getIfaceIpAddr(std::uint16_t index, AddressSpan addr) override {
    (void)Address::fromText(kOwnAddress, addr);
    return index <= 1 ? 0 : -1;
  }
  int getIfaceIpv4Addr(std::uint16_t index, std::span<char> text) override {
    if (BuildTraits::kIpVersion != 4 || index > 1) {
      return -1;
    }
    std::snprintf(text.data(), text.size(), "%s", kOwnAddress);
    return 0;
  }
  int getIfaceVlan(std::uint16_t index, std::uint16_t* vlanId, std::uint16_t* priority) override {
    *vlanId = 0;
    *priority = 0;
    return index <= 1 ? 0 : -1;
  }
};

// Modules: the test's own, derived from UnicastModules. beforeStart runs once the control
// interface exists, before the engine starts (to attach what the modules need).
template <typename Modules = UnicastModules>
class RunningEngine {
 public:
  explicit RunningEngine(bool standby = false, const std::function<void(RunningEngine&)>& beforeStart = {}) {
    shell.standby = standby ? 1 : 0;
    api = std::make_unique<PTP2_ApiState>(fake.env, shell, modules);
    if (beforeStart) {
      beforeStart(*this);
    }
    hooks = std::make_unique<StackHooks>(*api, facts);
    bound = std::make_unique<ptp2::StackBinding>(ptp2::StackObjects{.api = hooks.get()});
    PTP2_Api_start(api.get(), 1);
    EXPECT_EQ(PTP2_Api_setMaxClients(api.get(), 1005), 1);
    EXPECT_EQ(PTP2_Api_setMaxPackets(api.get(), 1000000), 1);
    PTP2_Api_enablePort(api.get(), 1);
  }
  ~RunningEngine() {
    PTP2_Api_stop(api.get());
    bound.reset();
  }
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;

  void dispatch() { (void)PTP2_Api_processEvents(api.get()); }
  PTP2_Env_T* env() { return &api->env; }
  void command(const std::string& line) {
    ASSERT_EQ(queueCommandLine(api.get(), line), 1);
    dispatch();
  }
  static std::string identity(unsigned n) {
    char text[40];
    std::snprintf(text, sizeof text, "0:15:12:ff:ff:0:%x:%x", n / 256, n % 256);
    return text;
  }
  static std::string address(unsigned n) {
    char text[40];
    if constexpr (BuildTraits::kIpVersion == 4) {
      std::snprintf(text, sizeof text, "10.1.%u.%u", n / 256, n % 256);
    } else {
      std::snprintf(text, sizeof text, "fd00::%x", 0x1000 + n);
    }
    return text;
  }
  // A configured client n (a static node, no address lookup).
  void addClient(unsigned n) { command("s " + identity(n) + " a " + address(n) + " v 0 y"); }
  // The node list, in its order.
  std::vector<PTP2_UnicastNode_T*> nodes() {
    std::vector<PTP2_UnicastNode_T*> out;
    PTP2_UnicastPort_T* port = env()->unicastPort;
    PTP2_ListNode_T* it = nullptr;
    PTP2_List_T_iterBegin(&port->nodes, &it);
    while (!PTP2_List_T_iterEnd(&port->nodes, it)) {
      out.push_back(reinterpret_cast<PTP2_UnicastNode_T*>(PTP2_List_T_iterGet(&port->nodes, it)));
      PTP2_List_T_iterNext(&port->nodes, &it);
    }
    return out;
  }

  ptp2::ClockItf clockItf{kClockItfBuild};
  ptp2::StackBinding clockBound{{.clock = &clockItf}};
  FakeEnv fake;
  GmShellState shell;
  Modules modules;
  OneRowFacts facts;
  std::unique_ptr<PTP2_ApiState> api;
  std::unique_ptr<StackHooks> hooks;
  std::unique_ptr<ptp2::StackBinding> bound;  // the daemon hooks, once they exist
};

}  // namespace ptpgm::testing
