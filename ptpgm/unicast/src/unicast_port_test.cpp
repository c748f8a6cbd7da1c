/*
 * Drives the unicast port's node list through its C functions and checks the counters, alarms and
 * engine requests that go with adding, moving, restoring, finding and removing nodes. Most tests
 * share one fixture, whose env_ both steers the port (mode, standby, failing MAC look-up) and
 * records what it did (alarms, calls, data set). Since that record accumulates, a test that judges
 * a late step clears it or takes a baseline first. The other tests need no port: one pins the byte
 * layout of a client record, and two call the base environment's own look-ups against a fake
 * daemon API.
 */
#include "ptpgm/unicast_port.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/unicast_fixture.h"

namespace ptpgm::test {
namespace {

// Second half of each recorded alarm: 1 when a client joins the list, 2 when it leaves. The tests
// compare these with the numbers the port raises, so the two must agree.
constexpr std::uint8_t kAdd = 1;
constexpr std::uint8_t kDrop = 2;

using NodeListTest = UnicastTest;

// The whole alarm list is compared, not just the pointer: a drop followed by a new add could get
// the same storage back, but would leave extra entries here.
TEST_F(NodeListTest, KnownIdentityAtTheSameAddressIsTheSameNodeWithoutASecondAlarm) {
  PTP2_UnicastNode_T* first = add(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(add(1), first);
  EXPECT_EQ(env_.ds.clientCount, 1u);
  EXPECT_EQ(env_.alarms, (std::vector<std::pair<Identity, std::uint8_t>>{{identity(1), kAdd}}));
}

// A move is a removal followed by a fresh add, hence the alarms add, drop, add and a count that
// ends at 1, not 2. The first pointer is deliberately not kept, since its node is gone after the
// second add.
TEST_F(NodeListTest, KnownIdentityAtANewAddressReplacesTheNode) {
  ASSERT_NE(add(1, "2001:db8::10"), nullptr);
  PTP2_UnicastNode_T* moved = add(1, "2001:db8::11");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(env_.ds.clientCount, 1u);
  EXPECT_EQ(PTP2_UnicastPort_T_nodeCount(port_), 1);
  const PortAddress now = ipv6("2001:db8::11");
  EXPECT_EQ(PTP2_UnicastPort_T_findNodeByAddress(port_, &now), moved);
  EXPECT_EQ(env_.alarms, (std::vector<std::pair<Identity, std::uint8_t>>{{identity(1), kAdd},
                                                                         {identity(1), kDrop},
                                                                         {identity(1), kAdd}}));
}

// The nodes stay in the list from case to case, so each count is a running total: the two
// pseudo-nodes leave it at 0 and the client brings it to 1. Reordering the cases changes the
// expected counts.
TEST_F(NodeListTest, OnlyClientsCountAgainstTheLimit) {
  env_.mode = 2;
  const struct {
    const char* address;
    std::uint8_t multicast;
    std::uint8_t hybrid;
    std::uint32_t count;
  } cases[] = {
      {"ff02::181", 1, 0, 0},
      {kOwnAddress, 0, 1, 0},
      {"2001:db8::10", 0, 0, 1},
  };
  // Gives the cases the identities 1, 2 and 3 in order; the find(1) and find(3) after the loop
  // depend on that.
  std::uint8_t last = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    PTP2_UnicastNode_T* node = add(last++, c.address, 1);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->record.multicast, c.multicast);
    EXPECT_EQ(node->record.hybrid, c.hybrid);
    EXPECT_EQ(env_.ds.clientCount, c.count);
  }
  // The pseudo-nodes reach the multicast MAC; the client its own.
  EXPECT_EQ(find(1)->record.mac[0], 0x33);
  EXPECT_EQ(find(3)->record.mac[5], kClientMac[5]);
}

TEST_F(NodeListTest, RemovingAPseudoNodeLeavesTheClientCount) {
  env_.mode = 1;
  ASSERT_NE(add(1, "2001:db8::10"), nullptr);
  ASSERT_NE(add(2, "ff02::181", 1), nullptr);
  // The client is added first so that the count is 1 before the removal; a wrong decrement would
  // then show as 0.
  ASSERT_EQ(env_.ds.clientCount, 1u);
  const Identity pseudo = identity(2);
  PTP2_UnicastPort_T_removeNode(port_, pseudo.data());
  EXPECT_EQ(find(2), nullptr);
  EXPECT_EQ(env_.ds.clientCount, 1u);
}

TEST_F(NodeListTest, RemovingANodeWhenNoneIsCountedStillDropsIt) {
  PTP2_UnicastNode_T* node = add(1);
  ASSERT_NE(node, nullptr);
  PTP2_UnicastNode_T_startMessage(node, PTP2_MSG_SYNC, 0, 60);
  // Puts the count out of step with the list: the node is still there, yet none is counted. The
  // removal must still unlink it and raise the drop alarm, while the message rate is expected to
  // stay as it was.
  env_.ds.clientCount = 0;
  const double rate = env_.ds.messageRate;
  const Identity id = identity(1);
  PTP2_UnicastPort_T_removeNode(port_, id.data());
  EXPECT_EQ(find(1), nullptr);
  EXPECT_EQ(env_.ds.messageRate, rate);
  EXPECT_EQ(env_.alarms.back(), std::make_pair(identity(1), kDrop));
}

TEST_F(NodeListTest, RemoveAllInHybridModeEmptiesTheListSilently) {
  env_.mode = 2;
  ASSERT_NE(add(1, "ff02::181", 1), nullptr);
  ASSERT_NE(add(2, kOwnAddress, 1), nullptr);
  ASSERT_NE(add(3, "2001:db8::10"), nullptr);
  ASSERT_NE(add(4, "2001:db8::11"), nullptr);
  // Log interval -4 means 2^4 = 16 messages a second, so there is an active message for the
  // removal to account for before the rate is checked against 0.
  PTP2_UnicastNode_T_startMessage(find(3), PTP2_MSG_SYNC, -4, 60);
  // The adds above raised alarms of their own; without this the check for silence would fail on
  // them.
  env_.alarms.clear();
  // The count is not part of env_ and may already hold removals from earlier tests, so only the
  // difference is checked.
  const std::uint32_t removals = ptpengine::packetEngineRemoveCount();
  PTP2_UnicastPort_T_removeAllNodes(port_);
  EXPECT_EQ(PTP2_UnicastPort_T_nodeCount(port_), 0);
  // Pseudo-nodes have engine entries too: two of them and two clients make four removals.
  EXPECT_EQ(ptpengine::packetEngineRemoveCount() - removals, 4u);
  EXPECT_TRUE(env_.alarms.empty());
  EXPECT_EQ(env_.ds.clientCount, 0u);
  EXPECT_EQ(env_.ds.messageRate, 0.0);
}

// A failed MAC look-up must leave no trace: no node in the list, no count and no alarm.
TEST_F(NodeListTest, ClientWithoutALearntAddressIsNotCreated) {
  env_.macLookupFails = true;
  EXPECT_EQ(add(1), nullptr);
  EXPECT_EQ(PTP2_UnicastPort_T_nodeCount(port_), 0);
  EXPECT_EQ(env_.ds.clientCount, 0u);
  EXPECT_TRUE(env_.alarms.empty());
}

TEST_F(NodeListTest, ExistingOnlyCreatesNothing) {
  const Identity id = identity(1);
  const PortAddress a = ipv6("2001:db8::10");
  // The last four arguments are the interface entry, static, existing-only and no-look-up. With
  // existing-only set, an unknown identity gives null and a known one gives its node.
  EXPECT_EQ(PTP2_UnicastPort_T_addNode(port_, id.data(), &a, 1, 0, 1, 0), nullptr);
  ASSERT_NE(add(1), nullptr);
  EXPECT_EQ(PTP2_UnicastPort_T_addNode(port_, id.data(), &a, 1, 0, 1, 0), find(1));
}

TEST_F(NodeListTest, NoLookupStartsPausedOnlyInUnicastMode) {
  const Identity id = identity(1);
  const PortAddress a = ipv6("2001:db8::10");
  for (std::uint8_t mode : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(mode));
    env_.mode = mode;
    PTP2_UnicastNode_T* node = PTP2_UnicastPort_T_addNode(port_, id.data(), &a, 2, 1, 0, 1);
    ASSERT_NE(node, nullptr);
    // Mode 0 is unicast mode, the one case where a node added without a look-up starts paused.
    EXPECT_EQ(node->record.paused, mode == 0 ? 1 : 0);
    EXPECT_EQ(node->record.local, 1);
    // Nothing was looked up, so the MAC address stays zero and the node simply counts as local.
    EXPECT_EQ(node->record.mac[0], 0);
    // Priority 5, VLAN 100 of interface entry 2.
    EXPECT_EQ(node->record.vlanTag, (5 << 13) | 100);
    EXPECT_EQ(node->record.isStatic, 1);
    // Without this the next mode would get the same node back, with the paused flag of the mode
    // before.
    PTP2_UnicastPort_T_removeNode(port_, id.data());
  }
}

TEST_F(NodeListTest, RestoredNodesAreCountedWithoutAlarmsOrEngineWork) {
  const Identity client = identity(1);
  const Identity pseudo = identity(2);
  const std::uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  const PortAddress a = ipv6("2001:db8::10");
  const PortAddress group = ipv6("ff02::181");
  PTP2_UnicastNode_T* node =
      PTP2_UnicastPort_T_restoreNode(port_, client.data(), mac, &a, 2, 0x2064, 0, 0, 1, 100, 200, 0, 0);
  ASSERT_NE(node, nullptr);
  // The group address makes this a pseudo-node, so the count below stays at 1 although two nodes
  // are restored.
  ASSERT_NE(PTP2_UnicastPort_T_restoreNode(port_, pseudo.data(), mac, &group, 1, 0, 1, 1, 0, 0, 0, 1, 0), nullptr);
  EXPECT_EQ(env_.ds.clientCount, 1u);
  EXPECT_TRUE(env_.alarms.empty());
  EXPECT_EQ(engineRequests(), 0u);
  // The tag is taken as given: 0x2064 is priority 1 (1 << 13 = 0x2000) with VLAN 100 (0x64),
  // whereas an add on interface entry 2 builds 0xA064.
  EXPECT_EQ(node->record.vlanTag, 0x2064);
  EXPECT_EQ(node->record.local, 0);
  EXPECT_EQ(node->record.paused, 1);
  EXPECT_EQ(node->record.announceSeqId, 100);
  EXPECT_EQ(node->record.syncSeqId, 200);
  EXPECT_EQ(node->record.mac[5], 6);
}

// The node of an identity as a walk of the list from its head finds it.
PTP2_UnicastNode_T* walkFind(PTP2_UnicastPort_T* port, const Identity& id) {
  PTP2_ListNode_T* it = nullptr;
  PTP2_List_T_iterBegin(&port->nodes, &it);
  while (!PTP2_List_T_iterEnd(&port->nodes, it)) {
    auto* node = reinterpret_cast<PTP2_UnicastNode_T*>(PTP2_List_T_iterGet(&port->nodes, it));
    // The first match wins, so of two nodes with one identity the one nearer the head is the
    // reference answer.
    if (std::memcmp(node->record.clockIdentity, id.data(), id.size()) == 0) {
      return node;
    }
    PTP2_List_T_iterNext(&port->nodes, &it);
  }
  return nullptr;
}

// Every way the list changes, with identities held twice (a restore does not look for a known
// node): after each step the look-up finds the node a walk of the list finds.
TEST_F(NodeListTest, LookUpFindsWhatAWalkOfTheListFinds) {
  enum Op { kAddOp, kRestoreOp, kRemoveOp, kRemoveFirstOp, kRemoveAllOp };
  struct Step {
    Op op;
    std::uint8_t id;
    // Null for the removals, which take no address; their id is 0 where the operation needs no
    // identity either.
    const char* address;
  };
  // Identities stay within 1 to 4, the range checked after each step. 4 is never created, so
  // removing it covers an unknown identity. Some cases go one step too far on purpose: three nodes
  // get four remove-first calls, and identity 1, restored twice, is removed three times. In
  // between, the look-up must switch to the copy that is left.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"add and remove in the middle",
       {{kAddOp, 1, "2001:db8::10"},
        {kAddOp, 2, "2001:db8::11"},
        {kAddOp, 3, "2001:db8::12"},
        {kRemoveOp, 2, nullptr},
        {kAddOp, 2, "2001:db8::11"},
        {kRemoveOp, 1, nullptr},
        {kRemoveOp, 4, nullptr}}},
      {"known identity at a new address",
       {{kAddOp, 1, "2001:db8::10"},
        {kAddOp, 2, "2001:db8::11"},
        {kAddOp, 1, "2001:db8::13"},
        {kRemoveFirstOp, 0, nullptr},
        {kAddOp, 1, "2001:db8::13"}}},
      {"restored twice, removed one at a time",
       {{kRestoreOp, 1, "2001:db8::10"},
        {kRestoreOp, 2, "2001:db8::11"},
        {kRestoreOp, 1, "2001:db8::12"},
        {kRemoveOp, 1, nullptr},
        {kRemoveOp, 1, nullptr},
        {kRemoveOp, 1, nullptr}}},
      {"restored twice, the head removed",
       {{kRestoreOp, 1, "2001:db8::10"},
        {kRestoreOp, 2, "2001:db8::11"},
        {kRestoreOp, 1, "2001:db8::12"},
        {kRemoveFirstOp, 0, nullptr},
        {kRemoveFirstOp, 0, nullptr},
        {kRemoveFirstOp, 0, nullptr},
        {kRemoveFirstOp, 0, nullptr}}},
      {"added over a restored pair",
       {{kRestoreOp, 1, "2001:db8::10"},
        {kRestoreOp, 1, "2001:db8::11"},
        {kAddOp, 1, "2001:db8::11"},
        {kAddOp, 1, "2001:db8::12"}}},
      {"everything removed, then filled again",
       {{kAddOp, 1, "2001:db8::10"},
        {kRestoreOp, 1, "2001:db8::11"},
        {kAddOp, 3, "2001:db8::12"},
        {kRemoveAllOp, 0, nullptr},
        {kRestoreOp, 3, "2001:db8::12"},
        {kAddOp, 1, "2001:db8::10"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int index = 0;
    for (const Step& step : c.steps) {
      // Puts the step's position in the failure message, next to the case name.
      SCOPED_TRACE(index++);
      const Identity id = identity(step.id);
      switch (step.op) {
        case kAddOp:
          ASSERT_NE(add(step.id, step.address), nullptr);
          break;
        case kRestoreOp: {
          const PortAddress a = ipv6(step.address);
          ASSERT_NE(PTP2_UnicastPort_T_restoreNode(port_, id.data(), kClientMac, &a, 1, 0, 0, 1, 0, 0, 0, 0, 0),
                    nullptr);
          break;
        }
        case kRemoveOp:
          PTP2_UnicastPort_T_removeNode(port_, id.data());
          break;
        case kRemoveFirstOp:
          PTP2_UnicastPort_T_removeFirstNode(port_);
          break;
        case kRemoveAllOp:
          PTP2_UnicastPort_T_removeAllNodes(port_);
          break;
      }
      // Checks all four identities, not just the one touched, because a change to one node can
      // disturb the look-up of another. An absent identity passes when both sides are null.
      for (std::uint8_t n = 1; n <= 4; ++n) {
        EXPECT_EQ(PTP2_UnicastPort_T_findNode(port_, identity(n).data()), walkFind(port_, identity(n))) << int{n};
      }
    }
    // The port is shared by all cases, so each must hand on an empty list.
    PTP2_UnicastPort_T_removeAllNodes(port_);
  }
}

// The buffer comes from the heap because the port frees it; the caller of a receive function gives
// up ownership and finds the message's buffer null afterwards.
PTP2_Message frame(std::size_t length) {
  auto* buffer = static_cast<std::uint8_t*>(std::calloc(length, 1));
  PTP2_Message msg{};
  PTP2_Message_set(&msg, buffer, static_cast<std::uint32_t>(length), 0, 2, 0);
  return msg;
}

TEST_F(NodeListTest, DisabledPortFreesFramesUnread) {
  port_->portState = PTP2_PORT_STATE_DISABLED;
  PTP2_Message unicast = frame(44);
  PTP2_Message multicast = frame(44);
  EXPECT_EQ(PTP2_UnicastPort_T_receiveUnicast(port_, &unicast, 1), 0);
  EXPECT_EQ(PTP2_UnicastPort_T_receiveMulticast(port_, &multicast, 0), 0);
  EXPECT_EQ(unicast.buffer, nullptr);
  EXPECT_EQ(multicast.buffer, nullptr);
  EXPECT_TRUE(env_.calls.empty());
}

TEST_F(NodeListTest, AnnounceReceiptTimeoutReleasesThePausedMaster) {
  // Any pause state other than 0 is released to 0 with a single "passive 0" call, unless the port
  // is on standby: {1, 1} keeps its state and makes no call.
  const struct {
    std::int8_t state;
    int standby;
    std::int8_t after;
    bool released;
  } cases[] = {{1, 0, 0, true}, {-1, 0, 0, true}, {0, 0, 0, false}, {1, 1, 1, false}};
  for (const auto& c : cases) {
    // Folds both inputs into one distinct number, such as -10 for {-1, 0} and 11 for {1, 1}.
    SCOPED_TRACE(static_cast<int>(c.state) * 10 + c.standby);
    env_.ds.pauseState = c.state;
    env_.standby = c.standby;
    env_.calls.clear();
    PTP2_Timer_T_setTimeout(&port_->announceReceiptTimer, 3);
    PTP2_Timer_T_start(&port_->announceReceiptTimer);
    // Two of the three ticks must do nothing; the third one below expires the timer.
    tick(2);
    EXPECT_TRUE(env_.calls.empty());
    tick();
    EXPECT_EQ(env_.ds.pauseState, c.after);
    EXPECT_EQ(env_.calls, c.released ? std::vector<std::string>{"passive 0"} : std::vector<std::string>{});
  }
}

TEST_F(NodeListTest, FileBlockCarriesEveryNodesAddress) {
  PTP2_UnicastNode_T* node = add(1, "2001:db8::10", 1);
  ASSERT_NE(node, nullptr);
  // Set directly in the record so that the Sync lines of the block differ from those of the other
  // messages.
  node->record.logInterval[PTP2_SLOT_SYNC] = -4;
  node->record.enabled[PTP2_SLOT_SYNC] = 1;
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  PTP2_UnicastNode_T_printToFile(out, &node->record);
  // The stream must be closed before text and size are read, as open_memstream only settles them
  // on a flush or close. The buffer then belongs to the caller, hence the free below.
  std::fclose(out);
  const std::string block(text, size);
  std::free(text);
  EXPECT_EQ(block,
            " Node: Static\n"
            " Operation: Normal\n"
            " Clock identity: 0 15 12 FF FF 15 88 1 \n"
            " MAC address: 2 0 0 0 0 10 \n"
            " IP address: 2001:db8::10 \n"
            " Network: Local\n"
            " VLAN Tag: 0 \n"
            " Announce enabled: FALSE\n"
            " Announce interval: 0\n"
            " Sync enabled: TRUE\n"
            " Sync interval: -4\n"
            " Delay response enabled: FALSE\n"
            " Delay response interval: 0\n"
            " Client Address: 00000000 Extended: No\n"
            " Announce Scheduler Address: 00000000\n"
            " Sync Scheduler Address: 00000000\n"
            " Delay Resp Hash Address: 00000000\n"
            "\n");
}

TEST(ClientRecord, TravelsAsNinetyTwoBigEndianBytes) {
  PTP2_ClientRecord_T rec{};
  for (std::uint8_t i = 0; i < 8; ++i) {
    rec.clockIdentity[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  rec.portAddress = ipv6("2001:db8::10");
  rec.mac[0] = 0x02;
  rec.ifIndex = 0x0102;
  // Priority 5 in the top three bits (5 << 13 = 0xA000) and VLAN 100 (0x064) in the low twelve.
  rec.vlanTag = 0xA064;
  rec.isStatic = 1;
  rec.enabled[PTP2_SLOT_SYNC] = 1;
  // Travels as the two's complement byte fc. Sync is the second of the four slots, which gives
  // 00fc0000 in the expected bytes.
  rec.logInterval[PTP2_SLOT_SYNC] = -4;
  // Four different bytes, so a swapped byte order cannot pass unnoticed.
  rec.duration[PTP2_SLOT_SYNC] = 0x01020304;
  rec.clientRamAddr = 0x40;
  rec.syncSchAddr = 0x5000;
  rec.local = 1;
  rec.announceSeqId = 0xBEEF;
  rec.hybrid = 1;
  // One byte longer than the record, which shows that encoding accepts a larger buffer; only the
  // record's own bytes are compared.
  std::uint8_t bytes[ptpgm::BuildTraits::kStateRecordBytes + 1] = {};
  ASSERT_EQ(PTP2_ClientRecord_T_encode(&rec, bytes), 0);
  const std::string expected =
      "1011121314151617"  // clock identity
      "00020010"
      "20010db8000000000000000000000010"  // port address
      "020000000000"                      // MAC
      "0102"
      "a064"
      "01"
      "00"  // interface, VLAN tag, static, remove pending
      "00010000"
      "00fc0000"  // enabled, log intervals
      "00000000"
      "01020304"
      "00000000"
      "00000000"  // durations
      "00000040"
      "00000000"
      "00005000"
      "00000000"  // engine offsets
      "01"
      "00"
      "beef"
      "0000"
      "00"
      "01"
      "00"
      "000000";
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + ptpgm::BuildTraits::kStateRecordBytes), kit::hex_bytes(expected));
  PTP2_ClientRecord_T back{};
  ASSERT_EQ(PTP2_ClientRecord_T_decode(&back,
                                       std::span<const std::uint8_t>(bytes, ptpgm::BuildTraits::kStateRecordBytes)),
            0);
  // Encoding the decoded record again compares every transmitted field at once, without touching
  // padding inside the struct.
  std::uint8_t again[ptpgm::BuildTraits::kStateRecordBytes] = {};
  ASSERT_EQ(PTP2_ClientRecord_T_encode(&back, again), 0);
  EXPECT_EQ(0, std::memcmp(bytes, again, sizeof(again)));
  // 91 bytes is one short of a record, and both directions must refuse it rather than handle a
  // part.
  EXPECT_EQ(PTP2_ClientRecord_T_decode(&back, std::span<const std::uint8_t>(bytes, 91)), -1);
  EXPECT_EQ(PTP2_ClientRecord_T_encode(&rec, std::span<std::uint8_t>(bytes, 91)), -1);
}

}  // namespace
}  // namespace ptpgm::test

namespace ptpgm::test {
namespace {

// The environment's own answers where the engine gives none.
class DefaultEnv : public UnicastEnv {
 public:
  // The getters hand out pointers into this object, so it must outlive whatever uses them.
  PTP2_DefaultDS_T ds{};
  PTP2_CurrentDS_T current{};
  PTP2_ParentDS_T parent{};
  PTP2_TimePropertiesDS_T timeProperties{};
  PTP2_DefaultDS_T* defaultDs() override { return &ds; }
  PTP2_CurrentDS_T* currentDs() override { return &current; }
  PTP2_ParentDS_T* parentDs() override { return &parent; }
  PTP2_TimePropertiesDS_T* timePropertiesDs() override { return &timeProperties; }
};

TEST(UnicastEnvDefaults, VlanRowIsTheFirstEnabledRowCarryingIt) {
  ptp2::testing::FakeDaemonApi api;
  // Declared after the fake so that it is destroyed first and never refers to a dead API object.
  ptp2::ScopedDaemonApi scoped(api);
  api.ifaces[1].configured = true;
  api.ifaces[3].vlanId = 200;  // not enabled
  api.ifaces[4].configured = true;
  api.ifaces[4].vlanId = 100;
  api.ifaces[5].configured = true;
  api.ifaces[5].vlanId = 100;
  DefaultEnv env;
  // VLAN 0 finds row 1, the first configured row, whose VLAN was left unset. Rows 4 and 5 both
  // carry 100 and the lower one wins. Row 3 carries 200 but is not configured, so the search fails
  // just as for the unknown 300, and the row stays 0.
  const struct {
    std::uint16_t vlan;
    int result;
    std::uint16_t row;
  } cases[] = {{0, 0, 1}, {100, 0, 4}, {200, -1, 0}, {300, -1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vlan);
    std::uint16_t row = 0;
    EXPECT_EQ(env.findIfaceByVlan(c.vlan, &row), c.result);
    EXPECT_EQ(row, c.row);
  }
}

TEST(UnicastEnvDefaults, OnlyTheGroupAndTheOwnAddressResolveWithoutAddressLearning) {
  ptp2::testing::FakeDaemonApi api;
  ptp2::ScopedDaemonApi scoped(api);
  api.ifaces[0].configured = true;
  inet_pton(AF_INET6, kOwnAddress, api.ifaces[0].ipv6.data());
  DefaultEnv env;
  for (const char* address : {"ff02::181", kOwnAddress, "2001:db8::10"}) {
    SCOPED_TRACE(address);
    const PortAddress a = ipv6(address);
    std::uint8_t mac[6] = {};
    std::uint8_t local = 0;
    // The third address is an ordinary neighbour that would need address learning. It fails with
    // -1 and leaves both outputs at zero, while the other two get a multicast MAC and count as
    // local.
    const bool resolves = std::string(address) != "2001:db8::10";
    EXPECT_EQ(env.getClientMac(1, a.address, mac, &local), resolves ? 0 : -1);
    EXPECT_EQ(mac[0], resolves ? 0x33 : 0);
    EXPECT_EQ(local, resolves ? 1 : 0);
  }
}

}  // namespace
}  // namespace ptpgm::test
