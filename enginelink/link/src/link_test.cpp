/*
 * Exercises the link's protocol over a pseudo-terminal, with the test in the roles of both the
 * engine and the manager's thread. Engine() feeds encoded frames to the link and passes the
 * matching message to the manager, Tick() runs one time-out, and Sent() reads back what the link
 * wrote. Because these calls run in the test's own thread, the answer to a step has been written
 * before the next step begins. Connect() performs the connect exchange that most tests start from.
 * Frames left unread would turn up in a later Sent(), so tests read them even where the content
 * does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "enginelink/manager.h"
#include "enginelink/mem_loop.h"
#include "enginelink/runtime.h"
#include "enginelink/testing/pty_peer.h"
#include "enginelink/testing/string_comm.h"
#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "kit/wait.h"
#include "platform/alarm_store.h"

namespace enginelink {
namespace {

using testing::Bytes;

// Stands in for a client: it copies each payload and its port, then releases the block as
// OnFrame's receiver must. No lock is needed because frames arrive in the test's thread.
class ClientThread : public CBaseThread {
 public:
  ClientThread(Runtime& runtime, const char* name) : CBaseThread(runtime, name, 0) { SetCreated(); }
  int OnFrame(CMemBlock* block) override {
    received.emplace_back(block->Data() + block->Offset(), block->Data() + block->Offset() + block->Length());
    ports.push_back(block->GetPort());
    block->Release();
    return 0;
  }
  std::vector<Bytes> received;
  std::vector<int> ports;
};

// The link on a pseudo-terminal, driven the way its manager thread drives it: the test plays the
// engine on the master side, hands the link what the engine sends, and calls the manager's
// one-second time-out itself, so each tick is one step of the card's clock.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.ok());
    // Trace text goes to traceLog, where TraceText can read it.
    runtime.trace.SetDebugLog(&traceLog);
    Rebuild();
  }
  // A new serial stack on the same port (each is new-built, as at start-up).
  void Rebuild() {
    // The old stack goes first, so that two of them do not hold the port at once.
    manager.reset();
    manager = CreateSerialLink(runtime, "/dev/ttyS1", 60);
    manager->InitMessageQueue();  // posts are accepted; the test handles them itself
    // Fetched again from each new manager; a pointer kept from before would refer to the old
    // stack.
    link = manager->GetLink();
    ASSERT_EQ(link->Port()->Open(), 1);
  }

  // Calls the handler directly, so its work is finished on return.
  void Handle(std::uint32_t id) {
    ThreadMessage m;
    m.word[0] = id;
    manager->HandleMessage(m);
  }
  // The engine sends one frame body.
  void Engine(const Bytes& body) {
    const Bytes wire = testing::PtyPeer::Encode(body);
    const int r = link->ReceiveBytes(wire.data(), static_cast<int>(wire.size()));
    // Chooses the message by ReceiveBytes' result: at least one stored frame means frames are
    // ready, and 0 or -1 goes to the error path.
    Handle(r >= 1 ? kMsgFramesReady : kMsgReceiverError);
  }
  void Tick() { manager->OnTimeout(); }
  std::vector<Bytes> Sent(int wait_ms = 30) { return peer.ReadFrames(wait_ms); }
  bool Queue(std::uint8_t port, const Bytes& payload) {
    const int r = link->SendMessage(port, payload.data(), static_cast<int>(payload.size()));
    // SendMessage has posted this message too, but no manager thread is running to take it, so the
    // test handles it here.
    Handle(kMsgSendQueued);
    return r == 1;
  }
  // The engine's RESET puts the link in DISC and its ACK 1/1 then brings it to CONN. In 0xC9,
  // binary 11 001 001, both numbers are 1. Reading the answers here leaves nothing over for the
  // test that follows.
  void Connect() {
    Engine({0xC9, 0x22});
    EXPECT_EQ(Sent(), (std::vector<Bytes>{{0xC9, 0x20}})) << "a RESET is answered with ACK 1/1";
    Engine({0xC9, 0x20});
    EXPECT_EQ(Sent(), (std::vector<Bytes>{{0xC9, 0x20}})) << "the engine's ACK 1/1 is answered with ACK 1/1";
    ASSERT_EQ(link->GetState(), CSPtpLink::kConn);
  }
  // Picks this link's events out of the shared alarm store, in order: 1 for raised and 0 for
  // cleared.
  std::vector<std::uint32_t> LinkAlarms() const {
    std::vector<std::uint32_t> states;
    for (const auto& e : plat::alarm::events()) {
      if (e.id == kEventInternalCommErr && e.instance == kLinkAlarmInstance) {
        states.push_back(e.state);
      }
    }
    return states;
  }
  std::string TraceText() {
    char text[8192];
    const int n = traceLog.Read(text, sizeof(text), true);
    return std::string(text, static_cast<std::size_t>(n));
  }

  kit::ScopedCardRoot root;
  kit::LogCapture log;
  testing::PtyPeer peer;
  svc::AlarmSink& alarms = svc::libraryAlarmSink();
  Runtime runtime{&alarms};
  CMemLoop traceLog{8192};
  // Declared after runtime and so destroyed before it, while the Runtime that the link refers to
  // still exists.
  std::unique_ptr<CSPtpManager> manager;
  CSPtpLink* link = nullptr;
};

TEST_F(LinkTest, DataGoesOutInSequenceAndTheSequenceRunsFrom7To4) {
  Connect();
  // The engine acknowledges each frame with R = the successor of its S.
  const std::uint8_t expectedS[] = {2, 3, 4, 5, 6, 7, 4, 5};
  for (std::uint8_t s : expectedS) {
    ASSERT_TRUE(Queue(64, {0x01, 0x30, s}));
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The receive number stays 2 throughout, because the engine sends no data of its own.
    EXPECT_EQ(sent[0], (Bytes{DataControlByte(s, 2), 64, 0x00, 0x03, 0x01, 0x30, s}));
    Engine({SupervisoryControlByte(2, CSPtpLink::NextSeq(s)), kCodeAck});
    EXPECT_FALSE(link->AwaitingAck());
  }
  // The eighth frame went out with S = 5, and its ACK moved the number on to 6.
  EXPECT_EQ(link->SendSeq(), 6);
  EXPECT_EQ(link->GetState(), CSPtpLink::kConn);
}

TEST_F(LinkTest, QueuedFramesGoOneAtATime) {
  Connect();
  ASSERT_TRUE(Queue(64, {1}));
  ASSERT_TRUE(Queue(96, {2}));
  ASSERT_TRUE(Queue(120, {3}));
  EXPECT_EQ(Sent().size(), 1u) << "one frame in flight";
  // The frame in flight stays at the head of the ring until its ACK, so it counts as well.
  EXPECT_EQ(link->QueuedToSend(), 3);
  // R = 3 acknowledges the frame with S = 2, and the next one leaves at once without waiting for a
  // tick.
  Engine({SupervisoryControlByte(2, 3), kCodeAck});
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{DataControlByte(3, 2), 96, 0, 1, 2}}));
  Engine({SupervisoryControlByte(2, 4), kCodeAck});
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{DataControlByte(4, 2), 120, 0, 1, 3}}));
}

TEST_F(LinkTest, EngineDataIsDeliveredOnceAndAcknowledgedEachTime) {
  ClientThread route(runtime, "RouteThread");
  ClientThread tunnel(runtime, "TUNNEL");
  ASSERT_EQ(link->RegisterClient(48, &route), 1);
  ASSERT_EQ(link->RegisterClient(33, &tunnel), 1);
  Connect();
  const Bytes first = {DataControlByte(2, 2), 48, 0x00, 0x02, 0xAB, 0xCD};
  Engine(first);
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{SupervisoryControlByte(2, 3), kCodeAck}}));
  Engine(first);  // the ACK was lost: the engine sends the frame again
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{SupervisoryControlByte(2, 3), kCodeAck}})) << "acknowledged again";
  Engine({DataControlByte(3, 2), 33, 0x00, 0x01, 0x41});
  // The link expects 4 at this point, so 5 is neither the next frame nor a repeat of the last.
  Engine({DataControlByte(5, 2), 33, 0x00, 0x01, 0x42});  // out of order: dropped, not acknowledged
  Engine({DataControlByte(4, 2), 77, 0x00, 0x01, 0x43});  // no client: acknowledged and dropped
  Engine({DataControlByte(5, 2), 255, 0x00, 0x02, 'h', 'i'});
  // Four frames went in but three ACKs come out, with R = 4, 5 and 6.
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{SupervisoryControlByte(2, 4), kCodeAck},
                                        {SupervisoryControlByte(2, 5), kCodeAck},
                                        {SupervisoryControlByte(2, 6), kCodeAck}}));
  EXPECT_EQ(route.received, (std::vector<Bytes>{{0xAB, 0xCD}}));
  EXPECT_EQ(route.ports, (std::vector<int>{48}));
  EXPECT_EQ(tunnel.received, (std::vector<Bytes>{{0x41}}));
  // Frames 2, 3, 4 and 5 count once each, including the one with no client; the repeat and the
  // early 5 do not.
  EXPECT_EQ(link->Count().payloadFrames.load(), 4);
  const std::string trace = TraceText();
  EXPECT_NE(trace.find("No client find for port 0x4D\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Recv on port 255: hi\n"), std::string::npos) << trace;
  int used = 0;
  int available = 0;
  link->RxPool().GetCounts(used, available);
  // Covers the paths that release a block inside the link as well as those through a client.
  EXPECT_EQ(used, 0) << "every received block went back";
}

TEST_F(LinkTest, AcknowledgementsInConn) {
  struct Case {
    const char* name;
    bool outstanding;  // a frame (sent with S = 2) awaits its ACK
    std::uint8_t control;
    bool drops;
    const char* logLine;
  };
  // The outstanding frame has S = 2, so R = 3 is the one number that acknowledges it. R = 2 and R
  // = 1 are ignored, and R = 4 drops the link.
  const Case cases[] = {
      {"the right ACK", true, SupervisoryControlByte(2, 3), false, nullptr},
      {"the connect ACK repeated", true, 0xC9, false, nullptr},
      {"R = S acknowledges nothing new", true, SupervisoryControlByte(2, 2), false, nullptr},
      {"a stale ACK", true, SupervisoryControlByte(2, 1), false, nullptr},
      {"an ACK that skips ahead", true, SupervisoryControlByte(2, 4), true, "EnterDisc-4"},
      {"an ACK with nothing outstanding", false, SupervisoryControlByte(2, 3), true, "EnterDisc-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases end in DISC, so each one starts with a new link.
    Rebuild();
    Connect();
    if (c.outstanding) {
      ASSERT_TRUE(Queue(64, {9}));
      ASSERT_EQ(Sent().size(), 1u);
    }
    log.clear();
    Engine({c.control, kCodeAck});
    EXPECT_EQ(link->GetState(), c.drops ? CSPtpLink::kDisc : CSPtpLink::kConn);
    if (c.drops) {
      EXPECT_EQ(Sent(), (std::vector<Bytes>{{0xC9, 0x22}})) << "a RESET follows the drop";
      EXPECT_TRUE(log.contains(c.logLine));
    } else {
      // The right ACK is quiet too, because no further frame is queued.
      EXPECT_TRUE(Sent().empty());
    }
  }
}

// What the link sends tick by tick when the engine says nothing, and when it gives up.
TEST_F(LinkTest, TimelinesOfASilentEngine) {
  const Bytes reset = {0xC9, 0x22};
  const Bytes ping = {SupervisoryControlByte(2, 2), kCodePing};
  const Bytes data = {DataControlByte(2, 2), 64, 0x00, 0x02, 0x07, 0x07};
  struct Case {
    const char* name;
    bool connect;
    bool queued;  // a frame went out before the first tick and waits for its ACK
    int ticks;
    std::vector<std::pair<int, Bytes>> sent;  // tick, frame
    int downAt;                               // the tick from which the link is in DISC (0: never)
    const char* logLine;
  };
  std::vector<std::pair<int, Bytes>> resent;
  // The first send happens before tick 1, so these are 20 resends; the drop comes at tick 21.
  for (int t = 1; t <= 20; ++t) {
    resent.emplace_back(t, data);
  }
  const Case cases[] = {
      {"outside CONN a RESET every 16 ticks, the first 8 after start",
       false,
       false,
       40,
       {{8, reset}, {24, reset}, {40, reset}},
       8,
       "EnterDisc-3"},
      {"PINGs at idle ticks 2, 5, 8, 11 and 14, down at 16",
       true,
       false,
       16,
       {{2, ping}, {5, ping}, {8, ping}, {11, ping}, {14, ping}},
       16,
       "EnterDisc-2"},
      {"an unanswered frame resent every tick, down after the 20th", true, true, 21, resent, 21, "EnterDisc-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rebuild();
    if (c.connect) {
      Connect();
    }
    if (c.queued) {
      ASSERT_TRUE(Queue(64, {7, 7}));
      ASSERT_EQ(Sent(), (std::vector<Bytes>{data}));
    }
    // Removes the lines written while connecting, so the check below sees what the ticks logged.
    log.clear();
    std::vector<std::pair<int, Bytes>> sent;
    for (int t = 1; t <= c.ticks; ++t) {
      Tick();
      // Frames are read after every tick, so each can be paired with the tick that sent it.
      for (Bytes& f : Sent(5)) {
        sent.emplace_back(t, std::move(f));
      }
      // A new link is in neither state until its first drop, so the case without a connection
      // starts as kUnknown.
      EXPECT_EQ(link->GetState(), t >= c.downAt ? CSPtpLink::kDisc
                                  : c.connect   ? CSPtpLink::kConn
                                                : CSPtpLink::kUnknown)
          << "tick " << t;
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_TRUE(log.contains(c.logLine));
  }
  // From here on the link is the one left by the last case, with its unanswered frame.
  EXPECT_EQ(link->Retries(), 20);
  EXPECT_EQ(link->QueuedToSend(), 1) << "the frame is kept until the next connection";
  Connect();
  EXPECT_EQ(link->QueuedToSend(), 0) << "and discarded then";
  int used = 0;
  int available = 0;
  link->TxPool().GetCounts(used, available);
  // Connecting also took back the block of the discarded frame.
  EXPECT_EQ(used, 0);
}

TEST_F(LinkTest, AnAnsweredPingKeepsTheLink) {
  Connect();
  for (int t = 1; t <= 40; ++t) {
    Tick();
    for (const Bytes& f : Sent(5)) {
      ASSERT_EQ(f[1], kCodePing);
      // This ACK acknowledges no data, but its arrival sets the idle count to 0. The next ping is
      // due at idle tick 2, so 40 ticks give 20 pings.
      Engine({SupervisoryControlByte(2, 2), kCodeAck});
    }
  }
  EXPECT_EQ(link->GetState(), CSPtpLink::kConn);
  EXPECT_EQ(link->Count().pingSent.load(), 20) << "each answer starts the idle count again: a PING every 2 ticks";
}

TEST_F(LinkTest, ANewConnectionWaitsForSendersBeforeEmptyingTheSendRing) {
  // Brings the link to DISC, so that the ACK sent below is the one that connects it.
  Engine({0xC9, 0x22});
  Sent();
  link->SendLock().Lock();  // a sender in the middle of SendMessage
  // Needs its own thread because EnterConn must wait for the lock held here. The local name hides
  // the fixture's manager, but Engine still uses the member.
  std::thread manager([&] { Engine({0xC9, 0x20}); });
  // The state is set after the ring is emptied, so it must not reach CONN while the lock is held.
  EXPECT_FALSE(kit::wait_until([&] { return link->GetState() == CSPtpLink::kConn; }, 200));
  link->SendLock().Unlock();
  manager.join();
  EXPECT_EQ(link->GetState(), CSPtpLink::kConn);
}

TEST_F(LinkTest, NakPingAndOtherFrames) {
  Connect();
  Engine({SupervisoryControlByte(2, 2), kCodePing});
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{SupervisoryControlByte(2, 2), kCodeAck}}));
  ASSERT_TRUE(Queue(64, {5}));
  ASSERT_EQ(Sent().size(), 1u);
  // The resend carries the same S = 2, since a NAK does not move the send number.
  Engine({SupervisoryControlByte(2, 2), kCodeNak});
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{DataControlByte(2, 2), 64, 0, 1, 5}})) << "a NAK resends the frame";
  // The top two bits are 01, while data has 10 and supervisory frames have 11. The length of 1 is
  // what makes the link answer with a NAK.
  Engine({0x40, 0x01, 0x00, 0x01, 0x00});  // neither data nor supervisory, with a length
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{SupervisoryControlByte(2, 2), kCodeNak}}));
  Engine({SupervisoryControlByte(2, 2), 0x55});  // unknown code
  EXPECT_TRUE(Sent().empty());
  // A frame error with nothing stored is answered with a NAK.
  const Bytes junk = {0x7E, 0x01, 0x02, 0x7E};
  ASSERT_EQ(link->ReceiveBytes(junk.data(), 4), -1);
  Handle(kMsgReceiverError);
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{SupervisoryControlByte(2, 2), kCodeNak}}));
  // Counts NAKs received from the engine; the two that the link sent are counted elsewhere.
  EXPECT_EQ(link->Count().nakReceived.load(), 1);
  EXPECT_EQ(link->Count().pingReceived.load(), 1);
  EXPECT_EQ(link->GetState(), CSPtpLink::kConn);
}

TEST_F(LinkTest, TheAlarmFollowsEachChangeOfTheLink) {
  Connect();
  EXPECT_EQ(LinkAlarms(), (std::vector<std::uint32_t>{1, 0})) << "the RESET before the connection raised it";
  // The second RESET finds the link already in DISC with the alarm raised, so it adds no event.
  Engine({0xC9, 0x22});
  Engine({0xC9, 0x22});
  EXPECT_TRUE(log.contains("EnterDisc-7"));
  Sent();
  Engine({0xC9, 0x20});
  Sent();
  // Sixteen idle ticks drop the link and give the last 1 in the list.
  for (int t = 1; t <= 16; ++t) {
    Tick();
  }
  Sent();
  EXPECT_EQ(LinkAlarms(), (std::vector<std::uint32_t>{1, 0, 1, 0, 1})) << "once per change, not per RESET";
  EXPECT_TRUE(plat::alarm::is_raised(19, 0));
  EXPECT_EQ(link->Count().connectCount.load(), 2);
}

TEST_F(LinkTest, ClientsAndRefusedMessages) {
  std::vector<std::unique_ptr<ClientThread>> threads;
  for (int i = 0; i < 16; ++i) {
    threads.push_back(std::make_unique<ClientThread>(runtime, "c"));
  }
  ClientThread first(runtime, "first");
  ClientThread second(runtime, "second");
  EXPECT_EQ(link->RegisterClient(64, &first), 1);
  // A second registration for a port replaces the thread and does not add an entry.
  EXPECT_EQ(link->RegisterClient(64, &second), 1);
  EXPECT_EQ(link->ClientCount(), 1);
  EXPECT_EQ(link->FindClient(64), &second);
  EXPECT_NE(TraceText().find("Duplicate client for port 64\n"), std::string::npos);
  // Ports 200 down to 182 arrive in descending order, so each is inserted before the earlier ones.
  // With port 64 they make 20 clients. The 16 threads are reused for the last three.
  for (int p = 0; p < 19; ++p) {
    EXPECT_EQ(link->RegisterClient(static_cast<std::uint8_t>(200 - p), threads[p % 16].get()), 1);
  }
  EXPECT_EQ(link->RegisterClient(1, &first), 0) << "20 clients at most";
  EXPECT_EQ(link->FindClient(200), threads[0].get());
  EXPECT_EQ(link->FindClient(1), nullptr);
  testing::StringComm out;
  link->PrintStatus(out, 2);
  // The list is in port order: 0x40 is 64 and 0xB6 is 182, the lowest of the ports added in the
  // loop.
  EXPECT_EQ(out.Text().rfind("Client number: 20\n0) 40 second\n1) B6 c\n", 0), 0u) << out.Text();

  // The payload limit is 1050 bytes, so this is one byte too long.
  const Bytes big(1051, 1);
  const Bytes one = {1};
  log.clear();
  EXPECT_EQ(link->SendMessage(64, one.data(), 1), 0) << "not connected";
  EXPECT_TRUE(log.lines().empty()) << "refused without a log line";
  Connect();
  EXPECT_EQ(link->SendMessage(64, one.data(), 0), 0);
  EXPECT_EQ(link->SendMessage(64, big.data(), 1051), 0);
  EXPECT_EQ(link->SendMessage(64, big.data(), 1050), 1);
}

TEST_F(LinkTest, StatusPrints) {
  Connect();
  const Bytes junk = {0x7E, 0x01, 0x02, 0x7E};
  // The error is not passed on to the manager, so it shows in the log while NakSent stays 0.
  link->ReceiveBytes(junk.data(), 4);
  testing::StringComm out;
  // The second token carries the option, here 1 for the link status.
  const DebugToken tokens[2] = {{"0", 0, DebugToken::kInteger}, {"1", 1, DebugToken::kInteger}};
  manager->Debug(tokens, 2, out);
  const std::string text = out.Text();
  // The two frames received are the RESET and the ACK from Connect.
  EXPECT_EQ(text.rfind("Link State: CONN Cnt: 1\nFrameError: 1 CRCError: 0 OOM Dropped frames: 0 Received Frames: 2\n",
                       0),
            0u)
      << text;
  // The logged error is case 1 with 2 bytes. All 100 small blocks are available because the
  // handled frames were released.
  EXPECT_NE(text.find("AckSent: 2 AckRecv: 1 NakSent: 0 NakRecv: 0 PingSent: 0 PingRecv: 0\nError Cases: 1(L2) \n\n"
                      "Receiver Memory Heap:\nBlk(0070)X100 Avail=100"),
            std::string::npos)
      << text;
  out.Clear();
  const DebugToken bad[2] = {{"0", 0, DebugToken::kInteger}, {"11", 11, DebugToken::kInteger}};
  manager->Debug(bad, 2, out);
  // An option other than 1 or 2 prints the link's own list of choices.
  link->PrintStatus(out, 3);
  EXPECT_EQ(out.Text(), "11: 1..10 print Serial PTP info\n1: List Serial PTP link status\n2: Client List\n");
  // The stack was built once in this test, so the runtime lists a single link at index 0.
  EXPECT_EQ(GetLink(runtime, 0), link);
  EXPECT_EQ(GetLink(runtime, 1), nullptr);
}

}  // namespace
}  // namespace enginelink
