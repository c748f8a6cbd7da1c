// The IPv4 client-list lookups over a started engine in this process: clients whose addresses are
// dotted texts (as the IPv4 build's nodes hold them) restored into the unicast port, the snapshot
// built by the dispatcher's event, the list's own address test, and the report walk's pending
// rebuild.
#include "ptpgm/ipv4_client_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "ptpgm/api.h"
#include "ptpgm/stack_build.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpgm/unicast_modules.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {
namespace {

// The unicast modules with the list under test.
class ListModules : public UnicastModules {
 public:
  ClientList* list = nullptr;
  void buildClientListSnapshot(PTP2_Env_T* env, std::uint32_t request) override { list->build(env, request); }
};

PortAddress textAddress(std::uint16_t protocol, const char* text) {
  PortAddress a{};
  a.networkProtocol = protocol;
  a.addressLength = static_cast<std::uint16_t>(std::strlen(text));
  std::memcpy(a.address, text, a.addressLength);
  return a;
}

class Ipv4ClientListTest : public ::testing::Test {
 protected:
  Ipv4ClientListTest() {
    modules.list = &list;
    PTP2_Api_start(&api, 1);
    PTP2_Api_enablePort(&api, 1);
    list.init();
    // Two static clients, listed in this order.
    restore(1, "10.0.0.7");
    restore(2, "192.168.1.20");
    list.build(&api.env, 0);  // the dispatcher's work, done here
  }
  ~Ipv4ClientListTest() override {
    list.destroy();
    PTP2_Api_stop(&api);
  }

  void restore(std::uint8_t n, const char* text) {
    const std::uint8_t id[8] = {0x00, 0x15, 0x12, 0xFF, 0xFF, 0x00, 0x00, n};
    const std::uint8_t mac[6] = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, n};
    const PortAddress a = textAddress(1, text);
    ASSERT_NE(PTP2_UnicastPort_T_restoreNode(api.env.unicastPort, id, mac, &a, 1, 0, 1, 1, 0, 0, 0, 0, 0), nullptr);
  }

  ptp2::ClockItf clockItf{kClockItfBuild};
  ptp2::StackBinding clockBound{{.clock = &clockItf}};
  testing::FakeEnv fake;
  GmShellState shell;
  ListModules modules;
  PTP2_ApiState api{fake.env, shell, modules};
  DaemonFacts facts;
  StackHooks hooks{api, facts};
  ptp2::StackBinding bound{{.api = &hooks}};
  ClientList list{api};
};

TEST_F(Ipv4ClientListTest, LookupsCompareTheAddressesTheTextsReadAs) {
  ASSERT_EQ(list.takeCount(), 2u);
  struct Case {
    const char* text;
    int listed;
  };
  const Case cases[] = {
      {"10.0.0.7", 1},
      {"192.168.1.20", 1},
      {"010.000.000.007", 1},  // the same address
      {"10.0.0.8", 0},
      {"10.0.0", 0},
      {"", 0},
      {"10.0.0.7 ", 0},
      {"10.0.0.7        x", 0},  // more than an address's 15 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(isClientListAddress(list, c.text), c.listed);
  }
  EXPECT_EQ(isClientListAddress(list, nullptr), 0);

  // The key's field is read as a dotted text whatever its networkProtocol says; the first record
  // with that address answers.
  for (const std::uint16_t protocol : {1, 2, 4}) {
    SCOPED_TRACE(protocol);
    const std::optional<PtpClientRecord> r = findClientListEntry(list, textAddress(protocol, "192.168.001.20"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->clockIdentity[7], 2);
    EXPECT_EQ(r->isStatic, 1);
  }
  EXPECT_FALSE(findClientListEntry(list, textAddress(1, "192.168.1.21")));
  EXPECT_FALSE(findClientListEntry(list, textAddress(1, "fd00::7")));
}

// The start-up's test of a static client already served (DaemonLinks::isAddressInClientList)
// reads each record's text as an address.
TEST_F(Ipv4ClientListTest, ContainsComparesAddressValues) {
  const struct {
    AddressValue address;
    bool listed;
  } cases[] = {{{10, 0, 0, 7}, true}, {{192, 168, 1, 20}, true}, {{10, 0, 0, 8}, false}, {{0, 0, 0, 0}, false}};
  for (const auto& c : cases) {
    Address::Text text{};
    SCOPED_TRACE(Address::toText(c.address, text));
    EXPECT_EQ(list.contains(c.address), c.listed);
  }
}

TEST_F(Ipv4ClientListTest, NothingIsListedWhileTheReportWalksRebuildIsPending) {
  list.setLock(1);
  ASSERT_TRUE(list.pending());
  EXPECT_EQ(isClientListAddress(list, "10.0.0.7"), 0);
  EXPECT_FALSE(findClientListEntry(list, textAddress(1, "10.0.0.7")));
  (void)PTP2_Api_processEvents(&api);
  EXPECT_EQ(list.takeCount(), 2u);
  EXPECT_EQ(isClientListAddress(list, "10.0.0.7"), 1);
}

}  // namespace
}  // namespace ptpgm
