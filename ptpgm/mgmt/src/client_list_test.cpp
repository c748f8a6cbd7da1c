// The client-list snapshot and the client alarms over a running engine in this process: the real
// unicast port and command language, the fake environment's alarm sink and virtual clock, and
// the dispatcher's work done by draining the event queue.
#include "ptpgm/client_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ptpgm/alarms.h"
#include "ptpgm/api.h"
#include "ptpgm/housekeeping.h"
#include "ptpgm/testing/fake_env.h"
#include "ptpgm/testing/running_engine.h"
#include "ptpgm/unicast_modules.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {
namespace {

// The unicast modules with the snapshot and the alarms of the list under test, which they own.
class ListModules : public UnicastModules {
 public:
  std::unique_ptr<ClientList> owned;
  ClientList* list = nullptr;
  HousekeepingState housekeeping;
  void buildClientListSnapshot(PTP2_Env_T* env) override { list->build(env); }
  void clientAlarmSummary() override { list->raiseAlarm(nullptr, 0); }
  void raiseClientAlarm(const std::uint8_t* id, std::uint8_t kind) override { list->raiseAlarm(id, kind); }
};

// A started, running engine in this process with the list under test.
class Engine : public testing::RunningEngine<ListModules> {
 public:
  explicit Engine(bool standby = false)
      : RunningEngine(standby,
                      [](RunningEngine& e) {
                        e.modules.owned = std::make_unique<ClientList>(*e.api);
                        e.modules.list = e.modules.owned.get();
                        e.modules.list->attachHousekeeping(&e.modules.housekeeping);
                      }),
        list(modules.list) {
    list->init();
    dispatch();
    fake.alarms.clear();
  }
  ~Engine() { list->destroy(); }

  // Lock and count, as the report walk does.
  std::uint32_t lockAndCount() {
    list->setLock(1);
    dispatch();
    return list->takeCount();
  }
  // The client alarms raised (79, 80, 83), in order.
  std::vector<testing::FakeAlarms::Call> clientAlarms() const {
    std::vector<testing::FakeAlarms::Call> out;
    for (const auto& c : fake.alarms.calls()) {
      if (c.id == kAlarmClientDropped || c.id == kAlarmClientAdded || c.id == kAlarmClientsChangedAtStart) {
        out.push_back(c);
      }
    }
    return out;
  }

  ClientList* list;
};

// A full list: 1005 clients are counted and every one of them can be fetched, the last included.
TEST(ClientList, FullListHandsOutEveryRecordUpTo1005) {
  Engine e;
  for (unsigned n = 1; n <= 1006; ++n) {
    e.addClient(n);
  }
  ASSERT_EQ(e.lockAndCount(), ClientList::kMaxRecords);
  const struct {
    std::uint32_t index;
    bool found;
  } cases[] = {{0, false}, {1, true}, {1004, true}, {1005, true}, {1006, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const PtpClientRecord* r = e.list->entry(c.index);
    ASSERT_EQ(r != nullptr, c.found);
    if (r != nullptr) {
      std::uint8_t expected[16] = {};
      ::inet_pton(AF_INET6, e.address(c.index).c_str(), expected);
      EXPECT_EQ(std::memcmp(r->address.address, expected, 16), 0);
    }
  }
}

// Which nodes are listed, and the lookups by address, clock identity and dotted text.
TEST(ClientList, ListsStaticAndLeasedNodesAndFindsThemByEachKey) {
  Engine e;
  e.addClient(1);
  e.command("s 0:15:12:ff:ff:0:0:2 a ff02::181 v 0 y");  // the multicast pseudo-node
  e.command("s 0:15:12:ff:ff:0:0:3 a fd00::111 v 0 y");  // the own address
  e.addClient(4);
  e.command("u " + e.identity(4) + " s s -3 300");
  ASSERT_EQ(e.lockAndCount(), 2u);
  EXPECT_EQ(e.list->entry(2)->syncDuration, 300u);
  EXPECT_EQ(e.list->entry(2)->syncLogInterval, -3);
  EXPECT_EQ(e.list->entry(2)->isStatic, 1);

  PortAddress byAddress{2, 16, {}};
  ::inet_pton(AF_INET6, e.address(4).c_str(), byAddress.address);
  PortAddress byIdentity{4, 8, {0x00, 0x15, 0x12, 0xFF, 0xFF, 0x00, 0x00, 0x04}};
  PortAddress unknown{2, 16, {}};
  PortAddress otherProtocol = byAddress;
  otherProtocol.networkProtocol = 3;
  PortAddress badText{1, 16, {'1', '0', '.', '0'}};
  const struct {
    const char* what;
    PortAddress key;
    const PtpClientRecord* expected;
  } cases[] = {
      {"IPv6 address of the second", byAddress, e.list->entry(2)},
      {"clock identity of the second", byIdentity, e.list->entry(2)},
      {"unknown address", unknown, nullptr},
      {"another protocol", otherProtocol, nullptr},
      {"dotted text that is no address", badText, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(e.list->find(c.key), c.expected);
  }
  EXPECT_TRUE(e.list->contains(std::span<const std::uint8_t, 16>(byAddress.address)));

  // Between the lock and the count every lookup answers nothing.
  e.list->setLock(1);
  EXPECT_EQ(e.list->find(byAddress), nullptr);
  EXPECT_EQ(e.list->entry(1), nullptr);
  EXPECT_FALSE(e.list->contains(std::span<const std::uint8_t, 16>(byAddress.address)));
  e.dispatch();
  EXPECT_EQ(e.list->takeCount(), 2u);
  EXPECT_NE(e.list->find(byAddress), nullptr);
}

// A lock whose rebuild the full event queue refuses leaves nothing pending: the count request
// answers the live count at once instead of waiting for a build that never comes.
TEST(ClientList, LockRefusedByAFullQueueLeavesNothingPending) {
  Engine e;
  e.addClient(1);
  PTP2_EnvEvent_T tick;
  PTP2_EnvEvent_T_init(&tick, PTP2_EV_TICK);
  while (PTP2_EnvQueue_put(&e.api->env.queue, &tick, 0) == 1) {
  }
  e.list->setLock(1);
  EXPECT_FALSE(e.list->pending());
  std::uint32_t live = 0;
  ASSERT_EQ(PTP2_Api_getClientCount(e.api.get(), &live), 1);
  EXPECT_EQ(e.list->takeCount(), live);
}

TEST(ParseIpv4Address, Texts) {
  const struct {
    const char* text;
    std::uint32_t address;
  } cases[] = {{"10.0.0.5", 0x0A000005},
               {"255.255.255.255", 0xFFFFFFFF},
               {"10.0.0", 0},
               {"10.0.0.256", 0},
               {"10.0.0.5.", 0},
               {"10..0.5", 0},
               {"a.b.c.d", 0},
               {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIpv4Address(
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.text), std::strlen(c.text))),
              c.address);
  }
  // Sixteen digits and dots without a terminator: read within the field only.
  const std::uint8_t full[16] = {'1', '1', '1', '.', '2', '2', '2', '.', '3', '3', '3', '.', '1', '2', '3', '4'};
  EXPECT_EQ(parseIpv4Address(full), 0u);
}

// The client alarms over the seconds of the housekeeping: a client that comes or goes in the
// first minute only marks the summary (83 at second 60); later each raises its own alarm with
// its clock identity; the standby card raises none.
TEST(ClientList, ClientAlarmTimingTable) {
  using Call = testing::FakeAlarms::Call;
  const std::vector<std::uint8_t> id1 = {0x00, 0x15, 0x12, 0xFF, 0xFF, 0x00, 0x00, 0x01};
  const struct {
    const char* what;
    bool standby;
    std::uint32_t addAt;     // second at which client 1 is added (0: never)
    std::uint32_t removeAt;  // second at which it is removed (0: never)
    std::vector<Call> expected;
  } cases[] = {
      {"nothing happens", false, 0, 0, {}},
      {"added at second 30", false, 30, 0, {{kAlarmClientsChangedAtStart, 0, 1, 0, {}}}},
      {"added at second 59", false, 59, 0, {{kAlarmClientsChangedAtStart, 0, 1, 0, {}}}},
      {"added at second 61", false, 61, 0, {{kAlarmClientAdded, 0, 1, 0, id1}}},
      {"added at second 70", false, 70, 0, {{kAlarmClientAdded, 0, 1, 0, id1}}},
      {"added at 61, removed at 65",
       false,
       61,
       65,
       {{kAlarmClientAdded, 0, 1, 0, id1}, {kAlarmClientDropped, 0, 1, 0, id1}}},
      {"added at 20, removed at 70",
       false,
       20,
       70,
       {{kAlarmClientsChangedAtStart, 0, 1, 0, {}}, {kAlarmClientDropped, 0, 1, 0, id1}}},
      {"standby card", true, 30, 70, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e(c.standby);
    for (std::uint32_t second = 1; second <= 75; ++second) {
      e.fake.clock.advance_ms(1000);
      perSecondHousekeeping(e.api.get(), &e.modules.housekeeping);
      if (second == c.addAt) {
        e.addClient(1);
      }
      if (second == c.removeAt) {
        e.command("s " + Engine::identity(1) + " r n");
      }
    }
    EXPECT_EQ(e.clientAlarms(), c.expected);
  }
}

}  // namespace
}  // namespace ptpgm
