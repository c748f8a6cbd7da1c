// A client's first contact over a running engine and the IPv6 builds' client learning: the
// REQUEST of a client whose MAC is not known yet leaves the dispatcher at once, with nothing sent;
// the resolver sends the echo from its own thread; once the reply has put the MAC in the cache
// the REQUEST comes back to the dispatcher and its GRANTs go out, in the order the client sent
// its requests, to a node that carries the learnt MAC. A client that stays silent gets nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/wait.h"
#include "platform/thread.h"
#include "ptpgm/client_learning.h"
#include "ptpgm/proto_link.h"
#include "ptpgm/testing/client_signaling.h"
#include "ptpgm/testing/running_engine.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/message.h"

namespace ptpgm {
namespace {

using Engine = testing::RunningEngine<>;
using Mac = std::array<std::uint8_t, 6>;

// Row 1 as learning reads it: eth2, fd00::111/64, its gateway fd00::1.
class LearnFacts : public testing::OneRowFacts {
 public:
  int getIfaceNetmask(std::uint16_t index, AddressSpan mask) override {
    (void)Address::fromText("ffff:ffff:ffff:ffff::", mask);
    return index <= 1 ? 0 : -1;
  }
  int getIfaceGateway(std::uint16_t index, AddressSpan gateway) override {
    (void)Address::fromText("fd00::1", gateway);
    return index <= 1 ? 0 : -1;
  }
};

struct Echo {
  std::string address;
  std::thread::id thread;
};

class FirstContact : public ::testing::Test {
 protected:
  FirstContact()
      : learning_(engine_.fake.env,
                  [this](const char*, const std::uint8_t* address, std::uint16_t, bool) { return echo(address); }) {
    engine_.modules.clientMac = [this](std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac,
                                       std::uint8_t* local) {
      return learning_.getClientMac(ifIndex, address, mac, local);
    };
    engine_.modules.clientMacForFrame = [this](std::uint16_t ifIndex, ConstAddressSpan address, std::uint8_t* mac,
                                               std::uint8_t* local, ReceivedFrame& frame) {
      return learning_.getClientMacForFrame(ifIndex, address, mac, local, frame);
    };
    EXPECT_EQ(PTP2_Api_setAutoNegotiation(engine_.api.get(), 1), 1);
    PTP2_Api_setPortState(engine_.api.get(), static_cast<std::uint8_t>(kPortMaster));
    engine_.dispatch();
    learning_.attachFacts(facts_);
    // The dispatcher's snapshot hands learning the control interface, as in the daemon.
    learning_.fillClientMacSnapshot(engine_.env());
    resolver_.start("resolver", [this] { learning_.learner().resolverThread(); });
    EXPECT_TRUE(kit::wait_until([this] { return learning_.learner().resolverRunning(); }, 10000));
  }
  ~FirstContact() override {
    learning_.learner().stopResolver();
    resolver_.join();
  }

  // The echo: a client that answers puts its MAC in the cache, as its reply would; the first echo
  // to `holdFor` waits until release().
  int echo(const std::uint8_t* address) {
    Address::Text text{};
    const std::string a = Address::toText(ConstAddressSpan(address, Address::kBytes), text);
    std::unique_lock<std::mutex> hold(lock_);
    echoes_.push_back({a, std::this_thread::get_id()});
    if (const auto it = answers_.find(a); it != answers_.end()) {
      (void)learning_.learner().cache().add(address, it->second.data(), 0);
    }
    if (a == holdFor_) {
      opened_.wait(hold, [this] { return released_; });
    }
    return 0;
  }
  void release() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      released_ = true;
    }
    opened_.notify_all();
  }
  std::vector<Echo> echoes() {
    std::lock_guard<std::mutex> hold(lock_);
    return echoes_;
  }

  // A Signaling message of the client with its REQUEST TLVs, as the port's receive thread posts it.
  void receive(const std::string& address, std::uint8_t last, const std::vector<std::uint8_t>& types) {
    ptpgm::testing::ClientSignaling m;
    m.identity = {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x00, 0x00, last};
    m.sequenceId = last;
    for (std::uint8_t type : types) {
      m.tlvs.push_back(ptpgm::testing::requestTlv(type, 0, 300));
    }
    const std::vector<std::uint8_t> b = m.bytes();
    auto* copy = static_cast<std::uint8_t*>(std::malloc(b.size()));
    std::memcpy(copy, b.data(), b.size());
    PTP2_EnvEvent_T event;
    PTP2_EnvEvent_T_init(&event, PTP2_EV_UNICAST_FRAME);
    event.message.length = static_cast<std::uint32_t>(b.size());
    event.message.dataLength = event.message.length;
    event.message.buffer = copy;
    event.message.data = copy;
    ASSERT_TRUE(Address::fromText(address.c_str(), AddressSpan(event.message.address.address, Address::kBytes)));
    event.message.address.addressLength = Address::kBytes;
    event.message.address.networkProtocol = BuildTraits::kNetworkProtocol;
    event.id = 1;
    ASSERT_EQ(PTP2_Api_postEvent(engine_.api.get(), &event, 1), 1);
  }
  // The GRANTs sent so far: each one's message type, in the order they went out.
  std::vector<std::uint8_t> grants() {
    std::vector<std::uint8_t> types;
    for (const auto& sent : engine_.fake.stack.sent()) {
      wire::GrantTlv g;
      if (ptpgm::testing::grantOf(sent, g)) {
        types.push_back(g.messageType());
      }
    }
    return types;
  }
  PTP2_UnicastNode_T* node(std::uint8_t last) {
    const std::uint8_t id[8] = {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x00, 0x00, last};
    return PTP2_UnicastPort_T_findNode(engine_.env()->unicastPort, id);
  }

  Engine engine_;
  LearnFacts facts_;
  ClientLearning learning_;
  plat::JoinableThread resolver_;
  std::mutex lock_;
  std::condition_variable opened_;
  std::map<std::string, Mac> answers_;
  std::string holdFor_;
  bool released_ = false;
  std::vector<Echo> echoes_;
};

TEST_F(FirstContact, RequestWaitsForTheEchoOffTheDispatcherAndIsGrantedOnceTheMacIsIn) {
  const Mac clientMac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  {
    std::lock_guard<std::mutex> hold(lock_);
    answers_["fd00::21"] = clientMac;
    holdFor_ = "fd00::21";
  }
  // The first REQUEST (Announce and Sync in one message) is handed over: no node, nothing sent.
  receive("fd00::21", 1, {PTP2_MSG_ANNOUNCE, PTP2_MSG_SYNC});
  engine_.dispatch();
  EXPECT_EQ(node(1), nullptr);
  EXPECT_TRUE(grants().empty());
  ASSERT_TRUE(kit::wait_until([this] { return echoes().size() == 1; }, 10000));
  EXPECT_EQ(echoes()[0].address, "fd00::21");
  EXPECT_NE(echoes()[0].thread, std::this_thread::get_id());  // the resolver's, not the dispatcher's
  // The client's next REQUEST, while its echo is out, waits behind the first.
  receive("fd00::21", 1, {PTP2_MSG_DELAY_RESP});
  engine_.dispatch();
  EXPECT_EQ(node(1), nullptr);
  EXPECT_TRUE(grants().empty());
  release();
  // Both come back in the order they came, and every REQUEST is granted in that order.
  EXPECT_TRUE(kit::wait_until(
      [this] {
        engine_.dispatch();
        return grants().size() == 3;
      },
      10000));
  EXPECT_EQ(grants(), (std::vector<std::uint8_t>{PTP2_MSG_ANNOUNCE, PTP2_MSG_SYNC, PTP2_MSG_DELAY_RESP}));
  PTP2_UnicastNode_T* n = node(1);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(Mac(std::to_array(n->record.mac)), clientMac);
  EXPECT_EQ(n->record.local, 1);
  EXPECT_EQ(echoes().size(), 1u);  // one echo for both

  // Known now: the next client's REQUEST at the same MAC's address is granted on the spot.
  receive("fd00::21", 1, {PTP2_MSG_ANNOUNCE});
  engine_.dispatch();
  EXPECT_EQ(grants().size(), 4u);
  EXPECT_EQ(echoes().size(), 1u);
}

TEST_F(FirstContact, SilentClientGetsNoGrantAndNoNode) {
  receive("fd00::22", 2, {PTP2_MSG_ANNOUNCE});
  engine_.dispatch();
  // The resolver's echo and wait end without a MAC: the REQUEST is dropped, as it was when the
  // dispatcher waited itself.
  ASSERT_TRUE(kit::wait_until([this] { return echoes().size() == 1 && learning_.learner().resolving() == 0; }, 10000));
  engine_.dispatch();
  EXPECT_EQ(node(2), nullptr);
  EXPECT_TRUE(grants().empty());
  // A later REQUEST asks again.
  receive("fd00::22", 2, {PTP2_MSG_ANNOUNCE});
  engine_.dispatch();
  ASSERT_TRUE(kit::wait_until([this] { return echoes().size() == 2 && learning_.learner().resolving() == 0; }, 10000));
  engine_.dispatch();
  EXPECT_EQ(node(2), nullptr);
  EXPECT_TRUE(grants().empty());
}

}  // namespace
}  // namespace ptpgm
