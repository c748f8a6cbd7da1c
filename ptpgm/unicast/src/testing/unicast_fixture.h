// Fixture of the unicast port's tests: a private card root with the FPGA model and a started
// packet engine, the interface table of a plain port (entry 0 the port's own address, entry 1
// the base interface, entry 2 VLAN 100), and an engine environment double that records the
// alarms, removals, cancels and protocol hand-offs the port asks for.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/stepping_clock.h"
#include "platform/fpga.h"
#include "platform/paths.h"
#include "ptpengine/client_ram.h"
#include "ptpengine/control.h"
#include "ptpengine/driver.h"
#include "ptpengine/engine_map.h"
#include "ptpengine/fpga_access.h"
#include "ptpengine/hash.h"
#include "ptpengine/stack_sources.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/testing/fake_daemon_api.h"

namespace ptpgm::test {

using Identity = std::array<std::uint8_t, 8>;

inline PortAddress ipv6(const char* text) {
  PortAddress a{};
  a.networkProtocol = 2;
  a.addressLength = 16;
  EXPECT_EQ(inet_pton(AF_INET6, text, a.address), 1) << text;
  return a;
}

// A client address as the IPv4 builds' transport gives it: the dotted text, as it is written.
inline PortAddress ipv4Text(const char* text) {
  PortAddress a{};
  a.networkProtocol = 1;
  a.addressLength = static_cast<std::uint16_t>(std::strlen(text));
  std::memcpy(a.address, text, std::min(std::strlen(text), sizeof a.address));
  return a;
}

inline Identity identity(std::uint8_t last) { return Identity{0, 0x15, 0x12, 0xFF, 0xFF, 0x15, 0x88, last}; }

inline constexpr const char* kOwnAddress = "2001:db8::1";
// The port's own address in the IPv4 builds.
inline constexpr const char* kOwnIpv4Address = "192.0.2.1";
inline constexpr std::uint8_t kClientMac[6] = {0x02, 0, 0, 0, 0, 0x10};

class FakeUnicastEnv : public UnicastEnv {
 public:
  FakeUnicastEnv() {
    PTP2_DefaultDS_T_init(&ds);
    const Identity own{0xAA, 0xBB, 0xCC, 0xFF, 0xFE, 0xDD, 0xEE, 0x01};
    std::memcpy(ds.clockIdentity, own.data(), own.size());
    PTP2_CurrentDS_T_init(&current);
    PTP2_ParentDS_T_init(&parent, &ds);
  }

  PTP2_DefaultDS_T ds{};
  PTP2_CurrentDS_T current{};
  PTP2_ParentDS_T parent{};
  PTP2_TimePropertiesDS_T timeProperties{};
  std::uint8_t mode = 0;
  std::uint8_t profileIndex = 0;
  std::uint32_t margin = 0;
  std::uint32_t extension = 0;
  int standby = 0;
  bool macLookupFails = false;
  std::map<std::uint16_t, std::uint16_t> vlanRows{{0, 1}, {100, 2}};

  // The build's node rules and a packet engine in place of the driver's, when a test sets them.
  NodeRules* rules = nullptr;
  PacketEngine* engine = nullptr;
  ProtoLink* link = nullptr;

  std::vector<std::pair<Identity, std::uint8_t>> alarms;
  std::vector<Identity> removals;
  std::vector<std::string> calls;

  PTP2_DefaultDS_T* defaultDs() override { return &ds; }
  PTP2_CurrentDS_T* currentDs() override { return &current; }
  PTP2_ParentDS_T* parentDs() override { return &parent; }
  PTP2_TimePropertiesDS_T* timePropertiesDs() override { return &timeProperties; }
  std::uint8_t addressingMode() override { return mode; }
  std::uint8_t profile() override { return profileIndex; }
  std::uint32_t leaseMargin() override { return margin; }
  std::uint32_t durationExtension() override { return extension; }
  int isStandby() override { return standby; }
  ProtoLink* protoLink() override { return link; }
  NodeRules& nodeRules() override { return rules != nullptr ? *rules : UnicastEnv::nodeRules(); }
  PacketEngine& packetEngine() override { return engine != nullptr ? *engine : UnicastEnv::packetEngine(); }
  int getClientMac(std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac, std::uint8_t* local) override {
    if (UnicastEnv::getClientMac(ifIndex, address, mac, local) == 0) {
      return 0;
    }
    if (macLookupFails) {
      return -1;
    }
    std::memcpy(mac, kClientMac, sizeof(kClientMac));
    *local = 1;
    return 0;
  }
  int findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) override {
    auto it = vlanRows.find(vlanId);
    if (it == vlanRows.end()) {
      return -1;
    }
    *row = it->second;
    return 0;
  }
  void raiseClientAlarm(const std::uint8_t* id, std::uint8_t kind) override {
    Identity i{};
    std::memcpy(i.data(), id, i.size());
    alarms.emplace_back(i, kind);
  }
  void removeNode(const std::uint8_t* id) override {
    Identity i{};
    std::memcpy(i.data(), id, i.size());
    removals.push_back(i);
  }
  void saveNvm() override { calls.push_back("saveNvm"); }
  void resetNvm() override { calls.push_back("resetNvm"); }
  void setTwoStep(std::uint8_t on) override { calls.push_back("twoStep " + std::to_string(on)); }
  void setPriority1(std::uint8_t v) override { calls.push_back("priority1 " + std::to_string(v)); }
  void setPriority2(std::uint8_t v) override { calls.push_back("priority2 " + std::to_string(v)); }
  void txCancel(PTP2_UnicastNode_T* /*node*/, std::uint32_t type) override {
    calls.push_back("cancel " + std::to_string(type));
  }
  void bmcSetPassive(std::uint8_t passive) override { calls.push_back("passive " + std::to_string(passive)); }
  void rxSignaling(PTP2_UnicastPort_T*, PTP2_Message* msg, std::uint16_t ifIndex) override {
    take("signaling", msg, ifIndex);
  }
  void rxHwSignaling(PTP2_UnicastPort_T*, PTP2_Message* msg, std::uint16_t ifIndex) override {
    take("hwSignaling", msg, ifIndex);
  }
  void rxDelayReq(PTP2_Message* msg, std::uint16_t ifIndex, std::uint8_t path) override {
    take(path == 0 ? "delayReq unicast" : "delayReq multicast", msg, ifIndex);
  }
  void rxAnnounce(PTP2_UnicastNode_T*, PTP2_Message* msg) override { take("announce", msg, 0); }
  void mmReceive(PTP2_UnicastPort_T*, PTP2_Message* msg, std::uint16_t ifIndex) override {
    lastMmAddress = msg->address;
    take("management", msg, ifIndex);
  }

  PortAddress lastMmAddress{};

 private:
  void take(const char* what, PTP2_Message* msg, std::uint16_t ifIndex) {
    calls.push_back(std::string(what) + " if" + std::to_string(ifIndex));
    PTP2_Message_free(msg);
  }
};

class UnicastTest : public ::testing::Test {
 protected:
  // One card root for the whole program, with one FPGA model; each test drives it through a
  // fresh driver.
  static kit::ScopedCardRoot& sharedRoot() {
    static kit::ScopedCardRoot root;
    return root;
  }

  void SetUp() override {
    plat::set_card_root(sharedRoot().path());
    model_ = plat::fpga::Model::attach();
    ASSERT_NE(model_, nullptr);
    model_->reset();
    ptpengine::packetEngineStop();
    ASSERT_EQ(ptpengine::packetEngineInit(0, 0, 0), 0);
    ASSERT_EQ(ptpengine::packetEngineStart(1, 0, 0, 0), 0);
    model_->reset_counts();
    api_.ifaces[0].configured = true;
    if constexpr (BuildTraits::kIpVersion == 4) {
      inet_pton(AF_INET, kOwnIpv4Address, api_.ifaces[0].ipv6.data());
    } else {
      inet_pton(AF_INET6, kOwnAddress, api_.ifaces[0].ipv6.data());
    }
    api_.ifaces[1].configured = true;
    api_.ifaces[2].configured = true;
    api_.ifaces[2].vlanId = 100;
    api_.ifaces[2].vlanPriority = 5;
    port_ = PTP2_UnicastPort_T_new(&env_, 1);
    ASSERT_NE(port_, nullptr);
  }

  void TearDown() override {
    PTP2_UnicastPort_T_free(port_);
    ptpengine::packetEngineStop();
  }

  ptpengine::PacketEngineDriver driver_{ptpengine::EngineSources{.daemonValues = ptpengine::stackDaemonValues()}};
  ptpengine::DriverBinding binding_{driver_};

  PTP2_UnicastNode_T* add(std::uint8_t last, const char* address = "2001:db8::10", std::uint8_t isStatic = 0,
                          std::uint16_t ifIndex = 1) {
    const Identity id = identity(last);
    const PortAddress a = ipv6(address);
    return PTP2_UnicastPort_T_addNode(port_, id.data(), &a, ifIndex, isStatic, 0, 0);
  }

  PTP2_UnicastNode_T* find(std::uint8_t last) {
    const Identity id = identity(last);
    return PTP2_UnicastPort_T_findNode(port_, id.data());
  }

  // Ticks the port once a second; the removals it asks for are carried out as the command
  // language would, after the tick.
  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) {
      PTP2_UnicastPort_T_tick(port_);
      for (const Identity& id : env_.removals) {
        PTP2_UnicastPort_T_removeNode(port_, id.data());
      }
      env_.removals.clear();
    }
  }

  // Packet-engine register requests since the last reset of the counts.
  std::uint64_t engineRequests() const {
    return model_->request_count(ptpengine::kFpgaReadRequest) + model_->request_count(ptpengine::kFpgaWriteRequest);
  }

  // What the FPGA model holds for a client record: its client RAM record, its Announce and Sync
  // scheduler entries and its Delay_Req hash record, each valid or not.
  struct EngineView {
    bool record;
    bool announce;
    bool sync;
    bool hash;
    bool operator==(const EngineView&) const = default;
  };
  EngineView engineView(const PTP2_ClientRecord_T& rec) const {
    const ptpengine::PacketEngineMap map = ptpengine::packetEngineMap(0);
    auto valid = [this](std::uint32_t start, std::uint32_t offset, std::uint32_t bit) {
      return offset != 0 && (model_->engine_word(start + offset) & bit) != 0;
    };
    const std::uint32_t ram = rec.extended != 0 ? map.extClientRam.start : map.clientRam.start;
    return EngineView{valid(ram, rec.clientRamAddr, ptpengine::kClientRecordValid),
                      valid(map.scheduler.start, rec.announceSchAddr, ptpengine::kSchValid),
                      valid(map.scheduler.start, rec.syncSchAddr, ptpengine::kSchValid),
                      valid(map.hashRecords.start, rec.delayRespHashAddr, ptpengine::kHashRecordValid)};
  }

  plat::fpga::Model* model_ = nullptr;
  ptp2::testing::FakeDaemonApi api_;
  ptp2::ScopedDaemonApi scopedApi_{api_};
  FakeUnicastEnv env_;
  PTP2_UnicastPort_T* port_ = nullptr;
};

}  // namespace ptpgm::test
