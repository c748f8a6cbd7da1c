// The client-list snapshot and the client alarms over a running engine in this process: the real
// unicast port and command language, the fake environment's alarm sink and virtual clock, and
// the dispatcher's work done by draining the event queue (on the test's thread, or on a thread of
// its own where rebuilds from other threads wait for it).
#include "ptpgm/client_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/wait.h"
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
  void buildClientListSnapshot(PTP2_Env_T* env, std::uint32_t request) override { list->build(env, request); }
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
  ~Engine() {
    stopDispatcher();
    list->destroy();
  }

  // The dispatcher as the daemon runs it: a thread of its own draining the event queue. From
  // then on the test queues commands (queue) instead of running them (command).
  void startDispatcher() {
    dispatching_ = true;
    dispatcher_ = std::thread([this] {
      while (dispatching_.load()) {
        dispatch();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  void stopDispatcher() {
    dispatching_ = false;
    if (dispatcher_.joinable()) {
      dispatcher_.join();
    }
  }
  // A full queue (the dispatcher behind, as it falls under an emulator on a loaded machine) is
  // tried again until it takes the line, for 10 s at most.
  void queue(const std::string& line) {
    bool queued = false;
    for (int attempt = 0; attempt < 10000 && !queued; ++attempt) {
      queued = queueCommandLine(api.get(), line) == 1;
      if (!queued) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ASSERT_TRUE(queued) << line;
  }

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

 private:
  std::atomic<bool> dispatching_{false};
  std::thread dispatcher_;
};

std::array<std::uint8_t, 16> binaryAddress(unsigned n) {
  std::array<std::uint8_t, 16> out{};
  ::inet_pton(AF_INET6, Engine::address(n).c_str(), out.data());
  return out;
}

// Client n's clock identity (Engine::identity as bytes).
std::array<std::uint8_t, 8> identityBytes(unsigned n) {
  return {0x00, 0x15, 0x12, 0xFF, 0xFF, 0x00, static_cast<std::uint8_t>(n / 256), static_cast<std::uint8_t>(n % 256)};
}

// Runs work on a thread of its own; finished() tells whether it ended within timeoutMs. A thread
// still waiting then is released by the daemon's stop and the list's end, so a failing test ends.
class Worker {
 public:
  Worker(Engine& e, std::function<void()> work) : e_(e) {
    thread_ = std::thread([this, work = std::move(work)] {
      work();
      done_ = true;
    });
  }
  ~Worker() {
    if (!done_.load()) {
      e_.shell.stop = 1;
      e_.list->destroy();
    }
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  bool finished(int timeoutMs) {
    return kit::wait_until([this] { return done_.load(); }, timeoutMs);
  }

 private:
  Engine& e_;
  std::atomic<bool> done_{false};
  std::thread thread_;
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
    const std::optional<PtpClientRecord> r = e.list->entry(c.index);
    ASSERT_EQ(r.has_value(), c.found);
    if (r) {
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
    std::uint32_t index;  // the record found (0: none)
  } cases[] = {
      {"IPv6 address of the second", byAddress, 2},
      {"clock identity of the second", byIdentity, 2},
      {"unknown address", unknown, 0},
      {"another protocol", otherProtocol, 0},
      {"dotted text that is no address", badText, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<PtpClientRecord> r = e.list->find(c.key);
    ASSERT_EQ(r.has_value(), c.index != 0);
    if (r) {
      const std::optional<PtpClientRecord> listed = e.list->entry(c.index);
      ASSERT_TRUE(listed);
      EXPECT_EQ(std::memcmp(&*r, &*listed, sizeof *r), 0);
    }
  }
  EXPECT_TRUE(e.list->contains(std::span<const std::uint8_t, 16>(byAddress.address)));

  // Between the lock and the count the walk's lookups answer nothing; whether an address is
  // listed is still answered from the last whole build.
  e.list->setLock(1);
  EXPECT_FALSE(e.list->find(byAddress));
  EXPECT_FALSE(e.list->entry(1));
  EXPECT_TRUE(e.list->contains(std::span<const std::uint8_t, 16>(byAddress.address)));
  e.dispatch();
  EXPECT_EQ(e.list->takeCount(), 2u);
  EXPECT_TRUE(e.list->find(byAddress));
}

// Rebuilds from two threads (the management thread's and the re-read's after a role change)
// while a third looks clients up, and the dispatcher rewrites the records under them: client 1
// leaves and comes back again and again, which moves every other client's record. A client that
// stays is found every time, whole (its own clock identity), never "absent" because a rebuild
// is under way.
TEST(ClientList, LookupsWhileRebuildsRunFindEveryClientThatStays) {
  Engine e;
  constexpr unsigned kClients = 8;
  for (unsigned n = 1; n <= kClients; ++n) {
    e.addClient(n);
  }
  ASSERT_EQ(e.lockAndCount(), kClients);
  e.startDispatcher();
  std::atomic<int> rebuildersLeft{2};
  const auto rebuilder = [&] {
    for (int i = 0; i < 150; ++i) {
      e.list->rebuild();
    }
    --rebuildersLeft;
  };
  Worker first(e, rebuilder);
  Worker second(e, rebuilder);
  Worker churn(e, [&] {
    while (rebuildersLeft.load() > 0) {
      e.queue("s " + Engine::identity(1) + " r n");
      e.queue("s " + Engine::identity(1) + " a " + Engine::address(1) + " v 0 y");
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::string missed;
  while (rebuildersLeft.load() > 0 && missed.empty()) {
    for (unsigned n = 2; n <= kClients && missed.empty(); ++n) {
      const std::array<std::uint8_t, 16> address = binaryAddress(n);
      PortAddress key{2, 16, {}};
      std::memcpy(key.address, address.data(), 16);
      const std::optional<PtpClientRecord> r = e.list->find(key);
      if (!e.list->contains(address)) {
        missed = "contains said client " + std::to_string(n) + " is absent";
      } else if (!r) {
        missed = "find did not find client " + std::to_string(n);
      } else if (std::memcmp(r->clockIdentity, identityBytes(n).data(), 8) != 0) {
        missed = "client " + std::to_string(n) + " came with another clock identity";
      }
    }
  }
  EXPECT_EQ(missed, "");
  EXPECT_TRUE(first.finished(20000));
  EXPECT_TRUE(second.finished(20000));
  EXPECT_TRUE(churn.finished(20000));
}

// The report walk's lock and count beside another thread's rebuild, round after round with one
// more client each time: neither waits for good on a build the other took, the count is the
// one of a build after the new client's command (never the last round's), and the rebuild
// shows the new client too.
TEST(ClientList, WalkCountAndRebuildAtOnceEachGetAFreshBuild) {
  Engine e;
  e.startDispatcher();
  for (unsigned round = 1; round <= 40; ++round) {
    SCOPED_TRACE(round);
    e.queue("s " + Engine::identity(round) + " a " + Engine::address(round) + " v 0 y");
    bool listed = false;
    Worker rebuilder(e, [&] {
      e.list->rebuild();
      listed = e.list->contains(binaryAddress(round));
    });
    std::uint32_t count = 0;
    Worker walk(e, [&] {
      e.list->setLock(1);
      count = e.list->takeCount();
    });
    ASSERT_TRUE(walk.finished(10000));
    ASSERT_TRUE(rebuilder.finished(10000));
    EXPECT_EQ(count, round);
    EXPECT_TRUE(listed);
    const std::optional<PtpClientRecord> last = e.list->entry(round);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::memcmp(last->address.address, binaryAddress(round).data(), 16), 0);
  }
}

// The dispatcher has stopped and builds nothing more: a count request or a rebuild that waits
// for a build ends when the daemon stops or the server ends the list, and one that starts after
// the stop does not wait at all.
TEST(ClientList, WaitsForABuildEndWhenTheDaemonStops) {
  const std::function<void(Engine&)> walkCount = [](Engine& e) {
    e.list->setLock(1);
    (void)e.list->takeCount();
  };
  const std::function<void(Engine&)> rebuild = [](Engine& e) { e.list->rebuild(); };
  const std::function<void(Engine&)> stopFlag = [](Engine& e) { e.shell.stop = 1; };
  const std::function<void(Engine&)> destroy = [](Engine& e) { e.list->destroy(); };
  const struct {
    const char* what;
    std::function<void(Engine&)> wait;
    std::function<void(Engine&)> end;
    bool endFirst;
  } cases[] = {
      {"count, then the stop flag", walkCount, stopFlag, false},
      {"count, then the server's end", walkCount, destroy, false},
      {"rebuild, then the stop flag", rebuild, stopFlag, false},
      {"rebuild, then the server's end", rebuild, destroy, false},
      {"rebuild after the stop flag", rebuild, stopFlag, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    e.addClient(1);
    if (c.endFirst) {
      c.end(e);
    }
    Worker waiter(e, [&] { c.wait(e); });
    if (!c.endFirst) {
      EXPECT_FALSE(waiter.finished(100)) << "nothing built yet";
      c.end(e);
    }
    EXPECT_TRUE(waiter.finished(5000));
  }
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
