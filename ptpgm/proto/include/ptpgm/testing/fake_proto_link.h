// A stand-in of the unicast port and the daemon for the protocol layer's tests: a table of
// nodes with their leases and the port's counters, and recorders of sent frames, command lines
// and reported port states.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ptpgm/proto_link.h"
#include "ptpstack/utils.h"

namespace ptpgm::testing {

// The record behind the node handle that the code under test passes around. The index into lease
// follows slotOf: 0 for Announce, 1 for Sync, 2 for Delay_Resp. noLookup keeps the argument
// addNode was given, so a test can check it.
struct FakeNode {
  std::uint8_t clockIdentity[8] = {};
  PortAddress address{};
  std::uint16_t ifIndex = 0;
  std::uint8_t noLookup = 0;
  NodeLease lease[3];
};

// One frame given to send. The bytes are copied because the negotiation code builds its frames in
// arrays on the stack, which are gone when a test looks at them.
struct SentFrame {
  std::vector<std::uint8_t> bytes;
  PortAddress address;
  std::uint16_t ifIndex;
};

// Keeps two totals in ds in step with its table: clientCount follows the nodes and messageRate
// follows the enabled leases. Both feed the limit checks of the code under test, so a test that
// edits nodes or leases directly has to adjust ds as well.
class FakeLink : public ProtoLink {
 public:
  FakeLink() {
    PTP2_DefaultDS_T_init(&ds);
    ds.unicastNegotiation = 1;
    const std::uint8_t own[8] = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x01, 0x02, 0x03};
    std::memcpy(ds.clockIdentity, own, 8);
    ds.domainNumber = 24;
  }

  PTP2_DefaultDS_T ds{};
  // The answer of portState. setReportedPortState changes reported and leaves this value alone, so
  // a test sets the two independently.
  std::uint32_t state = kPortMaster;
  int reported = static_cast<int>(kPortMaster);
  bool isStandby = false;
  bool rateTlv = false;
  std::uint8_t speedCode = 2;
  bool refuseNewNodes = false;  // a failed MAC lookup
  // Held by pointer so that a handle returned by addNode stays valid when the vector grows; remove
  // ends the handle's life.
  std::vector<std::unique_ptr<FakeNode>> nodes;
  std::vector<SentFrame> sent;
  std::vector<std::string> lines;
  std::vector<std::string> calls;  // lease control, in order
  std::vector<int> reportedStates;
  int receiptTimerRestarts = 0;

  // The casts do not touch the node's contents, and a null pointer stays null, which lets findNode
  // pass on the result of a failed find.
  static PTP2_UnicastNode_T* handle(FakeNode* n) { return reinterpret_cast<PTP2_UnicastNode_T*>(n); }
  static FakeNode* node(PTP2_UnicastNode_T* n) { return reinterpret_cast<FakeNode*>(n); }

  FakeNode* find(const std::uint8_t id[8]) {
    for (auto& n : nodes) {
      if (std::memcmp(n->clockIdentity, id, 8) == 0) {
        return n.get();
      }
    }
    return nullptr;
  }
  // Takes the rates of the node's enabled leases off messageRate before the node is gone. It
  // returns straight after erase because the iterator is no longer usable then. An unknown
  // identity changes nothing.
  void remove(const std::uint8_t id[8]) {
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
      if (std::memcmp((*it)->clockIdentity, id, 8) == 0) {
        for (auto& l : (*it)->lease) {
          if (l.enabled != 0) {
            ds.messageRate -= logIntervalToRate(l.logInterval);
          }
        }
        nodes.erase(it);
        ds.clientCount--;
        return;
      }
    }
  }

  PTP2_DefaultDS_T& defaultDs() override { return ds; }
  std::uint16_t portNumber() override { return 1; }
  std::uint32_t portState() override { return state; }
  void restartAnnounceReceiptTimer() override { ++receiptTimerRestarts; }

  // A known identity gets its address updated and keeps its ifIndex, even when existingOnly or
  // refuseNewNodes is set; those two stop only the creation of a node.
  PTP2_UnicastNode_T* addNode(const std::uint8_t id[8], const PortAddress& address, std::uint16_t ifIndex,
                              std::uint8_t /*isStatic*/, std::uint8_t existingOnly, std::uint8_t noLookup) override {
    if (FakeNode* n = find(id)) {
      n->address = address;
      return handle(n);
    }
    if (existingOnly != 0 || refuseNewNodes) {
      return nullptr;
    }
    auto n = std::make_unique<FakeNode>();
    std::memcpy(n->clockIdentity, id, 8);
    n->address = address;
    n->ifIndex = ifIndex;
    n->noLookup = noLookup;
    nodes.push_back(std::move(n));
    ds.clientCount++;
    return handle(nodes.back().get());
  }
  PTP2_UnicastNode_T* findNode(const std::uint8_t id[8]) override { return handle(find(id)); }
  const std::uint8_t* nodeClockIdentity(PTP2_UnicastNode_T* n) override { return node(n)->clockIdentity; }
  const PortAddress& nodeAddress(PTP2_UnicastNode_T* n) override { return node(n)->address; }
  std::uint16_t nodeIfIndex(PTP2_UnicastNode_T* n) override { return node(n)->ifIndex; }
  NodeLease nodeLease(PTP2_UnicastNode_T* n, unsigned slot) override { return node(n)->lease[slot]; }

  static int slotOf(std::uint32_t type) {
    return type == PTP2_MSG_ANNOUNCE ? 0 : type == PTP2_MSG_SYNC ? 1 : type == PTP2_MSG_DELAY_RESP ? 2 : -1;
  }
  // The call is recorded before the type is checked, so calls also shows types without a slot. The
  // old rate comes off before the new one goes on, so a renewal at the same interval leaves
  // messageRate as it was. A duration of 0 still enables the lease.
  void startMessage(PTP2_UnicastNode_T* n, std::uint32_t type, std::int8_t interval, std::uint32_t duration) override {
    calls.push_back("start " + std::to_string(type) + " " + std::to_string(interval) + " " + std::to_string(duration));
    int slot = slotOf(type);
    if (slot < 0) {
      return;
    }
    NodeLease& l = node(n)->lease[slot];
    if (l.enabled != 0) {
      ds.messageRate -= logIntervalToRate(l.logInterval);
    }
    l = {1, interval, duration};
    ds.messageRate += logIntervalToRate(interval);
  }
  void stopMessage(PTP2_UnicastNode_T* n, std::uint32_t type) override {
    calls.push_back("stop " + std::to_string(type));
    int slot = slotOf(type);
    if (slot < 0) {
      return;
    }
    // Clearing enabled keeps a second stop from subtracting the rate twice; the interval and
    // duration stay readable.
    NodeLease& l = node(n)->lease[slot];
    if (l.enabled != 0) {
      ds.messageRate -= logIntervalToRate(l.logInterval);
    }
    l.enabled = 0;
  }
  // The three renewal calls are recorded as "renew" with the type number and change no lease, so a
  // test can tell them from startMessage.
  void startAnnounce(PTP2_UnicastNode_T*, std::int8_t i, std::uint32_t d) override {
    calls.push_back("renew 11 " + std::to_string(i) + " " + std::to_string(d));
  }
  void startSync(PTP2_UnicastNode_T*, std::int8_t i, std::uint32_t d) override {
    calls.push_back("renew 0 " + std::to_string(i) + " " + std::to_string(d));
  }
  void startDelayResp(PTP2_UnicastNode_T*, std::int8_t i, std::uint32_t d) override {
    calls.push_back("renew 9 " + std::to_string(i) + " " + std::to_string(d));
  }

  void send(const PTP2_Message& msg, std::uint16_t ifIndex) override {
    sent.push_back({std::vector<std::uint8_t>(msg.data, msg.data + msg.dataLength), msg.address, ifIndex});
  }
  void injectCommandLine(const char* line) override { lines.emplace_back(line); }
  int reportedPortState() override { return reported; }
  void setReportedPortState(int s) override {
    reported = s;
    reportedStates.push_back(s);
  }
  bool standby() override { return isStandby; }
  bool interfaceRateTlv() override { return rateTlv; }
  std::uint8_t linkSpeedCode() override { return speedCode; }
};

}  // namespace ptpgm::testing
