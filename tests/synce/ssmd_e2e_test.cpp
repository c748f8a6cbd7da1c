// ssmd as the card runs it: its management requests through libkorv_se, the ESMC frames it puts
// on a packet port as tshark decodes them, two daemons exchanging quality levels across a veth,
// the standby role silencing a card, bonded ports, and the start-up checks.
#include <chrono>
#include <thread>

#include "kit/hex.h"
#include "kit/unprivileged.h"
#include "korv_se.h"
#include "ssmd_fixture.h"

namespace {

using namespace ssmd_test;

constexpr char kMacA[] = "02:5e:00:00:00:0a";
constexpr char kMacB[] = "02:5e:00:00:00:0b";
constexpr char kMacPeer[] = "02:5e:00:00:00:0f";

double realNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The last reply libkorv_se received: its status.
int lastStatus() { return (pPacket[4] << 8) | pPacket[5]; }

class SsmdCardTest : public SsmdE2eTest {
 protected:
  // One card in namespace "a": eth2 and eth3 lead to the namespace "p", where tshark listens.
  void SetUp() override {
    SsmdE2eTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    a_ = netns("a");
    p_ = netns("p");
    link("eth2", a_, kMacA, p_, kMacPeer);
    link("eth3", a_, "02:5e:00:00:01:0a", p_, "02:5e:00:00:01:0f");
  }
  std::string a_;
  std::string p_;
};

TEST_F(SsmdCardTest, RequestsThroughTheClientLibrary) {
  kit::ChildProgram& ssmd = startSsmd(a_, root_.path(), "ssmd");
  ASSERT_TRUE(serving(root_.path())) << ssmd.log();

  // The factory settings: option I, Warmup, output PQL 9, ESMC with QL state and mode on both
  // ports, optical SFPs (live), reference 255 (time source 0x60), oscillator type 1.
  struct Call {
    const char* name;
    std::function<int(std::string&)> call;  // the result; the out-parameters as text
    int result;
    const char* values;
  };
  const auto text = [](std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) {
      out += (out.empty() ? "" : " ") + std::to_string(v);
    }
    return out;
  };
  const auto get8 = [&](int (*fn)(std::uint8_t*)) {
    return [&text, fn](std::string& out) {
      std::uint8_t v = 0xEE;
      const int rc = fn(&v);
      out = text({v});
      return rc;
    };
  };
  const auto get32 = [&](int (*fn)(std::uint32_t*)) {
    return [&text, fn](std::string& out) {
      std::uint32_t v = 0xEE;
      const int rc = fn(&v);
      out = text({v});
      return rc;
    };
  };
  const auto port8 = [&](int (*fn)(std::uint16_t, std::uint8_t*), std::uint16_t port) {
    return [&text, fn, port](std::string& out) {
      std::uint8_t v = 0xEE;
      const int rc = fn(port, &v);
      out = text({v});
      return rc;
    };
  };
  const auto trans = [&](std::uint16_t port) {
    return [&text, port](std::string& out) {
      std::uint8_t pql = 0xEE;
      std::uint8_t ssm = 0xEE;
      const int rc = SyncE_getPortTransPQL(port, &pql, &ssm);
      out = text({pql, ssm});
      return rc;
    };
  };
  const auto set = [](std::function<int()> fn) {
    return [fn](std::string& out) {
      out.clear();
      return fn();
    };
  };
  const Call calls[] = {
      {"daemon status", get8(SyncE_getDaemonStatus), 0, "0"},
      {"SSM option", get8(SyncE_getSSMOption), 0, "1"},
      {"time source", get32(SyncE_getTimesource), 0, "96"},
      {"system mode", get32(SyncE_getSystemMode), 0, "1"},
      {"oscillator", get32(SyncE_getOscType), 0, "1"},
      {"PQL in Warmup: QL-DNU", get8(SyncE_getPQLValue), 0, "9"},
      {"ESMC port 2", port8(SyncE_isPortESMCEnabled, 2), 0, "1"},
      {"ESMC port 3", port8(SyncE_isPortESMCEnabled, 3), 0, "1"},
      {"QL state port 3", port8(SyncE_getQLState, 3), 0, "1"},
      {"QL mode port 2", port8(SyncE_getQLMode, 2), 0, "1"},
      {"received PQL, nothing received", port8(SyncE_getPortReceivedPQL, 2), 0, "15"},
      {"transmitted in Warmup", trans(2), 0, "9 15"},
      {"into Normal", set([] { return SyncE_setSystemMode(4); }), 0, ""},
      {"output PQL 1", set([] { return SyncE_setPQLValue(1); }), 0, ""},
      {"PQL in Normal", get8(SyncE_getPQLValue), 0, "1"},
      {"transmitted: QL-PRC", trans(2), 0, "1 2"},
      {"bonded port number is the first port", trans(255), 0, "1 2"},
      {"rate code 6 refused", set([] { return SyncE_setESMCRate(6); }), -1, ""},
      {"rate code 1", set([] { return SyncE_setESMCRate(1); }), 0, ""},
      {"option II", set([] { return SyncE_setSSMOption(2); }), 0, ""},
      {"option read back", get8(SyncE_getSSMOption), 0, "2"},
      {"transmitted: QL-PRS", trans(3), 0, "1 1"},
      {"oscillator 2", set([] { return SyncE_setOscType(2); }), 0, ""},
      {"oscillator read back", get32(SyncE_getOscType), 0, "2"},
      {"time source 0x20", set([] { return SyncE_setTimesource(0x20); }), 0, ""},
      {"time source read back", get32(SyncE_getTimesource), 0, "32"},
      {"port 3 electrical", set([] { return SyncE_setSfpType(3, 1); }), 0, ""},
      {"SFP read back",
       [&](std::string& out) {
         std::uint32_t v = 0xEE;
         const int rc = SyncE_getSfpType(3, &v);
         out = text({v});
         return rc;
       },
       0, "1"},
      {"transmitted by an electrical port: DNU", trans(3), 0, "9 15"},
      {"QL state off on port 2", set([] { return SyncE_setQLState(2, 0); }), 0, ""},
      {"transmitted with QL state off: DNU", trans(2), 0, "9 15"},
      {"QL mode off on port 3", set([] { return SyncE_setQLMode(3, 0); }), 0, ""},
      {"QL mode read back", port8(SyncE_getQLMode, 3), 0, "0"},
      {"ESMC off on port 3", set([] { return SyncE_enablePortESMC(3, 0); }), 0, ""},
      {"ESMC read back", port8(SyncE_isPortESMCEnabled, 3), 0, "0"},
      {"standby", set([] { return SyncE_setCardRedundancy(2, 1); }), 0, ""},
      {"active", set([] { return SyncE_setCardRedundancy(2, 0); }), 0, ""},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    std::string values;
    EXPECT_EQ(c.call(values), c.result) << "status " << lastStatus();
    EXPECT_EQ(values, c.values);
  }

  // What the library never sends: the daemon answers not allowed, or nothing.
  struct Raw {
    const char* name;
    const char* request;
    const char* reply;
  };
  const Raw raws[] = {
      {"get of the rate: not allowed", "00 03 00 00 00 00 00 00", "00 03 00 00 00 03 00 00"},
      {"get of the role: not allowed", "00 0E 00 00 00 00 00 00", "00 0E 00 00 00 03 00 00"},
      {"set of the status: not allowed", "00 01 00 01 00 00 00 00", "00 01 00 01 00 03 00 00"},
      {"set of the received PQL: not allowed", "00 05 00 01 00 00 00 04 00 00 00 00", "00 05 00 01 00 03 00 00"},
      {"set of the transmitted PQL: not allowed", "00 06 00 01 00 00 00 04 00 00 00 00", "00 06 00 01 00 03 00 00"},
      {"7 bytes: no reply", "00 01 00 00 00 00 00", ""},
      {"id 15: no reply", "00 0F 00 00 00 00 00 04 00 00 00 00", ""},
  };
  for (const Raw& r : raws) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(kit::hex_text(request(root_.path(), kit::hex_bytes(r.request))), r.reply);
  }
  EXPECT_TRUE(ssmd.running());
  EXPECT_EQ(ssmd.stop(), 0) << ssmd.log();
}

TEST_F(SsmdCardTest, StandbyStopsTransmissionWithinOnePeriod) {
  kit::ChildProgram& ssmd = startSsmd(a_, root_.path(), "ssmd");
  ASSERT_TRUE(serving(root_.path())) << ssmd.log();
  ASSERT_EQ(SyncE_setSystemMode(4), 0);
  ASSERT_EQ(SyncE_setPQLValue(1), 0);
  EsmcCapture& capture = startCapture(p_, "eth2");
  // A card ten times faster sends ten ESMC a second: wait for a few, then go standby.
  ASSERT_TRUE(kit::wait_until([&] { return capture.captured() >= 3; }, 30000)) << ssmd.log();
  ASSERT_EQ(SyncE_setCardRedundancy(2, 1), 0);
  const double standby = realNow();
  // Ten periods as standby.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(SyncE_setCardRedundancy(2, 0), 0);
  const double active = realNow();
  // The capture lags the wire: wait for frames it recorded after the return to active.
  ASSERT_TRUE(kit::wait_until([&] { return capture.capturedSince(active) >= 3; }, 30000)) << capture.log();

  int whileStandby = 0;
  int afterwards = 0;
  for (const Decoded& d : capture.decode()) {
    EXPECT_EQ(d.source, kMacA);
    if (d.time > standby && d.time < active) {
      ++whileStandby;
    } else if (d.time > active) {
      ++afterwards;
    }
  }
  // At most the frame of a pass that had already begun when the request came.
  EXPECT_LE(whileStandby, 1);
  EXPECT_GE(afterwards, 3);
}

TEST_F(SsmdCardTest, TimerRunsWithNormalSchedulingWhenRealTimeIsRefused) {
  // Root without the capability to raise scheduling priorities.
  kit::ChildProgram& ssmd =
      startSsmd(a_, root_.path(), "ssmd", {"-d"}, {"/usr/bin/setpriv", "--bounding-set=-sys_nice", "--"});
  ASSERT_TRUE(serving(root_.path())) << ssmd.log();
  ASSERT_EQ(SyncE_setSystemMode(4), 0);
  ASSERT_EQ(SyncE_setPQLValue(1), 0);
  ASSERT_TRUE(ssmd.wait_for_log("Tx ETH1 SSM: 0x02", 30000)) << ssmd.log();
  const std::string log = ssmd.log();
  const std::string refused = "ssmd-timer: real-time priority 30 refused";
  ASSERT_NE(log.find(refused), std::string::npos) << log;
  EXPECT_EQ(log.find(refused), log.rfind(refused));
  EXPECT_EQ(ssmd.stop(), 0);
}

TEST_F(SsmdCardTest, BondedPortsBothSendOnBond0) {
  // No eth2 or eth3 in this namespace: only bond0, which both ports' sockets must bind to.
  const std::string b = netns("b");
  const std::string q = netns("q");
  link("bond0", b, kMacA, q, kMacPeer);
  live(1047, "255");
  kit::ChildProgram& ssmd = startSsmd(b, root_.path(), "ssmd", {"-d"});
  ASSERT_TRUE(serving(root_.path())) << ssmd.log();
  ASSERT_EQ(SyncE_setSystemMode(4), 0);
  ASSERT_EQ(SyncE_setPQLValue(1), 0);
  EsmcCapture& capture = startCapture(q, "bond0");
  ASSERT_TRUE(kit::wait_until([&] { return capture.captured() >= 6; }, 30000)) << ssmd.log();
  const std::string log = ssmd.log();
  EXPECT_NE(log.find("Tx ETH1 SSM: 0x02"), std::string::npos) << log;
  EXPECT_NE(log.find("Tx ETH2 SSM: 0x02"), std::string::npos) << log;
  const std::vector<Decoded> frames = capture.decode();
  ASSERT_GE(frames.size(), 6u);
  for (const Decoded& d : frames) {
    EXPECT_EQ(d.source, kMacA);
    EXPECT_EQ(d.fields.at("ossp.esmc.tlv_ql_ssm"), "0x02");
  }
}

TEST_F(SsmdE2eTest, StartRules) {
  // Not root: status 1 before anything else.
  kit::ChildProgram user;
  const kit::Unprivileged nobody("ssmd");
  std::vector<std::string> argv = nobody.argv();
  argv.push_back("-f");
  ASSERT_TRUE(user.start(argv, {{"CARD_ROOT", root_.path()}}, root_.path() + "/user.log"));
  ASSERT_TRUE(kit::wait_until([&] { return !user.running(); }, 30000));
  EXPECT_EQ(user.exit_status(), 1);
  EXPECT_NE(user.log().find("SyncE: Root privelidges needed, abort\n"), std::string::npos) << user.log();

  // Root, but no interface of the card's packet ports here: the port start fails.
  const std::string ns = netns("n");
  kit::ChildProgram& noPorts = startSsmd(ns, root_.path(), "noports");
  ASSERT_TRUE(kit::wait_until([&] { return !noPorts.running(); }, 30000));
  EXPECT_EQ(noPorts.exit_status(), 1);
  EXPECT_NE(noPorts.log().find("SyncE: Can't initialize pre-parameters, abort\n"), std::string::npos) << noPorts.log();
}

TEST_F(SsmdE2eTest, TwoDaemonsExchangeEsmc) {
  const std::string a = netns("a");
  const std::string b = netns("b");
  link("eth2", a, kMacA, b, kMacB);
  link("eth3", a, "02:5e:00:00:01:0a", b, "02:5e:00:00:01:0b");
  // Only the first port of each card sends.
  configure("1168\t0\t1\t0\t0\n");
  const std::string rootB = secondRoot();
  kit::ChildProgram& ssmdA = startSsmd(a, root_.path(), "ssmdA");
  kit::ChildProgram& ssmdB = startSsmd(b, rootB, "ssmdB");
  ASSERT_TRUE(serving(root_.path())) << ssmdA.log();
  ASSERT_TRUE(serving(rootB)) << ssmdB.log();
  // Each card's frames are judged where they leave it, on its own end of the link, in the order
  // it sent them: the far end's veth may hand over two frames sent a moment apart (a regular ESMC
  // and the event one of the next timer pass) in the other order on a loaded machine.
  EsmcCapture& atA = startCapture(a, "eth2");
  EsmcCapture& atB = startCapture(b, "eth2");
  // Both cards past their start-up passes, sending QL-DNU in Warmup.
  ASSERT_TRUE(
      kit::wait_until([&] { return atA.capturedFrom(kMacA, "") >= 2 && atB.capturedFrom(kMacB, "") >= 2; }, 30000))
      << ssmdA.log() << ssmdB.log();

  // Card A: Normal, output QL-PRC (SSM 2). Card B: Normal, output QL-SEC (SSM 11).
  ASSERT_EQ(SyncE_setPQLValue(1), 0);
  ASSERT_EQ(SyncE_setSystemMode(4), 0);
  EXPECT_EQ(kit::hex_text(request(rootB, kit::hex_bytes("00 04 00 01 00 00 00 02 07 00"))), "00 04 00 01 00 01 00 00");
  EXPECT_EQ(kit::hex_text(request(rootB, kit::hex_bytes("00 08 00 01 00 00 00 02 04 00"))), "00 08 00 01 00 01 00 00");

  // Each card hears the other: A receives QL-SEC (PQL 7), B receives QL-PRC (PQL 1).
  ASSERT_TRUE(kit::wait_until(
      [] {
        std::uint8_t pql = 0;
        return SyncE_getPortReceivedPQL(2, &pql) == 0 && pql == 7;
      },
      30000))
      << ssmdA.log() << ssmdB.log();
  ASSERT_TRUE(kit::wait_until(
      [&] {
        return kit::hex_text(request(rootB, kit::hex_bytes("00 05 00 00 00 00 00 04 00 00 00 00"))) ==
               "00 05 00 00 00 01 00 04 00 00 01 00";
      },
      30000))
      << ssmdB.log();
  // A capture lags the wire: each must itself have recorded a few regular frames of its card's
  // new quality, so that what went out before them, the event frame, is in its file too.
  ASSERT_TRUE(kit::wait_until(
      [&] {
        return atA.capturedFrom(kMacA, "Event:Information, QL-PRC") >= 3 &&
               atB.capturedFrom(kMacB, "Event:Information, QL-EEC1") >= 3;
      },
      30000))
      << atA.log() << atB.log();

  const struct {
    EsmcCapture& capture;
    const char* mac;  // of the card whose end it is
  } ends[] = {{atA, kMacA}, {atB, kMacB}};
  std::map<std::string, std::vector<std::string>> events;  // card: "flag/ssm" of each frame it sent, as it left
  for (const auto& end : ends) {
    for (const Decoded& d : end.capture.decode()) {
      SCOPED_TRACE(std::string("at ") + end.mac + ", from " + d.source);
      // An ESMC PDU of the slow protocols: ITU-T OUI, version 1, one quality-level TLV.
      EXPECT_EQ(d.fields.at("eth.dst"), "01:80:c2:00:00:02");
      EXPECT_EQ(d.fields.at("eth.type"), "0x8809");
      EXPECT_EQ(d.fields.at("slow.subtype"), "0x0a");
      EXPECT_EQ(d.fields.at("ossp.oui"), "6567");  // 00 19 A7
      EXPECT_EQ(d.fields.at("ossp.itu.subtype"), "0x0001");
      EXPECT_EQ(d.fields.at("ossp.esmc.version"), "0x01");
      EXPECT_EQ(d.fields.at("ossp.esmc.tlv_type"), "0x01");
      EXPECT_EQ(d.fields.at("ossp.esmc.tlv_length"), "0x0004");
      // The check sequence is the Ethernet CRC-32 of the 60 bytes before it, as zlib computes it.
      ASSERT_EQ(d.bytes.size(), 64u);
      EXPECT_EQ(kit::hex_text(std::vector<std::uint8_t>(d.bytes.begin() + 60, d.bytes.end())),
                kit::hex_text(zlibCheck(d.bytes)));
      if (d.source == end.mac) {
        events[d.source].push_back(d.fields.at("ossp.esmc.event_flag") + "/" + d.fields.at("ossp.esmc.tlv_ql_ssm"));
      }
    }
  }
  // Each card's change of quality went out at once as an event ESMC, then as regular ones.
  const auto check = [&](const std::string& source, const std::string& event, const std::string& regular) {
    const std::vector<std::string>& seq = events[source];
    std::string all;
    for (const std::string& e : seq) {
      all += e + " ";
    }
    SCOPED_TRACE(source + ": " + all);
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(std::count(seq.begin(), seq.end(), event), 1);
    const auto at = std::find(seq.begin(), seq.end(), event);
    ASSERT_NE(at, seq.end());
    for (auto it = at + 1; it != seq.end(); ++it) {
      EXPECT_EQ(*it, regular);
    }
    for (auto it = seq.begin(); it != at; ++it) {
      EXPECT_EQ(*it, "0/0x0f");
    }
  };
  check(kMacA, "1/0x02", "0/0x02");
  check(kMacB, "1/0x0b", "0/0x0b");
  EXPECT_EQ(ssmdA.stop(), 0);
  EXPECT_EQ(ssmdB.stop(), 0);
}

}  // namespace
